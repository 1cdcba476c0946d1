// Showing notes and record-manager chains for diagnosis: the names of
// block chains and block types, and the two chain diagnostics a verifier
// or a block check runs when an object's record-manager chain looks wrong.
// The one-line note display itself, rlDispNote, is declared with the other
// handlers in rlnote.h.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;

// The name of block chain `chain` ("FREECHN", "RMCHN", "LOCKCHN",
// "CLIST_FREECHN", "NOCHN"), "?" for any other number.
const char* rlChainString(uint16_t chain);
// The name of block type `type` ("MASTERBLK" for 1 up to "ROW_SPACE_BLK"
// for 18), "?" for any other type.
const char* rlBlockString(uint16_t type);

// The one-line display of rlDispNote (rlnote.h) with the note's data at
// hand: the global-transaction notes then also show their XID data (at most
// 128 bytes, never more than `dlen`). rlDispNote itself reads nothing past
// the note's fixed length, so it shows their XID data as empty.
void rlDispNoteData(dsmContext* ctx, const uint8_t* note, const char* prefix, uint32_t dlen,
                    const uint8_t* data);

// Prints, through the context's message output, the chain counters of the
// object block `objDbkey` of `area` and of the area descriptor, then lists
// the blocks of the record-manager chain. The walk ends at a next pointer
// of 0, ten blocks past the recorded last block, or after the recorded
// count + 10 blocks (a count beyond the area's size taken as the size); a
// next pointer outside the area ends it too.
// Reads only; the object block is held in share mode throughout.
void rlDumpRMChain(dsmContext* ctx, int32_t area, int64_t objDbkey);

// Walks the record-manager chain of the object block `objDbkey` of `area`
// and prints whether it agrees with the object block's count and last
// block: "Chain is consistent", otherwise the error line (followed by
// rlDumpRMChain when rlCheckRmChainDumps is set). Returns 1 when
// consistent, 0 when not. Reads only.
int rlCheckRmChainCount(dsmContext* ctx, int32_t area, int64_t objDbkey);

// The check's dump switch: off, so an inconsistency prints only its line.
extern bool rlCheckRmChainDumps;

}  // namespace dak
