// Message lookup speed: a numbered message served from the cache and
// substituted with a text and an integer, per message, beside the C
// library's snprintf of the same text as a reference.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "runtime/msg/msg.h"
#include "runtime/msg/msgfile.h"
#include "runtime/msg/msginst.h"

namespace {

// Message 43 of the catalogue: "%BUnable to open %s, errno %i." (the
// compiled catalogue beside the build is found without a DUZ).
void BM_CachedLookupWithSubstitution(benchmark::State& state) {
  char buf[dak::kMsgBufSize];
  dak::msgp(0, 43, buf, {"/var/tmp/example.db", 2});  // first use reads the file
  for (auto _ : state) {
    char* end = dak::msgp(0, 43, buf, {"/var/tmp/example.db", 2});
    benchmark::DoNotOptimize(end);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedLookupWithSubstitution);

void BM_SnprintfReference(benchmark::State& state) {
  char buf[dak::kMsgBufSize];
  for (auto _ : state) {
    int n = std::snprintf(buf, sizeof buf, "Unable to open %s, errno %d.", "/var/tmp/example.db", 2);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnprintfReference);

}  // namespace

BENCHMARK_MAIN();
