#!/bin/sh
# scripts/build-game takes GEN and GAME folders whatever their names hold: a blank, a leading "-", a line
# break inside or at the end. The library lands in that very GAME folder, and no other folder is written.
#   build_game_folder_names_test.sh WORK_DIR SOURCE_DIR RUNTIME_LIB
set -eu
work=$1 src=$2
. "$src/tests/scripts/fixture.sh"
export ZR4_INCLUDE="$src/runtime/include" ZR4_RUNTIME_LIB="$3"
nl='
'
rm -rf "$work"
mkdir -p "$work"
cd "$work"
for name in "with blank" "-dash" "line${nl}break" "ends${nl}"; do
  rm -rf ./*
  make_gen "./gen $name"
  "$src/scripts/build-game" "./gen $name" "./game $name" || fail "build with folders named '$name'"
  [ -f "./game $name/zr4_game.so" ] || fail "no library in the GAME folder named '$name'"
  count=$(find . -name zr4_game.so -exec printf x \; | wc -c)
  [ "$count" -eq 1 ] || fail "$count libraries written for '$name'"
done

# A CDPATH in the user's environment does not send relative folder names elsewhere: a decoy folder on it
# holds folders of the same names, which stay untouched.
rm -rf ./*
mkdir -p decoy/gen decoy/game here
cd here
make_gen gen
CDPATH="$work/decoy" "$src/scripts/build-game" gen game || fail "build with CDPATH set"
[ -f game/zr4_game.so ] || fail "no library in ./game with CDPATH set"
[ -z "$(find ../decoy -mindepth 2)" ] || fail "the folders on CDPATH were written"
