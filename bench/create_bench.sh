#!/bin/sh
# Structure create against its peers, all writing into one directory: the
# time `dakstrct create` takes to make and format 1 GB of fixed data
# extents (four of 256 MB, 4096-byte blocks); the time `dd` takes to write
# 1 GB in 64 KB blocks with conv=fdatasync; and the time `fallocate` of
# 1 GB followed by the same `dd` into the allocated file (conv=notrunc)
# takes. Each is run ROUNDS times (default 3), the order turning each
# round so that no one always follows the same peer; the median of each
# is kept. Prints the throughputs and the ratios create / peer (target: at
# least 0.8). Runs only when DAKBENCH=1 is set (CTest label bench;
# otherwise it reports itself skipped with 77).
#   create_bench.sh DBUTIL STAGE [ROUNDS]
set -eu
[ "${DAKBENCH:-0}" = 1 ] || { echo "create_bench: set DAKBENCH=1 to run"; exit 77; }
dbutil=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
stage=$(cd "$2" && pwd)
rounds=${3:-3}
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

# Each run prints its seconds; the files it made are removed afterwards,
# outside the timing, and the page cache's dirty pages flushed.
run_create() {
  t0=$(now)
  (cd "$dir" && DUZ="$stage" "$dbutil" dakstrct create bench bench.st -blocksize 4096 >/dev/null)
  t1=$(now)
  (cd "$dir" && rm -f bench.db bench.b1 bench.d* bench_7.d* bench.lg bench.lk)
  echo "$t0 $t1"
}
run_dd() {
  t0=$(now)
  dd if=/dev/zero of="$dir/peer.img" bs=64K count=16384 conv=fdatasync 2>/dev/null
  t1=$(now)
  rm -f "$dir/peer.img"
  echo "$t0 $t1"
}
run_fallocate_dd() {
  t0=$(now)
  fallocate -l 1G "$dir/peer.img"
  dd if=/dev/zero of="$dir/peer.img" bs=64K count=16384 conv=fdatasync,notrunc 2>/dev/null
  t1=$(now)
  rm -f "$dir/peer.img"
  echo "$t0 $t1"
}
secs() { echo "$1" | awk '{ printf "%.6f\n", $2 - $1 }'; }

: >"$dir/create.t"; : >"$dir/dd.t"; : >"$dir/fdd.t"
r=0
while [ "$r" -lt "$rounds" ]; do
  sync
  case $((r % 3)) in
    0) order="create dd fdd" ;;
    1) order="dd fdd create" ;;
    *) order="fdd create dd" ;;
  esac
  for what in $order; do
    case $what in
      create) secs "$(run_create)" >>"$dir/create.t" ;;
      dd) secs "$(run_dd)" >>"$dir/dd.t" ;;
      fdd) secs "$(run_fallocate_dd)" >>"$dir/fdd.t" ;;
    esac
    sync
  done
  r=$((r + 1))
done
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
awk -v c="$(median "$dir/create.t")" -v d="$(median "$dir/dd.t")" -v f="$(median "$dir/fdd.t")" \
  -v n="$rounds" 'BEGIN {
  ours = 1024 / c; dd = 1024 / d; fdd = 1024 / f;
  printf "medians of %d rounds: create %.1f MB/s; dd %.1f MB/s; fallocate+dd %.1f MB/s\n", n, ours, dd, fdd;
  printf "ratio create/dd: %.2f (target >= 0.8)\n", ours / dd;
  printf "ratio create/(fallocate+dd): %.2f (target >= 0.8)\n", ours / fdd }'
