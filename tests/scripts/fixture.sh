# Sourced by the script tests: make_gen DIR writes a recompiler output folder in miniature (the recompiler's
# flag list, functions.c and two shards); fail MESSAGE ends the test.
make_gen() {
  mkdir -p "$1"
  printf '%s\n' -std=c11 -O2 -fPIC -fno-strict-aliasing -fwrapv -ffp-model=strict -mno-red-zone \
    -fvisibility=protected > "$1/cflags.txt"
  printf '#include <zr4rt/guest.h>\nint shard0(void);\nint shard1(void);\nint game_entry(void) { return shard0() + shard1(); }\n' \
    > "$1/functions.c"
  printf 'int shard0(void) { return 1; }\n' > "$1/shard_0000.c"
  printf 'int shard1(void) { return 2; }\n' > "$1/shard_0001.c"
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
