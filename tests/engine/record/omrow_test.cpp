// Storage-object rows decoded into descriptors (rows built by rowref.py,
// the independent encoder), the dummy descriptors of schema tables, and the
// object notes: their layout (read back with Python's struct), their
// handlers, rollback and verification.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/log/rlnote.h"
#include "engine/log/rlundo.h"
#include "omfixture.h"
#include "rmfixture.h"
#include "rowcase.h"
#include "support/forked.h"
#include "support/oracle.h"

namespace dak {
namespace {

using omtest::Cache;
using omtest::descFor;

std::vector<uint8_t> unhexBytes(const std::string& h) {
  const std::string s = sttest::unhex(h);
  return {s.begin(), s.end()};
}

// `_StorageObject` rows from one run of rowref.py: for each (puts, field
// count), "plainrow -70 <count>", the puts and "end".
std::vector<std::vector<uint8_t>> objectRows(const std::vector<std::pair<std::string, int>>& rows) {
  std::string script;
  for (const auto& [puts, fields] : rows)
    script += "plainrow -70 " + std::to_string(fields) + "\n" + puts + "end\n";
  std::vector<std::vector<uint8_t>> out;
  for (const std::string& line : rowtest::reference(script))
    if (!line.empty()) out.push_back(unhexBytes(line));
  return out;
}
std::vector<uint8_t> objectRow(const std::string& puts, int fields = 14) {
  return objectRows({{puts, fields}}).at(0);
}

// Every field of a table's row in area 8.
const char* kFullRow =
    "put 2 0 long 1\n"      // _Db-recid
    "put 3 0 long 1\n"      // type: table
    "put 4 0 small 301\n"   // number
    "put 5 0 long 2\n"      // associate type
    "put 6 0 small 17\n"    // associate
    "put 7 0 long 8\n"      // area
    "put 8 0 long64 640\n"  // object block
    "put 9 0 long64 704\n"  // root
    "put 10 0 long 8\n"     // attributes
    "put 13 0 small 80\n"   // create limit
    "put 14 0 small 160\n"; // toss limit

// The whole row, encoded once.
const std::vector<uint8_t>& fullRow() {
  static const std::vector<uint8_t> row = objectRow(kFullRow);
  return row;
}

TEST(ObjectRows, AWholeRowDecodesFieldByField) {
  Cache c;
  const auto& row = fullRow();
  omdesc d{};
  int16_t number = 0;
  uint32_t type = 0;
  ASSERT_EQ(omDecodeObjectRecord(c.ctx(), row.data(), int32_t(row.size()), &d, &number, &type), 0);
  EXPECT_EQ(type, OM_TABLE);
  EXPECT_EQ(number, 301);
  EXPECT_EQ(d.objectNumber, 301);
  EXPECT_EQ(d.objectAssociateType, 2u);
  EXPECT_EQ(d.objectAssociate, 17);
  EXPECT_EQ(d.area, 8);
  EXPECT_EQ(d.objectBlock, 640);
  EXPECT_EQ(d.objectRoot, 704);
  EXPECT_EQ(d.objectAttributes, 8u);
  EXPECT_EQ(d.createLimit, 80);
  EXPECT_EQ(d.tossLimit, 160);
  EXPECT_EQ(d.mode, 0);
  EXPECT_TRUE(c.env.messages.empty());
  // Without a descriptor only the number is read.
  number = 0;
  ASSERT_EQ(omDecodeObjectRecord(c.ctx(), row.data(), int32_t(row.size()), nullptr, &number, nullptr), 0);
  EXPECT_EQ(number, 301);
}

// The row read by its rowid from table -70 of the schema area decodes as
// its image does; a row beyond the buffer and a rowid without a row are
// refused with what the fetch gave.
TEST(ObjectRows, ARowReadByItsRowidDecodesAsItsImage) {
  rmtest::Rm r;
  omdesc table{};
  ASSERT_EQ(omFetchDummy(r.ctx(), OM_TABLE, -70, rmtest::kType1, &table), 0);
  const auto& row = fullRow();
  std::vector<uint8_t> longer = row;
  longer.insert(longer.end() - 1, 300 - row.size(), 0);
  r.sp.begin();
  const DBKEY id = rmRecordCreateIt(r.ctx(), table, row.data(), int32_t(row.size()), 0);
  const DBKEY big = rmRecordCreateIt(r.ctx(), table, longer.data(), 300, 0);
  const DBKEY gone = rmRecordCreateIt(r.ctx(), table, row.data(), int32_t(row.size()), 0);
  ASSERT_EQ(rmRecordDeleteIt(r.ctx(), table, gone), 0);
  r.sp.commit();
  omdesc want{}, got{};
  int16_t number = 0;
  uint32_t type = 0;
  ASSERT_EQ(omDecodeObjectRecord(r.ctx(), row.data(), int32_t(row.size()), &want, nullptr, nullptr), 0);
  ASSERT_EQ(omGetObjectRecord(r.ctx(), id, &got, &number, &type), 0);
  EXPECT_TRUE(omtest::sameDesc(got, want));
  EXPECT_EQ(number, 301);
  EXPECT_EQ(type, OM_TABLE);
  EXPECT_EQ(r.sp.env().count(7137), 0);
  struct Case {
    DBKEY rowid;
    const char* length;
  } cases[] = {{big, "300"}, {gone, "-1"}, {id + 1000000, "-1"}};
  for (const Case& c : cases) {
    r.sp.env().messages.clear();
    EXPECT_EQ(omGetObjectRecord(r.ctx(), c.rowid, &got, nullptr, nullptr), -1);
    ASSERT_NE(r.sp.env().find(7137), nullptr) << c.rowid;
    EXPECT_EQ(r.sp.env().find(7137)->args, std::vector<std::string>{c.length});
  }
}

// One field changed from the whole row: the result, and what it reads.
TEST(ObjectRows, MissingAndUnknownFieldsAndTheDefaultLimits) {
  struct Case {
    const char* name;
    std::string change;   // puts after the whole row's
    int fields;           // row length in fields
    int16_t blockSize;
    uint16_t userType;
    int rc;
    int message;          // 0 none
    uint16_t create, toss, mode;
    uint32_t associateType;
    int16_t associate;
  } cases[] = {
      {"whole", "", 14, 8192, 0, 0, 0, 80, 160, 0, 2, 17},
      {"number unknown", "put 4 0 unknown\n", 14, 8192, 0, -1, 7138, 0, 0, 0, 0, 0},
      {"area unknown", "put 7 0 unknown\n", 14, 8192, 0, -1, 7138, 0, 0, 0, 0, 0},
      {"block unknown", "put 8 0 unknown\n", 14, 8192, 0, -1, 7138, 0, 0, 0, 0, 0},
      {"root unknown", "put 9 0 unknown\n", 14, 8192, 0, -1, 7138, 0, 0, 0, 0, 0},
      {"attributes unknown", "put 10 0 unknown\n", 14, 8192, 0, -1, 7138, 0, 0, 0, 0, 0},
      {"no limit fields", "", 12, 8192, 0, -1, 7138, 0, 0, 0, 0, 0},
      {"associates unknown", "put 5 0 unknown\nput 6 0 unknown\n", 14, 8192, 0, 0, 0, 80, 160, 0, 0, 0},
      // The associate is 16 bits wide: a wider stored value is refused, never narrowed.
      {"associate 70000", "put 6 0 long 70000\n", 14, 8192, 0, -1, 7138, 0, 0, 0, 0, 0},
      {"associate -32769", "put 6 0 long -32769\n", 14, 8192, 0, -1, 7138, 0, 0, 0, 0, 0},
      {"associate 32767", "put 6 0 long 32767\n", 14, 8192, 0, 0, 0, 80, 160, 0, 2, 32767},
      {"associate -32768", "put 6 0 long -32768\n", 14, 8192, 0, 0, 0, 80, 160, 0, 2, -32768},
      {"number 40000", "put 4 0 long 40000\n", 14, 8192, 0, -1, 7138, 0, 0, 0, 0, 0},
      {"zero limits, large blocks", "put 13 0 small 0\nput 14 0 unknown\n", 14, 8192, 0, 0, 0, 150, 300, 0, 2, 17},
      {"zero limits, 1 KB blocks", "put 13 0 unknown\nput 14 0 small 0\n", 14, 1024, 0, 0, 0, 75, 150, 0, 2, 17},
      {"conversion utility, large blocks", "", 14, 4096, 0x1203, 0, 0, 150, 300, 0, 2, 17},
      {"conversion utility, small blocks", "", 14, 1024, 0x1200, 0, 0, 75, 150, 0, 2, 17},
      {"another utility keeps the row's", "", 14, 1024, 0x1300, 0, 0, 80, 160, 0, 2, 17},
      {"inactive index", "put 3 0 long 2\nput 10 0 long 33\n", 14, 8192, 0, 0, 0, 80, 160, 1, 2, 17},
      {"table with the index bit", "put 10 0 long 32\n", 14, 8192, 0, 0, 0, 80, 160, 0, 2, 17},
  };
  std::vector<std::pair<std::string, int>> scripts;
  for (const Case& k : cases) {
    std::string puts = kFullRow;
    if (k.fields < 14) puts = puts.substr(0, puts.find("put 13"));
    scripts.push_back({puts + k.change, k.fields});
  }
  const auto rows = objectRows(scripts);
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); ++i) {
    const Case& k = cases[i];
    const std::vector<uint8_t>& row = rows[i];
    SCOPED_TRACE(k.name);
    Cache c({.blockSize = k.blockSize});
    c.env.slot.uc_usertype = k.userType;
    omdesc d{};
    ASSERT_EQ(omDecodeObjectRecord(c.ctx(), row.data(), int32_t(row.size()), &d, nullptr, nullptr), k.rc);
    if (k.message) {
      EXPECT_EQ(c.env.numbers(), std::vector<int>{k.message});
      continue;
    }
    EXPECT_TRUE(c.env.messages.empty());
    EXPECT_EQ(d.createLimit, k.create);
    EXPECT_EQ(d.tossLimit, k.toss);
    EXPECT_EQ(d.mode, k.mode);
    EXPECT_EQ(d.objectAssociateType, k.associateType);
    EXPECT_EQ(d.objectAssociate, k.associate);
  }
}

TEST(ObjectRows, ARowLongerThanTheBufferIsRefusedWithItsLength) {
  Cache c;
  std::vector<uint8_t> row = fullRow();
  row.resize(257, 0);
  omdesc d{};
  EXPECT_EQ(omDecodeObjectRecord(c.ctx(), row.data(), 257, &d, nullptr, nullptr), -1);
  ASSERT_NE(c.env.find(7137), nullptr);
  EXPECT_EQ(c.env.find(7137)->args, std::vector<std::string>{"257"});
}

// A row cut anywhere is read inside its length or refused: no field is
// taken from bytes past the end (the fuzz target holds this under ASan).
TEST(ObjectRows, EveryCutOfARowIsRefusedOrReadsOnlyWholeFields) {
  Cache c;
  const std::vector<uint8_t>& row = fullRow();
  for (size_t len = 0; len < row.size(); ++len) {
    std::vector<uint8_t> cut(row.begin(), row.begin() + long(len));
    omdesc d{};
    // The last field (the toss limit) ends one byte before ENDREC.
    const int rc = omDecodeObjectRecord(c.ctx(), cut.data(), int32_t(len), &d, nullptr, nullptr);
    if (len + 1 < row.size()) {
      EXPECT_EQ(rc, -1) << len;
    }
  }
  omdesc d{};
  EXPECT_EQ(omDecodeObjectRecord(c.ctx(), row.data(), int32_t(row.size()), &d, nullptr, nullptr), 0);
}

TEST(ObjectRows, DummyDescriptorsOfSchemaTables) {
  {
    Cache c({.blockSize = 1024});
    EXPECT_EQ(omFetchDummy(c.ctx(), OM_TABLE, -70, 6, nullptr), -1);
    omdesc d;
    std::memset(&d, 0x77, sizeof d);
    ASSERT_EQ(omFetchDummy(c.ctx(), OM_TABLE, -70, 6, &d), 0);
    EXPECT_EQ(d.area, 6);
    EXPECT_EQ(d.objectNumber, -70);
    EXPECT_EQ(d.objectBlock, 2);  // block 2; the area is not loaded: no record bits
    EXPECT_EQ(d.objectRoot, 0);
    EXPECT_EQ(d.createLimit, 75);
    EXPECT_EQ(d.tossLimit, 150);
    EXPECT_EQ(d.mode, 0);
    ASSERT_EQ(omFetchDummy(c.ctx(), OM_INDEX, -70, 6, &d), 0);
    EXPECT_EQ(d.createLimit + d.tossLimit, 0);  // limits are a table's
  }
  {
    // A temporary database reads other objects through the cache.
    Cache c({.temporary = true});
    omdesc made = descFor(OM_TABLE, 4);
    ASSERT_EQ(omCreate(c.ctx(), OM_TABLE, 4, &made), 0);
    omdesc d{};
    ASSERT_EQ(omFetchDummy(c.ctx(), OM_TABLE, 4, 6, &d), 0);
    EXPECT_EQ(d.area, made.area);
    EXPECT_EQ(omFetchDummy(c.ctx(), OM_TABLE, 5, 6, &d), OM_NO_ROWS);
  }
}

// ---- notes ------------------------------------------------------------------------

TEST(ObjectNotes, TheBodyLayoutReadsBackWithStruct) {
  uint8_t note[OM_NOTE_LENGTH];
  std::memset(note, 0xee, sizeof note);
  omBuildNote(note, RL_OBJECT_UPDATE, OM_INDEX, -1234, 70000, 0x0102030405060708LL);
  const std::string out = daktest::python(
      "import struct,sys\n"
      "b=bytes.fromhex(sys.stdin.read().strip())\n"
      "print(b[0],b[1],struct.unpack_from('>H',b,2)[0],b[28],"
      "struct.unpack_from('=I',b,32)[0],struct.unpack_from('=h',b,36)[0],"
      "struct.unpack_from('=i',b,40)[0],struct.unpack_from('=q',b,48)[0],"
      "b[38:40].hex(),b[44:48].hex())\n",
      daktest::hexOf(std::string(reinterpret_cast<char*>(note), sizeof note)));
  EXPECT_EQ(out, "56 53 1 1 2 -1234 70000 72623859790382856 0000 00000000\n");
  omBuildNote(note, RL_OBJECT_CREATE, OM_TABLE, 5, 8, 999);
  int64_t block = -1;
  std::memcpy(&block, note + 48, 8);
  EXPECT_EQ(block, 0);  // the create note carries no block
}

// The object notes change no block: do and undo leave any image byte for
// byte; their rollback forgets the entry so the next lookup rereads the row.
TEST(ObjectNotes, NoBlockChangesAndRollbackForgetsTheEntry) {
  Cache c;
  std::mt19937 rng(5);
  std::vector<uint8_t> block(8192), before;
  for (auto& b : block) b = uint8_t(rng());
  before = block;
  for (uint8_t code : {RL_OBJECT_CREATE, RL_OBJECT_UPDATE}) {
    SCOPED_TRACE(int(code));
    omdesc d = descFor(OM_TABLE, 12);
    ASSERT_EQ(omCreate(c.ctx(), OM_TABLE, 12, &d), 0);
    uint8_t note[OM_NOTE_LENGTH];
    omBuildNote(note, code, OM_TABLE, 12, d.area, 4096);
    rldisptab[code].doFn(c.ctx(), note, block.data(), 0, nullptr);
    rldisptab[code].undoFn(c.ctx(), note, block.data(), 0, nullptr);
    EXPECT_EQ(block, before);
    omdesc got{};
    ASSERT_EQ(omFetch(c.ctx(), OM_TABLE, 12, &got), 0);
    EXPECT_EQ(rlUndoRegistered(code), &omUndo);
    rlundo(c.ctx(), note, 0, nullptr);
    EXPECT_EQ(omFetch(c.ctx(), OM_TABLE, 12, &got), OM_NOT_FOUND);
    EXPECT_EQ(omtest::checkPart(c.ctx(), c.lru()), "");
  }
}

TEST(ObjectNotes, UndoOfAnotherCodeIsFatal) {
  const auto end = daktest::forkChild([] {
    Cache c;
    c.env.echo = true;
    uint8_t note[OM_NOTE_LENGTH];
    omBuildNote(note, 51, OM_TABLE, 3, 8, 0);
    omUndo(c.ctx(), note, 0, nullptr);
    std::printf("RETURNED\n");
  });
  EXPECT_NE(end.out.find("MSG 7144 |51"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
}

// A damaged object note read back from the log stops the rollback (17292,
// naming the field) before the entry is forgotten: its fields would
// otherwise be read past the end of a short note, or a type no writer logs
// looked up. The verifier reports the same field (14236).
TEST(ObjectNotes, UndoRefusesADamagedNote) {
  struct Case {
    const char* what;
    uint8_t code;
    uint8_t length;
    uint32_t type;
    uint32_t dlen;
    const char* field;
    long long value;
  } cases[] = {
      {"create cut to its header", RL_OBJECT_CREATE, RL_HDR_SIZE, OM_TABLE, 0, "length", RL_HDR_SIZE},
      {"update cut inside the number", RL_OBJECT_UPDATE, 37, OM_TABLE, 0, "length", 37},
      {"create cut before the block", RL_OBJECT_CREATE, 48, OM_TABLE, 0, "length", 48},
      {"update one byte too long", RL_OBJECT_UPDATE, OM_NOTE_LENGTH + 1, OM_TABLE, 0, "length",
       OM_NOTE_LENGTH + 1},
      {"create with data", RL_OBJECT_CREATE, OM_NOTE_LENGTH, OM_TABLE, 8, "data length", 8},
      {"update of object type 0", RL_OBJECT_UPDATE, OM_NOTE_LENGTH, 0, 0, "objectType", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const auto end = daktest::forkChild([&] {
      Cache c;
      c.env.echo = true;
      omdesc d = descFor(OM_TABLE, 12);
      if (omCreate(c.ctx(), OM_TABLE, 12, &d) != 0) std::printf("NOT CACHED\n");
      // The note in a buffer of exactly its length, as the log's reader
      // hands it over, so that a read past it is a read past the buffer.
      uint8_t full[OM_NOTE_LENGTH + 1] = {};
      omBuildNote(full, k.code, k.type, 12, d.area, 4096);
      full[RLN_LEN] = k.length;
      std::vector<uint8_t> note(full, full + k.length);
      const uint8_t data[8] = {};
      omUndo(c.ctx(), note.data(), k.dlen, k.dlen ? data : nullptr);
      omdesc got{};
      std::printf("RETURNED %d\n", omFetch(c.ctx(), OM_TABLE, 12, &got));
    });
    const std::string said = "MSG 17292 |" + std::string(rldisptab[k.code].name) + "|0|0|" + k.field + "|" +
                             std::to_string(k.value) + "\n";
    EXPECT_NE(end.out.find(said), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("NOT CACHED"), std::string::npos) << end.out;
    // The verifier finds the same field.
    Cache c;
    uint8_t full[OM_NOTE_LENGTH + 1] = {};
    omBuildNote(full, k.code, k.type, 12, 8, 4096);
    full[RLN_LEN] = k.length;
    std::vector<uint8_t> note(full, full + k.length);
    const uint8_t data[8] = {};
    int errors = 0;
    omNoteVerify(c.ctx(), note.data(), nullptr, k.dlen, k.dlen ? data : nullptr, &errors);
    const auto* m = c.env.find(14236);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->args, (std::vector<std::string>{"AiVerify", k.field, std::to_string(k.value),
                                                 rldisptab[k.code].name}));
    EXPECT_GE(errors, 1);
  }
}

TEST(ObjectNotes, VerificationReportsObjectTypeZero) {
  struct Case {
    const char* name;
    uint8_t code;
    uint32_t type;
    int32_t command;
    int32_t finalRow;
    std::vector<int> messages;  // beyond the header checks'
  } cases[] = {
      {"create of a table", RL_OBJECT_CREATE, OM_TABLE, 0, 0, {}},
      {"update of an index", RL_OBJECT_UPDATE, OM_INDEX, 0, 0, {}},
      {"create of type 0", RL_OBJECT_CREATE, 0, 0, 0, {14236}},
      {"update of type 0", RL_OBJECT_UPDATE, 0, 0, 0, {14236}},
      {"type 0 under the partial verification", RL_OBJECT_CREATE, 0, 148, 149, {}},
      {"another code under the partial verification", 51, OM_TABLE, 148, 149, {}},
      // The full verify runs the same command code from another row: it
      // checks the fields.
      {"type 0 under the full verification", RL_OBJECT_UPDATE, 0, 148, 151, {14236}},
      {"another code under the full verification", 51, OM_TABLE, 148, 151, {14237}},
      {"type 0 under another command ending at row 149", RL_OBJECT_CREATE, 0, 3, 149, {14236}},
      {"another code", 51, OM_TABLE, 0, 0, {14237}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cache c;
    c.env.db.utilCommand = k.command;
    c.env.db.utilFinalRow = k.finalRow;
    uint8_t note[OM_NOTE_LENGTH];
    omBuildNote(note, k.code, k.type, 3, 8, 0);
    int errors = 0;
    omNoteVerify(c.ctx(), note, nullptr, 0, nullptr, &errors);
    std::vector<int> got;
    for (int n : c.env.numbers())
      if (n == 14236 || n == 14237) got.push_back(n);
    EXPECT_EQ(got, k.messages);
    if (!k.messages.empty() && k.messages[0] == 14236) {
      const auto* m = c.env.find(14236);
      EXPECT_EQ(m->args, (std::vector<std::string>{"AiVerify", "objectType", "0",
                                                   rldisptab[k.code].name}));
    }
  }
}

}  // namespace
}  // namespace dak
