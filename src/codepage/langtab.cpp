// Loading a database's language tables into its control block (see
// langtab.h): the `_Db` record's collation fields, the conversions and
// records of the conversion map, the process collation, and the V6
// default collations.
#include "codepage/langtab.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "client/bfx.h"
#include "codepage/collate.h"
#include "codepage/convmap.h"
#include "codepage/cpreader.h"
#include "codepage/munge.h"
#include "codepage/usrcoll.h"
#include "codepage/cpsettings.h"
#include "driver/dbctl.h"
#include "runtime/msg/msg.h"
#include "runtime/fileio.h"
#include "runtime/globals.h"

namespace dak {

const char* const V6DefaultCollation[4] = {"V6-Basic", "V6-Danish", "V6-Swedish",
                                           "V6-User-Defined"};

namespace {

constexpr int kItemRoom = 4096;

utSavedCollation saved;
bool intlStarted = false;

void emptySaved() { saved = utSavedCollation{}; }

const char* internalPage() { return clientSwitchName ? clientSwitchName : "iso8859-1"; }

// The block keeps a name whole: cut to what a map keeps, two names would
// become one, and the cut one could name another map table.
char* blockName(dbctl* b, const std::string& text) { return drpoolcopy(b, text.c_str()); }

// A map keeps 19 characters of a name, so a longer one is none of its,
// even where its first 19 characters are (the lookups compare those).
bool tooLongForMap(const char* name) {
  return std::strlen(name) > static_cast<size_t>(kCmNameMax);
}

std::string normalisedCodePage(const std::string& name) {
  const char* n = name.c_str();
  if (!strcasecmp(n, "ISO 8859-1") || !strcasecmp(n, "ISO-Latin-1")) return "ISO8859-1";
  if (!strcasecmp(n, "Codepage 850")) return "IBM850";
  if (!strcasecmp(n, "None")) return "Undefined";
  return name;
}

// The conversions between the database code page and the internal one and
// the database page's attribute record (messages 4677 and 1564 on failure).
int getConversions(dbctl* b, const char* dbPage, ccConvHandle* to, ccConvHandle* from,
                   const cpAttrib** attr) {
  const char* internal = internalPage();
  if (tooLongForMap(dbPage) || ccGetConvTablePtr(dbPage, internal, 0, to) != 0 ||
      ccGetConvTablePtr(internal, dbPage, 0, from) != 0 ||
      ccGetAttribStructPtr(dbPage, attr) != 0) {
    msgn(4677, {b->dbName ? b->dbName : "", dbPage, internal});
    const char* map = ccConvMapName() ? ccConvMapName() : convMapFileName;
    msgn(1564, {map ? map : "convmap.cp"});
    return -1;
  }
  return 0;
}

// A collation of kind 2 needs the user routines: message 4712 when they
// cannot start.
int startUserHooks(const collMaps* rec) {
  if (rec->kind != 2) return 0;
  const int rc = usrSortStart(rec);
  if (rc == 0) return 0;
  msgn(4712, {rc});
  return -1;
}

void install(dbctl* b, const collMaps* rec, const cpAttrib* attr, ccConvHandle to,
             ccConvHandle from) {
  b->collation = rec;
  b->cpAttributes = attr;
  b->convToInternal = to;
  b->convFromInternal = from;
}

// Reads the V6 collation file into two weight tables; its header bytes go
// to hdr. -1 after a message.
int readCollationFile(uint8_t* hdr, uint8_t* ci, uint8_t* cs) {
  const char* env = std::getenv("DAKCOLL");
  const char* name = env && *env ? env : "dakcoll.dat";
  errno = 0;
  const int fd = utopenv(pgc, nullptr, nullptr, name, nullptr);
  if (fd < 0) {
    // A search that finds no such file sets no error of its own.
    msgn(1846, {name, errno ? errno : ENOENT});
    return -1;
  }
  int rc = -1;
  // A short file is this loader's own failure (1847), not a fatal read error.
  if (readfrmb(fd, 0, hdr, 6, 0) != 6) {
    msgn(1847, {name});
  } else if (hdr[2] != 7) {
    msgn(1857);
    msgn(1858);
  } else {
    const int64_t at = ((hdr[0] << 8) | hdr[1]) + 512;
    uint8_t tables[512];
    if (readfrmb(fd, at, tables, sizeof tables, 0) != static_cast<ssize_t>(sizeof tables)) {
      msgn(1847, {name});
    } else {
      std::memcpy(ci, tables, 256);
      std::memcpy(cs, tables + 256, 256);
      rc = 0;
    }
  }
  ::close(fd);
  return rc;
}

}  // namespace

void utlangiInit() {
  if (intlStarted) return;
  emptySaved();
  intlStarted = true;
}

void utlangiEnd() {
  emptySaved();
  intlStarted = false;
  usrSortEnd();
  // The cached SHIFT-JIS record and conversion belong to the map reader.
  pGlobCpSJISAttr = nullptr;
  pClientSJISConv = nullptr;
}

const utSavedCollation& utSavedTables() { return saved; }

namespace {

// The extractor's answer for a field, with its bytes in *dest when it has
// them.
int extractField(const uint8_t* dbRecord, int field, int element, std::optional<std::string>* dest) {
  alignas(8) uint8_t area[sizeof(ditem) + kItemRoom];
  auto* item = reinterpret_cast<ditem*>(area);
  std::memset(item, 0, sizeof *item);
  item->type = DT_RAW;
  item->size = kItemRoom;
  dest->reset();
  const int rc = bfx(dbRecord, -field, item, element);
  if (rc == BFX_OK && !(item->state & DI_UNKNOWN))
    dest->emplace(reinterpret_cast<const char*>(item->value()), static_cast<size_t>(item->len));
  return rc;
}

bool weightTableSize(size_t n) { return n == 256; }
// The kind and minor version; bytes behind them are not read.
bool versionSize(size_t n) { return n >= 2; }

// An element of the collation vector (field 15), or absent: 0, 4014 when it
// is of a size the element cannot have (one too long to be extracted is of
// another size all the same, not a failure without a word), else -1.
int collationField(const uint8_t* dbRecord, int element, bool (*fits)(size_t),
                   std::optional<std::string>* dest) {
  const int rc = extractField(dbRecord, 15, element, dest);
  if (rc == BFX_TOOLONG || (rc == BFX_OK && *dest && !fits((*dest)->size()))) return 4014;
  return rc == BFX_OK ? 0 : -1;
}

}  // namespace

int utGetTblFld(const uint8_t* dbRecord, int field, int element,
                std::optional<std::string>* dest) {
  return extractField(dbRecord, field, element, dest) == BFX_OK ? 0 : -1;
}

int utExtractTables(const uint8_t* dbRecord, dbctl* b) {
  utlangiInit();
  std::optional<std::string> page, coll;
  struct Field {
    int field, element;
    std::optional<std::string>* dest;
  };
  for (const Field& f : {Field{14, 0, &page}, Field{16, 0, &coll}, Field{13, 1, &saved.extra1},
                         Field{13, 2, &saved.extra2}}) {
    const int rc = extractField(dbRecord, f.field, f.element, f.dest);
    if (rc == BFX_OK) continue;
    // A value too long for the item is a record this reader cannot take,
    // not one without the field: say which.
    if (rc == BFX_TOOLONG) msgn(17997, {f.field});
    emptySaved();
    return -1;
  }
  // Tables of another size would be read past their end.
  const int ci = collationField(dbRecord, 1, weightTableSize, &saved.caseInsensitive);
  const int cs = ci == 0 ? collationField(dbRecord, 2, weightTableSize, &saved.caseSensitive) : ci;
  const int version = cs == 0 ? collationField(dbRecord, 5, versionSize, &saved.version) : cs;
  if (ci < 0 || cs < 0 || version < 0) {
    emptySaved();
    return -1;
  }
  for (int e = 6; e <= 10; ++e) {
    // A value too long to be extracted is data all the same.
    std::optional<std::string> v;
    const int rc = extractField(dbRecord, 15, e, &v);
    if ((rc == BFX_OK && v) || rc == BFX_TOOLONG) {
      msgd("Unexpected data in _Db-collate record.This version of the software does not "
           "recognize this data.\n");
      emptySaved();
      return -1;
    }
  }
  if (ci || cs || version) {
    msgn(4014);
    emptySaved();
    return -1;
  }
  if (page && !page->empty()) b->langCodePage = blockName(b, normalisedCodePage(*page));
  if (coll && !coll->empty()) b->langCollation = blockName(b, *coll);
  return 0;
}

int utLangSaveTables(int schemaClass, const uint8_t* dbRecord, int language, dbctl* b) {
  if (!b) return -1;
  if (schemaClass == 0 || schemaClass == 0x8000 || schemaClass == 64) {
    if (b->langCodePage) {
      msgn(1675, {b->langCodePage});
      b->langCodePage = nullptr;
    }
    if (utExtractTables(dbRecord, b) != 0) return -1;
    if (!b->langCodePage) b->langCodePage = blockName(b, "ISO8859-1");
    return 0;
  }
  if (!b->langCodePage) b->langCodePage = blockName(b, "IBM850");
  if (language < 0 || language > 3) language = 0;
  b->langCollation = blockName(b, V6DefaultCollation[language]);
  return 0;
}

int utLangGetTbls(dbctl* b) {
  if (!b) return -1;
  utlangiInit();
  const auto fail = [] {
    emptySaved();
    return -1;
  };
  if (!b->langCollation) b->langCollation = blockName(b, "BASIC");
  if (!b->langCodePage) b->langCodePage = blockName(b, "ISO8859-1");
  const char* dbPage = b->langCodePage;
  const char* internal = internalPage();

  ccConvHandle to = nullptr, from = nullptr;
  const cpAttrib* attr = nullptr;
  if (getConversions(b, dbPage, &to, &from, &attr) != 0) return fail();

  collMaps* rec = nullptr;
  if (saved.caseInsensitive && saved.caseSensitive) {
    uint8_t ci[256], cs[256];
    std::memcpy(ci, saved.caseInsensitive->data(), 256);
    std::memcpy(cs, saved.caseSensitive->data(), 256);
    const bool byteWise = utByteConversion(to);
    if (to) {
      utMungeCollation(ci, to);
      utMungeCollation(cs, to);
    }
    const auto* version =
        saved.version ? reinterpret_cast<const uint8_t*>(saved.version->data()) : nullptr;
    if (ccEnterCollTable(ci, cs, version, byteWise ? internal : dbPage, b->langCollation,
                         &rec) != 0)
      return fail();
  } else if (tooLongForMap(b->langCollation) && strncasecmp(b->langCollation, "ICU-", 4) != 0) {
    // An ICU collation goes to ICU as spelled; any other is the map's.
    const char* map = ccConvMapName() ? ccConvMapName() : convMapFileName;
    msgn(1043, {dbPage, b->langCollation, map ? map : "convmap.cp"});
    return fail();
  } else if (ccGetCollStructPtr(dbPage, b->langCollation, &rec) != 0) {
    return fail();
  }

  // A UTF-8 internal page weighs in the database's page (SHIFT-JIS for a
  // Japanese double-byte one).
  const cpAttrib* internalAttr = nullptr;
  if (ccGetAttribStructPtr(internal, &internalAttr) == 0 && (internalAttr->flags & CP_UTF8) &&
      !(attr->flags & CP_UTF8)) {
    const char* target = dbPage;
    if (attr->flags == (CP_MULTIBYTE | CP_JAPANESE_BIT) && strcasecmp(dbPage, "SHIFT-JIS") != 0)
      target = "SHIFT-JIS";
    ccConvHandle h = nullptr;
    if (ccGetConvTablePtr(internal, target, 0, &h) != 0) return fail();
    rec->converter = h;
  }

  if (startUserHooks(rec) != 0) return fail();
  install(b, rec, attr, to, from);
  utSetGlbTables(b);
  emptySaved();
  return 0;
}

void utSetGlbTables(dbctl* b) {
  if (!xcDefault || !b || !b->collation) return;
  // The whole name: the later lookups by it find this record, where 19
  // characters of an ICU name would open another collator.
  static std::string name;
  pGlobCollMaps = b->collation;
  name = b->collation->name();
  xcCollationName = name.c_str();
  xcDefault = 0;
}

int utOldLangi(int language, dbctl* b) {
  if (!b) return -1;
  if (language < 0 || language > 3) {
    msgn(1031, {language});
    language = 0;
  }
  const char* dbPage = b->langCodePage ? b->langCodePage : "IBM850";
  const char* internal = internalPage();
  ccConvHandle to = nullptr, from = nullptr;
  const cpAttrib* attr = nullptr;
  if (getConversions(b, dbPage, &to, &from, &attr) != 0) return -1;

  collMaps* rec = nullptr;
  if (language < 3) {
    const char* page = strncasecmp(internal, "IBM850", 6) == 0 ? "UNDEFINED" : internal;
    if (ccGetCollStructPtr(page, V6DefaultCollation[language], &rec) != 0) return -1;
  } else {
    uint8_t hdr[6], ci[256], cs[256], ident[256];
    if (readCollationFile(hdr, ci, cs) != 0) return -1;
    for (int n = 0; n < 256; ++n) ident[n] = static_cast<uint8_t>(n);
    if (hdr[3]) {
      for (uint8_t* t : {ci, cs, ident})
        for (int n = 0; n < 256; ++n)
          if (t[n] == 254) t[n] = 0;
    }
    for (uint8_t* t : {ci, cs, ident}) utMungeCollation(t, to);
    const uint8_t version[2] = {static_cast<uint8_t>(hdr[4] ? 2 : 1), 1};
    const std::string dbName = std::string("DB-") + V6DefaultCollation[3];
    collMaps* second = nullptr;
    if (ccEnterCollTable(ci, cs, version, internal, V6DefaultCollation[3], &rec) != 0 ||
        ccEnterCollTable(ci, ident, version, internal, dbName.c_str(), &second) != 0)
      return -1;
  }
  if (startUserHooks(rec) != 0) return -1;
  b->langCollation = blockName(b, rec->collName);
  install(b, rec, attr, to, from);
  utSetGlbTables(b);
  return 0;
}

}  // namespace dak
