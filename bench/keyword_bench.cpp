// Keyword lookups over the startup-option table: every name in full, every
// name at its minimum abbreviation, and the dash lookup of option words with
// and without a joined value (which walks the candidate down byte by byte).
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "driver/options/dashkws.h"
#include "runtime/keyword.h"

namespace {

std::vector<std::string> fullNames() {
  std::vector<std::string> v;
  for (const dak::kwtbl& r : dak::dashkws) v.emplace_back(r.name);
  return v;
}

std::vector<std::string> minimalAbbreviations() {
  std::vector<std::string> v;
  for (const dak::kwtbl& r : dak::dashkws) v.emplace_back(r.name, r.min_abbrev);
  return v;
}

void lookupAll(benchmark::State& state, const std::vector<std::string>& words, char mode) {
  size_t found = 0;
  for (auto _ : state) {
    for (const std::string& w : words) {
      const dak::kwtbl* r = dak::lookupp(w, dak::dashkws, mode);
      found += r != nullptr;
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * words.size()));
  state.counters["found_per_pass"] =
      static_cast<double>(found) / static_cast<double>(state.iterations());
}

void BM_LookupFullNames(benchmark::State& state) {
  lookupAll(state, fullNames(), dak::KW_EXACT);
}
BENCHMARK(BM_LookupFullNames);

void BM_LookupMinimalAbbreviations(benchmark::State& state) {
  lookupAll(state, minimalAbbreviations(), dak::KW_EXACT);
}
BENCHMARK(BM_LookupMinimalAbbreviations);

void BM_LookupFullNamesWithoutCase(benchmark::State& state) {
  lookupAll(state, fullNames(), dak::KW_NOCASE);
}
BENCHMARK(BM_LookupFullNamesWithoutCase);

// The dash lookup of words as a command line carries them.
void dashAll(benchmark::State& state, const std::vector<std::string>& words) {
  std::array<char, dak::DASHOPT_BUFSIZE> opt{};
  std::vector<char> buf(256);
  for (auto _ : state) {
    for (const std::string& w : words) {
      std::memcpy(buf.data(), w.c_str(), w.size() + 1);
      benchmark::DoNotOptimize(dak::utdashlookup(buf.data(), opt));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * words.size()));
}

void BM_DashLookupOptionWords(benchmark::State& state) {
  dashAll(state, {"-B", "-db", "-Bpmax", "-password", "-ininame", "-cprcodein", "-userid",
                  "-zallowduz", "-S", "-H", "-N", "-ld", "-pf", "-AreaCheck"});
}
BENCHMARK(BM_DashLookupOptionWords);

void BM_DashLookupJoinedValues(benchmark::State& state) {
  // Each word is found only after the candidate has shrunk from 21 bytes.
  dashAll(state, {"-B1000000000000000000000", "-Bpm", "-L500000", "-n100",
                  "-dbsportsdatabasefile", "-spin20000", "-Mm8192"});
}
BENCHMARK(BM_DashLookupJoinedValues);

void BM_DashLookupUnknownWords(benchmark::State& state) {
  // The worst case: every candidate from 21 bytes down to 2 is tried.
  dashAll(state, {"-#####################", "-useOsLoc", "-us"});
}
BENCHMARK(BM_DashLookupUnknownWords);

}  // namespace

BENCHMARK_MAIN();
