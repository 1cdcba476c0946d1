// What the space-bookkeeping files share inside this folder: native field
// reads and writes at byte addresses of blocks and notes (the formats are
// packed, so fields need not be aligned), and the area descriptor lookup.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/storage/bkarea.h"
#include "engine/storage/objblk_format.h"

namespace dak::bkspace {

inline int64_t get64(const uint8_t* p) { int64_t v; std::memcpy(&v, p, 8); return v; }
inline int32_t get32(const uint8_t* p) { int32_t v; std::memcpy(&v, p, 4); return v; }
inline uint16_t get16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline void put64(uint8_t* p, int64_t v) { std::memcpy(p, &v, 8); }
inline void put32(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }
inline void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// The descriptor of `area`, with or without extents; null when there is none.
inline bkAreaDesc* areaOf(dsmContext* ctx, int32_t area) {
  bkAreaDesc* a = nullptr;
  bkExtentDesc* first = nullptr;
  bkAreaFtblGet(ctx, area, &first, &a);
  return a;
}

// The object body of the block a note's handler changes; a block whose
// header leaves no room for it (a damaged block redo or a backout met) is
// fatal (17293), before anything is written.
OBJBLK* noteObjBody(dsmContext* ctx, const bkAreaDesc* a, uint8_t* block, const uint8_t* note);

}  // namespace dak::bkspace
