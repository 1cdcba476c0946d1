// The conversion-map reader: opening the map, its table of contents, and
// the getters of conversion handles, attribute records, case tables and
// collations with their caches and chains.
#include "codepage/cpreader.h"

#include <fcntl.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "codepage/convmap.h"
#include "codepage/cpbuild.h"
#include "codepage/icu.h"
#include "runtime/msg/msg.h"
#include "runtime/fileio.h"
#include "runtime/globals.h"
#include "runtime/numconv.h"
#include "runtime/strcase.h"

namespace dak {

namespace {

// One finished conversion by its upper-cased name pair. The handle is borrowed: its block belongs
// to whoever built it, so dropping an element frees nothing.
struct ConvChainElem {
  char source[21];
  char target[21];
  ccConvHandle handle;
  uint16_t key;
  bool exact;  // the entry is one of an exact inverse pair (or not single-byte)
};

// Everything the reader owns; dropped as a whole by ccResetReader.
struct ReaderState {
  int fd = -1;
  int version = 0;  // TemporaryVers
  // Replaced as a whole by each successful ccReadTOC, which ends the life of pointers to its
  // entries and empties their cached fields.
  std::vector<ccTocEntry> toc;
  bool tocRead = false;
  std::vector<ConvChainElem> convChain;
  // Held by unique_ptr so that a record keeps its address when the vector grows; attrHead, the
  // next links and the entries' cached fields all point at these records without owning them.
  std::vector<std::unique_ptr<cpAttrib>> attrs;      // the attribute chain
  cpAttrib* attrHead = nullptr;
  std::vector<std::unique_ptr<collMaps>> colls;      // the collation chain
  collMaps* collHead = nullptr;
  std::vector<std::unique_ptr<ccCaseTable>> cases;
  // Each block starts with the kind word, and callers hold the address just behind it, never the
  // start of the block.
  std::vector<std::unique_ptr<uint64_t[]>> handles;  // kind word + data
};

// Built on the first call, so it does not depend on the order in which static objects of other
// units are set up.
ReaderState& rs() {
  static ReaderState s;
  return s;
}

const char* mapName() { return convMapFileName ? convMapFileName : kConvMapName; }

// Upper-cases at most 19 characters of `src` into `dst` (20 bytes or more,
// the size of a table-of-contents name), NUL included.
void upperCopy(char* dst, const char* src) {
  char tmp[256];
  std::strncpy(tmp, src ? src : "", sizeof tmp - 1);
  tmp[sizeof tmp - 1] = '\0';
  // Names are cut to 19 characters here, and every lookup passes through this function, so a
  // longer name matches whatever shares its first 19 characters unless the caller also compares
  // the whole name.
  tmp[19] = '\0';
  capscop(dst, tmp);
}

void noMemory() {
  msgn(6058);
  msgn(1450);
}

// Reads `size` bytes of the map at `off`: true when all came.
bool readAt(uint32_t off, void* buf, size_t size) {
  if (rs().fd < 0) return false;
  // A short read counts as a failure, so callers never work on a partly filled record.
  return readfrmb(rs().fd, off, buf, size, 0) == static_cast<ssize_t>(size);
}

// The key is compared before the strings to skip most entries cheaply. Names must already have
// gone through upperCopy, as those in the table have. Of duplicate entries the first one wins. The
// pointer is good until the table of contents is replaced or cleared.
ccTocEntry* findEntry(int type, uint16_t key, const char* a, const char* b) {
  for (ccTocEntry& e : rs().toc)
    if (e.type == type && e.key == key && std::strcmp(e.source, a) == 0 &&
        std::strcmp(e.target, b) == 0)
      return &e;
  return nullptr;
}

// Puts a finished handle at the front of the chain, so the newest is found first. The insertion
// can throw bad_alloc, which ccGetConvTablePtr catches.
void chainConv(const char* a, const char* b, uint16_t key, ccConvHandle h, bool exact) {
  ConvChainElem el{};
  // At most 20 bytes go into the zeroed 21, so the text stays NUL-terminated.
  std::memcpy(el.source, a, std::min<size_t>(std::strlen(a), 20));
  std::memcpy(el.target, b, std::min<size_t>(std::strlen(b), 20));
  el.handle = h;
  el.key = key;
  el.exact = exact;
  rs().convChain.insert(rs().convChain.begin(), el);
}

// Records kinds 143 to 177 in order.
constexpr uint16_t kKindTranslation[] = {
    0x0001, 0x0097, 0x0218, 0x0117, 0x0418, 0x0099, 0x021A, 0x0119, 0x041A,
    0x009B, 0x021C, 0x011B, 0x041C, 0x021B, 0x009C, 0x041B, 0x011C, 0x029B,
    0x029C, 0x049B, 0x031C, 0x031B, 0x049C, 0x051B, 0x051C, 0x011E, 0x041D,
    0x009E, 0x021D, 0x0105, 0x0406, 0x0085, 0x0206, 0x0185, 0x0606};
// ccTranslateKind indexes this table with kind - 143 after checking only the range, so a missing
// element would be read past the end.
static_assert(sizeof kKindTranslation / sizeof kKindTranslation[0] == 177 - 143 + 1);

}  // namespace

// ---- open, table of contents, close ------------------------------------------------

bool ccTranslateKind(int kind, uint64_t* word) {
  // These kinds are their own kind word. The low seven bits choose the builder in buildConvEntry,
  // so 128 gives 0 there and falls to the default case.
  if (kind >= 1 && kind <= 128) {
    *word = static_cast<uint64_t>(kind);
    return true;
  }
  // For example kind 169 takes element 26, 0x041D, whose low seven bits are 29: the conversion
  // that goes through UTF-8. The higher bits stay in the word stored before the handle's data.
  if (kind >= 143 && kind <= 177) {
    *word = kKindTranslation[kind - 143];
    return true;
  }
  return false;
}

int ccConvMapFd() { return rs().fd; }
// Null while the map is closed, unlike mapName, which has a name for messages at any time.
const char* ccConvMapName() { return rs().fd >= 0 ? mapName() : nullptr; }

// The array stays owned by the reader. It remains readable after ccCloseConvMapFile, but not after
// ccResetReaderState or another successful ccReadTOC.
ccTocEntry* ccTocEntries(int* count) {
  if (count) *count = static_cast<int>(rs().toc.size());
  return rs().tocRead ? rs().toc.data() : nullptr;
}

// Allocates one word for the kind and enough whole words for the data: 8 bytes take 2 words, 9
// bytes take 3. Working in uint64_t keeps the data aligned for the addresses some kinds store. The
// result points at the data, with the kind word directly before it, and lives until
// ccResetReaderState; callers must not free it. Null means no memory, and the message is left to
// the caller.
void* ccNewHandle(uint64_t kindWord, const void* data, uint32_t size) {
  const size_t words = 1 + (static_cast<size_t>(size) + 7) / 8;
  std::unique_ptr<uint64_t[]> block(new (std::nothrow) uint64_t[words]);
  if (!block) return nullptr;
  std::memset(block.get(), 0, words * 8);
  block[0] = kindWord;
  if (data && size) std::memcpy(block.get() + 1, data, size);
  void* h = block.get() + 1;
  rs().handles.push_back(std::move(block));
  return h;
}

// Closes only the file. The table of contents, chains and handles stay, so cached items are still
// served while uncached ones fail in readAt.
void ccCloseConvMapFile() {
  if (rs().fd >= 0) utclose(rs().fd);
  rs().fd = -1;
}

// Checks the header, then reads all entries into local vectors and moves them into the state only
// at the end, so a failed read leaves the previous table of contents untouched. The map must be
// open already.
int ccReadTOC() {
  ReaderState& s = rs();
  cmHeader h;
  if (!readAt(0, &h, sizeof h) || std::memcmp(h.magic, kCmMagic, 4) != 0) {
    msgn(6061, {mapName()});
    return 1;
  }
  const int32_t tocPos = atoin(h.tocOffset, 2);
  const int32_t version = atoin(h.version, 2);
  const int32_t count = atoin(h.count, 3);
  if (version != kCmVersion && version != kCmOldVersion) {
    msgn(6107, {version, mapName(), kCmVersion});
    msgn(6061, {mapName()});
    return 1;
  }
  // The entries may not begin inside the header.
  if (tocPos < static_cast<int32_t>(sizeof h) || count < 0) {
    msgn(6061, {mapName()});
    return 1;
  }
  std::vector<cmTocEntry> raw;
  std::vector<ccTocEntry> toc;
  try {
    raw.resize(static_cast<size_t>(count));
    toc.resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    msgn(1773);
    msgn(1450);
    return 1;
  }
  if (count && !readAt(static_cast<uint32_t>(tocPos), raw.data(), raw.size() * sizeof(cmTocEntry))) {
    msgn(6062, {mapName()});
    return 1;
  }
  for (int32_t i = 0; i < count; ++i) {
    const cmTocEntry& r = raw[static_cast<size_t>(i)];
    ccTocEntry& e = toc[static_cast<size_t>(i)];
    char n1[21] = {}, n2[21] = {};
    // The copy stops at 19 bytes of a zeroed buffer, so a name field filled to its end without a
    // NUL is still terminated.
    std::memcpy(n1, r.name1, 19);
    std::memcpy(n2, r.name2, 19);
    upperCopy(e.source, n1);
    upperCopy(e.target, n2);
    e.source[19] = e.target[19] = '\0';
    e.offset = cmGetNumber(r.offset, 7);
    // An unknown kind becomes type 0, which no lookup asks for.
    e.type = static_cast<int16_t>(r.kind >= '1' && r.kind <= '4' ? r.kind - '0' : 0);
    // Only a conversion may do without a record, since its kind can come from the entry itself.
    // One entry of another type without an offset refuses the whole map.
    if (e.offset == 0 && e.type != 1) {
      msgn(4021, {mapName()});
      msgn(6062, {mapName()});
      return 1;
    }
    e.inverse = static_cast<int16_t>(r.flag == '1' ? 1 : 0);
    // Its meaning depends on the type: the conversion kind when there is no record, the flags of
    // an attribute record, or 2 for a Unicode case table.
    e.kindByte = r.type;
    // Made from the cut and upper-cased names, exactly as the getters make theirs; otherwise equal
    // names could give different keys and findEntry would miss the entry.
    e.key = ccMakeKey(e.source, e.type, e.target);
    e.cached = nullptr;
  }
  s.version = version;
  s.toc = std::move(toc);
  s.tocRead = true;
  return 0;
}

int ccOpenConvMap() {
  ReaderState& s = rs();
  // After ccCloseConvMapFile the descriptor is gone, so the map is opened and its table of
  // contents read again, with no entry cached.
  if (s.fd >= 0 && s.tocRead) return 0;
  const char* used = nullptr;
  const int fd = utopenv(pgc, "DAKCONV", kConvMapName, convMapFileName, &used);
  if (fd < 0) {
    msgn(98, {convMapFileName ? convMapFileName : kConvMapName});
    return 1;
  }
  // Must be set before ccReadTOC, because readAt takes the descriptor from the state.
  s.fd = fd;
  // From here on messages name the file that was really opened; ccReadTOC may already issue some.
  if (used) convMapFileName = used;
  if (ccReadTOC() != 0) {
    ccCloseConvMapFile();
    return 1;
  }
  return 0;
}

// ---- conversions ---------------------------------------------------------------

namespace {

// Builds the handle of a table-of-contents entry. 0 or 1.
// Entries whose handles are being built. A reverse or two-leg entry builds
// another entry first; a map whose entries lead back to one being built
// would otherwise recurse until the stack runs out.
thread_local std::vector<const ccTocEntry*> tlBuilding;

// Kept apart from buildConv so that each of its many returns passes the pop of tlBuilding there.
int buildConvEntry(ccTocEntry& e, const char* a, const char* b, int flags, ccConvHandle* out,
                   bool* chain);

int buildConv(ccTocEntry& e, const char* a, const char* b, int flags, ccConvHandle* out,
              bool* chain) {
  *chain = true;
  // Entries are told apart by address. If A to B is of kind 20 and B to A is too, building the
  // first asks for the second, which asks for the first again; that third request finds its entry
  // here and fails.
  if (std::find(tlBuilding.begin(), tlBuilding.end(), &e) != tlBuilding.end()) {
    if (!(flags & CC_QUIET))
      msgd("%BThe conversion from %s to %s in %s leads back to itself.", {a, b, mapName()});
    return 1;
  }
  tlBuilding.push_back(&e);
  const int rc = buildConvEntry(e, a, b, flags, out, chain);
  tlBuilding.pop_back();
  return rc;
}

int buildConvEntry(ccTocEntry& e, const char* a, const char* b, int flags, ccConvHandle* out,
                   bool* chain) {
  const bool quiet = flags & CC_QUIET;
  cmConvRecord rec{};
  int kind = e.kindByte;
  if (e.offset) {
    if (!readAt(e.offset, &rec, sizeof rec)) {
      if (!quiet) msgn(6102, {a, b, mapName()});
      return 1;
    }
    // The record holds the kind in two bytes, high byte first, and overrides the entry's single
    // byte.
    kind = rec.typeBE[0] << 8 | rec.typeBE[1];
  }
  uint64_t word = 0;
  if (!ccTranslateKind(kind, &word)) {
    if (!quiet) msgd("%BThe conversion from %s to %s in %s has the unknown kind %i.",
                     {a, b, mapName(), kind});
    return 1;
  }
  switch (word & 0x7f) {
    // The handle's data is the address of the conversion between the code page and UTF-8: from the
    // source for 29, to the target for 30. The leg is requested with flags 0, so CC_EXACT and
    // CC_QUIET do not carry over to it. This return skips the caching below and clears *chain, so
    // neither the entry nor the chain keeps the handle.
    case 29:
    case 30: {
      ccConvHandle leg = nullptr;
      const int rc = (word & 0x7f) == 29 ? ccGetConvTablePtr(a, "UTF-8", 0, &leg)
                                         : ccGetConvTablePtr("UTF-8", b, 0, &leg);
      if (rc != 0) return 1;
      void* h = ccNewHandle(word, &leg, sizeof leg);
      if (!h) {
        noMemory();
        return 1;
      }
      *out = h;
      *chain = false;
      return 0;
    }
    case 17:
    case 81:
    case 89:  // double byte to UTF-8 with supplementary values: the same mapping
    case 18:
    case 50:
      if (ccGetUCS2Data(a, b, e.key, word, out) != 0) return 1;
      break;
    case 19:
    case 51:
      if (ccComputeUtf8TableData(a, b, word, rec.table, out) != 0) return 1;
      break;
    case 5:
    case 6: {
      void* conv = nullptr;
      // Kind 5 opens the ICU converter of the target page, kind 6 that of the source page. The
      // handle stores the converter's address, not a table.
      if (ccIcuGetConvPtr((word & 0x7f) == 5 ? b : a, &conv) != 0) return 1;
      void* h = ccNewHandle(word, &conv, sizeof conv);
      if (!h) {
        noMemory();
        return 1;
      }
      *out = h;
      break;
    }
    case 20: {
      ccConvHandle other = nullptr;
      // This entry has no table of its own: it counts on the building of the opposite direction to
      // fill e.cached as a side effect. If that left it empty, the request fails even though the
      // opposite handle exists.
      if (ccGetConvTablePtr(b, a, 0, &other) != 0 || !e.cached) return 1;
      *out = e.cached;
      return 0;
    }
    case 7:
      // Two-step handles hold addresses: only the builders make them.
      if (!quiet) msgd("%BThe conversion from %s to %s in %s has the unknown kind %i.",
                       {a, b, mapName(), kind});
      return 1;
    default: {
      // The data area is always the record's whole table area, so a table
      // kind never reads past what the record's length text promised.
      const uint32_t n = e.offset ? std::min<uint32_t>(cmGetNumber(rec.size, 4), 512) : 0;
      // Bytes beyond the record's length text stay zero: a length of 256 copies 256 bytes and
      // leaves the rest of the area clear. An entry without a record gets an all-zero area.
      uint8_t area[sizeof rec.table] = {};
      std::memcpy(area, rec.table, n);
      void* h = ccNewHandle(word, area, sizeof area);
      if (!h) {
        noMemory();
        return 1;
      }
      *out = h;
      break;
    }
  }
  // Later requests take the handle from the entry without reading the map again.
  e.cached = *out;
  return 0;
}

}  // namespace

// Searches in the order chain, two-step conversion, table of contents, then two-step again with
// the other setting. Returns 0 on success, 1 on failure and 2 when CC_EXACT refuses the
// conversion. Success can come with a null handle: equal names, or "UNDEFINED" on either side,
// need no conversion, so callers must test *out as well as the result.
int ccGetConvTablePtr(const char* from, const char* to, int flags, ccConvHandle* out) {
  *out = nullptr;
  char a[21], b[21];
  upperCopy(a, from);
  upperCopy(b, to);
  if (std::strcmp(a, b) == 0 || std::strcmp(a, "UNDEFINED") == 0 ||
      std::strcmp(b, "UNDEFINED") == 0)
    return 0;
  const bool quiet = flags & CC_QUIET;
  const uint16_t key = ccMakeKey(a, 1, b);
  // A chained handle is refused under CC_EXACT just as a fresh one is.
  for (const ConvChainElem& el : rs().convChain) {
    if (el.key != key || std::strcmp(el.source, a) != 0 || std::strcmp(el.target, b) != 0)
      continue;
    if ((flags & CC_EXACT) && !el.exact) {
      if (!quiet) msgn(6050, {a, b});
      return 2;
    }
    *out = el.handle;
    return 0;
  }
  // A two-step result counts only if the call succeeded and also gave a handle. It returns at
  // once, without the CC_EXACT test or the chaining below.
  if (ccGet2StepConvTablePtr(a, b, 1, out) == 0 && *out) return 0;
  ccTocEntry* e = findEntry(1, key, a, b);
  if (!e) {
    if (ccGet2StepConvTablePtr(a, b, 0, out) == 0 && *out) return 0;
    *out = nullptr;
    if (!quiet) msgn(6063, {a, b, mapName()});
    return 1;
  }
  // Only kind byte 1 without the inverse flag is inexact. With the flag set, or with any other
  // kind byte, the conversion passes CC_EXACT.
  const bool exact = !(e->kindByte == 1 && e->inverse == 0);
  if ((flags & CC_EXACT) && !exact) {
    if (!quiet) msgn(6050, {a, b});
    return 2;
  }
  bool chain = true;
  if (e->cached) {
    *out = e->cached;
  } else if (buildConv(*e, a, b, flags, out, &chain) != 0) {
    *out = nullptr;
    return 1;
  }
  // Entries found already cached are chained too, so the next request ends in the loop above and
  // skips the two-step and table searches.
  if (chain) {
    try {
      chainConv(a, b, key, *out, exact);
    } catch (const std::bad_alloc&) {
      noMemory();
      return 1;
    }
  }
  return 0;
}

// ---- attribute records ---------------------------------------------------------------

const cpAttrib* ccListedAttrib(const char* codePage) {
  char a[21];
  upperCopy(a, codePage);
  const uint16_t key = ccMakeKey(a, 2, "");
  for (const cpAttrib* r = rs().attrHead; r; r = r->next)
    if (r->key == key && std::strcmp(r->name, a) == 0) return r;
  // A page the map does not list gives null quietly; calling ccGetAttribStructPtr directly would
  // issue message 912. A listed page whose record cannot be read still gets its message.
  if (!findEntry(2, key, a, "")) return nullptr;
  const cpAttrib* attr = nullptr;
  return ccGetAttribStructPtr(codePage, &attr) == 0 ? attr : nullptr;
}

// The result is owned by the reader and valid until ccResetReaderState. Loaded records are found
// on the chain first, so each later request costs no read.
int ccGetAttribStructPtr(const char* codePage, const cpAttrib** out) {
  *out = nullptr;
  char a[21];
  upperCopy(a, codePage);
  const uint16_t key = ccMakeKey(a, 2, "");
  for (const cpAttrib* r = rs().attrHead; r; r = r->next)
    if (r->key == key && std::strcmp(r->name, a) == 0) {
      *out = r;
      return 0;
    }
  ccTocEntry* e = findEntry(2, key, a, "");
  if (!e) {
    msgn(912, {a, mapName()});
    return 1;
  }
  if (e->cached) {
    *out = static_cast<const cpAttrib*>(e->cached);
    return 0;
  }
  cmAttrRecord rec;
  if (!readAt(e->offset, &rec, sizeof rec)) {
    msgn(913, {a, mapName()});
    return 1;
  }
  std::unique_ptr<cpAttrib> r(new (std::nothrow) cpAttrib);
  if (!r) {
    noMemory();
    return 1;
  }
  r->length = static_cast<int32_t>(cmGetNumber(rec.size, 4));
  r->flags = e->kindByte;
  if (std::strcmp(a, "CP936") == 0) r->flags |= CP_CP936;
  std::memcpy(r->isAlpha, rec.isAlpha, 256);
  std::memcpy(r->leadByte, rec.leadByte, 256);
  std::memcpy(r->trailByte, rec.trailByte, 256);
  std::memcpy(r->name, a, 20);
  r->key = key;
  // The chain and the entry get the plain address before ownership moves to attrs; moving the
  // unique_ptr does not move the record.
  r->next = rs().attrHead;
  rs().attrHead = r.get();
  e->cached = r.get();
  *out = r.get();
  rs().attrs.push_back(std::move(r));
  return 0;
}

const char* ccGetCpName(const cpAttrib* rec) { return rec ? rec->name : nullptr; }

// ---- case tables ------------------------------------------------------------------

int ccGetCaseStructPtr(const char* codePage, const char* caseName, const void** out) {
  *out = nullptr;
  char a[21], b[21];
  upperCopy(a, codePage);
  upperCopy(b, caseName);
  const uint16_t key = ccMakeKey(a, 3, b);
  ccTocEntry* e = findEntry(3, key, a, b);
  if (!e) {
    msgn(1038, {a, b, mapName()});
    return 1;
  }
  if (e->cached) {
    *out = e->cached;
    return 0;
  }
  // Here *out receives the pages computed from the record, while the other branch gives a
  // ccCaseTable, so callers must know which form the code page has. The raw record is only a work
  // buffer and is freed on return.
  if (e->kindByte == 2) {
    std::unique_ptr<cmUCCaseRecord> rec(new (std::nothrow) cmUCCaseRecord);
    if (!rec) {
      noMemory();
      return 1;
    }
    if (!readAt(e->offset, rec.get(), sizeof *rec)) {
      msgn(1039, {a, b, mapName()});
      return 1;
    }
    const void* pages = nullptr;
    if (ccComputeUCCaseTableData(reinterpret_cast<const uint8_t*>(rec.get()), &pages) != 0)
      return 1;
    e->cached = pages;
    *out = pages;
    return 0;
  }
  cmCaseRecord rec;
  if (!readAt(e->offset, &rec, sizeof rec)) {
    msgn(1039, {a, b, mapName()});
    return 1;
  }
  std::unique_ptr<ccCaseTable> t(new (std::nothrow) ccCaseTable);
  if (!t) {
    noMemory();
    return 1;
  }
  t->length = static_cast<int32_t>(cmGetNumber(rec.size, 4));
  std::memcpy(t->upper, rec.upper, 256);
  std::memcpy(t->lower, rec.lower, 256);
  e->cached = t.get();
  *out = t.get();
  rs().cases.push_back(std::move(t));
  return 0;
}

// ---- collations -----------------------------------------------------------------

namespace {

// `whole`: the name as given, kept when it is longer than the 19
// characters of collName.
collMaps* newColl(const char* cp, const char* name, uint16_t key, const std::string& whole) {
  // Makes a record owned by colls but not yet on the chain; the caller fills it and then calls
  // pushColl, so that no lookup meets a half-filled table.
  std::unique_ptr<collMaps> r(new (std::nothrow) collMaps);
  if (!r) return nullptr;
  // With 19 characters strncpy adds no NUL, so the byte after them must already be zero in a new
  // collMaps.
  std::strncpy(r->codePage, cp, 19);
  std::strncpy(r->collName, name, 19);
  if (whole.size() > static_cast<size_t>(kCmNameMax)) {
    try {
      r->wholeName = whole;
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  r->key = key;
  collMaps* p = r.get();
  rs().colls.push_back(std::move(r));
  return p;
}

// Links a record in front, without taking ownership. Lookups therefore meet the newest record
// first.
void pushColl(collMaps* r) {
  r->next = rs().collHead;
  rs().collHead = r;
}

// Kind 3 records hold the text "BASIC" in both tables.
int checkBasic(collMaps* r) {
  if (r->kind != 3) return 0;
  // Six bytes are compared so that the closing NUL counts: "BASICS" would not pass.
  if (std::memcmp(r->caseSensitive, "BASIC", 6) == 0 &&
      std::memcmp(r->caseInsensitive, "BASIC", 6) == 0)
    return 0;
  msgn(14343);
  // Kind -2 marks a record as unusable. It stays on the chain, so later requests fail at once
  // instead of loading it again.
  r->kind = -2;
  return 1;
}

void collationPageName(char* a, const char* codePage) {
  upperCopy(a, codePage);
  // Only the prefix counts, so "utf-16le" becomes "UTF-8" as well: all these encodings share the
  // UTF-8 collations. The buffer needs at least 20 bytes.
  if (std::strncmp(a, "UTF-16", 6) == 0 || std::strncmp(a, "UTF-32", 6) == 0)
    std::strcpy(a, "UTF-8");
}

}  // namespace

// Looks on the chain, then asks ICU for names starting with "ICU-", then the map, and last has
// ccConvCollTable build a table. *out can be set although the result is 1: it then points at a
// record marked -2.
int ccGetCollStructPtr(const char* codePage, const char* collName, collMaps** out) {
  *out = nullptr;
  char a[21], b[21];
  collationPageName(a, codePage);
  upperCopy(b, collName);
  const uint16_t key = ccMakeKey(a, 4, b);
  // Found by the whole name: a longer one than the map keeps is ICU's, or
  // none of the map's, whose entries are looked up below by 19 characters.
  const char* whole = collName ? collName : "";
  for (collMaps* r = rs().collHead; r; r = r->next)
    if (r->key == key && std::strcmp(r->codePage, a) == 0 && std::strcmp(r->collName, b) == 0 &&
        ::strcasecmp(r->name(), whole) == 0) {
      *out = r;
      return r->kind == -2 ? 1 : 0;
    }
  if (std::strncmp(b, "ICU-", 4) == 0) {
    collMaps* r = newColl(a, b, key, whole);
    if (!r) {
      noMemory();
      return 1;
    }
    // The name is passed as the caller wrote it, behind the four-character prefix, not as the
    // upper-cased and cut copy. A failed open is chained too, with kind -2, so it is not tried
    // again.
    const int rc = ccIcuGetCollData(collName + 4, r);
    r->kind = rc == 0 ? 5 : -2;
    r->minor = 0;
    r->length = 256;
    pushColl(r);
    *out = r;
    return rc == 0 ? 0 : 1;
  }
  collMaps* r = nullptr;
  if (ccTocEntry* e = findEntry(4, key, a, b)) {
    // Reached by a name longer than 19 characters that matches a loaded entry only in its first
    // 19: the chain compares whole names and passed over that record.
    if (e->cached) {
      *out = static_cast<collMaps*>(const_cast<void*>(e->cached));
      return (*out)->kind == -2 ? 1 : 0;
    }
    cmCollRecord rec;
    if (!readAt(e->offset, &rec, sizeof rec)) {
      msgn(1044, {a, b, mapName()});
      return 1;
    }
    r = newColl(a, b, key, "");
    if (!r) {
      noMemory();
      return 1;
    }
    r->length = static_cast<int32_t>(cmGetNumber(rec.size, 4));
    std::memcpy(r->caseSensitive, rec.caseSensitive, 256);
    std::memcpy(r->caseInsensitive, rec.caseInsensitive, 256);
    r->kind = rec.major;
    r->minor = rec.minor;
    e->cached = r;
  } else {
    if (ccConvCollTable(a, b, &r) != 0 || !r) {
      msgn(1043, {a, b, mapName()});
      return 1;
    }
    // This record did not come through newColl here, so its key and long name are set now; without
    // the key the chain search would never find it.
    r->key = key;
    if (std::strlen(whole) > static_cast<size_t>(kCmNameMax)) {
      try {
        r->wholeName = whole;
      } catch (const std::bad_alloc&) {
        noMemory();
        return 1;
      }
    }
  }
  pushColl(r);
  *out = r;
  // Runs after the record is chained, so a bad "BASIC" record is remembered as failed.
  return checkBasic(r);
}

// Registers a table supplied by the caller. If the name is already held by an identical table,
// that record is returned; if by a different one, the new table is entered under a changed name.
// The name in *out can therefore differ from collName. Both tables must have 256 bytes, and
// version, when given, two.
int ccEnterCollTable(const uint8_t* caseInsensitive, const uint8_t* caseSensitive,
                     const uint8_t* version, const char* codePage, const char* collName,
                     collMaps** out) {
  *out = nullptr;
  char a[21];
  collationPageName(a, codePage);
  const std::string given(collName ? collName : "");
  std::string name = given, renamed;  // renamed: the "-1"s added so far
  // Without a version the table counts as kind 1, minor 1.
  const int kind = version ? version[0] : 1;
  const int minor = version ? version[1] : 1;
  // For kind 5 the first 16 bytes are left out of the comparison, since the address at their start
  // differs between processes and would make equal collations look different.
  const size_t from = kind == 5 ? 16 : 0;
  for (int round = 0; round < 1000; ++round) {
    char b[21];
    upperCopy(b, name.c_str());
    const uint16_t key = ccMakeKey(a, 4, b);
    if (kind != 5) {
      // Loads the map's own table of this name first, which puts it on the chain, so the loop
      // below compares against it too.
      if (ccTocEntry* e = findEntry(4, key, a, b); e && !e->cached) {
        collMaps* loaded = nullptr;
        if (ccGetCollStructPtr(a, b, &loaded) != 0) return 1;
      }
    }
    bool differs = false;
    for (collMaps* r = rs().collHead; r; r = r->next) {
      if (r->key != key || std::strcmp(r->codePage, a) != 0 || std::strcmp(r->collName, b) != 0)
        continue;
      if (r->kind == kind && r->minor == minor &&
          std::memcmp(r->caseSensitive + from, caseSensitive + from, 256 - from) == 0 &&
          std::memcmp(r->caseInsensitive + from, caseInsensitive + from, 256 - from) == 0) {
        *out = r;
        return r->kind == -2 ? 1 : 0;
      }
      differs = true;
      break;
    }
    if (differs) {
      // Another table of this name: the next name, its suffix inside the
      // 19 characters a record keeps, or a long name would stay the same
      // name every round and the load would fail without a word.
      renamed += "-1";
      // "LATIN1" becomes "LATIN1-1", then "LATIN1-1-1". A 19-character name keeps 17 characters
      // before the first suffix and 15 before the second.
      const size_t keep = static_cast<size_t>(kCmNameMax) > renamed.size()
                              ? static_cast<size_t>(kCmNameMax) - renamed.size()
                              : 0;
      name = given.substr(0, keep) + renamed;
      continue;
    }
    collMaps* r = newColl(a, b, key, name);
    if (!r) {
      noMemory();
      return 1;
    }
    std::memcpy(r->caseSensitive, caseSensitive, 256);
    std::memcpy(r->caseInsensitive, caseInsensitive, 256);
    if (kind == 5) {
      // The collator address a stored region holds is another process's:
      // this one opens the collator again by the region's name.
      std::memset(r->caseSensitive, 0, sizeof(void*));
      std::memset(r->caseInsensitive, 0, sizeof(void*));
    }
    r->kind = kind;
    r->minor = minor;
    pushColl(r);
    *out = r;
    if (checkBasic(r)) return 1;
    // Comparing the name with itself serves only to make ICU open the collator now; -2 reports
    // that it could not, and the record is marked so that later requests fail too.
    if (kind == 5 && ccIcuCompare(b, b, r, 0) == -2) {
      msgn(14369, {r->name()});
      r->kind = -2;
      return 1;
    }
    return 0;
  }
  return 1;
}

// ---- reset -----------------------------------------------------------------------

void ccResetReaderState() {
  // Every handle, attribute record, case table and collation the reader owns is freed below, so
  // callers must have dropped all pointers they got. The entries and chain heads go first because
  // they only borrow what the vectors own. convMapFileName keeps its value, so the next
  // ccOpenConvMap starts from the same name.
  ccCloseConvMapFile();
  ReaderState& s = rs();
  s.toc.clear();
  s.tocRead = false;
  s.version = 0;
  s.convChain.clear();
  s.attrHead = nullptr;
  s.collHead = nullptr;
  s.attrs.clear();
  s.colls.clear();
  s.cases.clear();
  s.handles.clear();
}

}  // namespace dak
