// Key components: key items (typed items of type code 108) holding a key
// string in the stored form, built component by component; their
// comparison; and their conversion into the engine's key structures.
//
// Key item layout (byte offsets in the item): 2 flag byte 0, 3 type 108,
// 4 value-area size (u16), 6 flag word (bit 12 drops the terminator of
// type-106 components), 8 index number (u16), 10 component count (u16),
// 12 key flags (KY_COMPARE_FORM: already the engine's compare form;
// KY_PASSFLAG: passed on), 13 attribute, 14 key-string length (native u16,
// counting itself and every component), 16 the components.
//
// Component header byte: 0-238 a short value of that length; 239 a
// big-endian u16 length and the value; 250 empty (not filled yet); 251/252
// unknown value; 254/255 the item carried flag-word bit 8/9; 248/249
// special values the comparison knows.
#pragma once

#include <cstdint>

namespace dak {

struct ditem;
struct dsmKey;
struct recFieldValue;

inline constexpr uint8_t KY_COMPARE_FORM = 0x04;
inline constexpr uint8_t KY_PASSFLAG = 0x08;
inline constexpr uint8_t KY_EMPTY = 250;
inline constexpr uint8_t KY_LONG = 239;
inline constexpr int kKyDefaultMax = 200;  // maximum key length without a database

// Makes `key` an empty key of `count` components: 0, or -1 (message 124)
// when its value area cannot hold it.
int kyinit(ditem* key, int index, int count, int attribute);
// Puts the item's value in as component n (from 1): 0, or -1 when the key
// would outgrow its area or the maximum key length (the key is unchanged).
int kyins(ditem* key, const ditem* item, int n);
// Compares key strings (each at its 2-byte length): 0 equal, 1 key1 ends
// inside key2's last compared component, 2 key1 after, 3 key1 before.
int kycmp(const uint8_t* key1, const uint8_t* key2);
// Leading components (at most n) that the two key strings share.
int kycount(const uint8_t* key1, const uint8_t* key2, int n);

// Engine structures: -3 for a null item or one whose key-string length
// passes its value area, else 0 or the engine's error.
int utDitemToStruct(const ditem* key, dsmKey* out);
int utWordDitemToStruct(const ditem* key, dsmKey* out);
int utConvertToIx(uint8_t* stored, const uint8_t* compare);
// One typed item as an engine key component: 0, or -1218 (message 14492)
// for a type that has no component kind.
int ditemToComponent(const ditem* item, recFieldValue* component);

}  // namespace dak
