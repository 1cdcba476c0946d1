// Internals shared by the chain and cluster code (bkchain*.cpp,
// bkcluster*.cpp): unaligned field access, header sizes, checked object
// bodies and the fatal reports of damaged blocks and notes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "engine/log/rltxe.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/objblk_format.h"

namespace dak {

struct dsmContext;
struct bkAreaDesc;

inline int64_t bkld64(const uint8_t* p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void bkst64(uint8_t* p, int64_t v) { std::memcpy(p, &v, 8); }
inline int32_t bkld32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void bkst32(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }

// The block's header size: 16 in a Type I area, bkHeaderSize in Type II.
uint16_t bkHeaderSizeOf(const uint8_t* block, bool type2);
// The object-block body, fatal (17293) when the header leaves no room for it.
OBJBLK* bkObjBodyChecked(dsmContext* ctx, const bkAreaDesc* a, uint8_t* block, const char* what);
const OBJBLK* bkObjBodyChecked(dsmContext* ctx, const bkAreaDesc* a, const uint8_t* block, const char* what);
// Clears the data part (everything after the header); a header size below
// the fixed header or past the block (a damaged block) clears nothing.
void bkClearData(dsmContext* ctx, const bkAreaDesc* a, uint8_t* block);
// Formats the data part as an empty row block; nothing when the header size
// leaves no room for a row block's head (a damaged block).
void bkFormatRowBlock(dsmContext* ctx, const bkAreaDesc* a, uint8_t* block);
// The Type I descriptor copies of one chain's head and count.
void bkCopyChainToDesc(bkAreaDesc* a, const OBJBLK* o, uint8_t chain);
// A note field that no sound note holds: fatal (17292).
[[noreturn]] void bkBadNote(dsmContext* ctx, const uint8_t* note, const char* field, long long value);
// A link of a Type II cluster header extension (bkchain_format.h).
void bkSetClusterLink(dsmContext* ctx, const bkAreaDesc* a, uint8_t* block, size_t at, DBKEY v);
DBKEY bkClusterLink(const uint8_t* block, size_t at);
// Raises a held share transaction-end lock to update mode before a note of
// a structural change, held in `txe` (the caller's, for its whole scope)
// and given back as share when that ends. A user holding nothing, or a mode
// that covers update, is left as it is.
void bkRaiseTxe(dsmContext* ctx, std::optional<rlTXEHold>& txe, int op = 6 /* miscellaneous */);
// The connection is to the private temporary database.
bool bkIsTempDb(dsmContext* ctx);
// What is wrong with `next`, the next pointer from disk of block `self`,
// the first block of `chain` of object block `objDbkey` (body `o`), as that
// chain's new head once `self` is taken off: null when it may become the
// head. It ends the chain (0) only where the object block names `self` as
// the last; else it is another block of the area, not the object block.
const char* bkNextHeadDamage(const bkAreaDesc* a, const OBJBLK* o, uint8_t chain, DBKEY self,
                             DBKEY next, DBKEY objDbkey);

}  // namespace dak
