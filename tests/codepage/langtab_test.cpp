// Loading a database's language tables: the collation fields of a `_Db`
// record image, code-page name forms, re-indexing through the database's
// conversion, the process collation, load failures, the user-collation
// refusal (message 4712) and the V6 collation file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codepage/collate.h"
#include "codepage/icu.h"
#include "codepage/langdb.h"
#include "codepage/langtab.h"
#include "codepage/munge.h"
#include "cptest.h"
#include "driver/options/argglobals.h"
#include "driver/dbctl.h"

namespace dak {
namespace {

using daktest::MsgCapture;

// Record-image fields.
std::string value(const std::string& v) {
  if (v.size() < 230) return std::string(1, static_cast<char>(v.size())) + v;
  return std::string("\xE6") + static_cast<char>(v.size() >> 8) + static_cast<char>(v.size() & 0xFF) + v;
}
std::string vec(const std::string& elements) {
  return std::string("\xFA") + static_cast<char>(elements.size() >> 8) +
         static_cast<char>(elements.size() & 0xFF) + elements;
}
const std::string kUnknown = "\xFD";

std::string weights(int shift) {
  std::string t(256, '\0');
  for (int n = 0; n < 256; ++n) t[static_cast<size_t>(n)] = static_cast<char>((n + shift) & 0xFF);
  return t;
}

// A _Db image: fields 1-12 empty, 13 two tables, 14 code page, 15 the
// collation vector, 16 collation name.
std::string dbRecord(const std::string& page, const std::string& coll, const std::string& version,
                     const std::string& sixth = kUnknown, size_t tableSize = 256,
                     const std::string& extra1 = "x", int shift = 1) {
  std::string r;
  for (int f = 1; f <= 12; ++f) r += "\xFE";
  r += vec(value(extra1) + value("y"));
  r += page.empty() ? kUnknown : value(page);
  r += vec(value(weights(shift).substr(0, tableSize)) + value(weights(shift + 1)) + kUnknown +
           kUnknown + value(version) + sixth + kUnknown + kUnknown + kUnknown + kUnknown);
  r += coll.empty() ? kUnknown : value(coll);
  r += "\xFF";
  return r;
}

const uint8_t* img(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

class LangTab : public daktest::CpTest {
 protected:
  void SetUp() override {
    daktest::CpTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openBuiltMap());
    clientSwitchName = "iso8859-1";
    savedDefault_ = xcDefault;
    savedColl_ = xcCollationName;
    xcDefault = 1;
    b.dbName = "testdb";
  }
  void TearDown() override {
    utlangiEnd();
    xcDefault = savedDefault_;
    xcCollationName = savedColl_;
    pGlobCollMaps = nullptr;
    clientSwitchName = nullptr;
    ::unsetenv("DAKCOLL");
    daktest::CpTest::TearDown();
  }
  int32_t savedDefault_ = 1;
  const char* savedColl_ = nullptr;
  dbctl b;
};

TEST_F(LangTab, LoadsTheRecordsCollation) {
  const std::string rec = dbRecord("Codepage 850", "MyColl", std::string("\x01\x01", 2));
  ASSERT_EQ(utLangSaveTables(0, img(rec), 0, &b), 0);
  EXPECT_STREQ(b.langCodePage, "IBM850");
  EXPECT_STREQ(b.langCollation, "MyColl");
  ASSERT_TRUE(utSavedTables().caseInsensitive);
  EXPECT_EQ(*utSavedTables().caseInsensitive, weights(1));
  EXPECT_EQ(*utSavedTables().caseSensitive, weights(2));
  EXPECT_EQ(*utSavedTables().extra1, "x");

  ASSERT_EQ(utLangGetTbls(&b), 0);
  ASSERT_NE(b.collation, nullptr);
  EXPECT_EQ(b.collation->kind, 1);
  // Re-indexed through IBM850 -> ISO8859-1: e-acute is 0x82 in IBM850 and
  // 0xE9 in ISO8859-1, so its weight moves with it.
  EXPECT_EQ(b.collation->caseInsensitive[0xE9], (0x82 + 1) & 0xFF);
  EXPECT_EQ(b.collation->caseSensitive[0xE9], (0x82 + 2) & 0xFF);
  EXPECT_EQ(b.collation->caseInsensitive[static_cast<int>('a')], 'a' + 1);
  EXPECT_NE(b.convToInternal, nullptr);
  EXPECT_NE(b.convFromInternal, nullptr);
  // The first database's collation becomes the process collation, once.
  EXPECT_EQ(pGlobCollMaps, b.collation);
  EXPECT_STREQ(xcCollationName, b.collation->collName);
  EXPECT_EQ(xcDefault, 0);
  // The saved fields are emptied.
  EXPECT_FALSE(utSavedTables().caseInsensitive);
}

TEST_F(LangTab, NameFormsAndDefaults) {
  struct Case {
    const char *stored, *want;
  } cases[] = {{"ISO 8859-1", "ISO8859-1"}, {"iso-latin-1", "ISO8859-1"},
               {"CODEPAGE 850", "IBM850"},  {"none", "Undefined"},
               {"", "ISO8859-1"},           {"utf-8", "utf-8"}};
  for (const Case& c : cases) {
    dbctl d;
    ASSERT_EQ(utLangSaveTables(0x8000, img(dbRecord(c.stored, "", "\x01\x01")), 0, &d), 0);
    EXPECT_STREQ(d.langCodePage, c.want) << c.stored;
    EXPECT_EQ(d.langCollation, nullptr);
  }
  // Other schema classes: IBM850 and the V6 default of the language.
  dbctl v6;
  ASSERT_EQ(utLangSaveTables(5, nullptr, 2, &v6), 0);
  EXPECT_STREQ(v6.langCodePage, "IBM850");
  EXPECT_STREQ(v6.langCollation, "V6-Swedish");
  // A code page already set is reported and replaced by the record's.
  MsgCapture cap;
  b.langCodePage = "ibm850";
  ASSERT_EQ(utLangSaveTables(64, img(dbRecord("", "", "\x01\x01")), 0, &b), 0);
  EXPECT_TRUE(cap.msgs.has(1675));
  EXPECT_STREQ(b.langCodePage, "ISO8859-1");
  // Without saved tables the collation is looked up: BASIC by default.
  utlangiEnd();
  dbctl plain;
  ASSERT_EQ(utLangGetTbls(&plain), 0);
  EXPECT_STREQ(plain.langCollation, "BASIC");
  ASSERT_NE(plain.collation, nullptr);
  EXPECT_EQ(plain.convToInternal, nullptr);
}

TEST_F(LangTab, RefusedRecordsAndPages) {
  {
    MsgCapture cap;  // data in element 6
    EXPECT_EQ(utLangSaveTables(0, img(dbRecord("ibm850", "c", "\x01\x01", value("z"))), 0, &b), -1);
    bool seen = false;
    for (const auto& m : cap.msgs.all)
      seen |= m.second.find("Unexpected data in _Db-collate record.") != std::string::npos;
    EXPECT_TRUE(seen);
    EXPECT_FALSE(utSavedTables().caseSensitive);
  }
  {
    MsgCapture cap;  // a weight table of 200 bytes
    dbctl d;
    EXPECT_EQ(utLangSaveTables(0, img(dbRecord("ibm850", "c", "\x01\x01", kUnknown, 200)), 0, &d), -1);
    EXPECT_TRUE(cap.msgs.has(4014));
  }
  // Values too long for the reader's item are still data: in element 6
  // they are the unexpected data, as a weight table one of another size.
  const std::string huge = value(std::string(5000, 'z'));
  {
    MsgCapture cap;
    dbctl d;
    EXPECT_EQ(utLangSaveTables(0, img(dbRecord("ibm850", "c", "\x01\x01", huge)), 0, &d), -1);
    bool seen = false;
    for (const auto& m : cap.msgs.all)
      seen |= m.second.find("Unexpected data in _Db-collate record.") != std::string::npos;
    EXPECT_TRUE(seen);
  }
  {
    MsgCapture cap;
    dbctl d;
    std::string rec = dbRecord("ibm850", "c", "\x01\x01");
    const std::string table = value(weights(1));
    const size_t at = rec.find(table);
    ASSERT_NE(at, std::string::npos);
    rec.replace(at, table.size(), huge);
    // The vector's length grows with it.
    const size_t vecAt = at - 3;
    ASSERT_EQ(static_cast<uint8_t>(rec[vecAt]), 0xFA);
    const size_t len = (static_cast<uint8_t>(rec[vecAt + 1]) << 8 | static_cast<uint8_t>(rec[vecAt + 2])) +
                       huge.size() - table.size();
    rec[vecAt + 1] = static_cast<char>(len >> 8);
    rec[vecAt + 2] = static_cast<char>(len & 0xFF);
    EXPECT_EQ(utLangSaveTables(0, img(rec), 0, &d), -1);
    EXPECT_TRUE(cap.msgs.has(4014));
  }
  {
    MsgCapture cap;  // a code page the map does not know
    dbctl d;
    d.dbName = "testdb";
    d.langCodePage = "NO-SUCH-PAGE";
    EXPECT_EQ(utLangGetTbls(&d), -1);
    EXPECT_TRUE(cap.msgs.has(4677));
    EXPECT_TRUE(cap.msgs.has(1564));
    EXPECT_NE(cap.msgs.text(4677).find("NO-SUCH-PAGE"), std::string::npos);
    EXPECT_EQ(d.collation, nullptr);
  }
}

// The version element holds the collation's kind and minor version: one
// that cannot be those two bytes, too short or too long for the reader's
// item, is named (4014) and nothing is kept; a too-long one failed the load
// without a word.
TEST_F(LangTab, AVersionThatCannotBeReadIsNamed) {
  for (const std::string& version : {std::string(), std::string("\x01"), std::string(5000, '\x01')}) {
    SCOPED_TRACE(version.size());
    MsgCapture cap;
    dbctl d;
    EXPECT_EQ(utLangSaveTables(0, img(dbRecord("ibm850", "c", version)), 0, &d), -1);
    EXPECT_TRUE(cap.msgs.has(4014)) << cap.msgs.all.size();
    EXPECT_FALSE(utSavedTables().caseSensitive);
    EXPECT_FALSE(utSavedTables().version);
  }
  MsgCapture cap;
  dbctl d;
  EXPECT_EQ(utLangSaveTables(0, img(dbRecord("ibm850", "c", "\x01\x01")), 0, &d), 0);
  EXPECT_FALSE(cap.msgs.has(4014));
}

// The code-page name (14), the collation name (16) and the further tables
// (13) too long for the reader's item are named with the field; the load
// failed without a word.
TEST_F(LangTab, AFieldTooLongToReadIsNamed) {
  const std::string big(5000, 'p');
  struct Case {
    int field;
    std::string rec;
  } cases[] = {{14, dbRecord(big, "c", "\x01\x01")},
               {16, dbRecord("ibm850", big, "\x01\x01")},
               {13, dbRecord("ibm850", "c", "\x01\x01", kUnknown, 256, big)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    MsgCapture cap;
    dbctl d;
    EXPECT_EQ(utLangSaveTables(0, img(c.rec), 0, &d), -1);
    ASSERT_TRUE(cap.msgs.has(17997));
    EXPECT_NE(cap.msgs.text(17997).find("Field " + std::to_string(c.field) + " "), std::string::npos)
        << cap.msgs.text(17997);
    EXPECT_FALSE(utSavedTables().caseSensitive);
    EXPECT_FALSE(utSavedTables().extra1);
    EXPECT_EQ(d.langCodePage, nullptr);
  }
}

// No user collation routines exist: a database that needs them is refused
// instead of being sorted in an undefined order.
TEST_F(LangTab, UserCollationRefusesToLoad) {
  const std::string rec = dbRecord("iso8859-1", "UserColl", std::string("\x02\x01", 2));
  ASSERT_EQ(utLangSaveTables(0, img(rec), 0, &b), 0);
  MsgCapture cap;
  EXPECT_EQ(utLangGetTbls(&b), -1);
  EXPECT_TRUE(cap.msgs.has(4712));
  EXPECT_EQ(b.collation, nullptr);
  EXPECT_EQ(pGlobCollMaps, nullptr);
  EXPECT_FALSE(utSavedTables().caseInsensitive);
}

TEST_F(LangTab, V6CollationFile) {
  MsgCapture cap;
  b.langCodePage = "iso8859-1";
  EXPECT_EQ(utOldLangi(7, &b), -1);  // 1031, then language 0: not in this map
  EXPECT_TRUE(cap.msgs.has(1031));

  auto file = [&](uint8_t format, uint8_t zeroFlag, uint8_t userFlag) {
    std::string f = {0, 6, static_cast<char>(format), static_cast<char>(zeroFlag),
                     static_cast<char>(userFlag), 0};
    f += std::string(512, 'u');
    std::string ci = weights(3), cs = weights(4);
    ci[10] = static_cast<char>(254);
    f += ci + cs;
    write("dakcoll.dat", f);
    ::setenv("DAKCOLL", path("dakcoll.dat").c_str(), 1);
  };
  file(8, 0, 0);
  EXPECT_EQ(utOldLangi(3, &b), -1);
  EXPECT_TRUE(cap.msgs.has(1857));
  EXPECT_TRUE(cap.msgs.has(1858));

  file(7, 1, 0);
  ASSERT_EQ(utOldLangi(3, &b), 0);
  ASSERT_NE(b.collation, nullptr);
  EXPECT_STREQ(b.collation->collName, "V6-USER-DEFINED");
  EXPECT_EQ(b.collation->kind, 1);
  EXPECT_EQ(b.collation->caseInsensitive[10], 0);  // 254 became 0
  EXPECT_EQ(b.collation->caseInsensitive[11], 11 + 3);
  EXPECT_EQ(b.collation->caseSensitive[11], 11 + 4);
  collMaps* second = nullptr;
  ASSERT_EQ(ccGetCollStructPtr("iso8859-1", "DB-V6-User-Defined", &second), 0);
  EXPECT_EQ(second->caseSensitive[11], 11);
  EXPECT_EQ(second->caseSensitive[254], 0);

  file(7, 0, 1);  // user routines needed
  EXPECT_EQ(utOldLangi(3, &b), -1);
  EXPECT_TRUE(cap.msgs.has(4712));

  ::setenv("DAKCOLL", path("missing.dat").c_str(), 1);
  EXPECT_EQ(utOldLangi(3, &b), -1);
  EXPECT_TRUE(cap.msgs.has(1846));
}

TEST(Munge, MapAndCollationThroughAConversion) {
  // conv: swaps 1 and 2. new[conv[n]] = old[n]; for a map, values too.
  alignas(8) uint8_t handle[8 + 256];
  const uint64_t kind = 1;
  std::memcpy(handle, &kind, 8);
  uint8_t* conv = handle + 8;
  for (int n = 0; n < 256; ++n) conv[n] = static_cast<uint8_t>(n);
  conv[1] = 2;
  conv[2] = 1;
  uint8_t coll[256], map[256];
  for (int n = 0; n < 256; ++n) coll[n] = map[n] = static_cast<uint8_t>(n);
  coll[1] = 50;
  map[1] = 2;
  utMungeCollation(coll, conv);
  utMungeMap(map, conv);
  EXPECT_EQ(coll[2], 50);
  EXPECT_EQ(coll[1], 2);
  EXPECT_EQ(map[2], 1);  // old[1] = 2 converted is 1, stored at conv[1] = 2
  EXPECT_EQ(map[1], 1);  // old[2] = 2 -> 1 at conv[2] = 1
  EXPECT_TRUE(utByteConversion(nullptr));
}

// A database's names are kept whole: a collation named in the record
// gets its own tables even when its first 19 characters are another's, and
// a code page no map can list (its name is longer than a map keeps) is
// refused by the name the record gives. The names were cut to 19
// characters, so two such collations became one and the second failed to
// load without a word.
TEST_F(LangTab, LongNamesStayApart) {
  const std::string version("\x01\x01", 2);
  dbctl first, second, third;
  first.dbName = second.dbName = third.dbName = "testdb";
  MsgCapture cap;
  const char* names[3] = {"Collation-With-A-Long-Name-A", "Collation-With-A-Long-Name-B",
                          "Collation-With-A-Long-Name-C"};
  dbctl* blocks[3] = {&first, &second, &third};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    const std::string rec = dbRecord("ISO8859-1", names[i], version, kUnknown, 256, "x", 1 + 10 * i);
    ASSERT_EQ(utLangSaveTables(0, img(rec), 0, blocks[i]), 0);
    EXPECT_STREQ(blocks[i]->langCollation, names[i]);
    ASSERT_EQ(utLangGetTbls(blocks[i]), 0) << cap.msgs.all.size();
    ASSERT_NE(blocks[i]->collation, nullptr);
    EXPECT_EQ(blocks[i]->collation->caseInsensitive[static_cast<int>('a')], ('a' + 1 + 10 * i) & 0xFF);
    EXPECT_EQ(blocks[i]->collation->caseSensitive[static_cast<int>('a')], ('a' + 2 + 10 * i) & 0xFF);
  }
  EXPECT_NE(first.collation, second.collation);
  EXPECT_NE(second.collation, third.collation);
  EXPECT_NE(first.collation, third.collation);

  // Refused whole: the message names the page the record names.
  const std::string longPage = "ISO8859-1-and-then-some";
  dbctl d;
  d.dbName = "testdb";
  MsgCapture refused;
  ASSERT_EQ(utLangSaveTables(0, img(dbRecord(longPage, "MyColl", version)), 0, &d), 0);
  EXPECT_STREQ(d.langCodePage, longPage.c_str());
  EXPECT_EQ(utLangGetTbls(&d), -1);
  EXPECT_NE(refused.msgs.text(4677).find(longPage), std::string::npos) << refused.msgs.text(4677);
  EXPECT_EQ(d.collation, nullptr);

  // A collation the map is asked for (no tables in the record) is refused
  // by its whole name too.
  dbctl m;
  m.dbName = "testdb";
  m.langCodePage = "ISO8859-1";
  m.langCollation = "Basic-with-a-much-longer-name";
  MsgCapture notInMap;
  EXPECT_EQ(utLangGetTbls(&m), -1);
  EXPECT_NE(notInMap.msgs.text(1043).find("Basic-with-a-much-longer-name"), std::string::npos)
      << notInMap.msgs.text(1043);
  EXPECT_EQ(m.collation, nullptr);
}


// A database naming an ICU collation longer than 19 characters: the
// process collation keeps the whole name, so the later lookups by it (the
// default tables of other blocks) find the same rules, not the collator of
// its first 19 characters.
TEST_F(LangTab, ALongIcuCollationStaysWholeForTheProcess) {
  ::setenv("BINPATHX", DAK_TEST_BINARY_DIR "/..", 1);
  const char* name = "ICU-de_DE@collation=phonebook";
  dbctl d;
  d.dbName = "testdb";
  d.langCodePage = "ISO8859-1";
  d.langCollation = name;
  MsgCapture cap;
  ASSERT_EQ(utLangGetTbls(&d), 0);
  ASSERT_NE(d.collation, nullptr);
  EXPECT_EQ(d.collation->kind, 5);
  EXPECT_STREQ(xcCollationName, name);
  dbctl other;
  other.dbName = "otherdb";
  ASSERT_EQ(utLangDefaultDb(&other), 0);
  EXPECT_EQ(other.collation, d.collation);
  // Phone-book order: "Ärger" is "Aerger", before "Affe".
  EXPECT_EQ(ccIcuCompare("\xC4rger", "Affe", const_cast<collMaps*>(other.collation), 0), -1);
  ::unsetenv("BINPATHX");
}

}  // namespace
}  // namespace dak
