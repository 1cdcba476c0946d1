#!/bin/sh
# Structure create against its peer: the time `dakstrct create` takes to
# make and format 1 GB of fixed data extents (four of 256 MB, 4096-byte
# blocks), and the time `dd` takes to write 1 GB in 64 KB blocks with
# conv=fdatasync into the same directory. Prints both throughputs and the
# ratio create / dd of the throughputs (target: at least 0.8). Runs only when DAKBENCH=1 is set
# (CTest label bench; otherwise it reports itself skipped with 77).
#   create_bench.sh DBUTIL STAGE
set -eu
[ "${DAKBENCH:-0}" = 1 ] || { echo "create_bench: set DAKBENCH=1 to run"; exit 77; }
dbutil=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
stage=$(cd "$2" && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/create_bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
cat >"$dir/bench.st" <<ST
b $dir
d "Schema Area":6 $dir
d "Bench":7 $dir f 262144
d "Bench":7 $dir f 262144
d "Bench":7 $dir f 262144
d "Bench":7 $dir f 262144
d "Bench":7 $dir
ST
now() { date +%s.%N; }
t0=$(now)
(cd "$dir" && DUZ="$stage" "$dbutil" dakstrct create bench bench.st -blocksize 4096 >/dev/null)
sync
t1=$(now)
dd if=/dev/zero of="$dir/peer.img" bs=64K count=16384 conv=fdatasync 2>/dev/null
t2=$(now)
awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN {
  ours = 1024 / (b - a); peer = 1024 / (c - b);
  printf "create: %.1f MB/s; dd: %.1f MB/s\n", ours, peer;
  printf "ratio create/dd: %.2f (target >= 0.8)\n", ours / peer }'
