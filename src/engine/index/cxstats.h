// The index statistics: six 64-bit counters an index of the statistics
// range (read, create, delete, split, block delete, O/S reads), in the
// database-wide array and in the user's own, for the indexes from the
// index base on, as many as the range size. The tree raises the first
// five; the O/S reads belong to the buffer pool's reads.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;

inline constexpr int CX_STAT_READ = 0;         // finds and steps
inline constexpr int CX_STAT_CREATE = 1;       // entries added (a new rowid of a key)
inline constexpr int CX_STAT_DELETE = 2;       // entries deleted (a holder left counts)
inline constexpr int CX_STAT_SPLIT = 3;        // blocks split
inline constexpr int CX_STAT_BLOCKDELETE = 4;  // blocks freed from the tree
inline constexpr int CX_STAT_OSREAD = 5;
inline constexpr int CX_STAT_COUNTERS = 6;
inline constexpr int CX_STAT_WIDTH = CX_STAT_COUNTERS * 8;  // bytes an index

// Raises counter `which` of `index` in the database-wide array and in the
// user's, when the index lies in the range and the arrays exist.
void cxCountStat(dsmContext* ctx, int32_t index, int which);

}  // namespace dak
