// Key strings: building (keyBuildKeystr) for one, three and eight
// components of mixed types (LONG, text, DECIMAL, LONG64, DOUBLE, DATE,
// descending text, BIG), and comparing built keys (keyCompareKeys). The
// named peer, in the same binary: the same values appended as raw bytes
// to a std::string (memcpy of each value, no order-preserving form) and
// compared with std::string::compare (memcmp). items/s is keys built or
// pairs compared per second over a fixed set of 1024 prepared keys.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/index/keyformat.h"

namespace {

using namespace dak;

// Four benchmarks draw on one lazily built table of rows, so the key code and the raw-string peer
// work on identical values. The benchmark argument n takes the first n components of a row, so a
// one-component key is a LONG alone and a three-component key adds a text and a DECIMAL. The build
// benchmarks time the construction itself, with value pointers and buffers set up beforehand. The
// compare benchmarks build their keys or strings before the timed loop and time only the
// comparisons, both over the same pairs.
constexpr int kKeys = 1024;

// The text and decimal values in v point into this same row's strings and digits, so a row must
// stay where it was filled: a copied or moved row could leave them pointing at the old one.
struct Row {
  recFieldValue v[8]{};
  std::string text, text2;
  uint8_t digits[12];
};

// 1024 rows of eight mixed components.
struct Rows {
  // Sized once and never grown, because reallocation would move the rows and break their internal
  // pointers.
  std::vector<Row> rows = std::vector<Row>(kKeys);
  Rows() {
    // The fixed seed yields the same rows on every run, keeping results comparable.
    std::mt19937_64 g(7);
    for (Row& r : rows) {
      r.text = "customer-" + std::to_string(g() % 100000);
      r.text2 = "region-" + std::to_string(g() % 50);
      for (uint8_t& d : r.digits) d = static_cast<uint8_t>(g() % 10);
      recFieldValue* v = r.v;
      v[0] = {REC_LONG, 0, {}};
      // The random shift of 0 to 30 bits keeps the sign but varies the magnitude: -1000000 shifted
      // by 10 gives -977.
      v[0].value.longValue = static_cast<int32_t>(g()) >> (g() % 31);
      v[1] = {REC_BYTES, 0, {}};
      v[1].value.text = {reinterpret_cast<uint8_t*>(r.text.data()), static_cast<uint32_t>(r.text.size()),
                         static_cast<uint32_t>(r.text.size())};
      v[2] = {REC_DECIMAL, 0, {}};
      v[2].value.decimal = {static_cast<uint8_t>(g() & 1), 12, 2, r.digits};
      v[3] = {REC_LONG64, 0, {}};
      v[3].value.long64Value = static_cast<int64_t>(g()) >> (g() % 63);
      v[4] = {REC_DOUBLE, 0, {}};
      v[4].value.doubleValue = static_cast<double>(static_cast<int64_t>(g())) / 1e6;
      v[5] = {REC_DATE, 0, {}};
      // Days stop at 28 so that the date is valid in every month.
      v[5].value.date = {static_cast<int16_t>(1950 + g() % 100), static_cast<uint8_t>(1 + g() % 12),
                         static_cast<uint8_t>(1 + g() % 28), 'g'};
      v[6] = {REC_BYTES, REC_DESCENDING, {}};
      v[6].value.text = {reinterpret_cast<uint8_t*>(r.text2.data()), static_cast<uint32_t>(r.text2.size()),
                         static_cast<uint32_t>(r.text2.size())};
      v[7] = {REC_BIG, 0, {}};
      v[7].value.big = {static_cast<int32_t>(g()), static_cast<int32_t>(g() % 1000)};
    }
  }
  // Lists all eight components whatever n is; the returned array belongs to p and lasts only until
  // p is next changed.
  const recFieldValue* const* ptrs(int i, std::vector<const recFieldValue*>& p) {
    p.clear();
    for (auto& v : rows[static_cast<size_t>(i)].v) p.push_back(&v);
    return p.data();
  }
};

Rows& rows() {
  static Rows r;
  return r;
}

// The peer's bytes of a value: the value's own memory, copied.
void appendRaw(std::string& s, const recFieldValue& v) {
  switch (v.type) {
    case REC_BYTES:
      s.append(reinterpret_cast<const char*>(v.value.text.pbytes), v.value.text.length);
      break;
    case REC_DECIMAL:
      s.append(reinterpret_cast<const char*>(v.value.decimal.pdigits), v.value.decimal.digits);
      break;
    default:
      // Eight bytes are taken whichever member is set, so a LONG adds more than its own four. With
      // the zero byte below, a LONG, "customer-12345" and a 12-digit decimal take 9 + 15 + 13 = 37
      // bytes.
      s.append(reinterpret_cast<const char*>(&v.value), 8);
      break;
  }
  s.push_back('\0');
}

void BM_BuildKey(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Rows& r = rows();
  std::vector<std::vector<const recFieldValue*>> p(kKeys);
  for (int i = 0; i < kKeys; ++i) r.ptrs(i, p[static_cast<size_t>(i)]);
  std::vector<uint8_t> buf(kKeyBufferRoom + 16);
  uint8_t unknown;
  int16_t len;
  int failures = 0;
  for (auto _ : state) {
    for (int i = 0; i < kKeys; ++i) {
      // Adds 1 for each non-zero return; the total is checked after the loop, which keeps error
      // reporting out of the timing.
      failures += keyBuildKeystr(KEY_KIND_ENTRY, p[static_cast<size_t>(i)].data(), n,
                                 static_cast<int>(buf.size()), buf.data(), &unknown, 3, &len) != 0;
      benchmark::DoNotOptimize(buf[10]);
    }
  }
  if (failures) state.SkipWithError("a key was refused");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kKeys);
}
BENCHMARK(BM_BuildKey)->Arg(1)->Arg(3)->Arg(8);

void BM_PeerBuildRawString(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Rows& r = rows();
  std::string s;
  s.reserve(kKeyBufferRoom);
  for (auto _ : state) {
    for (int i = 0; i < kKeys; ++i) {
      // Clearing keeps the reserved capacity, so the peer isn't charged for an allocation per key.
      s.clear();
      for (int j = 0; j < n; ++j) appendRaw(s, r.rows[static_cast<size_t>(i)].v[j]);
      benchmark::DoNotOptimize(s.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kKeys);
}
BENCHMARK(BM_PeerBuildRawString)->Arg(1)->Arg(3)->Arg(8);

void BM_CompareKeys(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Rows& r = rows();
  std::vector<std::vector<uint8_t>> keys(kKeys, std::vector<uint8_t>(kKeyBufferRoom + 16));
  std::vector<const recFieldValue*> p;
  uint8_t unknown;
  int16_t len;
  // Built with the same key kind that the comparison is given. A refusal here marks the run as
  // failed, and the timed loop is then not entered.
  for (int i = 0; i < kKeys; ++i)
    if (keyBuildKeystr(KEY_KIND_SHORT, r.ptrs(i, p), n, kKeyBufferRoom, keys[static_cast<size_t>(i)].data(),
                       &unknown, 3, &len) != 0)
      state.SkipWithError("a key was refused");
  int64_t sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < kKeys; ++i)
      sum += keyCompareKeys(keys[static_cast<size_t>(i)].data(),
                            keys[static_cast<size_t>((i * 7 + 1) % kKeys)].data(), KEY_KIND_SHORT);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kKeys);
}
BENCHMARK(BM_CompareKeys)->Arg(1)->Arg(3)->Arg(8);

void BM_PeerCompareRawString(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Rows& r = rows();
  std::vector<std::string> keys(kKeys);
  for (int i = 0; i < kKeys; ++i)
    for (int j = 0; j < n; ++j) appendRaw(keys[static_cast<size_t>(i)], r.rows[static_cast<size_t>(i)].v[j]);
  int64_t sum = 0;
  for (auto _ : state) {
    // Uses the same pairing as the key comparison: 0 meets 1, 1 meets 8, 147 meets 1030 % 1024 =
    // 6. As 7 is odd, each string is the right-hand side exactly once per pass, and since 6i + 1
    // is odd, none meets itself.
    for (int i = 0; i < kKeys; ++i)
      sum += keys[static_cast<size_t>(i)].compare(keys[static_cast<size_t>((i * 7 + 1) % kKeys)]) < 0;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kKeys);
}
BENCHMARK(BM_PeerCompareRawString)->Arg(1)->Arg(3)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
