// The binding to ICU, loaded at run time: converters behind the conversion
// kinds 5 and 6, ICU collations (collation records of kind 5), sort keys,
// comparisons and normalisation.
//
// Libraries: "<dir>/lib/libicudata-zrt.so", "<dir>/lib/libicuuc-zrt.so"
// (level 1: converters and normalisation) and "<dir>/lib/libicui18n-zrt.so"
// (level 2: collation), <dir> being $BINPATHX, else $DUZ, else empty. The
// installation's lib/ holds them as links to the machine's ICU; every entry
// point is resolved with the installed ICU's version suffix ("_72"), taken
// from its headers when this file is compiled. A library or entry point
// that cannot be had issues message 14365 naming it; the level stays, so a
// later use tries again, and until then converters do not open, sort keys
// come out empty and comparisons answer -2.
//
// ICU data of a collation record: each of the two 256-byte weight regions
// (case-sensitive, case-insensitive) holds
//   0-7    the open collator (null until opened in this process)
//   16-19  the collator's version;  20-23  the bytes 3, 1, 1, 0
//   24-27  0, 0, CRC-16 of the collator's tailoring rules, high byte first
//   32-47  the collation name, zero-terminated (empty for "UCA")
//   48-    the strength name: "TERTIARY" by default in the case-sensitive
//          region, "SECONDARY" in the case-insensitive one (-icucsstr,
//          -icucistr replace them)
// Collation names with a variant ("de__PHONEBOOK") are opened in ICU's
// keyword form ("de@collation=phonebook"); when ICU has no such collation
// for the locale it opens the base locale's. ICU's warning that it used
// its default collation counts as an error only for a locale it does not
// list (and never for "en" and "en_...").
//
// Comparisons answer -2 whenever they cannot be made, whatever the reason
// (no collator, an unknown strength, a text that does not convert): a
// failure never looks like "equal".
//
// Single-threaded: the level, entry points, the shared "utf8" converter and
// the comparison's UTF-8 areas are process-wide without a lock.
#pragma once

#include <cstdint>

#include "codepage/convert.h"

namespace dak {

struct collMaps;

// Loads what `level` needs (1 converters, 2 collation as well): 0 or -1.
int UL_init_icu(int level);
// The level reached: 0 nothing, 1 converters, 2 collation.
extern int ulICUInited;

// Opens a converter / collator: null with *error set (4 when ICU cannot be
// loaded). Collators accept ICU's warnings except as described above.
void* UL_ucnv_open(const char* name, int* error);
void* UL_ucol_open(const char* locale, int* error);
// Sort key of a UTF-16 text into key (keySize bytes): ICU's length.
int32_t UL_ucol_getSortKey(void* collator, const char16_t* text, int32_t length, uint8_t* key,
                           int32_t keySize);
void UL_ucol_setStrength(void* collator, int strength);
// Compares two zero-terminated UTF-16 strings: -1, 0, 1, or -2.
int UL_ucol_strcoll(void* collator, const char16_t* a, const char16_t* b);

// Opens the ICU converter named `name`: 0 with *converter, or 1.
int ccIcuGetConvPtr(const char* name, void** converter);
// Fills a collation record for the ICU collation `name` ("UCA" for the
// root collation): 0, or non-zero after its message.
int ccIcuGetCollData(const char* name, collMaps* record);
// Sort key of the zero-terminated text of the internal code page under the
// region's collation: at most keySize - 1 bytes and a NUL; returns the key
// length (0: no key). Strength: PRIMARY when primaryOnly, else by flags
// (bit 0x20000000 ignored): 4-8 the five strengths, 0 and 1 the region's.
int ccIcuSortKey(uint8_t* key, const char* text, int keySize, uint8_t* region, uint32_t flags,
                 int primaryOnly);
// Compares two zero-terminated strings of the internal code page under the
// region's collation (trailing blanks ignored): -1, 0, 1, or -2. Selector:
// 0 and 1 the region's strength, 4-8 the five strengths.
int ccIcuCompare(const char* a, const char* b, uint8_t* region, int strength);
// The same with the record's case-sensitive region.
int ccIcuCompare(const char* a, const char* b, collMaps* record, int strength);
// Converts through the converter of a kind 5 or 6 handle; result codes of
// convert.h. In counting mode the characters are added to *counter.
int16_t ccIcuConversion(uint8_t* out, int32_t outSize, const uint8_t* in, int32_t inLen,
                        ccConvHandle handle, int32_t* outLen, int32_t* counter);
// Normalises a zero-terminated UTF-16 text: form 1 NFD, 2 NFC, 3 NFKD,
// 4 NFKC, 5 none. The text itself when it is already normal, a new buffer
// (delete[] by the caller) with the normalised text, or null with *length 0.
char16_t* ccIcuNormalize(char16_t* text, int form, int32_t* length);
// The list of ICU collation names offered to users, and its length.
const char* ccICUCollationList(int32_t* length);

// Forgets the conversions fetched from the map (the reader's reset).
void ccIcuResetTables();

}  // namespace dak
