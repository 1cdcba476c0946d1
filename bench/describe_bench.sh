#!/bin/sh
# The description report against its peer: the instructions (valgrind's
# callgrind) of `_dbutil DB -C describe` on a database the probe's mkdb
# makes, and of `sqlite3 DB .schema` on an SQLite database of as many
# tables and indexes (the four storage tables and their four indexes), both
# started the same way from this script. Prints both counts and their ratio
# (target: at most 2). Runs only when DAKBENCH=1 is set (CTest label bench;
# otherwise it reports itself skipped with 77).
#   describe_bench.sh DBUTIL SMPROBE STAGE
set -eu
[ "${DAKBENCH:-0}" = 1 ] || { echo "describe_bench: set DAKBENCH=1 to run"; exit 77; }
dbutil=$1 probe=$2 stage=$3
command -v valgrind >/dev/null && command -v sqlite3 >/dev/null || {
  echo "describe_bench: valgrind and sqlite3 are needed"; exit 77; }
dir=$(mktemp -d /tmp/describe_bench.XXXXXX)
trap 'rm -rf "$dir"' EXIT
printf 'usedir %s\nmkdb demo\n' "$dir" | "$probe" | grep -q "mkdb demo -> 0" || {
  echo "describe_bench: the probe made no database" >&2; exit 1; }
sqlite3 "$dir/peer.sqlite" <<'SQL'
CREATE TABLE "_Sequence" (seqnum INTEGER, name TEXT, initial INTEGER, increment INTEGER);
CREATE TABLE "_StorageObject" (dbrecid INTEGER, objtype INTEGER, objnum INTEGER, area INTEGER, block INTEGER, root INTEGER);
CREATE TABLE "_Area" (areanum INTEGER, name TEXT, recbits INTEGER, clustersize INTEGER);
CREATE TABLE "_AreaExtent" (areanum INTEGER, extnum INTEGER, path TEXT, size INTEGER);
CREATE UNIQUE INDEX seqnum ON "_Sequence" (seqnum);
CREATE UNIQUE INDEX objid ON "_StorageObject" (dbrecid, objtype, objnum);
CREATE UNIQUE INDEX areanum ON "_Area" (areanum);
CREATE UNIQUE INDEX extent ON "_AreaExtent" (areanum, extnum);
SQL
count() {  # the instructions of one run of "$@", which must succeed
  out="$dir/cg.out"
  rm -f "$out"
  if ! valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >"$dir/run.out" 2>"$dir/run.err"; then
    echo "describe_bench: $* failed:" >&2
    cat "$dir/run.out" "$dir/run.err" >&2
    return 1
  fi
  sed -n 's/^summary: *\([0-9]*\).*/\1/p; s/^totals: *\([0-9]*\).*/\1/p' "$out" | head -n 1
}
ours=$(DUZ="$stage" count "$dbutil" "$dir/demo" -C describe)
grep -q "Database Description" "$dir/run.out" || { echo "describe_bench: no report" >&2; exit 1; }
peer=$(count sqlite3 "$dir/peer.sqlite" .schema)
grep -q "CREATE TABLE" "$dir/run.out" || { echo "describe_bench: no schema" >&2; exit 1; }
[ -n "$ours" ] && [ -n "$peer" ] && [ "$peer" -gt 0 ] || {
  echo "describe_bench: no instruction count" >&2; exit 1; }
echo "describe: $ours instructions; sqlite3 .schema: $peer instructions"
awk -v a="$ours" -v b="$peer" 'BEGIN { printf "ratio: %.2f (target <= 2)\n", a / b }'
