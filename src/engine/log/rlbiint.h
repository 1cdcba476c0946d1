// Helpers the before-image modules share (not for callers outside the log).
#pragma once

#include <cstring>

#include "engine/api/dsmmsg.h"
#include "engine/log/rlbiwrite.h"

namespace dak {

// Sets the shutdown state to 2 and ends the process with the message.
[[noreturn]] void rlbiFatal(dsmContext* ctx, int number, MsgArgs args);

inline uint16_t rlbiGet16(const uint8_t* b, size_t at) {
  uint16_t v;
  std::memcpy(&v, b + at, 2);
  return v;
}
inline void rlbiPut16(uint8_t* b, size_t at, int32_t v) {
  const uint16_t w = static_cast<uint16_t>(v);
  std::memcpy(b + at, &w, 2);
}
// Native 32- and 64-bit fields of a BI block header.
inline int32_t rlbiGet32(const uint8_t* b, size_t at) {
  int32_t v;
  std::memcpy(&v, b + at, 4);
  return v;
}
inline uint64_t rlbiGet64(const uint8_t* b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b + at, 8);
  return v;
}
inline void rlbiPut32(uint8_t* b, size_t at, int32_t v) { std::memcpy(b + at, &v, 4); }
inline void rlbiPut64(uint8_t* b, size_t at, uint64_t v) { std::memcpy(b + at, &v, 8); }

// Writes buffer `b`'s block through the block layer (latch 4 released
// around the transfer); counts a partial write. `flags` are bkWrite's:
// BKWRITE_SYNC takes the synchronous descriptor when reliable writes are on.
void rlbiWriteBlock(dsmContext* ctx, bictl* bi, rlbuf* b, int flags = BKWRITE_SYNC);
// Flushes every BI extent written since its last flush (the I/O table's
// sync slot, after crash point `point`): the ordering barrier of the ring's
// growth and cluster open; latch 4 is released around it when held. Fatal
// 17251 when a flush fails.
void rlbiSyncLog(dsmContext* ctx, const char* point);
// Hands the modified buffers up to counter `target` to the system without
// flushing them (a free buffer for the append): `written` moves, `durable`
// does not. The number of block writes.
int rlbiIssue(dsmContext* ctx, uint64_t target);
// Wakes the users waiting for block `block`.
void rlbiWake(dsmContext* ctx, bictl* bi, uint64_t block);

}  // namespace dak
