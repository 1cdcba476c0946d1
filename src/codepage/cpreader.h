// The conversion-map reader and the process code pages.
//
// The map (format: convmap.h) is opened once per process by `ccSetUp`; its
// table of contents stays in memory and every table is read on first demand,
// turned into the object the rest of the system uses (a conversion handle,
// a `cpAttrib` record, a case table or a `collMaps` record) and cached in its
// entry and in a chain keyed by a CRC-16 of the names (convmap.h,
// `ccMakeKey`), so each table is read at most once. Objects live until the
// process ends (`ccResetReader` drops them for tests).
//
// Names of code pages, case tables and collations are compared in upper
// case. Getters answer 0 on success and 1 on failure after a numbered
// message; `ccGetConvTablePtr` also answers 2 when flag 1 refuses a lossy
// conversion.
//
// Conversion handles (codepage/convert.h) are the address of the data with
// a 64-bit kind word just before it. Record kinds above 128 are translated
// to kind words by the table of `ccTranslateKind`.
//
// Not thread-safe: the set-up runs before threads exist, getters run on one
// thread at a time; threads convert with handles obtained beforehand.
#pragma once

#include <cstdint>
#include <string>

#include "codepage/convert.h"
#include "runtime/cpattrib.h"

namespace dak {

// ---- process code-page names (null: the default) ------------------------------
// Startup settings (defined with the others in driver/argglobals.cpp).
extern const char* convMapFileName;      // -convmap; the map actually opened
extern const char* clientSwitchName;     // internal: -cpinternal, "iso8859-1"
extern const char* streamSwitchName;     // stream: -cpstream, "ibm850"
extern const char* cplogSwitchName;      // log: -cplog, the stream page
extern const char* cptermCodePageName;   // terminal: -cpterm, the stream page
extern const char* cpprintCodePageName;  // printer: -cpprint, the stream page
extern const char* cpCaseName;           // -cpcase, "basic"
extern const char* xcCollationName;      // -cpcoll / -xc, "basic"

// ---- process conversions and tables (set by ccSetUp) ---------------------------
extern ccConvHandle pCharToStreamCcTable;   // internal to stream
extern ccConvHandle pStreamToCharCcTable;   // stream to internal
extern ccConvHandle pCcTableForStdin;       // terminal to internal
extern ccConvHandle pCcTableForStdout;      // internal to terminal
extern ccConvHandle pCharToNativeCcTable;   // UTF-8 internal page only
extern ccConvHandle pNativeToCharCcTable;

// A single-byte (or double-byte) case table.
struct ccCaseTable {
  int32_t length;      // 256
  uint8_t upper[256];  // upper-case form of each code
  uint8_t lower[256];
};

// A collation record.
struct collMaps {
  int32_t length = 256;
  // 1 table, 2 user hooks, 3 Unicode "BASIC", 4 Thai, 5 ICU, 6 double-byte
  // with SHIFT-JIS order; -2 marks a record found unusable.
  int32_t kind = 0;
  int32_t minor = 0;
  char codePage[20] = {};
  char collName[20] = {};  // upper case, 19 characters as a map keeps them
  // The name as asked for or entered, whole, when it is not collName: an
  // ICU name is ICU's to read, so two that agree in their first 19
  // characters are two collations.
  std::string wholeName;
  uint8_t caseSensitive[256] = {};
  uint8_t caseInsensitive[256] = {};
  uint16_t key = 0;
  ccConvHandle converter = nullptr;  // applied before weighting, or null
  collMaps* next = nullptr;
  // The name the record is found by (collName unless wholeName is set).
  const char* name() const { return wholeName.empty() ? collName : wholeName.c_str(); }
};

extern const collMaps* pGlobCollMaps;

// ---- the reader -----------------------------------------------------------------

// Opens the map (convMapFileName, else DAKCONV, else "convmap.cp" in the
// installation), reads its table of contents and sets up the process code
// pages, case table and collation. 0, or 1 after a message.
int ccSetUp();
// Closes the map; tables already loaded stay usable.
void ccCloseConvMapFile();
// Reads and checks the header and table of contents of the open map: 0 or 1.
int ccReadTOC();
// Opens the map as ccSetUp does and reads its table of contents, without
// the process set-up: 0 or 1.
int ccOpenConvMap();

// Flags of ccGetConvTablePtr.
inline constexpr int CC_EXACT = 1;  // refuse a conversion that is not undone exactly
inline constexpr int CC_QUIET = 2;  // issue no message

// The handle from `from` to `to` (null when none is needed): 0, 1 on
// failure, 2 when CC_EXACT refused a lossy single-byte conversion.
int ccGetConvTablePtr(const char* from, const char* to, int flags, ccConvHandle* out);
int ccGetAttribStructPtr(const char* codePage, const cpAttrib** out);
// The attribute record of a code page the map lists, or null with no
// message when it lists none (a read failure still gives its own).
const cpAttrib* ccListedAttrib(const char* codePage);
// The case maps: a ccCaseTable, or for a Unicode case table the 256 page
// pointers of strcase.h's ucCaseMaps.
int ccGetCaseStructPtr(const char* codePage, const char* caseName, const void** out);
int ccGetCollStructPtr(const char* codePage, const char* collName, collMaps** out);
// Enters a collation supplied by a database and returns the matching
// record; a database whose tables differ from the map's gets its own record
// under the name with "-1" appended (again for each further difference).
// `version` holds the major and minor bytes, or is null (both 1).
int ccEnterCollTable(const uint8_t* caseInsensitive, const uint8_t* caseSensitive,
                     const uint8_t* version, const char* codePage, const char* collName,
                     collMaps** out);
// The upper-case name of a record, or null.
const char* ccGetCpName(const cpAttrib* rec);
// For a multi-byte internal code page: 3624 or 11994 when a warning is due
// (issued with bit 0 of `issue`), else 0. The internal page's name goes to
// `name` (21 bytes) when given.
int16_t ccNeedDBEWarning(int issue, char* name);
// The capability word ccNeedDBEWarning hands to utI18NCap (bit 0 set).
extern int32_t ccCapabilityWord;

// The kind word of a record kind: kinds up to 128 stand for themselves,
// 143-177 are translated; false for the kinds without a translation.
bool ccTranslateKind(int kind, uint64_t* word);
// 1 when `name` is one of the known code-page names (exact match).
int ccKnownCodePage(const char* name);

// Drops every cached object, closes the map and puts the process tables
// back to their start state. For tests and a second set-up only: every
// handle and record handed out before becomes invalid.
void ccResetReader();

// ---- the table of contents, for the table builders ------------------------------
struct ccTocEntry {
  char source[20];      // upper case
  char target[20];      // upper case; empty for attribute entries
  uint32_t offset;      // record position; 0: none
  int16_t inverse;      // conversions: 1 exact inverse pair
  uint16_t kindByte;    // entry byte 48
  int16_t type;         // 1 conversion, 2 attributes, 3 case, 4 collation
  uint16_t key;
  const void* cached;   // object built from the entry, or null
};
// The entries of the open map (count in *count); null before ccReadTOC.
ccTocEntry* ccTocEntries(int* count);
// The descriptor and name of the open map (-1 / null when closed).
int ccConvMapFd();
const char* ccConvMapName();
// Makes a handle: the kind word followed by `size` bytes copied from `data`
// (zero-filled when data is null). Null when memory is short (no message).
void* ccNewHandle(uint64_t kindWord, const void* data, uint32_t size);

}  // namespace dak
