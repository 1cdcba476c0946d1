// Sort-key building per value (fmsrt): 32- and 64-bit integers, decimals of
// 5 to 25 digits and 20-character strings, each over a fixed set of 1024
// prepared items; items/s is keys built per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/decimal.h"
#include "codepage/sortkey.h"

namespace {

constexpr int kItems = 1024;
constexpr int kRoom = 64;           // value bytes per item
// At 80 bytes a slot is a multiple of 8, so every item starts aligned in the uint64_t storage; a
// new kRoom must keep that.
constexpr int kSlot = 16 + kRoom;   // header and value area

struct Items {
  std::vector<uint64_t> storage = std::vector<uint64_t>(kItems * kSlot / 8);
  dak::ditem* at(int i) {
    // Item 3 starts at byte 240. The index is not checked, so callers must stay below kItems.
    return reinterpret_cast<dak::ditem*>(reinterpret_cast<uint8_t*>(storage.data()) + i * kSlot);
  }
  Items() {
    for (int i = 0; i < kItems; ++i) at(i)->size = kRoom;
  }
};

void buildKeys(benchmark::State& state, Items& items, const dak::collMaps* coll) {
  // 128 bytes of aligned room, 28 more than the capacity given below, which leaves space for the
  // header.
  std::vector<uint64_t> keyBuf(16);
  auto* key = reinterpret_cast<dak::srtkey*>(keyBuf.data());
  int failures = 0;
  for (auto _ : state) {
    for (int i = 0; i < kItems; ++i) {
      key->capacity = 100;
      failures += dak::fmsrt(key, items.at(i), coll, nullptr) != 0;
      benchmark::DoNotOptimize(key->key()[0]);
    }
  }
  // Refusals are only counted inside the loop and become an error here, so the timed part has no
  // exit path.
  if (failures) state.SkipWithError("a key was refused");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kItems);
}

void BM_Integer32Keys(benchmark::State& state) {
  Items items;
  std::mt19937 rng(1);
  for (int i = 0; i < kItems; ++i) {
    // The arithmetic shift by 0 to 30 bits keeps the sign and spreads the magnitudes: 1073741824
    // shifted by 30 becomes 1. The fixed seed repeats the same values in each run.
    const auto v = static_cast<int32_t>(rng()) >> (rng() % 31);
    items.at(i)->type = dak::DT_INTEGER;
    std::memcpy(items.at(i)->value(), &v, sizeof v);
  }
  buildKeys(state, items, nullptr);
}
BENCHMARK(BM_Integer32Keys);

void BM_Integer64Keys(benchmark::State& state) {
  Items items;
  std::mt19937_64 rng(2);
  for (int i = 0; i < kItems; ++i) {
    const auto v = static_cast<int64_t>(rng()) >> (rng() % 63);
    items.at(i)->type = 7;
    std::memcpy(items.at(i)->value(), &v, sizeof v);
  }
  buildKeys(state, items, nullptr);
}
BENCHMARK(BM_Integer64Keys);

void BM_DecimalKeys(benchmark::State& state) {
  Items items;
  std::mt19937 rng(3);
  for (int i = 0; i < kItems; ++i) {
    const int n = 5 + static_cast<int>(rng() % 21);
    const int scale = static_cast<int>(rng() % 6);
    std::string s = rng() % 2 ? "-" : "";
    for (int d = 0; d < n; ++d) {
      // With n = 7 and scale = 2 the point goes in before digit 5, as in 12345.67; with scale 0, d
      // never reaches n and no point is written.
      if (d == n - scale) s += '.';
      s += static_cast<char>('0' + rng() % 10);
    }
    if (dak::decFromText(items.at(i), s.data(), s.size()) != 0) {
      state.SkipWithError("bad decimal text");
      return;
    }
  }
  buildKeys(state, items, nullptr);
}
BENCHMARK(BM_DecimalKeys);

void stringItems(Items& items) {
  std::mt19937 rng(4);
  for (int i = 0; i < kItems; ++i) {
    dak::ditem* it = items.at(i);
    it->type = dak::DT_CHAR;
    // The codes run from 65 to 122, 'A' to 'z', so the six signs between 'Z' and 'a' occur as
    // well.
    for (int c = 0; c < 20; ++c) it->value()[c] = static_cast<uint8_t>('A' + rng() % 58);
    it->value()[20] = 0;
    it->len = 20;
  }
}

// No collation: the key is the text in the case table's order.
void BM_String20Keys(benchmark::State& state) {
  Items items;
  stringItems(items);
  buildKeys(state, items, nullptr);
}
BENCHMARK(BM_String20Keys);

// Through a collation record: trailing blanks taken off and put back.
void BM_String20KeysCollated(benchmark::State& state) {
  Items items;
  // The same seed gives the same texts as in BM_String20Keys, so the two results differ by the
  // collation alone.
  stringItems(items);
  dak::collMaps table;
  table.kind = 1;
  buildKeys(state, items, &table);
}
BENCHMARK(BM_String20KeysCollated);

}  // namespace

BENCHMARK_MAIN();
