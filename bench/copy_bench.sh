#!/bin/sh
# Database copy against cp: a database grown by the fixture tool to about
# MB megabytes (default 300: one table of 3000-byte rows in a Type II area)
# is copied by `dakcopy` into a new database made by `dakstrct create`
# (made outside the timing), and its files by `cp --reflink=never
# --sparse=never` followed by `sync` of the copies (dakcopy makes its copy
# durable too). Before every run the source's files are read once, so that
# both start from the same page-cache state; the order turns each round.
# Prints the medians of ROUNDS rounds (default 5) and the throughput ratio
# dakcopy / cp over the source's bytes (target: at least 0.8). Runs only
# when DAKBENCH=1 is set (CTest label bench; otherwise skipped with 77).
#   copy_bench.sh DBUTIL DBFIXTURE STAGE [ROUNDS] [MB]
set -eu
[ "${DAKBENCH:-0}" = 1 ] || { echo "copy_bench: set DAKBENCH=1 to run"; exit 77; }
dbutil=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
fixture=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
stage=$(cd "$3" && pwd)
rounds=${4:-5}
mb=${5:-300}
dir=$(mktemp -d "${TMPDIR:-/tmp}/copy_bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
cd "$dir"
export DUZ="$stage"
st='b .
d "Schema Area" .
d "Data":7,64;8 .'
printf '%s\n' "$st" >src.st
printf '%s\n' "$st" >dst.st
"$dbutil" dakstrct create src src.st >/dev/null
"$dbutil" dakcopy -silent "$stage/empty" src >/dev/null
printf 'table blob 3 7 S\nfield 2 id integer mandatory\nfield 3 body character\nindex 10 byid unique primary\ncomponent id\n' >desc.txt
python3 -c "
import sys
rows = int(sys.argv[1]) * 1024 * 1024 // 3100
body = 'x' * 3000
with open('rows.txt', 'w') as f:
    for i in range(rows):
        f.write('blob %d %s\n' % (i, body))
" "$mb"
"$fixture" src desc.txt rows.txt >/dev/null
rm -f rows.txt
files="src.db src.b1 src.d1 src_7.d1"
bytes=$(cat $files | wc -c)
now() { date +%s.%N; }
warm() { cat $files >/dev/null; sync; }

run_copy() {
  rm -f dst.db dst.b1 dst.d1 dst_7.d1 dst.lg
  "$dbutil" dakstrct create dst dst.st >/dev/null
  warm
  t0=$(now)
  "$dbutil" dakcopy -silent src dst >/dev/null
  t1=$(now)
  echo "$t0 $t1"
}
run_cp() {
  rm -rf cpd
  mkdir cpd
  warm
  t0=$(now)
  cp --reflink=never --sparse=never $files cpd/
  (cd cpd && sync $files)
  t1=$(now)
  echo "$t0 $t1"
}
secs() { echo "$1" | awk '{ printf "%.6f\n", $2 - $1 }'; }

: >copy.t; : >cp.t
r=0
while [ "$r" -lt "$rounds" ]; do
  if [ $((r % 2)) -eq 0 ]; then order="copy cp"; else order="cp copy"; fi
  for what in $order; do
    case $what in
      copy) secs "$(run_copy)" >>copy.t ;;
      cp) secs "$(run_cp)" >>cp.t ;;
    esac
  done
  r=$((r + 1))
done
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
awk -v c="$(median copy.t)" -v p="$(median cp.t)" -v b="$bytes" -v n="$rounds" 'BEGIN {
  mbs = b / 1048576;
  printf "source %.1f MB; medians of %d rounds: dakcopy %.3f s (%.1f MB/s), cp %.3f s (%.1f MB/s)\n", mbs, n, c, mbs / c, p, mbs / p;
  printf "ratio dakcopy / cp: %.2f (target 0.8)\n", p / c;
}'
