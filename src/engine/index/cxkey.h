// The small key operations of the index manager's entry API: comparing,
// bounding, truncating and converting keys for the finds of the cursors,
// the repair flag that lets an index repair add keys outside a
// transaction, and the lock mode of a find. Pure computation over caller
// buffers, except cxIxKeyCompare's fatal message and the process-wide
// repair flag.
//
// Forms (keyformat.h): a stored key is a key proper (u16 0, u16 index
// number, components); a key string of kinds 1 and 2 is a 10-byte header
// (u16 L twice, u16 info length, 0, 0, u16 index) with the components
// from offset 10, the key proper being the L bytes from offset 6; the Ix
// form is a native u16 length counting itself and the length-prefixed or
// coded components.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;
struct dsmKey;
struct ditem;

// ---- comparison -----------------------------------------------------------------------

// Bytewise comparison of two keys: 0 when equal; otherwise (n + 1) with n the
// leading bytes they share, positive when a sorts after b at the first
// difference or is the longer, negative when b does.
int cxKeyCompare(const uint8_t* a, int aLength, const uint8_t* b, int bLength);

// Results of the bracket comparisons.
inline constexpr int CX_KEY_BELOW = -1;
inline constexpr int CX_KEY_EQUAL = 0;
inline constexpr int CX_KEY_ABOVE = 1;
inline constexpr int CX_KEY_PREFIX = 2;  // the bound is a proper prefix of the found key

// A stored key (key proper, components from offset 4, `storedLength` bytes)
// against an Ix-form key (`ix` at its u16 length; `ixLength` bytes of it are
// read, the length word included): CX_KEY_BELOW / CX_KEY_ABOVE when the
// stored key sorts below / above, CX_KEY_EQUAL, CX_KEY_PREFIX when the Ix
// key is a proper prefix of the stored key (component by component). A low
// filler (254) in the Ix key has every stored rest above it, a high filler
// (255) below it; the unknown codes (251, 252) compare as their stored
// forms; any other code above 240 ends the process (2679).
int cxIxKeyCompare(dsmContext* ctx, const uint8_t* stored, int storedLength, const uint8_t* ix,
                   int ixLength);

// A found key against a bracket bound of cxKeyLimitNew, whose trailing limit
// bytes (0xFF 0xFF or 0x01 0xFE in place of the final terminator) are left
// out: CX_KEY_BELOW, CX_KEY_ABOVE, CX_KEY_EQUAL, or CX_KEY_PREFIX when what
// is left of the bound is a proper prefix of the found key.
int cxNewKeyCompare(const uint8_t* found, int foundLength, const uint8_t* bound, int boundLength);

// ---- bracket ends ---------------------------------------------------------------------------

// Modes of cxKeyLimit and cxKeyLimitNew.
inline constexpr int CX_LIMIT_LOW = 1;   // keep the final terminator (a low end)
inline constexpr int CX_LIMIT_HIGH = 4;  // append one more 0xFF (a high end)

// Copies the head of `desc` (root, object block, area, index, count, mode,
// unique, word) and the key string `key` of kinds 1 and 2 (10-byte header,
// L from its first word) into `limit` and makes it a bracket end: without
// CX_LIMIT_LOW the final terminator becomes 0xFF, and CX_LIMIT_HIGH appends
// another 0xFF; the lengths (header and keyLength) are rewritten. 0, or -3
// for null arguments, a key without components or one too long for the
// buffer.
int cxKeyLimitNew(dsmKey* limit, const dsmKey* desc, const uint8_t* key, int mode);
// The same over the older form (u16 index number, then the components,
// `desc->keyLength` bytes; `key` is that form).
int cxKeyLimit(dsmKey* limit, const dsmKey* desc, const uint8_t* key, int mode);

// ---- unknown values and truncation ------------------------------------------------------

// 1 when a component of the kind-1 key string `key` (its header's L) is the
// unknown value (0xFF 0xFC or 0x01 0xFB), 0 otherwise. Reads only whole
// components inside the key proper.
int cxKeyUnknown(const uint8_t* key);
// The same for a key item (keycomp.h): when its flag word has
// KY_FLAG_UNKNOWN_KNOWN, KY_FLAG_UNKNOWN gives the answer; otherwise its Ix
// form is scanned for the codes 251 and 252.
inline constexpr uint16_t KY_FLAG_UNKNOWN_KNOWN = 0x4;
inline constexpr uint16_t KY_FLAG_UNKNOWN = 0x8;
int cxIxKeyUnknown(const ditem* key);
// 1 when the last component of the Ix key `ix` is a code byte above 240.
int cxKeyFlag(const uint8_t* ix);
// How many leading bytes of the Ix key (after its length word) fit in
// `length` bytes once escaped, bytes 0x00, 0x01 and 0xFF counting twice.
int cxKeyTruncate(const uint8_t* ix, int length);

// ---- structures and conversion -------------------------------------------------------------

// Copies a stored key string (kinds 1 and 2: 6 + L bytes) into `key`, with
// its key length and the index number of bytes 8 and 9. 0, -3 for null
// arguments or an L that does not fit.
int cxKeyToStruct(dsmKey* key, const uint8_t* stored);
// A key descriptor of kind 2 from a client key item (keyInitStructure, then
// keyConvertIxToCx without a room limit): 0, -3 without an item, or the
// conversion's code.
int cxDitemToStruct(const ditem* item, dsmKey* key);
// One stored component back to its Ix form (length or code byte and the
// bytes): the bytes written into `out`.
int cxConvertToIx(uint8_t* out, const uint8_t* component);
// The stored component `component` (ending before `end`) as a 32-bit
// integer of the LONG form; 0 for an empty, unknown or filler component or
// one that does not hold such an integer.
int32_t cxDsmKeyComponentToLong(const uint8_t* component, const uint8_t* end);

// ---- find modes and the repair flag ----------------------------------------------------------

// The buffer lock of a find by `flags` into *lock and whether the find
// returns its result at once (1) or reads on (2).
int cxConvertMode(uint32_t flags, int* lock);

// Set while an index repair runs: keys may then be added outside a
// transaction.
void cxIxrprSet(int on);
int cxIxrprGet();

}  // namespace dak
