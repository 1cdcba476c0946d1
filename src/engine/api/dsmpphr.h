// Pass-phrase records (`dsmPassPhrase`): a pass phrase kept scrambled while
// it rests in memory, in the process heap, a private pool, or the shared
// block's copy for spawned processes (context tag 126 and
// dsmPassPhraseShmSet). The record is the shared block's record type
// (engine/env/dbcontext.h, `dbPassPhraseRec`): a 24-byte head and the text.
//
// The length field doubles as the limit of the next set: a record made with
// capacity 10 takes 10 bytes, and after a 5-byte text only 5. Every record
// is wiped whole (head and text room) before its memory goes back, and a
// text whose scrambling fails is wiped at once, never left in the clear.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"

namespace dak {

struct dsmContext;
struct dsmStoragePool;

using dsmPassPhrase = dbPassPhraseRec;

// Kind bits.
inline constexpr uint8_t DSM_PP_CLEAR = 1;
inline constexpr uint8_t DSM_PP_SCRAMBLED = 2;
inline constexpr uint8_t DSM_PP_MARKER = 4;

// Field identifiers of dsmPassPhraseFieldsSet / Get.
inline constexpr int DSM_PP_LENGTH = 1;  // get: the text length (4 bytes)
inline constexpr int DSM_PP_TEXT = 2;    // set: the text; get: clear text and a NUL
inline constexpr int DSM_PP_ISSCRAMBLED = 3;  // get: kind bit 2 (4 bytes)
inline constexpr int DSM_PP_ISMARKED = 4;     // get: kind bit 4 (4 bytes)

inline constexpr int DSM_FIELD_END = -1;  // ends a field list

// Status codes of the field lists and the record calls (an unknown
// identifier answers DSM_S_INVALID_TAG, -20019).
inline constexpr int32_t DSM_S_FIELD_LENGTH = -20085;  // length below 1, too small or too long
inline constexpr int32_t DSM_S_FIELD_NULL = -20086;    // null value pointer
inline constexpr int32_t DSM_S_CC_NOMEM = -21413;      // no memory for a connect context
inline constexpr int32_t DSM_S_CC_TEXT_NOMEM = -21500; // no memory for the text copy

// One triple of a set list: identifier, length, value. A list ends at its
// count or at the identifier -1, whichever comes first.
struct dsmConnectField {
  int id;
  int length;
  const void* value;
};
// One triple of a get list.
struct dsmFieldOut {
  int id;
  int length;
  void* value;
};

// Makes a record of `capacity` bytes of text (-1: 2048): from `pool` when
// given (a context is then required), else from the process heap. Length
// := capacity, kind 0, text zero. 0, or -1 (*out null).
int dsmPassPhraseCreate(dsmContext* ctx, dsmStoragePool* pool, dsmPassPhrase** out,
                        int32_t capacity);
// Wipes the record whole, gives it back to its pool or the heap and clears
// *rec. 0; a null record (or pointer) is accepted.
int dsmPassPhraseDelete(dsmContext* ctx, dsmPassPhrase** rec);
// Sets the text (identifier 2 only) and scrambles it: kind 2, or on a
// scrambling failure the record cleared (text wiped, length back to the
// capacity, kind 0) and -1.
int dsmPassPhraseFieldsSet(dsmContext* ctx, dsmPassPhrase* rec, const dsmConnectField* fields,
                           int count);
int dsmPassPhraseFieldsGet(dsmContext* ctx, dsmPassPhrase* rec, const dsmFieldOut* fields,
                           int count);
// Copies the pass phrase the context should use (its own record, else the
// shared block's) into `rec`; with a null `rec` answers the size needed
// (length + 24). -21814 with neither, -20107 when `rec` is too small.
int dsmPassPhraseShmGet(dsmContext* ctx, dsmPassPhrase* rec, void* unused);
// Stores `rec`'s pass phrase as the shared block's record (kind 1 or 2);
// 0, or -1 after an inline message.
int dsmPassPhraseShmSet(dsmContext* ctx, const dsmPassPhrase* rec, void* unused);
// Scramble / unscramble the text in place, setting / clearing kind bit 2;
// a record already in that state is left as it is (0); the scrambler's
// failure after an inline message, a scramble's with the record cleared
// as a failed set clears it (no clear text left behind).
int dsmPassPhraseObfuscate(dsmContext* ctx, dsmPassPhrase* rec);
int dsmPassPhraseDeobfuscate(dsmContext* ctx, dsmPassPhrase* rec);

// 0 when `rec`'s length lies inside its room, else -1 after saying so for
// `call` (17906): a length past it is never followed.
int dsmPassPhraseFits(dsmContext* ctx, const dsmPassPhrase* rec, const char* call);
// A heap record of `from`'s text, length, kind and nonce (its room the
// text's length) in *out: 0, or -1 with *out null, after 17906 for `call`
// when `from`'s length passes its room.
int dsmPassPhraseCopy(dsmContext* ctx, const dsmPassPhrase* from, dsmPassPhrase** out, const char* call);

// The shared block's pass-phrase record when it is sound, else null: a
// length past its room (shared memory that was written over) is said
// (17905) and the record not used.
const dsmPassPhrase* dsmPassPhraseShared(dsmContext* ctx, const dbshm* shm);

// Wipes and returns the shared block's pass-phrase record to its pool and
// clears the block's pointer (none: nothing).
void dsmPassPhraseRecFree(dsmContext* ctx, dbshm* shm);

// Notes that this process has just put `rec`, in its own memory, into the
// shared block.
void dsmPassPhraseSharedOwned(const dsmPassPhrase* rec);
// The segments go (their removal, or the last attacher's detach): the
// shared block's record, when this process put it there, is wiped and given
// back and the block no longer names it; another process's is left to it.
void dsmPassPhraseRecLeave(dsmContext* ctx, dbshm* shm);

// Called with every record's memory just before it goes back to its pool
// or the heap (null: nobody watches). Tests check that it is all zero.
using dsmPassPhraseFreeHook = void (*)(const void* memory, size_t bytes);
extern dsmPassPhraseFreeHook dsmPassPhraseFreed;

}  // namespace dak
