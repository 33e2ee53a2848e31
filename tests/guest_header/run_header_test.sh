#!/bin/sh
# Builds the stand-in runtime, a game library of generated-style code and its driver with one C compiler
# and one set of game-library flags, then runs the driver.
#   run_header_test.sh WORK_DIR SOURCE_DIR INCLUDE_DIR CC [FLAG...]
set -eu
work=$1 src=$2 inc=$3 cc=$4
shift 4
rm -rf "$work"
mkdir -p "$work"
cd "$work"
"$cc" "$@" -Wall -Wextra -Werror -I"$inc" -c "$src/layout_check.c" -o layout_check.o
"$cc" -std=c11 -O1 -fPIC -Wall -Wextra -Werror -I"$inc" -shared "$src/test_runtime.c" -o libzr4testrt.so
# A game library may depend on nothing but the runtime and the C library: no libatomic, no libm.
"$cc" "$@" -Wall -Wextra -Werror -I"$inc" -shared "$src/game_code.c" -o game.so \
  -Wl,--no-undefined -L. -lzr4testrt -Wl,-rpath,'$ORIGIN'
if readelf -d game.so | grep -q 'NEEDED.*libatomic'; then
  echo "game library needs libatomic" >&2
  exit 1
fi
"$cc" "$@" -I"$inc" "$src/driver.c" -o driver ./game.so ./libzr4testrt.so -Wl,-rpath,"$work"
./driver
