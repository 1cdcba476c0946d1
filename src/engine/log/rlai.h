// The after-image journal's block header and version check.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;
struct rlBiCursor;

// The 24 bytes at the start of every after-image block (native order); in
// block 0 of an extent they begin the 128-byte extent header.
struct aiBlockHeader {
  int64_t aib_dbkey;     // the block's number within the extent
  uint32_t aib_ctr;      // counter of the last note copied into the block
  int32_t aib_version;   // format version in the low 30 bits (block 0)
  uint16_t aib_hlen;     // 24, 128 in block 0, 0 when never written
  uint16_t aib_used;     // bytes used, header included
  uint32_t aib_new;      // the extent's use stamp
};
static_assert(sizeof(aiBlockHeader) == 24);

inline constexpr uint16_t AIB_EXTENT_HLEN = 128;
inline constexpr uint32_t AI_VERSION = 7;
inline constexpr uint32_t AI_VERSION_MASK = 0x3fffffffu;

// 0 when the header's version is this system's (BKAIVERSIONNUMBER, one
// character, overrides 7 for tests), else 1 after messages 752 and/or 756.
int rlaiVersion(dsmContext* ctx, const aiBlockHeader* header);

// Writes a note that redo read (at `reader`) to the after-image journal
// again when the journal lost it: 0, or the journal writer's nonzero result.
int rlairedo(dsmContext* ctx, const uint8_t* note, const rlBiCursor* reader, uint32_t dependency);

// Appends the id of a committed two-phase transaction to the transaction
// log: 0, nonzero when it could not.
int rltlSpool(dsmContext* ctx, int32_t trid);

}  // namespace dak
