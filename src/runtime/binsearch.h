// Binary searches over sorted arrays of fixed-width integers: 32-bit and
// 64-bit signed keys heading records of 2^shift words, and unsigned bytes.
//
// Every search answers the index of a record whose key equals the searched
// key or, when none does, the insertion point: the index of the first record
// with a greater key (count when there is none). Callers tell the two apart
// by comparing the record at the returned index (or by the found flag of
// utint64sch). Among equal keys the one met first by this visiting order is
// returned: lo = 0, hi = count; while lo < hi, mid = floor((lo + hi) / 2);
// equal returns mid, a smaller key sets hi = mid, a greater lo = mid + 1.
//
// Arrays must ascend by key (signed order for 32/64-bit, unsigned for
// bytes). A count <= 0 answers 0. Nothing allocates or reads outside the
// count records.
#pragma once

#include <cstdint>

namespace dak {

// Record i's key is array[i << shift].
// REQUIRES: 0 <= shift <= 30; array holds count records.
int utbinsch(int32_t key, const int32_t* array, int shift, int count);

// utbinsch over a plain array (shift 0); `ignored` is not used.
int utbinsch_sz(int32_t key, const int32_t* array, int ignored, int count);

// Record i's key is array[i << shift]. *found becomes 1 when an equal record
// was found, 0 otherwise (also for count <= 0); found may be null.
// REQUIRES: 0 <= shift <= 30; array holds count records.
int utint64sch(int64_t key, const int64_t* array, int shift, int count,
               int* found);

// Over count unsigned bytes.
int utchrsch(uint8_t byte, const uint8_t* array, int count);

}  // namespace dak
