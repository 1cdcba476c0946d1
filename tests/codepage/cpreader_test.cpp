// Tests of the conversion-map reader and the process code pages: header and
// table-of-contents checks, the getters with their caches and messages, the
// exactness flag, database collations, the kind translation, and the
// start-up set-up over the map this build installs.
#include <cstddef>
#include <cstring>
#include <string>

#include "codepage/convmap.h"
#include "codepage/convert.h"
#include "codepage/cptest.h"
#include "codepage/iconvtext.h"
#include "driver/options/argglobals.h"
#include "runtime/msg/instpaths.h"
#include "runtime/strcase.h"

namespace dak {
namespace {

using daktest::CapturedMsgs;
using daktest::identityRows;
using daktest::MsgCapture;
using daktest::rowsOf;

int up(int n) { return n >= 'a' && n <= 'z' ? n - 32 : n; }
int lo(int n) { return n >= 'A' && n <= 'Z' ? n + 32 : n; }

// A small map: two pages with attributes, case tables and collations, an
// exact conversion pair between them and a lossy pair to a third page.
std::string smallSource() {
  auto block = [](const std::string& cp) {
    return "CODEPAGE\nCODEPAGE-NAME " + cp + "\nTYPE 1\nISALPHA\n" +
           rowsOf([](int n) { return (n | 32) >= 'a' && (n | 32) <= 'z'; }) +
           "ENDTABLE\nENDCODEPAGE\nCASE\nCODEPAGE-NAME " + cp +
           "\nCASETABLE-NAME basic\nTYPE 1\nUPPERCASE-MAP\n" + rowsOf(up) +
           "ENDTABLE\nLOWERCASE-MAP\n" + rowsOf(lo) + "ENDTABLE\nENDCASE\nCOLLATION\nCODEPAGE-NAME " +
           cp + "\nCOLLATION-NAME basic\nCOLLATION-TRANSLATION-VERSION 1.2\nCASE-INSENSITIVE-SORT\n" +
           rowsOf(up) + "ENDTABLE\nCASE-SENSITIVE-SORT\n" + identityRows() + "ENDTABLE\nENDCOLLATION\n";
  };
  auto conv = [](const std::string& a, const std::string& b, const std::string& rows) {
    return "CONVERT\nSOURCE-NAME " + a + "\nTARGET-NAME " + b + "\nTYPE 1\n" + rows +
           "ENDTABLE\nENDCONVERT\n";
  };
  return block("pageA") + block("pageB") + block("cp936") +
         conv("pageA", "pageB", rowsOf([](int n) { return 255 - n; })) +
         conv("pageA", "lossy", rowsOf([](int n) { return n & 0x7f; }));
}

class Reader : public daktest::CpTest {
 protected:
  // Compiles the small map and opens it through -convmap.
  void openSmall() {
    ASSERT_EQ(compile(smallSource()), 0);
    mapPath = path("map.cp");
    convMapFileName = mapPath.c_str();
    MsgCapture cap;
    ASSERT_EQ(ccOpenConvMap(), 0);
  }
  // Writes a map file of the given bytes and tries to open it.
  int openBytes(const std::string& bytes, CapturedMsgs* msgs) {
    write("bad.cp", bytes);
    mapPath = path("bad.cp");
    convMapFileName = mapPath.c_str();
    MsgCapture cap;
    const int rc = ccOpenConvMap();
    *msgs = cap.msgs;
    return rc;
  }
  std::string mapPath;
};

TEST_F(Reader, HeaderAndTableOfContentsChecks) {
  ASSERT_EQ(compile(smallSource()), 0);
  const std::string good = read("map.cp");
  CapturedMsgs msgs;
  EXPECT_EQ(openBytes(good.substr(0, 15), &msgs), 1);
  EXPECT_TRUE(msgs.has(6061));
  EXPECT_EQ(openBytes("4243" + good.substr(4), &msgs), 1);
  EXPECT_TRUE(msgs.has(6061));
  for (char v : {'3', '6'}) {
    std::string m = good;
    m[6] = v;
    EXPECT_EQ(openBytes(m, &msgs), 1);
    EXPECT_EQ(msgs.numbers(), (std::vector<int>{6107, 6061}));
    ccResetReader();
  }
  std::string v4 = good;
  v4[6] = '4';
  EXPECT_EQ(openBytes(v4, &msgs), 0);
  ccResetReader();
  // A table of contents said to start inside the header is a damaged header.
  for (const char* at : {"0", "8", "15"}) {
    std::string m = good;
    m[4] = at[0];
    m[5] = at[1];
    EXPECT_EQ(openBytes(m, &msgs), 1) << at;
    EXPECT_EQ(msgs.numbers(), (std::vector<int>{6061})) << at;
    ccResetReader();
  }
  // A table of contents cut short.
  EXPECT_EQ(openBytes(good.substr(0, 16 + 64 * 3), &msgs), 1);
  EXPECT_TRUE(msgs.has(6062));
  // An attribute entry (the first) without an offset fails the whole table.
  std::string noOff = good;
  std::memset(&noOff[16 + 40], 0, 7);
  EXPECT_EQ(openBytes(noOff, &msgs), 1);
  EXPECT_EQ(msgs.numbers(), (std::vector<int>{4021, 6062}));
  EXPECT_EQ(ccTocEntries(nullptr), nullptr);
  // A missing map.
  convMapFileName = nullptr;
  ::setenv("DAKCONV", path("nothere.cp").c_str(), 1);
  {
    MsgCapture cap;
    EXPECT_EQ(ccOpenConvMap(), 1);
    EXPECT_TRUE(cap.msgs.has(98));
  }
  ::unsetenv("DAKCONV");
}

TEST_F(Reader, TableOfContentsInMemory) {
  openSmall();
  int n = 0;
  const ccTocEntry* toc = ccTocEntries(&n);
  ASSERT_NE(toc, nullptr);
  ASSERT_EQ(n, 3 * 3 + 4);
  EXPECT_STREQ(toc[0].source, "PAGEA");
  EXPECT_STREQ(toc[0].target, "");
  EXPECT_EQ(toc[0].type, 2);
  EXPECT_EQ(toc[0].key, ccMakeKey("PAGEA", 2, ""));
  EXPECT_EQ(toc[2].type, 4);
  EXPECT_EQ(toc[2].kindByte, 1);  // collation major version
  EXPECT_STREQ(toc[9].source, "PAGEA");
  EXPECT_STREQ(toc[9].target, "PAGEB");
  EXPECT_EQ(toc[9].inverse, 1);
  EXPECT_EQ(toc[11].inverse, 0);
  EXPECT_STREQ(toc[12].source, "LOSSY");
}

TEST_F(Reader, ConversionLookups) {
  openSmall();
  MsgCapture cap;
  ccConvHandle h = reinterpret_cast<ccConvHandle>(1);
  EXPECT_EQ(ccGetConvTablePtr("pagea", "PAGEA", 0, &h), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(ccGetConvTablePtr("pageA", "undefined", 0, &h), 0);
  EXPECT_EQ(h, nullptr);

  ASSERT_EQ(ccGetConvTablePtr("pagea", "pageb", CC_EXACT, &h), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ccConversionType(h), 1);
  EXPECT_EQ(static_cast<const uint8_t*>(h)[10], 245);
  ccConvHandle again = nullptr;
  EXPECT_EQ(ccGetConvTablePtr("PageA", "PageB", 0, &again), 0);
  EXPECT_EQ(again, h);  // built once, then served from the chain

  // A lossy conversion: refused under the exactness flag (quietly with 2),
  // handed out without it, and still refused once it is chained.
  ccConvHandle lossy = nullptr;
  EXPECT_EQ(ccGetConvTablePtr("pageA", "lossy", CC_EXACT | CC_QUIET, &lossy), 2);
  EXPECT_FALSE(cap.msgs.has(6050));
  EXPECT_EQ(ccGetConvTablePtr("pageA", "lossy", CC_EXACT, &lossy), 2);
  EXPECT_TRUE(cap.msgs.has(6050));
  EXPECT_EQ(lossy, nullptr);
  EXPECT_EQ(ccGetConvTablePtr("pageA", "lossy", 0, &lossy), 0);
  EXPECT_NE(lossy, nullptr);
  EXPECT_EQ(ccGetConvTablePtr("pageA", "lossy", CC_EXACT, &lossy), 2);

  // No entry and no two-step path.
  EXPECT_EQ(ccGetConvTablePtr("pageB", "lossy", 0, &h), 1);
  EXPECT_TRUE(cap.msgs.has(6063));
  EXPECT_EQ(h, nullptr);
}

TEST_F(Reader, AttributeCaseAndCollationRecords) {
  openSmall();
  MsgCapture cap;
  const cpAttrib* a = nullptr;
  ASSERT_EQ(ccGetAttribStructPtr("pagea", &a), 0);
  EXPECT_STREQ(ccGetCpName(a), "PAGEA");
  EXPECT_EQ(a->length, 256);
  EXPECT_EQ(a->flags, 1);
  EXPECT_EQ(a->isAlpha[static_cast<uint8_t>('q')], 1);
  EXPECT_EQ(a->isAlpha[static_cast<uint8_t>('1')], 0);
  const cpAttrib* again = nullptr;
  ASSERT_EQ(ccGetAttribStructPtr("PAGEA", &again), 0);
  EXPECT_EQ(again, a);
  ASSERT_EQ(ccGetAttribStructPtr("CP936", &a), 0);
  EXPECT_EQ(a->flags, CP_CP936 | 1);
  EXPECT_EQ(ccGetCpName(nullptr), nullptr);
  EXPECT_EQ(ccGetAttribStructPtr("nothing", &a), 1);
  EXPECT_TRUE(cap.msgs.has(912));

  const void* c = nullptr;
  ASSERT_EQ(ccGetCaseStructPtr("pageb", "BASIC", &c), 0);
  const auto* t = static_cast<const ccCaseTable*>(c);
  EXPECT_EQ(t->upper[static_cast<uint8_t>('x')], 'X');
  EXPECT_EQ(t->lower[static_cast<uint8_t>('X')], 'x');
  EXPECT_EQ(ccGetCaseStructPtr("pageb", "other", &c), 1);
  EXPECT_TRUE(cap.msgs.has(1038));

  collMaps* coll = nullptr;
  ASSERT_EQ(ccGetCollStructPtr("pagea", "basic", &coll), 0);
  EXPECT_EQ(coll->kind, 1);
  EXPECT_EQ(coll->minor, 2);
  EXPECT_STREQ(coll->collName, "BASIC");
  EXPECT_EQ(coll->caseInsensitive[static_cast<uint8_t>('a')], 'A');
  EXPECT_EQ(coll->caseSensitive[static_cast<uint8_t>('a')], 'a');
  collMaps* same = nullptr;
  ASSERT_EQ(ccGetCollStructPtr("PAGEA", "Basic", &same), 0);
  EXPECT_EQ(same, coll);
  EXPECT_EQ(ccGetCollStructPtr("pagea", "none", &same), 1);
  EXPECT_TRUE(cap.msgs.has(1043));
  // ICU collations never touch the map (and fail while ICU is not bound).
  EXPECT_EQ(ccGetCollStructPtr("pagea", "ICU-de", &same), 1);
  EXPECT_EQ(same->kind, -2);
  EXPECT_FALSE(cap.msgs.has(1044));
}

TEST_F(Reader, DatabaseCollations) {
  openSmall();
  MsgCapture cap;
  collMaps* map = nullptr;
  ASSERT_EQ(ccGetCollStructPtr("pageA", "basic", &map), 0);
  uint8_t ci[256], cs[256];
  std::memcpy(ci, map->caseInsensitive, 256);
  std::memcpy(cs, map->caseSensitive, 256);
  const uint8_t version[2] = {1, 2};
  collMaps* r = nullptr;
  ASSERT_EQ(ccEnterCollTable(ci, cs, version, "pageA", "basic", &r), 0);
  EXPECT_EQ(r, map);  // the same tables: the map's record
  cs[200] ^= 1;
  collMaps* r1 = nullptr;
  ASSERT_EQ(ccEnterCollTable(ci, cs, version, "pageA", "basic", &r1), 0);
  EXPECT_NE(r1, map);
  EXPECT_STREQ(r1->collName, "BASIC-1");
  collMaps* r2 = nullptr;
  ASSERT_EQ(ccEnterCollTable(ci, cs, version, "pagea", "BASIC", &r2), 0);
  EXPECT_EQ(r2, r1);  // entered twice: the same record
  cs[201] ^= 1;
  ASSERT_EQ(ccEnterCollTable(ci, cs, version, "pagea", "BASIC", &r2), 0);
  EXPECT_STREQ(r2->collName, "BASIC-1-1");
  // A kind 3 collation must say "BASIC" in both tables.
  const uint8_t v3[2] = {3, 0};
  EXPECT_EQ(ccEnterCollTable(ci, cs, v3, "utf-8", "u", &r), 1);
  EXPECT_TRUE(cap.msgs.has(14343));
  EXPECT_EQ(r->kind, -2);
  uint8_t basic[256] = "BASIC";
  EXPECT_EQ(ccEnterCollTable(basic, basic, v3, "UTF-16", "u2", &r), 0);
  EXPECT_STREQ(r->codePage, "UTF-8");
  // "BASIC" in one table only is not enough, whichever table it is.
  EXPECT_EQ(ccEnterCollTable(basic, cs, v3, "utf-8", "u3", &r), 1);
  EXPECT_EQ(r->kind, -2);
  EXPECT_EQ(ccEnterCollTable(ci, basic, v3, "utf-8", "u4", &r), 1);
  EXPECT_EQ(r->kind, -2);
  EXPECT_EQ(cap.msgs.count(14343), 3);
}

TEST_F(Reader, KindTranslationAndKnownNames) {
  uint64_t w = 0;
  EXPECT_TRUE(ccTranslateKind(1, &w));
  EXPECT_EQ(w, 1u);
  EXPECT_TRUE(ccTranslateKind(128, &w));
  EXPECT_EQ(w, 128u);
  EXPECT_TRUE(ccTranslateKind(143, &w));
  EXPECT_EQ(w, 0x0001u);
  EXPECT_TRUE(ccTranslateKind(160, &w));
  EXPECT_EQ(w, 0x029Bu);
  EXPECT_TRUE(ccTranslateKind(177, &w));
  EXPECT_EQ(w, 0x0606u);
  for (int k : {0, 129, 142, 178, 1599}) EXPECT_FALSE(ccTranslateKind(k, &w)) << k;
  for (const char* n : {"709", "ISO8859-1", "IBM037", "620-2533", "UCS2", "CP936"})
    EXPECT_EQ(ccKnownCodePage(n), 1) << n;
  for (const char* n : {"iso8859-1", "ISO8859-3", "", "UTF-16"}) EXPECT_EQ(ccKnownCodePage(n), 0) << n;
}

TEST_F(Reader, UnknownRecordKindIsRefused) {
  ASSERT_EQ(compile(smallSource()), 0);
  std::string m = read("map.cp");
  // Give the pageA -> pageB record the kind 130, which has no translation.
  const size_t entry = 16 + 64 * 9;
  const size_t rec = std::stoul(m.substr(entry + 40, 7));
  m[rec + 516] = 0;
  m[rec + 517] = static_cast<char>(130);
  CapturedMsgs msgs;
  ASSERT_EQ(openBytes(m, &msgs), 0);
  MsgCapture cap;
  ccConvHandle h = nullptr;
  EXPECT_EQ(ccGetConvTablePtr("pageA", "pageB", 0, &h), 1);
  EXPECT_EQ(h, nullptr);
  ccResetReader();

  // Kind 7 (two steps) holds addresses and never comes from a record.
  m[rec + 517] = 7;
  ASSERT_EQ(openBytes(m, &msgs), 0);
  EXPECT_EQ(ccGetConvTablePtr("pageA", "pageB", 0, &h), 1);
  ccResetReader();

  // A table whose length text promises fewer bytes than the table kind
  // reads: the rest of the area is zero, nothing is read beyond it.
  m[rec + 517] = 1;
  std::memcpy(&m[rec], "25\0", 4);
  ASSERT_EQ(openBytes(m, &msgs), 0);
  ASSERT_EQ(ccGetConvTablePtr("pageA", "pageB", 0, &h), 0);
  EXPECT_EQ(ccConvertChar(3, h), 252);
  EXPECT_EQ(ccConvertChar(200, h), 0);
}

TEST_F(Reader, AnInverseOfAnotherKindIsNotFilledWithThisTable) {
  // A map whose table of contents names, for the reverse of a conversion, a
  // kind that does not read the table built for the forward one (a damaged
  // or hostile map): the forward build must not file its table as the
  // reverse entry's handle, which would then be read past its end. The
  // reverse entry goes its own road: the SHIFT-JIS record builds its own
  // mapping, which converts as iconv does; the Latin-1 page table, never
  // filed, leaves the reverse without a table, refused.
  struct Case {
    const char* page;
    const char* iconvName;
    int wrongKind;     // what the reverse entry's contents say
    std::string text;  // UTF-8
    bool reverseBuilds;
  } cases[] = {{"SHIFT-JIS", "SHIFT_JIS", 20, "\xE6\x97\xA5\xE6\x9C\xAC abc", true},
               {"ISO8859-1", "ISO-8859-1", 18, "caf\xC3\xA9", false}};
  for (const Case& c : cases) {
    openBuiltMap();
    int n = 0;
    ccTocEntry* toc = ccTocEntries(&n);
    ccTocEntry* reverse = nullptr;
    for (int i = 0; i < n; ++i)
      if (toc[i].type == 1 && std::string(toc[i].source) == "UTF-8" &&
          std::string(toc[i].target) == c.page)
        reverse = &toc[i];
    ASSERT_NE(reverse, nullptr) << c.page;
    reverse->kindByte = static_cast<uint16_t>((reverse->kindByte & ~0x7f) | c.wrongKind);
    MsgCapture cap;
    ccConvHandle forward = nullptr, back = nullptr;
    ASSERT_EQ(ccGetConvTablePtr(c.page, "UTF-8", 0, &forward), 0) << c.page;
    ASSERT_NE(forward, nullptr);
    EXPECT_EQ(reverse->cached, nullptr) << c.page;
    const int rc = ccGetConvTablePtr("UTF-8", c.page, 0, &back);
    if (c.reverseBuilds) {
      ASSERT_EQ(rc, 0) << c.page;
      uint8_t out[64] = {};
      int32_t len = 0;
      ASSERT_EQ(ccConvertBytes(out, sizeof out, reinterpret_cast<const uint8_t*>(c.text.data()),
                               static_cast<int32_t>(c.text.size()), back, &len),
                0);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len)),
                daktest::iconvOrFail("UTF-8", c.iconvName, c.text));
    } else {
      EXPECT_NE(rc, 0) << c.page;
      EXPECT_EQ(back, nullptr) << c.page;
    }
    ccResetReader();
  }
}

TEST_F(Reader, EntriesThatLeadBackToThemselvesAreRefused) {
  // A damaged map can make a conversion's handle depend on itself: two
  // entries each naming the other as its reverse, or a "through UTF-8" entry
  // whose leg is the entry itself. The build refuses them instead of
  // recursing until the stack runs out, and the map stays usable.
  struct Case {
    int forwardKind, reverseKind;
  } cases[] = {{20, 20}, {29, 18}, {20, 30}};
  for (const Case& c : cases) {
    openBuiltMap();
    int n = 0;
    ccTocEntry* toc = ccTocEntries(&n);
    ccTocEntry *forward = nullptr, *reverse = nullptr;
    for (int i = 0; i < n; ++i) {
      if (toc[i].type != 1) continue;
      if (std::string(toc[i].source) == "SHIFT-JIS" && std::string(toc[i].target) == "UTF-8")
        forward = &toc[i];
      if (std::string(toc[i].source) == "UTF-8" && std::string(toc[i].target) == "SHIFT-JIS")
        reverse = &toc[i];
    }
    ASSERT_NE(forward, nullptr);
    ASSERT_NE(reverse, nullptr);
    forward->offset = reverse->offset = 0;
    forward->kindByte = static_cast<uint16_t>((forward->kindByte & ~0x7f) | c.forwardKind);
    reverse->kindByte = static_cast<uint16_t>((reverse->kindByte & ~0x7f) | c.reverseKind);
    MsgCapture cap;
    ccConvHandle h = nullptr;
    EXPECT_NE(ccGetConvTablePtr("SHIFT-JIS", "UTF-8", 0, &h), 0) << c.forwardKind;
    EXPECT_EQ(h, nullptr);
    EXPECT_FALSE(cap.msgs.all.empty());
    // An unrelated conversion of the same map still builds.
    EXPECT_EQ(ccGetConvTablePtr("ISO8859-1", "UTF-8", 0, &h), 0);
    EXPECT_NE(h, nullptr);
    ccResetReader();
  }
}

class SetUp : public daktest::CpTest {
 protected:
  const std::string builtMap = daktest::builtConvMap();
  void TearDown() override {
    clientSwitchName = streamSwitchName = cplogSwitchName = nullptr;
    cptermCodePageName = cpprintCodePageName = cpCaseName = xcCollationName = nullptr;
    rcodeInSwitch = rcodeOutSwitch = nullptr;
    daktest::CpTest::TearDown();
  }
};

TEST_F(SetUp, InstalledMapGivesTheDefaultsWithoutAMessage) {
  ::setenv("DAKCONV", daktest::builtConvMap().c_str(), 1);
  MsgCapture cap;
  ASSERT_EQ(ccSetUp(), 0);
  ::unsetenv("DAKCONV");
  // Not even the message layer's 24: it finds the conversions to the log
  // page in the map.
  for (const auto& m : cap.msgs.all) ADD_FAILURE() << m.first << " " << m.second;
  EXPECT_STREQ(clientSwitchName, "iso8859-1");
  EXPECT_STREQ(streamSwitchName, "ibm850");
  EXPECT_STREQ(cptermCodePageName, "ibm850");
  EXPECT_STREQ(cplogSwitchName, "ibm850");
  ASSERT_NE(pCharToStreamCcTable, nullptr);
  ASSERT_NE(pStreamToCharCcTable, nullptr);
  EXPECT_EQ(pCcTableForStdout, pCharToStreamCcTable);
  EXPECT_EQ(pCcTableForStdin, pStreamToCharCcTable);
  // "é" is 0xE9 in iso8859-1 and 0x82 in ibm850.
  EXPECT_EQ(ccConvertChar(0xE9, pCharToStreamCcTable), 0x82);
  EXPECT_EQ(ccConvertChar(0x82, pStreamToCharCcTable), 0xE9);
  ASSERT_NE(pGlobCpAttrib, nullptr);
  EXPECT_STREQ(pGlobCpAttrib->name, "ISO8859-1");
  EXPECT_EQ(isDbcs, 0);
  EXPECT_EQ(GlobalUptable[0xE9], 0xC9);
  EXPECT_EQ(GlobalDntable[0xC9], 0xE9);
  EXPECT_EQ(GlobalUptable[0xFF], 0xFF);  // its upper case is not in the page
  ASSERT_NE(pGlobCollMaps, nullptr);
  EXPECT_EQ(pGlobCollMaps->kind, 1);
  EXPECT_LT(pGlobCollMaps->caseSensitive[static_cast<uint8_t>('a')], pGlobCollMaps->caseSensitive[static_cast<uint8_t>('b')]);
  EXPECT_EQ(pGlobCollMaps->caseInsensitive[static_cast<uint8_t>('a')], pGlobCollMaps->caseInsensitive[static_cast<uint8_t>('A')]);
  EXPECT_EQ(ccNeedDBEWarning(1, nullptr), 0);
}

TEST_F(SetUp, MapIsFoundInTheInstallationDirectory) {
  // What the installation tree holds at its root: the map this build made.
  std::ifstream in(builtMap, std::ios::binary);
  write("convmap.cp", std::string(std::istreambuf_iterator<char>(in), {}));
  const InstPaths saved = *instPaths();
  instPaths()->duz = dir;
  instPaths()->duzSet = true;
  ::unsetenv("DAKCONV");
  MsgCapture cap;
  const int rc = ccSetUp();
  const std::string used = convMapFileName ? convMapFileName : "";
  *instPaths() = saved;
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(used, path("convmap.cp"));
  EXPECT_NE(pCharToStreamCcTable, nullptr);
}

TEST_F(SetUp, SevenBitStreamAndMissingConversions) {
  convMapFileName = builtMap.c_str();
  streamSwitchName = "my7-bit";
  {
    MsgCapture cap;
    EXPECT_EQ(ccSetUp(), 0);
    EXPECT_EQ(cap.msgs.numbers(), (std::vector<int>{2825, 2830}));
  }
  EXPECT_STREQ(streamSwitchName, "ISO8859-1");
  EXPECT_EQ(pCharToStreamCcTable, nullptr);
  ccResetReader();

  struct Case {
    const char* internal;
    const char* stream;
    const char* term;
    const char* print;
    std::vector<int> messages;
  } const cases[] = {
      // The log page (the stream page) has no conversion either: the
      // message layer says so first.
      {"iso8859-1", "koi8-r", nullptr, nullptr, {24, 6063, 1535, 1546}},
      {"iso8859-1", "ibm850", "koi8-r", nullptr, {6063, 1548, 1556}},
      {"iso8859-1", "ibm850", nullptr, "koi8-r", {6063, 2821, 2840}},
      // The set-up succeeds; the message file's texts (ISO8859-1) have no
      // conversion into koi8-r, and the message layer says so.
      {"koi8-r", "koi8-r", nullptr, nullptr, {24}},
  };
  for (const Case& c : cases) {
    convMapFileName = builtMap.c_str();
    clientSwitchName = c.internal;
    streamSwitchName = c.stream;
    cptermCodePageName = c.term;
    cpprintCodePageName = c.print;
    cplogSwitchName = nullptr;
    MsgCapture cap;
    EXPECT_EQ(ccSetUp(), c.messages.size() > 1 ? 1 : 0) << c.stream;
    EXPECT_EQ(cap.msgs.numbers(), c.messages) << c.stream;
    ccResetReader();
  }
}

// Every code page an option names is checked before the message layer or
// any conversion takes it: a name the map lacks is refused with the option
// (17700) and a wide page where texts go with 17701, each alone. koi8-r is
// in the map, so only its missing conversions are said (above).
TEST_F(SetUp, OptionPagesAreCheckedFirst) {
  struct Case {
    const char** option;
    const char* value;
    const char* optionName;
    int message;  // 0: the set-up succeeds
  } const cases[] = {
      {&rcodeInSwitch, "nosuch", "-cprcodein", 17700},
      {&rcodeOutSwitch, "NoSuch", "-cprcodeout", 17700},
      {&cplogSwitchName, "nosuch", "-cplog", 17700},
      {&cptermCodePageName, "nosuch", "-cpterm", 17700},
      {&cpprintCodePageName, "nosuch", "-cpprint", 17700},
      {&streamSwitchName, "nosuch", "-cpstream", 17700},
      {&clientSwitchName, "nosuch", "-cpinternal", 17700},
      // The map keeps 19 characters of a name: a longer one is none of its.
      {&cplogSwitchName, "iso8859-1iso8859-1iso8859-1", "-cplog", 17700},
      {&cptermCodePageName, "ucs2", "-cpterm", 17701},
      {&streamSwitchName, "UTF-16", "-cpstream", 17701},
      {&cplogSwitchName, "utf-32", "-cplog", 17701},
      {&cpprintCodePageName, "ucs2", "-cpprint", 17701},
      {&rcodeInSwitch, "ucs2", "-cprcodein", 0},
      {&rcodeOutSwitch, "Undefined", "-cprcodeout", 0},
      {&cplogSwitchName, "UNDEFINED", "-cplog", 0},
      {&cptermCodePageName, "utf-8", "-cpterm", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.optionName) + " " + c.value);
    clientSwitchName = streamSwitchName = cplogSwitchName = nullptr;
    cptermCodePageName = cpprintCodePageName = rcodeInSwitch = rcodeOutSwitch = nullptr;
    convMapFileName = builtMap.c_str();
    *c.option = c.value;
    MsgCapture cap;
    EXPECT_EQ(ccSetUp(), c.message ? 1 : 0);
    if (c.message) {
      EXPECT_EQ(cap.msgs.numbers(), std::vector<int>{c.message});
      ASSERT_FALSE(cap.msgs.all.empty());
      const std::string& text = cap.msgs.all.front().second;
      EXPECT_NE(text.find(std::string(c.value) + " given to " + c.optionName), std::string::npos)
          << text;
    } else {
      EXPECT_TRUE(cap.msgs.all.empty());
    }
    ccResetReader();
  }
}

// The internal and the stream page are named by the spelling that gave
// them (-charset, -stream) when one is recorded; the usual one otherwise.
TEST_F(SetUp, ARefusedPageIsNamedByTheSpellingTyped) {
  struct Case {
    const char** page;
    const char** spelling;
    const char* typed;  // null: none recorded
    const char* value;
    const char* named;
    int message;
  } const cases[] = {
      {&clientSwitchName, &clientSwitchOption, "-charset", "nosuch", "-charset", 17700},
      {&clientSwitchName, &clientSwitchOption, nullptr, "nosuch", "-cpinternal", 17700},
      {&streamSwitchName, &streamSwitchOption, "-stream", "nosuch", "-stream", 17700},
      {&streamSwitchName, &streamSwitchOption, "-stream", "utf-16", "-stream", 17701},
      {&streamSwitchName, &streamSwitchOption, nullptr, "utf-16", "-cpstream", 17701},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.named) + " " + c.value);
    clientSwitchName = streamSwitchName = cplogSwitchName = nullptr;
    cptermCodePageName = cpprintCodePageName = rcodeInSwitch = rcodeOutSwitch = nullptr;
    convMapFileName = builtMap.c_str();
    *c.page = c.value;
    *c.spelling = c.typed;
    MsgCapture cap;
    EXPECT_EQ(ccSetUp(), 1);
    EXPECT_EQ(cap.msgs.numbers(), std::vector<int>{c.message});
    ASSERT_FALSE(cap.msgs.all.empty());
    const std::string& text = cap.msgs.all.front().second;
    EXPECT_NE(text.find(std::string(c.value) + " given to " + c.named + " "), std::string::npos)
        << text;
    *c.spelling = nullptr;
    ccResetReader();
  }
}

// A case table or collation name longer than the 19 characters the map
// keeps is none of the map's: it is refused naming the name as given. The
// lookups cut it, and the refusal named its first 19 characters upper-cased.
TEST_F(SetUp, ALongCaseOrCollationNameIsRefusedWhole) {
  const std::string longName = "basic" + std::string(20, 'q');
  struct Case {
    const char* caseName;
    const char* collation;
    int message;  // 0: the set-up succeeds
    std::string named;
  } const cases[] = {
      {longName.c_str(), "basic", 1038, "No case table ISO8859-1 " + longName + " in "},
      {"basic", longName.c_str(), 1043, "No collation ISO8859-1 " + longName + " in "},
      {"basic", "basic", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.caseName) + " " + c.collation);
    clientSwitchName = streamSwitchName = cplogSwitchName = nullptr;
    cptermCodePageName = cpprintCodePageName = rcodeInSwitch = rcodeOutSwitch = nullptr;
    convMapFileName = builtMap.c_str();
    cpCaseName = c.caseName;
    xcCollationName = c.collation;
    MsgCapture cap;
    EXPECT_EQ(ccSetUp(), c.message ? 1 : 0);
    if (c.message) {
      EXPECT_TRUE(cap.msgs.has(c.message));
      EXPECT_NE(cap.msgs.text(c.message).find(c.named), std::string::npos)
          << cap.msgs.text(c.message);
    }
    ccResetReader();
  }
}

// In a UTF-8 session the temporary directory is converted from the native
// Latin-1 page; each letter past ASCII grows to two bytes. A directory
// that still fits is converted (glibc's iconv is the oracle); one that no
// longer fits the 255 bytes kept is refused with 17726. It was refused
// without a word, and the run ended with status 2.
TEST_F(SetUp, ATemporaryDirectoryThatOutgrowsItsRoomIsNamed) {
  struct Case {
    std::string dir;
    int message;
  } const cases[] = {
      {"/tmp/" + std::string(125, '\xe9'), 0},  // 5 + 250 bytes in UTF-8
      {"/tmp/" + std::string(126, '\xe9'), 17726},
      {"/tmp/" + std::string(200, '\xe9'), 17726},
      {"/tmp/" + std::string(248, 'a'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.size());
    clientSwitchName = "utf-8";
    streamSwitchName = cplogSwitchName = cptermCodePageName = cpprintCodePageName = "utf-8";
    rcodeInSwitch = rcodeOutSwitch = nullptr;
    convMapFileName = builtMap.c_str();
    std::memset(tempdir, 0, kTempdirSize);
    std::memcpy(tempdir, c.dir.data(), c.dir.size());
    MsgCapture cap;
    EXPECT_EQ(ccSetUp(), c.message ? 1 : 0);
    if (c.message) {
      EXPECT_TRUE(cap.msgs.has(c.message)) << cap.msgs.numbers().size();
      EXPECT_NE(cap.msgs.text(c.message).find("internal code page utf-8: it may be at most 255"),
                std::string::npos)
          << cap.msgs.text(c.message);
    } else {
      EXPECT_EQ(std::string(tempdir), daktest::iconvOrFail("ISO-8859-1", "UTF-8", c.dir));
    }
    ccResetReader();
  }
  std::memset(tempdir, 0, kTempdirSize);
}

// A temporary directory the native-to-internal conversion refuses as bad
// input is named as such (17982), and stays as given: the set-up neither
// takes the failed output for the directory nor calls it too long (17726). The fixture is the built map with the type of its
// ISO8859-1 to UTF-8 record changed to one no converter serves, which
// fails as bad input does (result 3).
TEST_F(SetUp, ATemporaryDirectoryThatCannotBeConvertedIsNamedAsSuch) {
  convMapFileName = builtMap.c_str();
  ASSERT_EQ(ccOpenConvMap(), 0);
  int count = 0;
  const ccTocEntry* toc = ccTocEntries(&count);
  uint32_t offset = 0;
  for (int i = 0; toc && i < count; ++i)
    if (toc[i].type == 1 && std::strcmp(toc[i].source, "ISO8859-1") == 0 &&
        std::strcmp(toc[i].target, "UTF-8") == 0)
      offset = toc[i].offset;
  ccResetReader();
  ASSERT_NE(offset, 0u);
  std::ifstream in(builtMap, std::ios::binary);
  std::string map(std::istreambuf_iterator<char>(in), {});
  const size_t at = offset + offsetof(cmConvRecord, typeBE);
  ASSERT_LT(at + 1, map.size());
  map[at] = 0;
  map[at + 1] = 8;
  write("bad.cp", map);
  const std::string badMap = path("bad.cp");
  ccConvHandle h = nullptr;
  convMapFileName = badMap.c_str();
  ASSERT_EQ(ccOpenConvMap(), 0);
  ASSERT_EQ(ccGetConvTablePtr("ISO8859-1", "UTF-8", CC_QUIET, &h), 0);
  uint8_t out[8];
  int32_t n = 0;
  ASSERT_EQ(ccConvertBytes(out, sizeof out, reinterpret_cast<const uint8_t*>("/tmp"), 5, h, &n), 3)
      << "the fixture fails as bad input";
  ccResetReader();

  // A short directory was replaced by the failed conversion's empty output
  // and the set-up answered 0; a longer one was called too long.
  for (const std::string& dir : {std::string("/tmp/d\xe9j\xe0"), "/tmp/" + std::string(100, 'a')}) {
    SCOPED_TRACE(dir.size());
    clientSwitchName = "utf-8";
    streamSwitchName = cplogSwitchName = cptermCodePageName = cpprintCodePageName = "utf-8";
    rcodeInSwitch = rcodeOutSwitch = nullptr;
    convMapFileName = badMap.c_str();
    std::memset(tempdir, 0, kTempdirSize);
    std::memcpy(tempdir, dir.data(), dir.size());
    MsgCapture cap;
    EXPECT_EQ(ccSetUp(), 1);
    EXPECT_FALSE(cap.msgs.has(17726));
    EXPECT_TRUE(cap.msgs.has(17982)) << cap.msgs.numbers().size();
    EXPECT_NE(cap.msgs.text(17982).find("from the code page ISO8859-1 to the internal code page utf-8"),
              std::string::npos)
        << cap.msgs.text(17982);
    EXPECT_EQ(std::string(tempdir), dir);
    ccResetReader();
  }
  std::memset(tempdir, 0, kTempdirSize);
}

TEST_F(SetUp, DoubleByteWarning) {
  const cpAttrib dbcs = cpMakeDbcs("SHIFT-JIS", 0x81, 0x9F, 0x40, 0xFC);
  cpSessionScope scope(&dbcs);
  char name[21];
  clientSwitchName = "shift-jis";
  EXPECT_EQ(ccNeedDBEWarning(0, name), 0);  // not UTF-8
  EXPECT_STREQ(name, "shift-jis");
  clientSwitchName = "utf-8";
  const int32_t savedWsys = argwsys;
  argwsys = 0;
  {
    MsgCapture cap;
    EXPECT_EQ(ccNeedDBEWarning(1, nullptr), 11994);
    EXPECT_TRUE(cap.msgs.has(11994));
  }
  argbatch = 1;
  EXPECT_EQ(ccNeedDBEWarning(0, nullptr), 0);
  argbatch = 0;
  argwsys = 1;
  EXPECT_EQ(ccNeedDBEWarning(0, nullptr), 0);
  argwsys = savedWsys;
  ccCapabilityWord = 0;
  {
    MsgCapture cap;
    EXPECT_EQ(ccNeedDBEWarning(1, nullptr), 3624);
    EXPECT_TRUE(cap.msgs.has(3624));
  }
  ccCapabilityWord = 1;
}

// A collation that failed to load fails again when found in the chain.
TEST_F(Reader, AFailedCollationFailsAgainFromTheChain) {
  openSmall();
  MsgCapture cap;
  uint8_t ci[256] = {}, cs[256] = {};
  const uint8_t version[2] = {3, 0};
  collMaps* r = nullptr;
  EXPECT_EQ(ccEnterCollTable(ci, cs, version, "utf-8", "notbasic", &r), 1);
  EXPECT_TRUE(cap.msgs.has(14343));
  EXPECT_EQ(ccGetCollStructPtr("utf-8", "notbasic", &r), 1);
  EXPECT_EQ(ccGetCollStructPtr("UTF-16", "NotBasic", &r), 1);
}

// A UTF-8 internal page takes the Unicode case maps and leaves the
// single-byte tables as they were.
TEST_F(SetUp, Utf8InternalTakesTheUnicodeCaseMaps) {
  ::setenv("DAKCONV", builtMap.c_str(), 1);
  clientSwitchName = "utf-8";
  const uint8_t* up = GlobalUptable;
  MsgCapture cap;
  ASSERT_EQ(ccSetUp(), 0);
  ::unsetenv("DAKCONV");
  EXPECT_NE(pGlobCaseMaps, nullptr);
  EXPECT_EQ(GlobalUptable, up);
}

}  // namespace
}  // namespace dak
