// The prime table every hash-table size of the environment is taken from.
#include <cstdint>

#include "engine/env/dbenv.h"

namespace dak {

namespace {
// Must stay in ascending order, since the lookup stops at the first entry that is large enough;
// the closing 0 marks the end and is never returned.
constexpr uint32_t drprimes[] = {
    13,         17,         19,         23,         29,         31,         43,
    61,         83,         113,        163,        229,        317,        449,
    631,        887,        1237,       1733,       2437,       3407,       4759,
    6661,       9337,       13063,      18289,      25621,      35863,      50207,
    70289,      98407,      137743,     192877,     270029,     378041,     529259,
    740951,     1037347,    1452281,    2033189,    2846479,    3985057,    5579069,
    7810681,    10934969,   15308933,   21432539,   30005519,   42007723,   54600037,
    70980031,   92270093,   119990033,  156000011,  202000147,  265000007,  344000249,
    412920251,  499633361,  649523383,  844380371,  1097694487, 1207463977, 1328210341,
    1461031373, 1607134511, 1767847973, 0};
static_assert(sizeof drprimes / sizeof drprimes[0] == 67, "66 primes and the terminator");
}  // namespace

// The smallest listed prime not below `n`: 100 passes 83 and gives 113, 113 gives itself, 0 gives
// 13.
uint32_t dbGetPrime(uint32_t n) {
  // Looking ahead at `p[1]` keeps `p` off the terminator, so an `n` above 1767847973 gets that
  // last prime, smaller than asked.
  const uint32_t* p = drprimes;
  while (p[1] != 0 && *p < n) ++p;
  return *p;
}

}  // namespace dak
