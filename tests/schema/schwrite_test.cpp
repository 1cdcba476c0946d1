// The metaschema writer on a database as structure create leaves it: every
// index of the core metaschema walked from end to end holds one entry per
// row of its table, in key order; the `_File` rows carry the table values,
// each core table is found by name, the own `_Db` row under the unknown
// key names the code page and collation, storage objects of every stored
// table and index exist with rows keyed by the own `_Db` row's recid, and
// templates hold the initial values. A rolled-back write leaves nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "codepage/collate.h"
#include "engine/api/dsmkey.h"
#include "engine/api/dsmobject.h"
#include "engine/api/dsmrecord.h"
#include "engine/api/dsmstamp.h"
#include "engine/api/dsmtrans.h"
#include "engine/env/dbcontext.h"
#include "engine/index/keyformat.h"
#include "engine/record/om.h"
#include "engine/record/rec.h"
#include "engine/record/recfield.h"
#include "engine/storage/mstrblk_format.h"
#include "schema/schdef.h"
#include "schema/schwrite.h"
#include "support/oracle.h"
#include "support/testdb.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace schwrite_test {
namespace {

const std::string kCoreFile = std::string(DAK_TEST_SOURCE_DIR) + "/../tools/seed/core-metaschema.txt";
constexpr uint32_t kFullOpen = 0x3;

using daktest::IndexRow;

class Written : public daktest::ObjectDbSession {
 public:
  explicit Written(int32_t blockSize = 4096) : ObjectDbSession(blockSize, daktest::typeOneAreas(), kFullOpen) {}

  int txn(int mode) {
    int32_t sp = 0;
    return dsmTransaction(ctx(), &sp, mode, nullptr, nullptr);
  }
  int write() {
    if (schDefRead(kCoreFile.c_str(), SCHDEF_CORE, &set) != 0) return -100;
    if (txn(DSMTXN_START) != 0) return -101;
    const int rc = schWriteCore(ctx(), &set, lang);
    const int end = txn(rc == 0 ? DSMTXN_COMMIT : DSMTXN_UNSAVE);
    return rc != 0 ? rc : end;
  }
  // Every entry of `index` between two brackets, in key order, with its row.
  std::vector<IndexRow> walk(int16_t index, int count = 0, const recFieldValue* const* values = nullptr,
                             int op = KEY_WHOLE) {
    const schIndexDef& x = this->index(index);
    return daktest::indexRows(ctx(), set.files[size_t(x.tableRow)].number, index, count, values, op);
  }
  const schIndexDef& index(int number) const {
    for (const schIndexDef& x : set.indexes)
      if (x.number == number) return x;
    static schIndexDef none{};
    return none;
  }
  int32_t dbRecid() { return ctx()->pdbcontext->pmstrblk->mb_dbrecid; }
  // The template row of a core table, as stored.
  std::vector<uint8_t> templateOf(int32_t table) {
    for (const schFileDef& f : set.files)
      if (f.number == table) {
        std::vector<uint8_t> buf(32000);
        dsmRecord rec{};
        rec.recid = f.templateRecid;
        rec.table = int16_t(table);
        rec.pbuffer = buf.data();
        rec.maxLength = uint32_t(buf.size());
        EXPECT_EQ(dsmRecordGet(ctx(), &rec, 0), 0);
        buf.resize(rec.recLength);
        return buf;
      }
    return {};
  }

  schDefSet set;
  schWriteLanguage lang;
};

int32_t longAt(const std::vector<uint8_t>& row, uint32_t pos) {
  int32_t v = 0;
  uint32_t ind = 0;
  if (recGetLONG(row.data(), pos, 0, &v, &ind, row.data() + row.size()) != 0) return INT32_MIN;
  return ind ? INT32_MIN + 1 : v;
}
int64_t long64At(const std::vector<uint8_t>& row, uint32_t pos) {
  int64_t v = 0;
  uint32_t ind = 0;
  if (recGetLONG64(row.data(), pos, 0, &v, &ind, row.data() + row.size()) != 0) return INT64_MIN;
  return ind ? INT64_MIN + 1 : v;
}
// The text at pos; "<unknown>" for the unknown value.
std::string textAt(const std::vector<uint8_t>& row, uint32_t pos) {
  uint8_t b[4096];
  recBytes v{b, sizeof b, 0};
  uint32_t ind = 0;
  if (recGetBYTES(row.data(), pos, 0, &v, &ind, row.data() + row.size()) != 0) return "<error>";
  if (ind == REC_UNKNOWN) return "<unknown>";
  return std::string(reinterpret_cast<char*>(b), v.length);
}
bool boolAt(const std::vector<uint8_t>& row, uint32_t pos) {
  uint8_t v = 0;
  uint32_t ind = 0;
  return recGetBOOL(row.data(), pos, 0, &v, &ind, row.data() + row.size()) == 0 && ind == 0 && v;
}

TEST(SchWrite, CoreMetaschemaThroughEveryIndex) {
  Written db;
  ASSERT_TRUE(db.ok());
  ASSERT_EQ(db.write(), 0);
  const schDefSet& set = db.set;
  const int64_t dbRecid = db.dbRecid();
  EXPECT_GT(dbRecid, 0);

  // Rows per table the writer made.
  std::map<int32_t, size_t> rows = {{-1, set.files.size()},
                                    {-2, set.fields.size()},
                                    {-3, set.indexes.size()},
                                    {-4, set.components.size()},
                                    {-6, 1}};
  for (const schIndexDef& x : set.indexes) {
    const int32_t table = set.files[size_t(x.tableRow)].number;
    if (!rows.count(table)) continue;
    const std::vector<IndexRow> all = db.walk(x.number);
    EXPECT_EQ(all.size(), rows[table]) << "index " << x.number;
    std::vector<int64_t> ids;
    for (const IndexRow& f : all) ids.push_back(f.rowid);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "index " << x.number;
  }

  // _File through 1032: table numbers ascending, one row each, step-4 values.
  const std::vector<IndexRow> files = db.walk(1032);
  std::vector<int32_t> numbers;
  for (const schFileDef& f : set.files) numbers.push_back(f.number);
  std::sort(numbers.begin(), numbers.end());
  ASSERT_EQ(files.size(), numbers.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const std::vector<uint8_t>& r = files[i].row;
    EXPECT_EQ(longAt(r, 4), numbers[i]);
    const int t = [&] {
      for (size_t k = 0; k < set.files.size(); ++k)
        if (set.files[k].number == numbers[i]) return int(k);
      return -1;
    }();
    ASSERT_GE(t, 0);
    const schFileDef& f = set.files[size_t(t)];
    SCOPED_TRACE(f.name);
    EXPECT_EQ(files[i].rowid, f.fileRecid);
    EXPECT_EQ(textAt(r, 2), f.name);
    EXPECT_EQ(textAt(r, 54), "PUB");
    EXPECT_EQ(long64At(r, 16), dbRecid);
    EXPECT_EQ(longAt(r, 10), f.fieldCount);
    int keys = 0, comps = 0;
    for (const schIndexDef& x : set.indexes)
      if (x.tableRow == t) {
        ++keys;
        comps += x.componentCount;
      }
    EXPECT_EQ(longAt(r, 6), keys);
    EXPECT_EQ(longAt(r, 8), comps);
    EXPECT_TRUE(boolAt(r, 23));
    EXPECT_TRUE(boolAt(r, 24));
    EXPECT_EQ(textAt(r, 12), "*");
    EXPECT_EQ(textAt(r, 57), "S");
    EXPECT_EQ(longAt(r, 21), f.number >= -6 && f.number != -5 ? 617740379 : 463860476);
    // A template outside the control area, none inside it.
    const int64_t tmpl = long64At(r, 9);
    if (f.area == 1) {
      EXPECT_EQ(tmpl, 0);
    } else {
      ASSERT_GT(tmpl, 0);
      std::vector<uint8_t> buf(32000);
      dsmRecord rec{};
      rec.recid = tmpl;
      rec.table = int16_t(f.number);
      rec.pbuffer = buf.data();
      rec.maxLength = uint32_t(buf.size());
      ASSERT_EQ(dsmRecordGet(db.ctx(), &rec, 0), 0);
      EXPECT_EQ(recGetTableNum(buf.data(), buf.data() + rec.recLength), f.number);
    }
    // _Prime-Index names an _Index row of this table with the primary flag.
    const int64_t prime = long64At(r, 3);
    bool primeFound = false;
    for (const IndexRow& x : db.walk(5))
      if (x.rowid == prime) {
        primeFound = true;
        EXPECT_EQ(long64At(x.row, 2), f.fileRecid);
      }
    EXPECT_TRUE(primeFound);
  }

  // Each core table by name through index 1 and 1022.
  for (const schFileDef& f : set.files) {
    SCOPED_TRACE(f.name);
    uint8_t key[64] = {};
    const int n = sortcop(key, reinterpret_cast<const uint8_t*>(f.name), sizeof key, nullptr, nullptr, 0);
    recFieldValue name{};
    name.type = REC_BYTES;
    name.value.text = recBytes{key, uint32_t(n), uint32_t(n)};
    const recFieldValue* one[] = {&name};
    const std::vector<IndexRow> byName = db.walk(1, 1, one, KEY_EQ);
    ASSERT_EQ(byName.size(), 1u);
    EXPECT_EQ(longAt(byName[0].row, 4), f.number);
    recFieldValue db64{};
    db64.type = REC_LONG64;
    db64.value.long64Value = dbRecid;
    uint8_t pub[16] = {};
    const int pn = sortcop(pub, reinterpret_cast<const uint8_t*>("PUB"), sizeof pub, nullptr, nullptr, 0);
    recFieldValue owner{};
    owner.type = REC_BYTES;
    owner.value.text = recBytes{pub, uint32_t(pn), uint32_t(pn)};
    const recFieldValue* three[] = {&db64, &name, &owner};
    const std::vector<IndexRow> byDb = db.walk(1022, 3, three, KEY_EQ);
    ASSERT_EQ(byDb.size(), 1u);
    EXPECT_EQ(byDb[0].rowid, byName[0].rowid);
  }

  // _Field through 2: per table in table-recid order, each table's fields.
  std::map<int64_t, int> fieldsPerTable;
  for (const IndexRow& f : db.walk(2)) ++fieldsPerTable[long64At(f.row, 2)];
  for (const schFileDef& f : set.files) EXPECT_EQ(fieldsPerTable[f.fileRecid], f.fieldCount - 1) << f.name;
  // _Field through 4 (table, order): positions ascending within a table.
  int64_t lastTable = 0;
  int32_t lastOrder = 0;
  for (const IndexRow& f : db.walk(4)) {
    const int64_t t = long64At(f.row, 2);
    const int32_t order = longAt(f.row, 13);
    if (t == lastTable) {
      EXPECT_GT(order, lastOrder);
    }
    EXPECT_EQ(order, longAt(f.row, 11));
    EXPECT_EQ(order, longAt(f.row, 53));
    lastTable = t;
    lastOrder = order;
  }

  // _User's index 0: its _Index row through 1033 and its components
  // through 6: _Userid, then _Domain-Name.
  recFieldValue zero{};
  zero.type = REC_LONG;
  const recFieldValue* z[] = {&zero};
  const std::vector<IndexRow> user = db.walk(1033, 1, z, KEY_EQ);
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(textAt(user[0].row, 3), "_Userid");
  EXPECT_TRUE(boolAt(user[0].row, 4));
  EXPECT_EQ(textAt(user[0].row, 19), "M");
  recFieldValue idx{};
  idx.type = REC_LONG64;
  idx.value.long64Value = user[0].rowid;
  const recFieldValue* ip[] = {&idx};
  const std::vector<IndexRow> comps = db.walk(6, 1, ip, KEY_EQ);
  ASSERT_EQ(comps.size(), 2u);
  std::vector<std::string> names;
  for (const IndexRow& c : comps) {
    std::vector<uint8_t> buf(32000);
    dsmRecord rec{};
    rec.recid = long64At(c.row, 4);
    rec.table = -2;
    rec.pbuffer = buf.data();
    rec.maxLength = uint32_t(buf.size());
    ASSERT_EQ(dsmRecordGet(db.ctx(), &rec, 0), 0);
    buf.resize(rec.recLength);
    names.push_back(textAt(buf, 3));
    EXPECT_TRUE(boolAt(c.row, 5));  // ascending
  }
  EXPECT_EQ(names, (std::vector<std::string>{"_Userid", "_Domain-Name"}));

  // The own _Db row under index 1023's unknown key.
  recFieldValue unknown{};
  unknown.type = REC_BYTES;
  unknown.indicator = REC_UNKNOWN;
  const recFieldValue* u[] = {&unknown};
  const std::vector<IndexRow> own = db.walk(1023, 1, u, KEY_EQ);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].rowid, dbRecid);
  EXPECT_EQ(textAt(own[0].row, 14), "ISO8859-1");
  EXPECT_EQ(textAt(own[0].row, 16), "basic");
  EXPECT_TRUE(boolAt(own[0].row, 10));

  // Storage objects: every stored table and index, rows keyed under the
  // own _Db row's recid, indexes with a live root.
  for (const schFileDef& f : set.files) {
    int64_t rowid = 0;
    EXPECT_EQ(omGetObjectRowId(db.ctx(), OM_TABLE, f.number, &rowid), 0) << f.name;
  }
  for (const schIndexDef& x : set.indexes) {
    int32_t area = 0;
    int64_t block = 0, root = 0;
    int16_t assoc = 0;
    EXPECT_EQ(dsmObjectInfo(db.ctx(), x.number, DSMOBJECT_MIXINDEX, &area, nullptr, &assoc, nullptr,
                            &block, &root),
              0)
        << x.number;
    EXPECT_GT(root, 0) << x.number;
    EXPECT_EQ(assoc, set.files[size_t(x.tableRow)].number) << x.number;
    EXPECT_EQ(area, x.area) << x.number;
  }
  const std::vector<IndexRow> objects = db.walk(1026);
  EXPECT_EQ(objects.size(), set.files.size() + set.indexes.size());
  for (const IndexRow& o : objects) EXPECT_EQ(long64At(o.row, 2), dbRecid);
}

TEST(SchWrite, TemplatesHoldInitialValues) {
  Written db;
  ASSERT_TRUE(db.ok());
  ASSERT_EQ(db.write(), 0);
  const std::vector<uint8_t> obj = db.templateOf(-70);
  EXPECT_EQ(longAt(obj, 13), 150);  // a 4096-byte block
  EXPECT_EQ(longAt(obj, 14), 300);
  const std::vector<uint8_t> file = db.templateOf(-1);
  EXPECT_EQ(textAt(file, 12), "*");
  EXPECT_EQ(textAt(file, 25), "<unknown>");
  EXPECT_EQ(longAt(file, 6), 0);
  const std::vector<uint8_t> seq = db.templateOf(-67);
  EXPECT_EQ(textAt(seq, 12), "PUB");
  EXPECT_EQ(longAt(seq, 5), 1);
  // An array of eight unknown elements.
  uint32_t ind = 0;
  int32_t v = 0;
  EXPECT_EQ(recGetLONG(seq.data(), 9, 8, &v, &ind, seq.data() + seq.size()), 0);
  EXPECT_EQ(ind, REC_UNKNOWN);
  EXPECT_EQ(recGetLONG(seq.data(), 9, 9, &v, &ind, seq.data() + seq.size()), REC_NOFIELD);
  const std::vector<uint8_t> index = db.templateOf(-3);
  EXPECT_TRUE(boolAt(index, 9));
}

// The storage objects' create and toss limits follow the block size: 75
// and 150 up to 1024 bytes, 150 and 300 above.
TEST(SchWrite, ObjectLimitsByBlockSize) {
  for (const auto& [blockSize, create, toss] : {std::tuple{1024, 75, 150}, std::tuple{2048, 150, 300}}) {
    SCOPED_TRACE(blockSize);
    Written db(blockSize);
    ASSERT_TRUE(db.ok());
    ASSERT_EQ(db.write(), 0);
    const std::vector<uint8_t> obj = db.templateOf(-70);
    EXPECT_EQ(longAt(obj, 13), create);
    EXPECT_EQ(longAt(obj, 14), toss);
  }
}

// The SQL width and fetch type of core fields of every kind, as the rule
// gives them: a hint, a doubled format width, an array of hinted raw
// elements, numbers, logicals and dates by their type.
TEST(SchWrite, CoreFieldWidthsAndFetchTypes) {
  Written db;
  ASSERT_TRUE(db.ok());
  ASSERT_EQ(db.write(), 0);
  std::map<std::pair<int64_t, std::string>, std::vector<uint8_t>> fields;
  for (const IndexRow& f : db.walk(2)) fields[{long64At(f.row, 2), textAt(f.row, 3)}] = f.row;
  auto table = [&](int32_t number) -> const schFileDef& {
    for (const schFileDef& f : db.set.files)
      if (f.number == number) return f;
    static schFileDef none{};
    return none;
  };
  struct Case {
    int32_t table;
    const char* field;
    int32_t width;
    const char* fetch;
  };
  const Case cases[] = {
      {-1, "_File-Name", 32, "varchar"},       // hint 32
      {-1, "_Desc", 4096, "varchar"},
      {-1, "_Has-Ccnstrs", 1, "varchar"},
      {-1, "_Can-Create", 140, "varchar"},     // x(70), no hint: doubled
      {-1, "_Hidden", 1, "bit"},
      {-1, "_File-Number", 4, "integer"},
      {-1, "_Prime-Index", 8, "integer"},
      {-1, "_Field-map", 4 * table(-1).fieldCount, "varbinary"},
      {-2, "_Data-Type", 64, "varchar"},
      {-2, "_Initial", 250, "varchar"},
      {-2, "_Format", 150, "varchar"},
      {-2, "_Collation", 32, "varchar"},
      {-2, "_Last-modified", 12, "timestamp_timezone"},
      {-6, "_Db-xlate", 2 * (512 + 2), "varchar"},   // two hinted raw elements
      {-6, "_Db-collate", 10 * (512 + 2), "varchar"},
      {-6, "_Db-guid", 56, "varchar"},
      {-72, "_Extent-path", 1024, "varchar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field));
    const auto it = fields.find({table(c.table).fileRecid, c.field});
    ASSERT_NE(it, fields.end());
    EXPECT_EQ(longAt(it->second, 52), c.width);
    EXPECT_EQ(textAt(it->second, 51), c.fetch);
  }
  // Character fields name the code page and the collation by their case.
  const auto guid = fields.find({table(-6).fileRecid, "_Db-guid"});
  const auto name = fields.find({table(-1).fileRecid, "_File-Name"});
  ASSERT_NE(guid, fields.end());
  ASSERT_NE(name, fields.end());
  EXPECT_EQ(textAt(guid->second, 50), "basic_S");
  EXPECT_EQ(textAt(name->second, 50), "basic_I");
  EXPECT_EQ(textAt(name->second, 49), "ISO8859-1");
  // Every field has a width, and a fetch type (no core type lacks one).
  for (const auto& [key, row] : fields) {
    EXPECT_NE(longAt(row, 52), INT32_MIN + 1) << key.second;
    EXPECT_NE(textAt(row, 51), "<unknown>") << key.second;
  }
}

// User tables into the written database: their _File, _Field, _Index and
// _Index-Field rows found through the core indexes, their objects in the
// user area, the template with the initial values; a row written with the
// template and schIndexKey is found through both indexes; a table number
// in use is refused.
// Each table's _CRC as stored and as Python computes it from the rows'
// values: CRC-16 of the reflected polynomial 0xA001 from 0 (its own
// bitwise loop), over the table name in capitals and _DB-lang, then per
// field in _Order its name in capitals, _Data-Type, _sys-field,
// _field-rpos, _Decimals, _Order, _Extent, _Fld-stdtype, _Fld-stlen (not
// for _dtype 18 to 20), _Fld-stoff and _Fld-case, each number as two bytes
// high first, an unknown one as 0; a view's is 0. By table number.
std::map<int32_t, std::pair<int64_t, int64_t>> checkValues(Written& db) {
  std::string dump;
  auto hex = [](const std::string& t) { return daktest::hexOf(t) + "."; };
  auto num = [](int32_t v) { return std::to_string(v == INT32_MIN + 1 ? 0 : v); };
  std::map<int32_t, int64_t> stored;
  for (const IndexRow& f : db.walk(1032)) {
    const int32_t number = longAt(f.row, 4);
    stored[number] = longAt(f.row, 26);
    dump += "F " + std::to_string(f.rowid) + " " + std::to_string(number) + " " + hex(textAt(f.row, 2)) + " " +
            num(longAt(f.row, 22)) + " " + hex(textAt(f.row, 57)) + "\n";
  }
  for (const IndexRow& d : db.walk(4)) {
    dump += "D " + std::to_string(long64At(d.row, 2)) + " " + hex(textAt(d.row, 3)) + " " +
            hex(textAt(d.row, 4)) + " " + std::to_string(boolAt(d.row, 10));
    for (uint32_t p : {11u, 12u, 13u, 16u, 22u, 23u, 24u, 5u}) dump += " " + num(longAt(d.row, p));
    dump += " " + std::to_string(boolAt(d.row, 27)) + "\n";
  }
  const std::string out = daktest::python(
      "import sys\n"
      "def crc(v, data):\n"
      "    for b in data:\n"
      "        v ^= b\n"
      "        for _ in range(8):\n"
      "            v = (v >> 1) ^ 0xA001 if v & 1 else v >> 1\n"
      "    return v\n"
      "up = lambda b: bytes(c - 32 if 97 <= c <= 122 or (0xE0 <= c <= 0xFE and c != 0xF7) else c for c in b)\n"
      "h = lambda t: bytes.fromhex(t[:-1])\n"
      "n16 = lambda x: (int(x) & 0xFFFF).to_bytes(2, 'big')\n"
      "files, fields = {}, {}\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    w = line.split()\n"
      "    if w[0] == 'F': files[w[1]] = w[2:]\n"
      "    else: fields.setdefault(w[1], []).append(w[2:])\n"
      "for recid, (number, name, lang, kind) in files.items():\n"
      "    k = h(kind)\n"
      "    if k[:1] in (b'C', b'V', b'c', b'v'):\n"
      "        print(number, 0); continue\n"
      "    v = crc(crc(0, up(h(name))), n16(lang))\n"
      "    for f in sorted(fields.get(recid, []), key=lambda f: int(f[5])):\n"
      "        fname, dtype_text, sysf, rpos, dec, order, ext, stdt, stlen, stoff, dtype, case = f\n"
      "        v = crc(v, up(h(fname)))\n"
      "        v = crc(v, h(dtype_text))\n"
      "        for x in (sysf, rpos, dec, order, ext, stdt): v = crc(v, n16(x))\n"
      "        if not 18 <= int(dtype) <= 20: v = crc(v, n16(stlen))\n"
      "        v = crc(v, n16(stoff))\n"
      "        v = crc(v, n16(case))\n"
      "    print(number, v)\n",
      dump);
  std::map<int32_t, std::pair<int64_t, int64_t>> values;
  std::istringstream in(out);
  int32_t number = 0;
  int64_t v = 0;
  while (in >> number >> v) values[number] = {stored[number], v};
  EXPECT_EQ(values.size(), stored.size()) << out;
  return values;
}

// Each index's _Idx-CRC as stored and as Python computes it from the rows'
// values (the same CRC-16): the index name in capitals, _Unique and
// _num-comp, then per _Index-Field row in sequence its field's name in
// capitals, _Ascending, _Abbreviate and _Unsorted. By index number.
std::map<int32_t, std::pair<int64_t, int64_t>> indexCheckValues(Written& db) {
  std::string dump;
  auto hex = [](const std::string& t) { return daktest::hexOf(t) + "."; };
  std::map<int32_t, int64_t> stored;
  for (const IndexRow& x : db.walk(5)) {
    const int32_t number = longAt(x.row, 6);
    stored[number] = longAt(x.row, 17);
    dump += "X " + std::to_string(x.rowid) + " " + std::to_string(number) + " " + hex(textAt(x.row, 3)) + " " +
            std::to_string(boolAt(x.row, 4)) + " " + std::to_string(longAt(x.row, 5)) + "\n";
  }
  for (const IndexRow& c : db.walk(6))
    dump += "C " + std::to_string(long64At(c.row, 2)) + " " + std::to_string(longAt(c.row, 3)) + " " +
            std::to_string(long64At(c.row, 4)) + " " + std::to_string(boolAt(c.row, 5)) + " " +
            std::to_string(boolAt(c.row, 6)) + " " + std::to_string(boolAt(c.row, 7)) + "\n";
  for (const IndexRow& f : db.walk(4)) dump += "N " + std::to_string(f.rowid) + " " + hex(textAt(f.row, 3)) + "\n";
  const std::string out = daktest::python(
      "import sys\n"
      "def crc(v, data):\n"
      "    for b in data:\n"
      "        v ^= b\n"
      "        for _ in range(8):\n"
      "            v = (v >> 1) ^ 0xA001 if v & 1 else v >> 1\n"
      "    return v\n"
      "up = lambda b: bytes(c - 32 if 97 <= c <= 122 or (0xE0 <= c <= 0xFE and c != 0xF7) else c for c in b)\n"
      "h = lambda t: bytes.fromhex(t[:-1])\n"
      "n16 = lambda x: (int(x) & 0xFFFF).to_bytes(2, 'big')\n"
      "idx, comps, names = {}, {}, {}\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    w = line.split()\n"
      "    if w[0] == 'X': idx[w[1]] = w[2:]\n"
      "    elif w[0] == 'C': comps.setdefault(w[1], []).append(w[2:])\n"
      "    else: names[w[1]] = w[2]\n"
      "for recid, (number, name, unique, count) in idx.items():\n"
      "    v = crc(0, up(h(name)))\n"
      "    for x in (unique, count): v = crc(v, n16(x))\n"
      "    for seq, field, asc, abbr, uns in sorted(comps.get(recid, []), key=lambda c: int(c[0])):\n"
      "        v = crc(v, up(h(names[field])))\n"
      "        for x in (asc, abbr, uns): v = crc(v, n16(x))\n"
      "    print(number, v)\n",
      dump);
  std::map<int32_t, std::pair<int64_t, int64_t>> values;
  std::istringstream in(out);
  int32_t number = 0;
  int64_t v = 0;
  while (in >> number >> v) values[number] = {stored[number], v};
  EXPECT_EQ(values.size(), stored.size()) << out;
  return values;
}

// Every table's _CRC and every index's _Idx-CRC, the core's and a user
// table's, is its check value; both were left unknown. A change of the
// definition (an extent, a field's type, one more field; a key's order)
// changes it, one only of case in its names does not.
TEST(SchWrite, EachTableCarriesTheCheckValueOfItsDefinition) {
  const std::string orders =
      "table orders 3 7 S\nfield 2 id integer mandatory\nfield 3 name character\n"
      "field 4 tags int64 extent=3\nindex 20 pk unique primary\ncomponent id\n";
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"as written", orders},
      {"in capitals",
       "table ORDERS 3 7 S\nfield 2 ID integer mandatory\nfield 3 Name character\n"
       "field 4 TAGS int64 extent=3\nindex 20 pk unique primary\ncomponent id\n"},
      {"another extent",
       "table orders 3 7 S\nfield 2 id integer mandatory\nfield 3 name character\n"
       "field 4 tags int64 extent=4\nindex 20 pk unique primary\ncomponent id\n"},
      {"another type",
       "table orders 3 7 S\nfield 2 id integer mandatory\nfield 3 name character\n"
       "field 4 tags bigint extent=3\nindex 20 pk unique primary\ncomponent id\n"},
      {"one more field",
       "table orders 3 7 S\nfield 2 id integer mandatory\nfield 3 name character\n"
       "field 4 tags int64 extent=3\nfield 5 note character\nindex 20 pk unique primary\ncomponent id\n"},
      {"a descending key", orders.substr(0, orders.size() - 1) + " descending\n"},
  };
  std::map<std::string, int64_t> userValue, indexValue;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Written db;
    ASSERT_TRUE(db.ok());
    ASSERT_EQ(db.write(), 0);
    const std::string& text = c.text;
    schDefSet user;
    schDefError err;
    ASSERT_EQ(schDefParse(text.data(), text.size(), "user", SCHDEF_USER, &user, &err), 0) << err.reason;
    ASSERT_EQ(db.txn(DSMTXN_START), 0);
    ASSERT_EQ(schWriteTables(db.ctx(), &db.set, &user, db.lang), 0);
    ASSERT_EQ(db.txn(DSMTXN_COMMIT), 0);
    const auto values = checkValues(db);
    ASSERT_EQ(values.size(), db.set.files.size() + 1);
    for (const auto& [number, v] : values) {
      EXPECT_EQ(v.first, v.second) << "table " << number << ": stored and computed";
      EXPECT_GE(v.first, 0) << "table " << number << ": unknown or absent";
    }
    userValue[c.what] = values.at(3).first;
    const auto indexes = indexCheckValues(db);
    ASSERT_EQ(indexes.size(), db.set.indexes.size() + 1);
    for (const auto& [number, v] : indexes) {
      EXPECT_EQ(v.first, v.second) << "index " << number << ": stored and computed";
      EXPECT_GE(v.first, 0) << "index " << number << ": unknown or absent";
    }
    indexValue[c.what] = indexes.at(20).first;
  }
  EXPECT_EQ(userValue["in capitals"], userValue["as written"]);
  for (const char* changed : {"another extent", "another type", "one more field"})
    EXPECT_NE(userValue[changed], userValue["as written"]) << changed;
  // The index's own value follows its definition, not its table's.
  EXPECT_EQ(userValue["a descending key"], userValue["as written"]);
  EXPECT_NE(indexValue["a descending key"], indexValue["as written"]);
  EXPECT_EQ(indexValue["in capitals"], indexValue["as written"]);
  EXPECT_EQ(indexValue["another extent"], indexValue["as written"]);
}

// The check values as the definition texts alone give them, not the rows
// written: Python reads the core definition file and a user table's text
// and computes every table's _CRC and every index's _Idx-CRC (fields by
// position, each type's name as written, reserved placeholders included,
// _Decimals of a field without decimals and the three storage words 0, a
// component by its field's own name); the database must store exactly
// these.
TEST(SchWrite, CheckValuesFollowTheDefinitionText) {
  const std::string user =
      "table Orders 3 7 S\nfield 2 id integer mandatory\nfield 3 price decimal decimals=3\n"
      "field 4 code character case\nfield 5 tags int64 extent=5\nfield 6 when date\n"
      "field 7 part short\nindex 20 pk unique primary\ncomponent ID\ncomponent Code descending\n"
      "index 21 byprice\ncomponent price abbreviate\ncomponent part\n";
  Written db;
  ASSERT_TRUE(db.ok());
  ASSERT_EQ(db.write(), 0);
  schDefSet users;
  schDefError err;
  ASSERT_EQ(schDefParse(user.data(), user.size(), "user", SCHDEF_USER, &users, &err), 0) << err.reason;
  ASSERT_EQ(db.txn(DSMTXN_START), 0);
  ASSERT_EQ(schWriteTables(db.ctx(), &db.set, &users, db.lang), 0);
  ASSERT_EQ(db.txn(DSMTXN_COMMIT), 0);
  std::ostringstream stored;
  for (const IndexRow& f : db.walk(1032)) stored << "T " << longAt(f.row, 4) << " " << longAt(f.row, 26) << "\n";
  for (const IndexRow& x : db.walk(1033)) stored << "X " << longAt(x.row, 6) << " " << longAt(x.row, 17) << "\n";
  std::ifstream core(kCoreFile);
  std::ostringstream text;
  text << core.rdbuf();
  const std::string out = daktest::python(
      "import shlex, sys\n"
      "def crc(v, data):\n"
      "    for b in data:\n"
      "        v ^= b\n"
      "        for _ in range(8):\n"
      "            v = (v >> 1) ^ 0xA001 if v & 1 else v >> 1\n"
      "    return v\n"
      "up = lambda s: s.upper().encode('latin-1')\n"
      "n16 = lambda x: (int(x) & 0xFFFF).to_bytes(2, 'big')\n"
      "tables, fields, indexes = [], {}, []\n"
      "for line in sys.stdin.read().split('\\n'):\n"
      "    if not line.strip() or line.lstrip().startswith('#'): continue\n"
      "    w = shlex.split(line)\n"
      "    if w[0] == 'table': tables.append((w[1], int(w[2]), w[4])); fields[w[1]] = []\n"
      "    elif w[0] == 'field':\n"
      "        a = dict(x.split('=', 1) if '=' in x else (x, '1') for x in w[4:])\n"
      "        fields[tables[-1][0]].append((int(w[1]), w[2], w[3], int('system' in a),\n"
      "            int(a.get('decimals', 0)), int(a.get('extent', 0)), int('case' in a)))\n"
      "    elif w[0] == 'index': indexes.append((tables[-1][0], int(w[1]), w[2], int('unique' in w[3:]), []))\n"
      "    elif w[0] == 'component': indexes[-1][4].append((w[1], int('descending' not in w[2:]), int('abbreviate' in w[2:])))\n"
      "for name, number, kind in tables:\n"
      "    v = 0\n"
      "    if kind != 'V':\n"
      "        v = crc(crc(0, up(name)), n16(0))\n"
      "        for pos, fname, ftype, sysf, dec, ext, case in sorted(fields[name]):\n"
      "            v = crc(v, up(fname))\n"
      "            v = crc(v, ftype.encode())\n"
      "            for x in (sysf, pos, dec, pos, ext, 0): v = crc(v, n16(x))\n"
      "            if ftype not in ('blob', 'clob'): v = crc(v, n16(0))\n"
      "            v = crc(crc(v, n16(0)), n16(case))\n"
      "    print('T', number, v)\n"
      "for table, number, name, unique, comps in indexes:\n"
      "    own = {f[1].upper(): f[1] for f in fields[table]}\n"
      "    v = crc(crc(crc(0, up(name)), n16(unique)), n16(len(comps)))\n"
      "    for field, asc, abbr in comps:\n"
      "        v = crc(v, up(own[field.upper()]))\n"
      "        for x in (asc, abbr, 0): v = crc(v, n16(x))\n"
      "    print('X', number, v)\n",
      text.str() + "\n" + user);
  auto lines = [](const std::string& s) {
    std::multiset<std::string> m;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) m.insert(l);
    return m;
  };
  const auto expected = lines(out), got = lines(stored.str());
  EXPECT_EQ(expected.size(), db.set.files.size() + db.set.indexes.size() + 3);
  std::vector<std::string> missing, extra;
  std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(), std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), expected.begin(), expected.end(), std::back_inserter(extra));
  EXPECT_TRUE(missing.empty() && extra.empty())
      << "computed, not stored: " << ::testing::PrintToString(missing)
      << "\nstored, not computed: " << ::testing::PrintToString(extra);
}

TEST(SchWrite, UserTablesBesideTheCore) {
  Written db;
  ASSERT_TRUE(db.ok());
  ASSERT_EQ(db.write(), 0);
  const char text[] =
      "table orders 3 7 S\n"
      "field 2 id integer mandatory\n"
      "field 3 name character initial=\"none\"\n"
      "field 4 amount decimal decimals=2 initial=\"1.50\"\n"
      "field 5 done logical initial=yes\n"
      "field 6 tags int64 extent=3 initial=7\n"
      "index 20 pk unique primary\n"
      "component id\n"
      "index 21 byname\n"
      "component name descending\n"
      "component id\n";
  schDefSet user;
  schDefError err;
  ASSERT_EQ(schDefParse(text, sizeof text - 1, "user", SCHDEF_USER, &user, &err), 0) << err.reason;
  ASSERT_EQ(db.txn(DSMTXN_START), 0);
  ASSERT_EQ(schWriteTables(db.ctx(), &db.set, &user, db.lang), 0);
  ASSERT_EQ(db.txn(DSMTXN_COMMIT), 0);

  recFieldValue three{};
  three.type = REC_LONG;
  three.value.longValue = 3;
  const recFieldValue* p3[] = {&three};
  const std::vector<IndexRow> file = db.walk(1032, 1, p3, KEY_EQ);
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(textAt(file[0].row, 2), "orders");
  EXPECT_EQ(textAt(file[0].row, 57), "T");
  EXPECT_EQ(longAt(file[0].row, 10), 6);
  EXPECT_EQ(long64At(file[0].row, 16), db.dbRecid());
  recFieldValue fr{};
  fr.type = REC_LONG64;
  fr.value.long64Value = file[0].rowid;
  const recFieldValue* pf[] = {&fr};
  const std::vector<IndexRow> userFields = db.walk(2, 1, pf, KEY_EQ);
  EXPECT_EQ(userFields.size(), 5u);
  // The SQL widths and fetch types of the user fields.
  std::map<std::string, std::pair<int32_t, std::string>> sql;
  for (const IndexRow& f : userFields) sql[textAt(f.row, 3)] = {longAt(f.row, 52), textAt(f.row, 51)};
  const std::map<std::string, std::pair<int32_t, std::string>> wantSql = {
      {"id", {4, "integer"}},
      {"name", {16, "varchar"}},     // x(8) doubled
      {"amount", {17, "numeric"}},   // 2 decimals + 15
      {"done", {1, "bit"}},
      {"tags", {3 * (2 * 10 + 2), "varchar"}},  // three elements of "->,>>>,>>9"
  };
  EXPECT_EQ(sql, wantSql);
  EXPECT_EQ(db.walk(5, 1, pf, KEY_EQ).size(), 2u);
  for (int16_t idx : {20, 21}) {
    int32_t area = 0;
    int64_t root = 0;
    EXPECT_EQ(dsmObjectInfo(db.ctx(), idx, DSMOBJECT_MIXINDEX, &area, nullptr, nullptr, nullptr, nullptr, &root), 0);
    EXPECT_EQ(area, 7);
    EXPECT_GT(root, 0);
  }
  // The template: initial values, an array of three sevens.
  std::vector<uint8_t> tmpl(32000);
  dsmRecord rec{};
  rec.recid = user.files[0].templateRecid;
  rec.table = 3;
  rec.pbuffer = tmpl.data();
  rec.maxLength = uint32_t(tmpl.size());
  ASSERT_EQ(dsmRecordGet(db.ctx(), &rec, 0), 0);
  tmpl.resize(rec.recLength);
  EXPECT_EQ(textAt(tmpl, 3), "none");
  EXPECT_TRUE(boolAt(tmpl, 5));
  for (uint32_t m = 1; m <= 3; ++m) {
    int64_t v = 0;
    uint32_t ind = 0;
    EXPECT_EQ(recGetLONG64(tmpl.data(), 6, m, &v, &ind, tmpl.data() + tmpl.size()), 0);
    EXPECT_EQ(v, 7);
  }
  uint8_t digits[REC_DECIMAL_MAX_DIGITS];
  recDecimal dec{0, 0, 0, digits};
  uint32_t ind = 0;
  ASSERT_EQ(recGetDECIMAL(tmpl.data(), 4, 0, &dec, &ind, tmpl.data() + tmpl.size()), 0);
  EXPECT_EQ(dec.scale, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(digits), dec.digits), std::string("\x01\x05\x00", 3));

  // Two rows from the template, keyed by schIndexKey: "b" before "a" in
  // the descending index.
  ASSERT_EQ(db.txn(DSMTXN_START), 0);
  std::vector<int64_t> rowids;
  for (const auto& [id, name] : std::vector<std::pair<int32_t, const char*>>{{1, "a"}, {2, "b"}}) {
    std::vector<uint8_t> row = tmpl;
    row.resize(32000);
    uint32_t len = uint32_t(tmpl.size());
    ASSERT_EQ(recPutLONG(row.data(), uint32_t(row.size()), &len, 2, 0, id, 0), 0);
    recBytes b{reinterpret_cast<uint8_t*>(const_cast<char*>(name)), 1, 1};
    ASSERT_EQ(recPutBYTES(row.data(), uint32_t(row.size()), &len, 3, 0, b, 0), 0);
    dsmRecord r{};
    r.pbuffer = row.data();
    r.table = 3;
    r.recLength = len;
    r.maxLength = uint32_t(row.size());
    ASSERT_EQ(dsmRecordCreate(db.ctx(), &r, 0), 0);
    rowids.push_back(r.recid);
    for (int x = 0; x < 2; ++x) {
      dsmKey key;
      ASSERT_EQ(schIndexKey(db.ctx(), user, x, row.data(), len, db.lang, &key), 0);
      ASSERT_EQ(dsmKeyCreate(db.ctx(), &key, 3, r.recid, "fixture"), 0);
    }
  }
  ASSERT_EQ(db.txn(DSMTXN_COMMIT), 0);
  std::vector<int64_t> byPk, byName;
  for (const IndexRow& f : db.walk(20)) byPk.push_back(f.rowid);
  for (const IndexRow& f : db.walk(21)) byName.push_back(f.rowid);
  EXPECT_EQ(byPk, (std::vector<int64_t>{rowids[0], rowids[1]}));
  EXPECT_EQ(byName, (std::vector<int64_t>{rowids[1], rowids[0]}));

  // The same table number again: refused.
  schDefSet again;
  ASSERT_EQ(schDefParse(text, sizeof text - 1, "user", SCHDEF_USER, &again, &err), 0);
  ASSERT_EQ(db.txn(DSMTXN_START), 0);
  EXPECT_NE(schWriteTables(db.ctx(), &db.set, &again, db.lang), 0);
  int32_t sp = 0;
  dsmTransaction(db.ctx(), &sp, DSMTXN_UNSAVE, nullptr, nullptr);
}

// A number in use anywhere in the set is refused before anything of the
// set is written: the tables ahead of the one whose index number is taken
// leave no storage object behind, even before the caller's rollback, and
// the schema stamp stays where it was.
TEST(SchWrite, ANumberInUseIsRefusedBeforeAnyTableIsWritten) {
  Written db;
  ASSERT_TRUE(db.ok());
  ASSERT_EQ(db.write(), 0);
  const char first[] =
      "table orders 3 7 S\n"
      "field 2 id integer\n"
      "index 20 pk unique primary\n"
      "component id\n";
  schDefSet user;
  schDefError err;
  ASSERT_EQ(schDefParse(first, sizeof first - 1, "user", SCHDEF_USER, &user, &err), 0) << err.reason;
  ASSERT_EQ(db.txn(DSMTXN_START), 0);
  ASSERT_EQ(schWriteTables(db.ctx(), &db.set, &user, db.lang), 0);
  ASSERT_EQ(db.txn(DSMTXN_COMMIT), 0);
  struct Case {
    const char* what;
    const char* text;
  };
  const Case cases[] = {
      {"the second table's index number",
       "table items 5 7 S\nfield 2 id integer\nindex 30 pk unique primary\ncomponent id\n"
       "table lines 6 7 S\nfield 2 id integer\nindex 20 pk unique primary\ncomponent id\n"},
      {"the second table's number",
       "table items 5 7 S\nfield 2 id integer\nindex 30 pk unique primary\ncomponent id\n"
       "table lines 3 7 S\nfield 2 id integer\nindex 31 pk unique primary\ncomponent id\n"},
      {"the second index of the only table",
       "table items 5 7 S\nfield 2 id integer\nindex 30 pk unique primary\ncomponent id\n"
       "index 20 byid\ncomponent id\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    schDefSet again;
    ASSERT_EQ(schDefParse(c.text, std::strlen(c.text), "user", SCHDEF_USER, &again, &err), 0) << err.reason;
    uint32_t stamp = 0, after = 1;
    ASSERT_EQ(dsmSchemaGetStamp(db.ctx(), &stamp), 0);
    ASSERT_EQ(db.txn(DSMTXN_START), 0);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_NE(schWriteTables(db.ctx(), &db.set, &again, db.lang), 0);
    const std::string said = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("(17472)"), std::string::npos) << said;
    omdesc d{};
    EXPECT_NE(omGet(db.ctx(), OM_TABLE, 5, &d), 0);
    EXPECT_NE(omGet(db.ctx(), OM_INDEX, 30, &d), 0);
    EXPECT_NE(omGet(db.ctx(), OM_TABLE, 6, &d), 0);
    EXPECT_NE(omGet(db.ctx(), OM_INDEX, 31, &d), 0);
    ASSERT_EQ(dsmSchemaGetStamp(db.ctx(), &after), 0);
    EXPECT_EQ(after, stamp);
    ASSERT_EQ(db.txn(DSMTXN_UNSAVE), 0);
  }
}

// A large-object field cannot be written yet: the set is refused before any
// table of it is made, not after the storage objects, templates and _File
// rows of every table (those ahead of it included).
TEST(SchWrite, ALargeObjectFieldIsRefusedBeforeAnythingIsWritten) {
  Written db;
  ASSERT_TRUE(db.ok());
  ASSERT_EQ(db.write(), 0);
  for (const char* type : {"blob", "clob"}) {
    SCOPED_TRACE(type);
    const std::string text = std::string(
        "table items 5 7 S\nfield 2 id integer\nindex 30 pk unique primary\ncomponent id\n"
        "table notes 6 7 S\nfield 2 id integer\nfield 3 body ") + type +
        "\nindex 31 pk unique primary\ncomponent id\n";
    schDefSet user;
    schDefError err;
    ASSERT_EQ(schDefParse(text.data(), text.size(), "user", SCHDEF_USER, &user, &err), 0) << err.reason;
    uint32_t stamp = 0, after = 1;
    ASSERT_EQ(dsmSchemaGetStamp(db.ctx(), &stamp), 0);
    ASSERT_EQ(db.txn(DSMTXN_START), 0);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_NE(schWriteTables(db.ctx(), &db.set, &user, db.lang), 0);
    const std::string said = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("(17472)"), std::string::npos) << said;
    omdesc d{};
    for (int16_t t : {5, 6}) EXPECT_NE(omGet(db.ctx(), OM_TABLE, t, &d), 0) << t;
    for (int16_t x : {30, 31}) EXPECT_NE(omGet(db.ctx(), OM_INDEX, x, &d), 0) << x;
    recFieldValue five{};
    five.type = REC_LONG;
    five.value.longValue = 5;
    const recFieldValue* p5[] = {&five};
    EXPECT_TRUE(db.walk(1032, 1, p5, KEY_EQ).empty());
    ASSERT_EQ(dsmSchemaGetStamp(db.ctx(), &after), 0);
    EXPECT_EQ(after, stamp);
    ASSERT_EQ(db.txn(DSMTXN_UNSAVE), 0);
  }
}

// A user table numbered 0 or below is refused before anything is written:
// the failure names the table number as its step, and no object of the
// table (0) or of its index exists even before the caller's rollback.
// A table named as one the database holds, in another case, is the same
// name: its write is refused (the unique _Db/File index keys names without
// regard to case) and, rolled back, leaves no row of it.
TEST(SchWrite, ATableNamedAsAnotherInAnotherCaseIsRefused) {
  Written db;
  ASSERT_TRUE(db.ok());
  ASSERT_EQ(db.write(), 0);
  auto tables = [](const char* name, int number) {
    const std::string text = std::string("table ") + name + " " + std::to_string(number) +
                             " 7 S\nfield 2 id integer\nindex " + std::to_string(17 + number) +
                             " pk unique primary\ncomponent id\n";
    schDefSet set;
    schDefError err;
    EXPECT_EQ(schDefParse(text.data(), text.size(), "user", SCHDEF_USER, &set, &err), 0) << err.reason;
    return set;
  };
  schDefSet first = tables("orders", 3);
  ASSERT_EQ(db.txn(DSMTXN_START), 0);
  ASSERT_EQ(schWriteTables(db.ctx(), &db.set, &first, db.lang), 0);
  ASSERT_EQ(db.txn(DSMTXN_COMMIT), 0);
  for (const char* name : {"ORDERS", "Orders", "orders"}) {
    SCOPED_TRACE(name);
    schDefSet again = tables(name, 4);
    ASSERT_EQ(db.txn(DSMTXN_START), 0);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_NE(schWriteTables(db.ctx(), &db.set, &again, db.lang), 0);
    const std::string said = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("(17472)"), std::string::npos) << said;
    ASSERT_EQ(db.txn(DSMTXN_UNSAVE), 0);
    recFieldValue four{};
    four.type = REC_LONG;
    four.value.longValue = 4;
    const recFieldValue* p4[] = {&four};
    EXPECT_TRUE(db.walk(1032, 1, p4, KEY_EQ).empty());
    // Nor a storage object of it: the number is free for the next write.
    omdesc d{};
    EXPECT_NE(omGet(db.ctx(), OM_TABLE, 4, &d), 0);
    EXPECT_NE(omGet(db.ctx(), OM_INDEX, 21, &d), 0);
  }
  schDefSet other = tables("items", 4);
  ASSERT_EQ(db.txn(DSMTXN_START), 0);
  EXPECT_EQ(schWriteTables(db.ctx(), &db.set, &other, db.lang), 0);
  ASSERT_EQ(db.txn(DSMTXN_COMMIT), 0);
}

TEST(SchWrite, UserTableNumberZeroOrBelowIsRefusedFirst) {
  Written db;
  ASSERT_TRUE(db.ok());
  ASSERT_EQ(db.write(), 0);
  const char text[] =
      "table orders 3 7 S\n"
      "field 2 id integer mandatory\n"
      "index 20 pk unique primary\n"
      "component id\n";
  for (const int32_t number : {0, -3}) {
    SCOPED_TRACE(number);
    schDefSet user;
    schDefError err;
    ASSERT_EQ(schDefParse(text, sizeof text - 1, "user", SCHDEF_USER, &user, &err), 0) << err.reason;
    user.files[0].number = number;
    ASSERT_EQ(db.txn(DSMTXN_START), 0);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_NE(schWriteTables(db.ctx(), &db.set, &user, db.lang), 0);
    const std::string said = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("step table number of orders failed"), std::string::npos) << said;
    omdesc d{};
    EXPECT_NE(omGet(db.ctx(), OM_INDEX, 20, &d), 0);
    if (number == 0) {  // -3 is a core table's
      EXPECT_NE(omGet(db.ctx(), OM_TABLE, 0, &d), 0);
    }
    int32_t sp = 0;
    ASSERT_EQ(dsmTransaction(db.ctx(), &sp, DSMTXN_UNSAVE, nullptr, nullptr), 0);
  }
}

// A character component is keyed by its collation sort key: trailing
// blanks never count, and case counts only in a field marked case.
TEST(SchIndexKey, CaseOnlyInCaseFieldsAndNeverTrailingBlanks) {
  Written db;
  ASSERT_TRUE(db.ok());
  const char text[] =
      "table t 3 7 S\n"
      "field 2 plain character\n"
      "field 3 exact character case\n"
      "index 20 byplain primary\n"
      "component plain\n"
      "index 21 byexact\n"
      "component exact\n";
  schDefSet user;
  schDefError err;
  ASSERT_EQ(schDefParse(text, sizeof text - 1, "user", SCHDEF_USER, &user, &err), 0) << err.reason;
  // The entry of index row x for a row whose two fields hold v.
  const auto entry = [&](int x, const std::string& v) {
    std::vector<uint8_t> row(2 * v.size() + 1024);
    uint32_t len = 0;
    EXPECT_EQ(recRecordNew(3, row.data(), uint32_t(row.size()), &len, 3, 0), 0);
    recBytes b{reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), uint32_t(v.size()), uint32_t(v.size())};
    for (uint32_t pos : {2u, 3u}) EXPECT_EQ(recPutBYTES(row.data(), uint32_t(row.size()), &len, pos, 0, b, 0), 0);
    dsmKey key;
    EXPECT_EQ(schIndexKey(db.ctx(), user, x, row.data(), len, db.lang, &key), 0);
    int32_t size = 0, length = 0;
    uint8_t* comps = nullptr;
    EXPECT_EQ(dsmKeyEntryInfoGet(db.ctx(), &key, &size, &length, &comps), 0);
    return comps ? std::string(reinterpret_cast<const char*>(comps), size_t(length)) : std::string();
  };
  EXPECT_EQ(entry(0, "abc"), entry(0, "ABC"));
  EXPECT_NE(entry(1, "abc"), entry(1, "ABC"));
  for (int x : {0, 1}) {
    SCOPED_TRACE(x);
    EXPECT_EQ(entry(x, "abc"), entry(x, "abc   "));
    EXPECT_NE(entry(x, "abc"), entry(x, "abd"));
    EXPECT_NE(entry(x, "abc"), entry(x, " abc"));
    // A value longer than a key's text is keyed by its first 1991 bytes,
    // blanks ending them dropped as in a short one.
    EXPECT_EQ(entry(x, "abc" + std::string(2000, ' ')), entry(x, "abc"));
  }
  // An index of more components than a key holds is refused, one of 16 is
  // keyed.
  const char wide[] =
      "table w 4 7 S\n"
      "field 2 f character\n"
      "index 30 many primary\n";
  schDefSet many;
  std::string text16 = wide;
  for (int c = 0; c < 16; ++c) text16 += "component f\n";
  ASSERT_EQ(schDefParse(text16.data(), text16.size(), "user", SCHDEF_USER, &many, &err), 0) << err.reason;
  std::vector<uint8_t> row(1024);
  uint32_t len = 0;
  ASSERT_EQ(recRecordNew(4, row.data(), uint32_t(row.size()), &len, 2, 0), 0);
  dsmKey key;
  EXPECT_EQ(schIndexKey(db.ctx(), many, 0, row.data(), len, db.lang, &key), 0);
  many.components.push_back(many.components.back());
  many.components.back().sequence = 17;
  many.indexes[0].componentCount = 17;
  EXPECT_EQ(schIndexKey(db.ctx(), many, 0, row.data(), len, db.lang, &key), -1);
}

// The key of index `x` of table 3 (fields 2 and 3 both holding `v`), the
// key cleared first so that bytes it is not given stay zero.
int keyOfValue(Written& db, const schDefSet& user, int x, const std::string& v, dsmKey* key) {
  std::vector<uint8_t> row(v.size() * 2 + 1024);
  uint32_t len = 0;
  EXPECT_EQ(recRecordNew(3, row.data(), uint32_t(row.size()), &len, 3, 0), 0);
  recBytes b{reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), uint32_t(v.size()), uint32_t(v.size())};
  for (uint32_t pos : {2u, 3u}) EXPECT_EQ(recPutBYTES(row.data(), uint32_t(row.size()), &len, pos, 0, b, 0), 0);
  std::memset(static_cast<void*>(key), 0, sizeof *key);
  return schIndexKey(db.ctx(), user, x, row.data(), len, db.lang, key);
}

// Text is a NUL-ended string to the collation and every reader of a
// value, so a character value holding a NUL byte cannot be keyed as a
// whole: two that differ only after it would share an entry, and a unique
// index would refuse the second. Such a value is refused; the same text
// without the NUL is keyed.
TEST(SchIndexKey, ACharacterValueHoldingANulByteIsRefused) {
  Written db;
  ASSERT_TRUE(db.ok());
  const char text[] =
      "table t 3 7 S\nfield 2 plain character\nfield 3 exact character case\n"
      "index 20 byplain unique primary\ncomponent plain\nindex 21 byexact\ncomponent exact\n";
  schDefSet user;
  schDefError err;
  ASSERT_EQ(schDefParse(text, sizeof text - 1, "user", SCHDEF_USER, &user, &err), 0) << err.reason;
  const auto keyOf = [&](int x, const std::string& v, dsmKey* key) { return keyOfValue(db, user, x, v, key); };
  const std::string held[] = {std::string("ab\0x", 4), std::string("ab\0y", 4), std::string("\0", 1),
                              std::string("ab\0", 3), std::string("ab\0   ", 6)};
  for (int x : {0, 1}) {
    for (const std::string& v : held) {
      dsmKey key;
      EXPECT_EQ(keyOf(x, v, &key), -1) << x << " " << v.size();
    }
    dsmKey key;
    EXPECT_EQ(keyOf(x, "abx", &key), 0) << x;
  }
}

// A value is keyed whole or refused, never keyed by the part of it that fits
// a key: "abc", blanks past the longest key text and then "x" is not "abc"
// (cut there, its trailing blanks dropped, it would share the entry of
// "abc": a false duplicate in a unique index, the wrong row found in
// another). A text or raw value too long for a key is refused; trailing
// blanks alone, however many, are not part of a character value.
TEST(SchIndexKey, AValuePastTheLongestKeyTextIsRefusedNotCut) {
  Written db;
  ASSERT_TRUE(db.ok());
  const char text[] =
      "table t 3 7 S\nfield 2 plain character\nfield 3 bin raw\n"
      "index 20 byplain unique primary\ncomponent plain\nindex 21 bybin\ncomponent bin\n";
  schDefSet user;
  schDefError err;
  ASSERT_EQ(schDefParse(text, sizeof text - 1, "user", SCHDEF_USER, &user, &err), 0) << err.reason;
  const auto keyOf = [&](int x, const std::string& v, dsmKey* key) { return keyOfValue(db, user, x, v, key); };
  const auto bytes = [](const dsmKey& k) {
    return std::string(reinterpret_cast<const char*>(k.keystr), sizeof k.keystr);  // zeroed first
  };
  const std::string blanks(size_t(kKeyMaxText), ' ');
  for (int x : {0, 1}) {
    SCOPED_TRACE(x);
    dsmKey shortKey;
    ASSERT_EQ(keyOf(x, "abc", &shortKey), 0);
    for (const std::string& v : {"abc" + blanks + "x", std::string(size_t(kKeyMaxText) + 1, 'a')}) {
      dsmKey key;
      const int rc = keyOf(x, v, &key);
      EXPECT_NE(rc, 0) << v.size();
      if (rc == 0) {
        EXPECT_NE(bytes(key), bytes(shortKey)) << "two values keyed as one";
      }
    }
  }
  dsmKey padded, bare;
  ASSERT_EQ(keyOf(0, "abc" + blanks + blanks, &padded), 0);
  ASSERT_EQ(keyOf(0, "abc", &bare), 0);
  EXPECT_EQ(bytes(padded), bytes(bare));
}

// A word index holds one entry per word of its text, which a word lookup
// finds; one entry of the whole text's sort key would be found by none of
// them. Such an entry is refused rather than built, for an ordinary index
// on the same field it is built.
TEST(SchIndexKey, AWordIndexEntryIsRefusedNotBuiltWhole) {
  Written db;
  ASSERT_TRUE(db.ok());
  const char text[] =
      "table notes 3 7 S\nfield 2 id integer\nfield 3 body character\n"
      "index 20 pk unique primary\ncomponent id\nindex 21 words word\ncomponent body\n"
      "index 22 bybody\ncomponent body\n";
  schDefSet user;
  schDefError err;
  ASSERT_EQ(schDefParse(text, sizeof text - 1, "user", SCHDEF_USER, &user, &err), 0) << err.reason;
  std::vector<uint8_t> row(1024);
  uint32_t len = 0;
  ASSERT_EQ(recRecordNew(3, row.data(), uint32_t(row.size()), &len, 3, 0), 0);
  const std::string body = "two words";
  recBytes b{reinterpret_cast<uint8_t*>(const_cast<char*>(body.data())), uint32_t(body.size()),
             uint32_t(body.size())};
  ASSERT_EQ(recPutBYTES(row.data(), uint32_t(row.size()), &len, 3, 0, b, 0), 0);
  dsmKey key;
  EXPECT_EQ(schIndexKey(db.ctx(), user, 2, row.data(), len, db.lang, &key), 0);
  EXPECT_NE(schIndexKey(db.ctx(), user, 1, row.data(), len, db.lang, &key), 0);
}

// An index row whose components run past the set's component rows (a set
// changed after its read) is refused, never read past them.
TEST(SchIndexKey, ComponentsPastTheSetAreRefused) {
  Written db;
  ASSERT_TRUE(db.ok());
  const char text[] =
      "table notes 3 7 S\nfield 2 id integer\nfield 3 body character\n"
      "index 20 pk unique primary\ncomponent id\nindex 22 bybody\ncomponent body\n";
  schDefSet user;
  schDefError err;
  ASSERT_EQ(schDefParse(text, sizeof text - 1, "user", SCHDEF_USER, &user, &err), 0) << err.reason;
  std::vector<uint8_t> row(1024);
  uint32_t len = 0;
  ASSERT_EQ(recRecordNew(3, row.data(), uint32_t(row.size()), &len, 3, 0), 0);
  dsmKey key;
  ASSERT_EQ(schIndexKey(db.ctx(), user, 1, row.data(), len, db.lang, &key), 0);
  const int32_t first = user.indexes[1].firstComponent;
  for (const int32_t bad : {-1, first + 1, int32_t(user.components.size()) + 1000000}) {
    SCOPED_TRACE(bad);
    user.indexes[1].firstComponent = bad;
    EXPECT_EQ(schIndexKey(db.ctx(), user, 1, row.data(), len, db.lang, &key), -1);
  }
}

// A write that fails at its last step, then the caller's rollback: no
// rows, no objects of the core tables, and the storage objects create
// wrote found again under recid 0.
TEST(SchWrite, FailedWriteRolledBackLeavesNothing) {
  Written db;
  ASSERT_TRUE(db.ok());
  ASSERT_EQ(schDefRead(kCoreFile.c_str(), SCHDEF_CORE, &db.set), 0);
  db.set.components.back().fieldName = "_No-Such-Field";
  ASSERT_EQ(db.txn(DSMTXN_START), 0);
  EXPECT_NE(schWriteCore(db.ctx(), &db.set, db.lang), 0);
  EXPECT_EQ(db.dbRecid(), 0);
  int32_t sp = 0;
  ASSERT_EQ(dsmTransaction(db.ctx(), &sp, DSMTXN_UNSAVE, nullptr, nullptr), 0);
  int32_t active = 1;
  ASSERT_EQ(dsmTransactionInfo(db.ctx(), nullptr, nullptr, nullptr, &active), 0);
  EXPECT_EQ(active, 0);
  omdesc d{};
  EXPECT_NE(omGet(db.ctx(), OM_TABLE, -1, &d), 0);
  EXPECT_NE(omGet(db.ctx(), OM_TABLE, -6, &d), 0);
  for (const auto& [type, number] : std::vector<std::pair<uint32_t, int32_t>>{
           {OM_INDEX, 1026}, {OM_TABLE, -70}, {OM_INDEX, 1025}, {OM_TABLE, -67}, {OM_TABLE, -71}}) {
    int64_t rowid = 0;
    EXPECT_EQ(omGetObjectRowId(db.ctx(), type, number, &rowid), 0) << number;
  }
}

// A failed write whose put-back of the master block's database recid fails
// too: the failure keeps its own code, and the recid left behind, naming the
// own _Db row the rollback removes, is said with the one it should be.
TEST(SchWrite, AFailedPutBackOfTheDatabaseRecidIsSaid) {
  Written db;
  ASSERT_TRUE(db.ok());
  ASSERT_EQ(schDefRead(kCoreFile.c_str(), SCHDEF_CORE, &db.set), 0);
  db.set.components.back().fieldName = "_No-Such-Field";
  ASSERT_EQ(db.txn(DSMTXN_START), 0);
  // The first change (to the own _Db row) goes through, the put-back fails.
  int calls = 0;
  schTestSetDbRecidSeam([](void* arg) { return ++*static_cast<int*>(arg) > 1 ? 1 : 0; }, &calls);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int rc = schWriteCore(db.ctx(), &db.set, db.lang);
  const std::string said = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  schTestSetDbRecidSeam(nullptr, nullptr);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(rc, -1) << said;  // the missing field's step, not the put-back's
  EXPECT_NE(said.find("step _Index row of"), std::string::npos) << said;
  const int32_t left = db.dbRecid();
  EXPECT_GT(left, 0);
  EXPECT_NE(said.find("names database row " + std::to_string(left) + ","), std::string::npos) << said;
  EXPECT_NE(said.find("set back to 0,"), std::string::npos) << said;
  EXPECT_NE(said.find("(17857)"), std::string::npos) << said;
  int32_t sp = 0;
  ASSERT_EQ(dsmTransaction(db.ctx(), &sp, DSMTXN_UNSAVE, nullptr, nullptr), 0);
  // What the message warns of: the rollback keeps the recid (a physical
  // change), and the storage objects create wrote, keyed by recid 0 again,
  // are not found by it.
  EXPECT_EQ(db.dbRecid(), left);
  int64_t rowid = 0;
  EXPECT_NE(omGetObjectRowId(db.ctx(), OM_TABLE, -70, &rowid), 0);
}

}  // namespace
}  // namespace schwrite_test
}  // namespace dak
