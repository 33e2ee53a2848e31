#!/bin/sh
# ZR4_RUNTIME_LIB names the runtime library file for the launcher; scripts/build-game takes the same value
# (and, as before, the folder that holds it), and links as the launcher does: NEEDED libzr4rt.so, RUNPATH
# $ORIGIN. The library may sit in a folder whose name holds a blank, begins with "-" or ends with a line
# break, as GEN and GAME may.
#   build_game_runtime_lib_file_test.sh WORK_DIR SOURCE_DIR RUNTIME_LIB
set -eu
work=$1 src=$2 lib=$3
. "$src/tests/scripts/fixture.sh"
export ZR4_INCLUDE="$src/runtime/include"
rm -rf "$work"
make_gen "$work/gen"
nl='
'
check() {
  rm -rf "$work/game"
  ZR4_RUNTIME_LIB=$1 "$src/scripts/build-game" "$work/gen" "$work/game" || fail "ZR4_RUNTIME_LIB=$1"
  dynamic=$(readelf -d "$work/game/zr4_game.so")
  echo "$dynamic" | grep -q 'NEEDED.*\[libzr4rt.so\]' || fail "not linked to libzr4rt.so: $dynamic"
  echo "$dynamic" | grep -q 'R.*PATH.*\[\$ORIGIN\]' || fail "no \$ORIGIN search path: $dynamic"
}
check "$lib"
check "$(dirname "$lib")"
for name in "lib dir" "-lib" "lib$nl"; do
  folder="$work/$name"
  mkdir -p "$folder"
  cp "$lib" "$folder/libzr4rt.so"
  check "$folder/libzr4rt.so"
  check "$folder"
done
