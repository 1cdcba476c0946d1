// The core metaschema writer (schwrite.h): templates and storage objects,
// the own `_Db` row and the database recid of the storage-object keys,
// then the `_File`, `_Field`, `_Index` and `_Index-Field` rows with their
// index entries, each row made from its table's template.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "client/fminpt.h"
#include "engine/api/dsmkey.h"
#include "engine/api/dsmobject.h"
#include "engine/api/dsmrecord.h"
#include "engine/api/dsmstamp.h"
#include "engine/env/dbcontext.h"
#include "engine/record/om.h"
#include "engine/record/rec.h"
#include "engine/record/recfield.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkrepl.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/checksum.h"
#include "runtime/msg/msg.h"
#include "runtime/strcase.h"
#include "schema/schwrite.h"
#include "schema/sql92col.h"

namespace dak {

#ifdef DAK_TEST_SEAMS
namespace {
int (*dbRecidSeamFn)(void*) = nullptr;
void* dbRecidSeamArg = nullptr;
}  // namespace

void schTestSetDbRecidSeam(int (*fn)(void*), void* arg) {
  dbRecidSeamFn = fn;
  dbRecidSeamArg = arg;
}
#endif

namespace {

constexpr int kMsgWriteFailed = 17472;
constexpr int kMsgDbRecidLeft = 17857;
constexpr uint32_t kRowRoom = 32000;

// Table numbers and field positions the writer sets by name.
constexpr int32_t kFile = -1, kField = -2, kIndex = -3, kIndexField = -4, kDb = -6,
                  kObject = -70;

// _File.
constexpr uint32_t F_NAME = 2, F_PRIME = 3, F_NUMBER = 4, F_DFTPK = 5, F_NUMKEY = 6,
                   F_NUMKFLD = 7, F_NUMKCOMP = 8, F_TEMPLATE = 9, F_NUMFLD = 10,
                   F_CAN_CREATE = 11, F_CAN_READ = 12, F_CAN_WRITE = 13, F_CAN_DELETE = 14,
                   F_DESC = 15, F_DBRECID = 16, F_VALMSG = 18, F_LASTCHANGE = 21, F_DBLANG = 22,
                   F_HIDDEN = 23, F_FROZEN = 24, F_CAN_DUMP = 42, F_CAN_LOAD = 43, F_VERSION = 47,
                   F_CREATOR = 49, F_HAS_C = 50, F_HAS_F = 51, F_HAS_P = 52, F_HAS_U = 53,
                   F_OWNER = 54, F_RSSID = 55, F_TBLSTATUS = 56, F_TBLTYPE = 57, F_CRC = 26;
// _Field.
constexpr uint32_t D_FILE = 2, D_NAME = 3, D_DATATYPE = 4, D_DTYPE = 5, D_INITIAL = 6,
                   D_LABEL = 7, D_MANDATORY = 8, D_FORMAT = 9, D_SYSFIELD = 10, D_RPOS = 11,
                   D_DECIMALS = 12, D_ORDER = 13, D_CAN_READ = 14, D_CAN_WRITE = 15,
                   D_EXTENT = 16, D_VALMSG = 18, D_HELP = 19, D_DESC = 20, D_COLLABEL = 21,
                   D_STDTYPE = 22, D_STLEN = 23, D_STOFF = 24, D_CASE = 27, D_VIEWAS = 42, D_VALMSG_SA = 46, D_HELP_SA = 47, D_CHARSET = 49,
                   D_COLLATION = 50, D_FETCHTYPE = 51, D_WIDTH = 52, D_PHYSPOS = 53, D_ATTRIBUTES1 = 55;
// _Index.
constexpr uint32_t X_FILE = 2, X_NAME = 3, X_UNIQUE = 4, X_NUMCOMP = 5, X_NUMBER = 6,
                   X_ACTIVE = 9, X_WORDIDX = 12, X_AREA = 16, X_IDXCRC = 17, X_OWNER = 18,
                   X_METHOD = 19;
// _Index-Field.
constexpr uint32_t C_INDEX = 2, C_SEQ = 3, C_FIELD = 4, C_ASCENDING = 5, C_ABBREVIATE = 6,
                   C_UNSORTED = 7;
// _Db.
constexpr uint32_t B_LOCAL = 10, B_XLNAME = 14, B_COLLNAME = 16;
// _StorageObject.
constexpr uint32_t O_DBRECID = 2;

constexpr int32_t kLastChangeCore = 617740379;
constexpr int32_t kLastChangeOther = 463860476;
constexpr int32_t kAssociateIndex = 2;  // a table's associate is its primary index
constexpr int32_t kAssociateTable = 1;  // an index's associate is its table

// A row image being filled: the buffer, its length (ENDREC included) and
// the texts its byte values point at until they are stored.
struct Row {
  std::vector<uint8_t> buf = std::vector<uint8_t>(kRowRoom);
  uint32_t len = 0;
  int rc = 0;  // the first failing store

  void put(uint32_t pos, const recFieldValue& v, uint32_t element = 0) {
    if (rc == 0) rc = recPutField(buf.data(), uint32_t(buf.size()), &len, pos, element, v);
  }
  void text(uint32_t pos, const char* s) {
    recFieldValue v{};
    if (s == nullptr) {
      unknown(pos);
      return;
    }
    v.type = REC_BYTES;
    v.value.text.pbytes = reinterpret_cast<uint8_t*>(const_cast<char*>(s));
    v.value.text.length = uint32_t(std::strlen(s));
    v.value.text.size = v.value.text.length;
    put(pos, v);
  }
  void longv(uint32_t pos, int32_t x) {
    recFieldValue v{};
    v.type = REC_LONG;
    v.value.longValue = x;
    put(pos, v);
  }
  void long64(uint32_t pos, int64_t x) {
    recFieldValue v{};
    v.type = REC_LONG64;
    v.value.long64Value = x;
    put(pos, v);
  }
  void logical(uint32_t pos, bool x) {
    recFieldValue v{};
    v.type = REC_BOOL;
    v.value.byteValue = x ? 1 : 0;
    put(pos, v);
  }
  void unknown(uint32_t pos) {
    recFieldValue v{};
    v.type = REC_LONG;
    v.indicator = REC_UNKNOWN;
    put(pos, v);
  }
  // The integer at pos: 0 when unknown or absent.
  int32_t getLong(uint32_t pos) const {
    int32_t v = 0;
    uint32_t ind = 0;
    if (recGetLONG(buf.data(), pos, 0, &v, &ind, buf.data() + len) != 0 || ind != 0) return 0;
    return v;
  }
  // The logical at pos as 0 or 1: 0 when unknown or absent.
  int32_t getLogical(uint32_t pos) const {
    uint8_t v = 0;
    uint32_t ind = 0;
    if (recGetBOOL(buf.data(), pos, 0, &v, &ind, buf.data() + len) != 0 || ind != 0) return 0;
    return v ? 1 : 0;
  }
  // The text at pos: empty when unknown or absent.
  std::string getText(uint32_t pos) const {
    std::vector<uint8_t> b(len);
    recBytes v{b.data(), uint32_t(b.size()), 0};
    uint32_t ind = 0;
    if (recGetBYTES(buf.data(), pos, 0, &v, &ind, buf.data() + len) != 0 || ind != 0) return {};
    return std::string(reinterpret_cast<const char*>(b.data()), v.length);
  }
};

// The check values `_File._CRC` and `_Index._Idx-CRC`: CRC-16 (reflected
// 0xA001, no final inversion), a text by its bytes, a number as its low 16
// bits high byte first, a logical as the number 0 or 1 and an unknown
// number as 0. A definition's cache (the schema cache file, a compiled
// procedure) is valid while its table's value is the one it was made under.
struct CheckValue {
  uint16_t value = 0;
  void text(const std::string& s) {
    value = calc_crc(value, reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size()));
  }
  void name(const std::string& s) {
    std::string upper(s.size(), '\0');
    upper.resize(size_t(capscop(upper.data(), s.c_str())));
    text(upper);
  }
  void number(int32_t x) {
    const uint8_t b[2] = {uint8_t(uint32_t(x) >> 8), uint8_t(x)};
    value = calc_crc(value, b, 2);
  }
};

// The check value of a table from its `_File` row and its `_Field` rows as
// written: the name in capitals and _DB-lang, then per field by _Order its
// name in capitals, _Data-Type, _sys-field, _field-rpos, _Decimals, _Order,
// _Extent, _Fld-stdtype, _Fld-stlen (not for large objects, _dtype 18 to
// 20), _Fld-stoff and _Fld-case. A view's (or a "C" table's) is 0.
uint16_t tableCheckValue(const Row& file, std::vector<const Row*> fields) {
  const std::string kind = file.getText(F_TBLTYPE);
  if (!kind.empty() && std::strchr("CVcv", kind[0]) != nullptr) return 0;
  std::stable_sort(fields.begin(), fields.end(), [](const Row* a, const Row* b) {
    return a->getLong(D_ORDER) < b->getLong(D_ORDER);
  });
  CheckValue c;
  c.name(file.getText(F_NAME));
  c.number(file.getLong(F_DBLANG));
  for (const Row* f : fields) {
    c.name(f->getText(D_NAME));
    c.text(f->getText(D_DATATYPE));
    c.number(f->getLogical(D_SYSFIELD));
    for (uint32_t p : {D_RPOS, D_DECIMALS, D_ORDER, D_EXTENT, D_STDTYPE}) c.number(f->getLong(p));
    const int32_t dtype = f->getLong(D_DTYPE);
    if (dtype < 18 || dtype > 20) c.number(f->getLong(D_STLEN));
    c.number(f->getLong(D_STOFF));
    c.number(f->getLogical(D_CASE));
  }
  return c.value;
}

struct Writer {
  Writer(dsmContext* c, const schDefSet* m, schDefSet* s, const schWriteLanguage& l)
      : ctx(c), core(m), set(s), lang(l) {}
  dsmContext* ctx;
  const schDefSet* core;  // the metaschema: the tables the rows go into, their indexes
  schDefSet* set;         // the tables written: the core itself, or user tables
  const schWriteLanguage& lang;
  const std::vector<Row>* meta = nullptr;  // the core tables' templates
  bool user = false;                       // user tables into a database with a schema
  int64_t dbRowid = 0;
  std::vector<Row> templates;  // per table row
  std::vector<int> primary;    // per table row: its primary index row, or -1
  std::vector<Row> fileRows;   // per table row: its _File row as written
  std::deque<Row> fieldRows;   // the _Field rows as written, by field row

  // Reports a failure once and answers its code (never 0).
  int fail(const char* step, const char* table, int rc) const {
    if (rc == 0) rc = -1;
    msgn(kMsgWriteFailed, {step, table ? table : "", rc});
    return rc;
  }
  int tableRow(int32_t number) const {
    for (size_t i = 0; i < set->files.size(); ++i)
      if (set->files[i].number == number) return int(i);
    return -1;
  }
  bool stored(const schFileDef& f) const {
    return f.type[0] != 'V' && int16_t(f.number) >= -16384;
  }

  int prepare();
  int numbersFree() const;
  int buildTemplate(int t);
  int createRow(int32_t table, Row& row, int64_t* rowid, const char* step, const char* name);
  int setLong64(int32_t table, int64_t rowid, uint32_t pos, int64_t value, const char* tableName);
  // Rewrites an existing row after `change`: 0 or the failing call's code.
  int setField(int32_t table, int64_t rowid, const char* tableName,
               const std::function<void(Row&)>& change);
  int addKeys(int t, const Row& row, int64_t rowid);
  int objects(int t);
  int ownDbRow();
  int rekeyObjects();
  int setDbRecid(int32_t recid);
  int advanceStamp();
  int fileRow(int t);
  int fieldRow(int f);
  int indexRows(int x);
  int checkValue(int t);
};

// Counts, primary indexes, the limits of storage objects by block size.
int Writer::prepare() {
  const size_t n = set->files.size();
  if (!user && (n < 4 || set->files[0].number != kFile || set->files[1].number != kField ||
      set->files[2].number != kIndex || set->files[3].number != kIndexField))
    return fail("order", "_File", -1);
  if (!user && tableRow(kDb) < 0) return fail("order", "_Db", -1);
  primary.assign(n, -1);
  for (size_t t = 0; t < n; ++t) {
    schFileDef& f = set->files[t];
    f.indexCount = f.componentTotal = f.keyFieldCount = 0;
    std::set<int> keyFields;  // by field row: a component may spell its name in another case
    for (size_t x = 0; x < set->indexes.size(); ++x) {
      const schIndexDef& d = set->indexes[x];
      if (d.tableRow != int(t)) continue;
      if (d.primary && primary[t] < 0) primary[t] = int(x);
      ++f.indexCount;
      f.componentTotal += d.componentCount;
      for (int c = 0; c < d.componentCount; ++c)
        keyFields.insert(set->findField(int(t), set->components[size_t(d.firstComponent + c)].fieldName));
    }
    f.keyFieldCount = int32_t(keyFields.size());
    if (stored(f) && (primary[t] < 0 || set->indexes[size_t(primary[t])].number == -1)) {
      msgd("%BBad primary key found in file %D", {f.number});
      return fail("primary index", f.name, -1);
    }
  }
  // STANDIN: large-object stores come with the large-object layer. A field
  // of one is refused here, before the first object or row is made.
  for (const schFieldDef& d : set->fields)
    if (d.dataType == SCH_DT_BLOB || d.dataType == SCH_DT_CLOB)
      return fail("large-object field", d.name, -1);
  // _Create-Limit and _Toss-Limit by the block size.
  const int ot = tableRow(kObject);
  const int32_t blockSize =
      ctx->pdbcontext && ctx->pdbcontext->pdbpub ? ctx->pdbcontext->pdbpub->blockSize : 0;
  if (ot >= 0)
    for (schFieldDef& d : set->fields)
      if (d.tableRow == ot && (d.position == 13 || d.position == 14))
        d.initial = set->keep(blockSize > 1024 ? (d.position == 13 ? "150" : "300")
                                               : (d.position == 13 ? "75" : "150"));
  templates.assign(n, Row());
  for (size_t t = 0; t < n; ++t)
    if (const int rc = buildTemplate(int(t))) return rc;
  return 0;
}

// User tables: a table or index number of the set that a storage object
// holds already is refused before the first object or row of any table is
// made, so that a refusal changes nothing (objects() meets the tables one
// by one, after those ahead of the refused one were made).
int Writer::numbersFree() const {
  for (const schFileDef& f : set->files) {
    omdesc d{};
    if (stored(f) && omGet(ctx, OM_TABLE, f.number, &d) == 0)
      return fail("table object", f.name, -1);
  }
  for (const schIndexDef& x : set->indexes) {
    omdesc d{};
    if (omGet(ctx, OM_INDEX, x.number, &d) == 0)
      return fail("index object", x.name, -1);
  }
  return 0;
}

// The template image of table row t: every position unknown, arrays of
// unknown elements, then each field's initial value.
int Writer::buildTemplate(int t) {
  const schFileDef& f = set->files[size_t(t)];
  Row& r = templates[size_t(t)];
  if (recRecordNew(f.number, r.buf.data(), uint32_t(r.buf.size()), &r.len, uint16_t(f.fieldCount), 0) != 0)
    return fail("template", f.name, -1);
  for (const schFieldDef& d : set->fields)
    if (d.tableRow == t && d.extent > 0 &&
        recInitArray(r.buf.data(), uint32_t(r.buf.size()), &r.len, uint32_t(d.position),
                     uint16_t(d.extent)) != 0)
      return fail("template", f.name, -1);
  for (const schFieldDef& d : set->fields) {
    if (d.tableRow != t) continue;
    if (d.dataType == SCH_DT_BLOB || d.dataType == SCH_DT_CLOB || d.initial == nullptr) continue;
    recFieldValue v{};
    std::string storage;
    if (fminpt(d.dataType, d.initial, d.format, d.decimals, &v, &storage) != 0) {
      msgd("%BFailed to get initial value of field %s", {d.name});
      return fail("template", f.name, -1);
    }
    if (d.extent > 0)
      for (int32_t m = 1; m <= d.extent; ++m) r.put(uint32_t(d.position), v, uint32_t(m));
    else
      r.put(uint32_t(d.position), v);
    if (r.rc != 0) return fail("template", f.name, r.rc);
  }
  return 0;
}

int Writer::createRow(int32_t table, Row& row, int64_t* rowid, const char* step, const char* name) {
  if (row.rc != 0) return fail(step, name, row.rc);
  dsmRecord rec{};
  rec.pbuffer = row.buf.data();
  rec.table = int16_t(table);
  rec.recLength = row.len;
  rec.maxLength = uint32_t(row.buf.size());
  if (const int rc = dsmRecordCreate(ctx, &rec, 0)) return fail(step, name, rc);
  *rowid = rec.recid;
  return 0;
}

// Rewrites one 64-bit field of an existing row: 0 or the failing call's code.
int Writer::setLong64(int32_t table, int64_t rowid, uint32_t pos, int64_t value,
                      const char* tableName) {
  return setField(table, rowid, tableName, [&](Row& r) { r.long64(pos, value); });
}

int Writer::setField(int32_t table, int64_t rowid, const char* tableName,
                     const std::function<void(Row&)>& change) {
  Row r;
  dsmRecord rec{};
  rec.recid = rowid;
  rec.table = int16_t(table);
  rec.pbuffer = r.buf.data();
  rec.maxLength = uint32_t(r.buf.size());
  int rc = dsmRecordGet(ctx, &rec, 0);
  if (rc == 0) {
    r.len = rec.recLength;
    change(r);
    rc = r.rc;
  }
  if (rc == 0) {
    rec.recLength = r.len;
    rc = dsmRecordUpdate(ctx, &rec, 0, tableName);
  }
  return rc;
}

// The entries of every index of table row t for the row.
int Writer::addKeys(int t, const Row& row, int64_t rowid) {
  const schFileDef& f = core->files[size_t(t)];
  for (size_t x = 0; x < core->indexes.size(); ++x) {
    if (core->indexes[x].tableRow != t) continue;
    dsmKey key;
    int rc = schIndexKey(ctx, *core, int(x), row.buf.data(), row.len, lang, &key);
    if (rc == 0) rc = dsmKeyCreate(ctx, &key, f.number, rowid, core->indexes[x].name);
    if (rc != 0) return fail("index entry", core->indexes[x].name, rc);
  }
  return 0;
}

// The storage objects of table row t and of its indexes that do not exist.
int Writer::objects(int t) {
  const schFileDef& f = set->files[size_t(t)];
  if (!stored(f)) return 0;
  omdesc d{};
  const bool exists = omGet(ctx, OM_TABLE, f.number, &d) == 0;
  if (exists && user) return fail("table object", f.name, -1);  // the number is taken
  if (!exists) {
    int16_t number = int16_t(f.number);
    int64_t block = 0, root = 0;
    const int rc = dsmObjectCreate(ctx, f.area, &number, DSMOBJECT_MIXTABLE, 0,
                                   set->indexes[size_t(primary[size_t(t)])].number,
                                   kAssociateIndex, &block, &root);
    if (rc != 0 || number != int16_t(f.number)) {
      msgd("%BFailed to create object record for file %D, err %D", {f.number, rc});
      return fail("table object", f.name, rc);
    }
  }
  for (const schIndexDef& x : set->indexes) {
    if (x.tableRow != t) continue;
    d = omdesc{};
    if (omGet(ctx, OM_INDEX, x.number, &d) == 0) {
      if (user) return fail("index object", x.name, -1);
      continue;
    }
    int16_t number = x.number;
    int64_t block = 0, root = 0;
    const int rc = dsmObjectCreate(ctx, x.area, &number, DSMOBJECT_MIXINDEX,
                                   x.unique ? OM_ATTR_UNIQUE : 0, int16_t(f.number),
                                   kAssociateTable, &block, &root);
    if (rc != 0 || number != x.number) return fail("index object", x.name, rc);
  }
  return 0;
}

// The database's own _Db row: unknown name (its key in index 1023 is the
// unknown value), local, the code page and collation it takes.
int Writer::ownDbRow() {
  const int t = tableRow(kDb);
  if (const int rc = objects(t)) return rc;
  Row r = templates[size_t(t)];
  r.logical(B_LOCAL, true);
  r.text(B_XLNAME, lang.codePage);
  r.text(B_COLLNAME, lang.collation);
  if (const int rc = createRow(kDb, r, &dbRowid, "own _Db row", "_Db")) return rc;
  return addKeys(t, r, dbRowid);
}

// The master block takes the own _Db row's recid; every storage-object row
// keyed with recid 0 (those create wrote, and the _Db table's) follows it.
int Writer::rekeyObjects() {
  struct Obj {
    uint32_t type;
    int32_t number;
    int64_t rowid;
  };
  std::vector<Obj> objs;
  auto collect = [&](uint32_t type, int32_t number) {
    int64_t rowid = 0;
    if (omGetObjectRowId(ctx, type, number, &rowid) == 0 && rowid > 0)
      objs.push_back({type, number, rowid});
  };
  for (const schFileDef& f : set->files) collect(OM_TABLE, f.number);
  for (const schIndexDef& x : set->indexes) collect(OM_INDEX, x.number);
  for (const Obj& o : objs) {
    dsmKey key{};
    int rc = omBuildKey(ctx, &key, o.type, o.number);
    if (rc == 0) rc = dsmKeyDelete(ctx, &key, kObject, o.rowid, 0, "_Object-Id");
    if (rc != 0) return fail("storage object key", "_StorageObject", rc);
  }
  if (dbRowid > INT32_MAX || setDbRecid(int32_t(dbRowid)) != 0) return fail("master block", "_Db", -1);
  // The new keys first: reading and rewriting a row of the storage-object
  // table finds that table's own object through them.
  for (const Obj& o : objs) {
    dsmKey key{};
    int rc = omBuildKey(ctx, &key, o.type, o.number);
    if (rc == 0) rc = dsmKeyCreate(ctx, &key, kObject, o.rowid, "_Object-Id");
    if (rc != 0) return fail("storage object key", "_StorageObject", rc);
  }
  for (const Obj& o : objs)
    if (const int rc = setLong64(kObject, o.rowid, O_DBRECID, dbRowid, "_StorageObject"))
      return fail("storage object row", "_StorageObject", rc);
  return 0;
}

// The master block's `mb_dbrecid`, by a logged block replace. That note is
// physical: a rollback does not undo it, so the writer puts the old value
// back itself when it fails.
int Writer::setDbRecid(int32_t recid) {
#ifdef DAK_TEST_SEAMS
  if (dbRecidSeamFn && dbRecidSeamFn(dbRecidSeamArg) != 0) return -1;
#endif
  bkAreaDesc* a = bkAreaDescOf(ctx, DSMAREA_SCHEMA);
  if (a == nullptr) return -1;
  uint8_t* block = nullptr;
  const QP q = bmLocateBuffer2(ctx, DSMAREA_SCHEMA, int64_t{1} << a->recbits, BM_EXCL, &block,
                               nullptr, nullptr);
  if (!q || block == nullptr) return -1;
  bkReplace(ctx, q, block + offsetof(MSTRBLK, mb_dbrecid), reinterpret_cast<const uint8_t*>(&recid),
            sizeof recid);
  bmReleaseBuffer(ctx, q);
  return 0;
}

// Every cache of the schema (a user's stamp copy, a client's table cache)
// learns of a change by the master block's schema stamp: it advances after
// the last row, in the caller's transaction, so a crash recovers it with
// the rows (a commit's log holds its note before the commit's). Its note is
// physical: a rollback keeps the advance, which costs a cache a refresh for
// nothing but never hands out a stamp twice for two schemas.
int Writer::advanceStamp() {
  uint32_t stamp = 0;
  if (const int rc = dsmSchemaPutStamp2(ctx, &stamp)) return fail("schema stamp", "_Db", rc);
  return 0;
}

int Writer::fileRow(int t) {
  schFileDef& f = set->files[size_t(t)];
  const bool view = f.type[0] == 'V';
  if (stored(f) && f.area != DSMAREA_CONTROL) {
    if (const int rc = createRow(f.number, templates[size_t(t)], &f.templateRecid, "template", f.name))
      return rc;
  }
  Row r = (*meta)[0];
  r.text(F_NAME, f.name);
  r.text(F_OWNER, view ? "DUDOREDADAV" : "PUB");
  r.longv(F_NUMBER, f.number);
  r.logical(F_DFTPK, false);
  if (!view) {
    r.longv(F_NUMKEY, f.indexCount);
    r.longv(F_NUMKFLD, f.keyFieldCount);
    r.longv(F_NUMKCOMP, f.componentTotal);
  }
  r.long64(F_TEMPLATE, f.templateRecid);
  r.long64(F_DBRECID, dbRowid);
  r.longv(F_NUMFLD, f.fieldCount);
  r.logical(F_HIDDEN, true);
  r.logical(F_FROZEN, true);
  r.longv(F_VERSION, 0);
  r.text(F_VALMSG, "");
  r.longv(F_DBLANG, 0);
  for (uint32_t p : {F_CAN_READ, F_CAN_WRITE, F_CAN_CREATE, F_CAN_DELETE, F_CAN_DUMP, F_CAN_LOAD})
    r.text(p, "*");
  r.text(F_DESC, f.description ? f.description : "");
  const bool early = f.number == kFile || f.number == kField || f.number == kIndex ||
                     f.number == kIndexField || f.number == kDb;
  r.longv(F_LASTCHANGE, early ? kLastChangeCore : kLastChangeOther);
  // SQL-92 table attributes.
  const char* owner = view ? "DUDOREDADAV" : "PUB";
  r.text(F_CREATOR, owner);
  for (uint32_t p : {F_HAS_C, F_HAS_F, F_HAS_P, F_HAS_U}) r.text(p, "N");
  r.longv(F_RSSID, 5);
  r.text(F_TBLSTATUS, f.number >= 32768 && f.number <= 32818 ? " " : "Y");
  r.text(F_TBLTYPE, view ? "V" : f.number <= 0 ? "S" : "T");
  if (const int rc = createRow(kFile, r, &f.fileRecid, "_File row", f.name)) return rc;
  if (fileRows.size() < set->files.size()) fileRows.resize(set->files.size());
  fileRows[size_t(t)] = r;
  fileRows[size_t(t)].buf.resize(r.len);  // kept to be read only
  return addKeys(0, r, f.fileRecid);
}

// The table's check value into its _File row, once its fields are written.
int Writer::checkValue(int t) {
  const schFileDef& f = set->files[size_t(t)];
  std::vector<const Row*> fields;
  for (size_t i = 0; i < set->fields.size() && i < fieldRows.size(); ++i)
    if (set->fields[i].tableRow == t) fields.push_back(&fieldRows[i]);
  const int32_t value = tableCheckValue(fileRows[size_t(t)], fields);
  if (const int rc = setField(kFile, f.fileRecid, "_File", [&](Row& r) { r.longv(F_CRC, value); }))
    return fail("_CRC", f.name, rc);
  return 0;
}

const char* dataTypeName(int32_t code) {
  switch (code) {
    case SCH_DT_TIMESTAMP: return "timestamp";
    case SCH_DT_BYTE: return "byte";
    case SCH_DT_SHORT: return "short";
    case SCH_DT_FLOAT: return "float";
    case SCH_DT_DOUBLE: return "double";
    case SCH_DT_FIXCHAR: return "fixchar";
    case SCH_DT_BIGINT: return "bigint";
    case SCH_DT_TIME: return "time";
    case SCH_DT_DATETIME_TZ: return "datetime-tz";
    case SCH_DT_BLOB: case SCH_DT_CLOB: return "blob";
    default: return fmtype(code);
  }
}

int Writer::fieldRow(int fi) {
  schFieldDef& d = set->fields[size_t(fi)];
  const schFileDef& f = set->files[size_t(d.tableRow)];
  const bool view = f.type[0] == 'V';
  const bool lob = d.dataType == SCH_DT_BLOB || d.dataType == SCH_DT_CLOB;
  if (lob) return fail("large-object field", d.name, -1);  // refused in prepare() already
  Row r = (*meta)[1];
  r.long64(D_FILE, f.fileRecid);
  r.text(D_NAME, d.name);
  if (d.systemField == 0 && !view) r.text(D_LABEL, d.label && *d.label ? d.label : d.name + 1);
  r.text(D_DATATYPE, dataTypeName(d.dataType));
  r.longv(D_DTYPE, d.dataType);
  r.longv(D_ATTRIBUTES1, 0);
  r.text(D_INITIAL, d.initial);
  r.logical(D_MANDATORY, d.mandatory != 0);
  r.logical(D_CASE, d.caseSensitive != 0);
  r.text(D_FORMAT, d.format);
  r.text(D_HELP, d.help ? d.help : "");
  if (d.columnLabel) r.text(D_COLLABEL, d.columnLabel);
  if (d.viewAs) r.text(D_VIEWAS, d.viewAs);
  r.text(D_DESC, d.description ? d.description : "");
  r.logical(D_SYSFIELD, d.systemField != 0);
  r.longv(D_RPOS, d.position);
  r.longv(D_PHYSPOS, d.position);
  if (d.decimals >= 0) r.longv(D_DECIMALS, d.decimals);
  r.longv(D_ORDER, d.position);
  r.longv(D_EXTENT, d.extent);
  r.text(D_CAN_READ, "*");
  r.text(D_CAN_WRITE, "*");
  for (uint32_t p : {D_VALMSG, D_VALMSG_SA, D_HELP_SA}) r.text(p, "");
  // SQL-92 column attributes: the code page and collation of character
  // columns, the width (unless the row has one; the template's unknown
  // counts as none) and the fetch type.
  if (d.dataType == SCH_DT_CHARACTER || d.dataType == SCH_DT_FIXCHAR) {
    r.text(D_CHARSET, lang.codePage);
    r.text(D_COLLATION, (std::string(lang.collation) + (d.caseSensitive ? "_S" : "_I")).c_str());
  }
  // No definition file names a view column's base field: base 0, 0.
  const int32_t hint = get_sql92_width_hint(d.dataType, f.number, d.position, 0, 0, f.fieldCount);
  int32_t width = r.getLong(D_WIDTH);
  get_sql92_col_width(d.dataType, f.number, d.position, d.format, d.extent, r.getLong(D_DECIMALS),
                      hint, &width);
  r.longv(D_WIDTH, width);
  if (const char* fetch = get_sql92_fetch_type(d.dataType, d.extent)) r.text(D_FETCHTYPE, fetch);
  if (const int rc = createRow(kField, r, &d.fieldRecid, "_Field row", d.name)) return rc;
  if (fieldRows.size() < set->fields.size()) fieldRows.resize(set->fields.size());
  fieldRows[size_t(fi)] = r;
  fieldRows[size_t(fi)].buf.resize(r.len);  // kept to be read only
  return addKeys(1, r, d.fieldRecid);
}

int Writer::indexRows(int xi) {
  const schIndexDef& x = set->indexes[size_t(xi)];
  const schFileDef& f = set->files[size_t(x.tableRow)];
  Row r = (*meta)[2];
  r.long64(X_FILE, f.fileRecid);
  r.text(X_NAME, x.name);
  r.logical(X_UNIQUE, x.unique != 0);
  r.logical(X_ACTIVE, x.active != 0);
  r.longv(X_NUMCOMP, x.componentCount);
  r.longv(X_NUMBER, x.number);
  r.longv(X_AREA, x.area);
  if (x.word) r.longv(X_WORDIDX, 1);
  // SQL-92 index attributes: owner and method by the character components.
  int character = 0;
  for (int c = 0; c < x.componentCount; ++c) {
    const int fd = set->findField(x.tableRow, set->components[size_t(x.firstComponent + c)].fieldName);
    if (fd < 0) {
      msgd("%BFailed to find field %s of index %s",
           {set->components[size_t(x.firstComponent + c)].fieldName, x.name});
      return fail("_Index row", x.name, -1);
    }
    const int32_t type = set->fields[size_t(fd)].dataType;
    if (type == SCH_DT_CHARACTER || type == SCH_DT_FIXCHAR) ++character;
  }
  r.text(X_OWNER, "PUB");
  const bool one = x.componentCount == 1;
  r.text(X_METHOD, x.word ? "W" : character > 0 ? (one ? "N" : "M") : (one ? "B" : "C"));
  int64_t rowid = 0;
  if (const int rc = createRow(kIndex, r, &rowid, "_Index row", x.name)) return rc;
  if (const int rc = addKeys(2, r, rowid)) return rc;
  if (primary[size_t(x.tableRow)] == xi) {
    // The _File row's _Prime-Index.
    const schFileDef& owner = set->files[size_t(x.tableRow)];
    if (const int rc = setLong64(kFile, owner.fileRecid, F_PRIME, rowid, "_File"))
      return fail("_Prime-Index", owner.name, rc);
  }
  // The index check value: its name in capitals, _Unique and _num-comp,
  // then per component in sequence its field's name in capitals,
  // _Ascending, _Abbreviate and _Unsorted.
  CheckValue check;
  check.name(r.getText(X_NAME));
  check.number(r.getLogical(X_UNIQUE));
  check.number(r.getLong(X_NUMCOMP));
  for (int c = 0; c < x.componentCount; ++c) {
    const schIndexCompDef& comp = set->components[size_t(x.firstComponent + c)];
    const int fd = set->findField(x.tableRow, comp.fieldName);
    if (fd < 0) {
      msgd("%BFailed to find field %s of index %s", {comp.fieldName, x.name});
      return fail("_Index-Field row", x.name, -1);
    }
    Row cr = (*meta)[3];
    cr.long64(C_INDEX, rowid);
    cr.longv(C_SEQ, comp.sequence);
    cr.long64(C_FIELD, set->fields[size_t(fd)].fieldRecid);
    cr.logical(C_ASCENDING, comp.descending == 0);
    cr.logical(C_ABBREVIATE, comp.abbreviate != 0);
    int64_t crowid = 0;
    if (const int rc = createRow(kIndexField, cr, &crowid, "_Index-Field row", x.name)) return rc;
    if (const int rc = addKeys(3, cr, crowid)) return rc;
    check.name(fieldRows[size_t(fd)].getText(D_NAME));  // the fields are written first
    for (uint32_t p : {C_ASCENDING, C_ABBREVIATE, C_UNSORTED}) check.number(cr.getLogical(p));
  }
  if (const int rc = setField(kIndex, rowid, "_Index", [&](Row& row) { row.longv(X_IDXCRC, check.value); }))
    return fail("_Idx-CRC", x.name, rc);
  return 0;
}

}  // namespace

int schWriteCore(dsmContext* ctx, schDefSet* set, const schWriteLanguage& lang) {
  if (ctx == nullptr || set == nullptr || ctx->pdbcontext == nullptr ||
      ctx->pdbcontext->pmstrblk == nullptr)
    return -1;
  Writer w(ctx, set, set, lang);
  w.meta = &w.templates;
  const int32_t before = ctx->pdbcontext->pmstrblk->mb_dbrecid;
  int rc = w.prepare();
  // The _Db table's objects and the own _Db row come first: every other
  // storage-object row is keyed with its recid.
  if (rc == 0) rc = w.ownDbRow();
  if (rc == 0) rc = w.rekeyObjects();
  for (size_t t = 0; rc == 0 && t < set->files.size(); ++t) rc = w.objects(int(t));
  for (size_t t = 0; rc == 0 && t < set->files.size(); ++t) rc = w.fileRow(int(t));
  for (size_t f = 0; rc == 0 && f < set->fields.size(); ++f) rc = w.fieldRow(int(f));
  for (size_t t = 0; rc == 0 && t < set->files.size(); ++t) rc = w.checkValue(int(t));
  for (size_t x = 0; rc == 0 && x < set->indexes.size(); ++x) rc = w.indexRows(int(x));
  if (rc == 0) rc = w.advanceStamp();
  // The recid is a physical change the caller's rollback keeps: left
  // naming the own _Db row the rollback removes, no storage object create
  // wrote (keyed by recid 0 again) is found, and the database cannot be
  // used. A put-back that fails is said so; the result stays the failure's.
  const int32_t after = ctx->pdbcontext->pmstrblk->mb_dbrecid;
  if (rc != 0 && after != before && w.setDbRecid(before) != 0)
    msgn(kMsgDbRecidLeft, {ctx->pdbcontext->pmstrblk->mb_dbrecid, before});
  return rc;
}

int schTemplateImage(const schDefSet& set, int table, std::vector<uint8_t>* image) {
  if (image == nullptr || table < 0 || size_t(table) >= set.files.size()) return -1;
  const schWriteLanguage lang;
  // Building a template reads the set and writes only the writer's own rows.
  Writer w(nullptr, &set, const_cast<schDefSet*>(&set), lang);
  w.templates.assign(set.files.size(), Row());
  if (w.buildTemplate(table) != 0) return -1;
  const Row& r = w.templates[size_t(table)];
  image->assign(r.buf.begin(), r.buf.begin() + r.len);
  return 0;
}

int schWriteTables(dsmContext* ctx, schDefSet* core, schDefSet* tables, const schWriteLanguage& lang) {
  if (ctx == nullptr || core == nullptr || tables == nullptr || ctx->pdbcontext == nullptr ||
      ctx->pdbcontext->pmstrblk == nullptr)
    return -1;
  // The core tables' templates and indexes, as the core write made them.
  Writer cw(ctx, core, core, lang);
  cw.meta = &cw.templates;
  if (const int rc = cw.prepare()) return rc;
  Writer w(ctx, core, tables, lang);
  w.meta = &cw.templates;
  w.user = true;
  w.dbRowid = ctx->pdbcontext->pmstrblk->mb_dbrecid;
  for (const schFileDef& f : tables->files)
    if (f.number <= 0) return w.fail("table number", f.name, -1);
  if (w.dbRowid <= 0) return w.fail("own _Db row", "_Db", -1);
  int rc = w.numbersFree();
  if (rc == 0) rc = w.prepare();
  for (size_t t = 0; rc == 0 && t < tables->files.size(); ++t) rc = w.objects(int(t));
  for (size_t t = 0; rc == 0 && t < tables->files.size(); ++t) rc = w.fileRow(int(t));
  for (size_t f = 0; rc == 0 && f < tables->fields.size(); ++f) rc = w.fieldRow(int(f));
  for (size_t t = 0; rc == 0 && t < tables->files.size(); ++t) rc = w.checkValue(int(t));
  for (size_t x = 0; rc == 0 && x < tables->indexes.size(); ++x) rc = w.indexRows(int(x));
  if (rc == 0) rc = w.advanceStamp();
  return rc;
}

}  // namespace dak
