// The storage-manager API's keys: key strings built from typed components
// (keyBuild, engine/index/keyformat.h) and held to the database's maximum
// key size, one row's key added to or deleted from its index, and the
// entry size a key will take.
//
// dsmKeyCreate and dsmKeyDelete run inside the entry bracket (dsmbracket.h);
// the builders and dsmKeyEntryInfoGet do not.
#pragma once

#include <cstdint>

#include "engine/api/dsmcontext.h"
#include "engine/index/keyformat.h"

namespace dak {

inline constexpr dsmStatus_t DSM_S_KEY_TOO_LONG = -5;     // KEY_ROOM
inline constexpr dsmStatus_t DSM_S_KEY_READONLY = -20083;  // a read-only user
// The utility command code of the index fix, which deletes a word index's
// key as a whole.
inline constexpr int32_t DSM_UTIL_IDXFIX = 39;

// The room below the maximum key size (tag 111) that a built key must
// leave: by kind, 18 for kind 3, 20 for kind 5, 16 for the others.
int dsmKeyRoomReserve(int kind);
// The maximum key size of the context's database: tag 111 when set, else
// the default of the key layer.
int dsmKeyMaxSize(dsmContext* ctx);

// Builds key->keystr of `kind` from `count` components (keyBuild with
// key->index), then holds key->keyLength to the maximum key size less the
// kind's reserve (-5). -20017 without a context or database context, -3
// for a count outside 0 to 32767; on any failure key->keyLength is 0.
dsmStatus_t dsmKeyBuild(dsmContext* ctx, int kind, const recFieldValue* const* comps, int count,
                        dsmKey* key);
// The same into a bare buffer of `room` bytes (keyBuildKeystr), measuring
// the key by its first word (big-endian, kind 5's in the machine's order);
// *length is 0 on a failure.
dsmStatus_t dsmKeyBuildKeystr(dsmContext* ctx, int kind, const recFieldValue* const* comps,
                              int count, int room, uint8_t* buf, uint8_t* unknown, int index,
                              int16_t* length);

// Whether the host's key length is one the key structure holds with a
// rowid part and tag after it (the finds and entry operations copy that
// many bytes, and put the rowid part after them): 0 (also for no key), -5
// past kKeyMaxLength, -2 for a negative one.
int dsmKeyLengthFault(const dsmKey* key);

// Adds the key of row (table, rowid). 0 at once for an index numbered below
// -16384 and for an index in mode 1 (keys not maintained); -20083 for a
// read-only user; -5 for a key length past kKeyMaxLength, -2 for a negative
// one, and -2 for a key (of an index that is no word index) shorter than
// the 4 bytes that lead it with its index number; else cxAddEntry's result
// (1 duplicate). The index number
// in the key string (its bytes 8 and 9) must be key->index, else the
// process stops (fatal "Invalid index number"); it is read only from a
// key that holds it (an empty word buffer holds none). A word index's buffer
// holds its word keys one after the other in its first keyLength bytes,
// each a 6-byte head whose first word is L and L key bytes (L at least 4);
// each is added in turn, stopping at the first failure. A buffer that
// does not end where its last word key ends, or (for an add) holds a word
// key of another index number, is refused (-2) whole.
dsmStatus_t dsmKeyCreate(dsmContext* ctx, dsmKey* key, int32_t table, int64_t rowid,
                         const char* name);
// The same with cxDeleteEntry (no index-number check); while the running
// utility is the index fix a word index's key goes as a whole.
dsmStatus_t dsmKeyDelete(dsmContext* ctx, dsmKey* key, int32_t table, int64_t rowid,
                         int32_t spare, const char* name);

// For a kind-1 key: the entry size it will take (keyLength + 45), the
// components' bytes (keyLength - 4) and a pointer to the first component.
// -1 without a key, or for a key length no key structure holds (negative,
// past kKeyMaxLength) or shorter than its 4-byte index number, with the
// outputs left alone.
dsmStatus_t dsmKeyEntryInfoGet(dsmContext* ctx, dsmKey* key, int32_t* entrySize,
                               int32_t* componentLength, uint8_t** components);

}  // namespace dak
