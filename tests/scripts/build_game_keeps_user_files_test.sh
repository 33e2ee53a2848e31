#!/bin/sh
# scripts/build-game writes GAME/zr4_game.so and nothing else the user can lose: a folder "obj" that the
# user keeps in GAME (here also the GEN folder itself) comes through a build, a rebuild and a failed build.
#   build_game_keeps_user_files_test.sh WORK_DIR SOURCE_DIR RUNTIME_LIB
set -eu
work=$1 src=$2
. "$src/tests/scripts/fixture.sh"
export ZR4_INCLUDE="$src/runtime/include" ZR4_RUNTIME_LIB="$(dirname "$3")"
rm -rf "$work"
mkdir -p "$work/game/obj/notes"
echo "keep me" > "$work/game/obj/notes/todo.txt"
make_gen "$work/gen"
cd "$work"

"$src/scripts/build-game" gen game || fail "first build"
"$src/scripts/build-game" gen game || fail "second build"
[ -f game/zr4_game.so ] || fail "no game library"
[ "$(cat game/obj/notes/todo.txt 2>/dev/null)" = "keep me" ] || fail "GAME/obj was removed by a build"

echo "this is not C;" >> gen/shard_0001.c
if "$src/scripts/build-game" gen game; then fail "a shard that does not compile was reported as built"; fi
[ "$(cat game/obj/notes/todo.txt 2>/dev/null)" = "keep me" ] || fail "GAME/obj was removed by a failed build"

# The recompiler's output kept in GAME/obj and built into GAME.
make_gen game/obj
"$src/scripts/build-game" game/obj game || fail "build of GAME/obj into GAME"
for f in cflags.txt functions.c shard_0000.c shard_0001.c notes/todo.txt; do
  [ -f "game/obj/$f" ] || fail "GEN file $f lost"
done
