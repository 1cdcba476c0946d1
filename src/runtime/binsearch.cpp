// Binary searches over sorted fixed-width integer arrays; one visiting order
// shared by every key width so that all of them pick the same equal record.
#include "runtime/binsearch.h"

#include <cassert>
#include <cstddef>

namespace dak {

namespace {

// Index of an equal key or the insertion point; *hit tells which.
// The key of record i is at base[i << shift].
template <typename T>
int search(T key, const T* base, int shift, int count, bool* hit) {
  *hit = false;
  int lo = 0;
  int hi = count;
  while (hi - lo > 0) {
    // Same value as (lo + hi) / 2 for non-negative bounds, without overflow.
    const int mid = lo + (hi - lo) / 2;
    const T at = base[static_cast<size_t>(mid) << shift];
    if (at == key) {
      *hit = true;
      return mid;
    }
    if (key < at) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

}  // namespace

int utbinsch(int32_t key, const int32_t* array, int shift, int count) {
  assert(shift >= 0 && shift <= 30);
  bool hit;
  return search(key, array, shift, count, &hit);
}

int utbinsch_sz(int32_t key, const int32_t* array, int /*ignored*/, int count) {
  return utbinsch(key, array, 0, count);
}

int utint64sch(int64_t key, const int64_t* array, int shift, int count,
               int* found) {
  assert(shift >= 0 && shift <= 30);
  bool hit;
  const int at = search(key, array, shift, count, &hit);
  if (found) *found = hit ? 1 : 0;
  return at;
}

int utchrsch(uint8_t byte, const uint8_t* array, int count) {
  bool hit;
  return search(byte, array, 0, count, &hit);
}

}  // namespace dak
