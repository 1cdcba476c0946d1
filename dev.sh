#!/usr/bin/env bash
# The project's one entry point for building, running and testing.
#   ./dev.sh main [ARGS...]  install missing packages, build, install into
#                            build/install and run the installed dakutil there
#                            (no ARGS: makes the database build/demo/demo,
#                            copies the empty seed into it, describes it)
#   ./dev.sh test            install missing packages, build, run every test
#                            but the long soak (label soak)
#   ./dev.sh asan            the same tests again in an ASan+UBSan build made
#                            with clang (build-san, which the fuzz targets
#                            share), each test executable run in shards
#   ./dev.sh soak            the long soak: the crash sweep at every write try
#                            and many random crashes (CRASHSWEEP_SEED repeats one),
#                            a crash at every write of a recovery, and of a
#                            recovery cut short and recovered again, a
#                            power loss at every step of create, dakcopy
#                            and builddb
#   ./dev.sh fuzz            build the fuzz targets in build-san, run each briefly
#   ./dev.sh bench           build and run the benchmarks
#   ./dev.sh deps            only install missing Debian packages
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)

deps() {
  local want=(g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
              libicu-dev zlib1g-dev clang libclang-rt-14-dev ccache libsqlite3-dev liblmdb-dev)
  local missing=()
  for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  command -v python3 >/dev/null 2>&1 || missing+=(python3)
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
}

# DAK_TEST_UNITY_BATCH: test files compiled together in one unit (default 8,
# 0 for none). A batch as large as a folder compiles fastest from scratch but
# makes an edit of one test file recompile its whole folder; CI uses it.
configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "-DDAK_TEST_UNITY_BATCH=${DAK_TEST_UNITY_BATCH:-8}" "$@" >/dev/null
}

# The sanitizer run and the fuzz targets share one clang build (build-san):
# ASan and UBSan, the engine instrumented for the fuzzer and optimised, with
# its assertions kept; the test files unoptimised and not instrumented.
# One compile of the engine serves both. Shards: under the sanitizers a
# process start costs about a third of a second, more than most cases; the
# normal run keeps one process a case.
sanbuild() {
  CC=clang CXX=clang++ configure build-san -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g" \
    -DDAK_FUZZ=ON -DDAK_BENCH=OFF -DDAK_TEST_SHARDS=4
}

case "${1:-}" in
  deps) deps ;;
  main)
    shift
    deps
    configure build
    cmake --build build -j "$jobs"
    rm -rf build/install
    cmake --install build --prefix "$root/build/install" >/dev/null
    export DUZ="$root/build/install"
    set +e
    if [ $# -eq 0 ]; then
      # No arguments: a database made in a scratch folder, given its schema
      # from the installed empty seed, then described.
      scratch="$root/build/demo"
      rm -rf "$scratch"
      mkdir -p "$scratch"
      cd "$scratch"
      echo "installed into build/install; making the database demo in build/demo"
      status=0
      for cmd in 'dakstrct create demo $DUZ/samples/demo.st' \
                 'dakcopy $DUZ/empty demo' \
                 'demo -C describe'; do
        echo "\$ dakutil $cmd"
        eval "\"\$DUZ/bin/dakutil\" $cmd"
        rc=$?
        echo "exit status: $rc"
        if [ $rc -ne 0 ]; then status=$rc; break; fi
      done
      cat <<'NEXT'

Next: ./dev.sh main [ARGS...] runs build/install/bin/dakutil with ARGS, e.g.
  ./dev.sh main build/demo/demo -C describe
README.md, "Using dakutil", shows the commands that work today.
NEXT
      exit $status
    fi
    echo "installed into build/install; running: dakutil $*"
    "$DUZ/bin/dakutil" "$@"
    status=$?
    echo "exit status: $status"
    exit $status ;;
  test)
    deps
    configure build
    cmake --build build -j "$jobs"
    ctest --test-dir build --output-on-failure --timeout 900 -j "$jobs" -LE soak ;;
  soak)
    deps
    configure build
    cmake --build build -j "$jobs"
    ctest --test-dir build --output-on-failure --timeout 14400 -L soak -LE knownfault ;;
  asan)
    deps
    sanbuild
    cmake --build build-san -j "$jobs"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir build-san --output-on-failure --timeout 900 -j "$jobs" -LE soak ;;
  fuzz)
    deps
    sanbuild
    cmake --build build-san -j "$jobs" --target fuzz_targets
    secs=${FUZZ_SECONDS:-10}
    # A smaller use-after-free quarantine than the default 256 MB keeps each
    # run's memory modest on a small machine.
    export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=64}
    # The targets run $jobs at a time (each is single-threaded); a failure
    # stops the run once the running ones have ended.
    fuzz_one() {
      local t=$1 name corpus rc=0
      name=$(basename "$t")
      corpus=$(mktemp -d)
      [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
      "$t" -max_total_time="$secs" -print_final_stats=0 "$corpus" >"build-san/$name.log" 2>&1 || rc=$?
      rm -rf "$corpus"
      if [ $rc -ne 0 ]; then
        # The exit status, then the log's end without the fuzzer's progress
        # lines, so the report of the fault is not crowded out.
        echo "$name failed with exit status $rc"
        grep -avE '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse|RELOAD)' "build-san/$name.log" | tail -60 || true
        return 1
      fi
      echo "fuzzed $name for ${secs}s: $(tail -1 "build-san/$name.log")"
    }
    failed=0
    running=0
    for t in build-san/fuzz/*_fuzz; do
      [ -x "$t" ] || continue
      fuzz_one "$t" &
      running=$((running + 1))
      if [ $running -ge "$jobs" ]; then
        wait -n || failed=1
        running=$((running - 1))
      fi
      [ $failed -eq 0 ] || break
    done
    while [ $running -gt 0 ]; do
      wait -n || failed=1
      running=$((running - 1))
    done
    exit $failed ;;
  bench)
    deps
    configure build-bench -DCMAKE_BUILD_TYPE=Release -DDAK_TESTS=OFF
    cmake --build build-bench -j "$jobs"
    for b in build-bench/bench/*_bench; do [ -x "$b" ] && "$b"; done ;;
  *) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
