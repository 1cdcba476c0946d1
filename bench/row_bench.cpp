// Row image speed, a report without a peer (no other code reads this
// format) and without a target: building a 50-field row through the typed
// putters and reading every field back, and finding fields with and without
// the skip table over the same fields.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/record/rec.h"
#include "engine/record/recfield.h"

namespace {

using namespace dak;

constexpr uint32_t kBuf = 8192;

// Field n's value kind in the mixed rows: integers, text, doubles, dates,
// decimals.
int kindOf(uint32_t n) { return static_cast<int>(n % 5); }

uint8_t gText[24] = "a value of some length";
uint8_t gDigits[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};

// Fills fields 2 .. count of a fresh row; false on any failure.
bool buildRow(uint8_t* buf, uint32_t* len, uint32_t count) {
  if (recRecordInit(5, buf, kBuf, len, static_cast<uint16_t>(count)) != REC_OK) return false;
  for (uint32_t n = 2; n <= count; ++n) {
    int rc = REC_OK;
    switch (kindOf(n)) {
      case 0: rc = recPutLONG(buf, kBuf, len, n, 0, static_cast<int32_t>(n * 7919), 0); break;
      case 1: rc = recPutBYTES(buf, kBuf, len, n, 0, recBytes{gText, 22, 22}, 0); break;
      case 2: rc = recPutDOUBLE(buf, kBuf, len, n, 0, n * 0.25, 0); break;
      case 3: rc = recPutDATE(buf, kBuf, len, n, 0, dbut_date{2026, 12, static_cast<uint8_t>(1 + n % 28), 'g'}, 0); break;
      default: rc = recPutDECIMAL(buf, kBuf, len, n, 0, recDecimal{1, 9, 2, gDigits}, 0); break;
    }
    if (rc != REC_OK) return false;
  }
  return true;
}

void BM_Build50AndReadBack(benchmark::State& state) {
  std::vector<uint8_t> buf(kBuf);
  uint8_t text[64];
  uint8_t digits[REC_DECIMAL_MAX_DIGITS];
  for (auto _ : state) {
    uint32_t len = 0;
    if (!buildRow(buf.data(), &len, 50)) {
      state.SkipWithError("put failed");
      break;
    }
    const uint8_t* end = buf.data() + len;
    int64_t sum = 0;
    for (uint32_t n = 2; n <= 50; ++n) {
      uint32_t ind = 0;
      switch (kindOf(n)) {
        case 0: {
          int32_t v = 0;
          recGetLONG(buf.data(), n, 0, &v, &ind, end);
          sum += v;
          break;
        }
        case 1: {
          recBytes b{text, sizeof text, 0};
          recGetBYTES(buf.data(), n, 0, &b, &ind, end);
          sum += b.length;
          break;
        }
        case 2: {
          double d = 0;
          recGetDOUBLE(buf.data(), n, 0, &d, &ind, end);
          sum += static_cast<int64_t>(d);
          break;
        }
        case 3: {
          dbut_date d{};
          recGetDATE(buf.data(), n, 0, &d, &ind, end);
          sum += d.day;
          break;
        }
        default: {
          recDecimal d{0, 0, 0, digits};
          recGetDECIMAL(buf.data(), n, 0, &d, &ind, end);
          sum += d.digits;
          break;
        }
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["fields_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 49 * 2, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Build50AndReadBack);

// The same fields with the skip table (as built) or without it (the table
// cut away, so every lookup walks from field 1).
std::vector<uint8_t> lookupRow(uint32_t count, bool withSkip) {
  std::vector<uint8_t> buf(kBuf);
  uint32_t len = 0;
  if (!buildRow(buf.data(), &len, count)) return {};
  buf.resize(len);
  if (!withSkip && buf[0] == SKIPTBL) {
    const uint8_t* first = recFieldFirst(buf.data());
    buf.erase(buf.begin(), buf.begin() + (first - buf.data()));
  }
  return buf;
}

void lookups(benchmark::State& state, bool withSkip) {
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> row = lookupRow(count, withSkip);
  if (row.empty()) {
    state.SkipWithError("build failed");
    return;
  }
  const uint8_t* end = row.data() + row.size();
  for (auto _ : state) {
    for (uint32_t n = 1; n <= count; ++n) benchmark::DoNotOptimize(recFindFieldKnowEnd(row.data(), n, end));
  }
  state.counters["lookups_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * count, benchmark::Counter::kIsRate);
}

void BM_FindWithSkipTable(benchmark::State& state) { lookups(state, true); }
void BM_FindWithoutSkipTable(benchmark::State& state) { lookups(state, false); }
BENCHMARK(BM_FindWithSkipTable)->Arg(16)->Arg(50)->Arg(200);
BENCHMARK(BM_FindWithoutSkipTable)->Arg(16)->Arg(50)->Arg(200);

}  // namespace

BENCHMARK_MAIN();
