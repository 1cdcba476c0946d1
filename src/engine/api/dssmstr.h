// Master-block fields set by number: the service through which utilities
// change the replication and after-image fields of an open database's
// master block, each change flushed at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace dak {

struct dsmContext;

// Field numbers.
inline constexpr int DSS_MB_REPL_ENABLED = 4000;   // mb_replEnabled, 1 byte
inline constexpr int DSS_MB_REPL_RET = 4001;       // mb_replRET, 4
inline constexpr int DSS_MB_DSR_CRAISEQ = 4004;    // mb_dsrCRAISeq, 4
inline constexpr int DSS_MB_DSR_RCBLOCK = 4007;    // mb_dsrRCBlock, 4
inline constexpr int DSS_MB_AI_GENNBR = 4015;      // mb_ai.aigennbr, 4
inline constexpr int DSS_MB_AI_SYNC = 4018;        // mb_aisync, 1
inline constexpr int DSS_MB_AI_WRTLOC = 4019;      // mb_aiwrtloc, 4
inline constexpr int DSS_MB_AI_WRTLOC64 = 4020;    // mb_aiwrtloc64, 8
inline constexpr int DSS_MB_AI_CTR = 4021;         // mb_aictr, 4
inline constexpr int DSS_MB_AI_FLGS = 4022;        // mb_aiflgs, 1
inline constexpr int DSS_MB_AI_BUSY_EXTENT = 4023; // mb_aibusy_extent, 2
inline constexpr int DSS_MB_AI_BEGIN = 4024;       // mb_ai.aibegin, 4
inline constexpr int DSS_MB_AI_NEW = 4025;         // mb_ai.ainew, 4
inline constexpr int DSS_MB_AI_OPEN = 4026;        // mb_ai.aiopen, 4
inline constexpr int DSS_MB_REPLAI_BEGIN = 4027;   // mb_replai.aibegin, 4
inline constexpr int DSS_MB_REPLAI_NEW = 4028;     // mb_replai.ainew, 4
inline constexpr int DSS_MB_REPLAI_GENNBR = 4029;  // mb_replai.aigennbr, 4

struct dssField {
  int id;
  size_t length;       // must be the field's width
  const void* value;   // native byte order, as the master block keeps it
};

// Sets each field of the context's master block, then flushes the master
// block: 0; -1 when a field number is unknown or its length is not the
// field's (nothing is changed then), or the context has no master block,
// or the database is open read-only or the user is read-only (17896,
// nothing changed);
// -2 when the flush fails (the fields are set in memory).
int dssMasterBlockSetFields(dsmContext* ctx, std::initializer_list<dssField> fields);

}  // namespace dak
