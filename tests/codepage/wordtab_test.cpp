// Word-rules files and the shared word table: the built-in rules, short and
// long forms written byte by byte, the CRC against a bit-by-bit reference
// and the master block's value, the temporary database's rule, every
// refused file, the command's reader, and a file compiled by upword.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codepage/cpreader.h"
#include "codepage/upl.h"
#include "codepage/wordtab.h"
#include "runtime/msg/instpaths.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/checksum.h"
#include "wordtest.h"
#include "support/packed.h"

namespace dak {
namespace {

using daktest::be16;
using daktest::classBytes;
using daktest::engineMsgs;
using daktest::longData;
using daktest::longFile;
using daktest::MsgCapture;
using daktest::refCrc;
using daktest::shortFile;
using daktest::str;

const std::string kRules = classBytes({{'a', WB_LETTER}, {'0', WB_DIGIT}, {' ', WB_TERMINATOR},
                                       {'.', WB_BEFORE_DIGIT}, {0xE9, WB_LETTER}});

class WordFiles : public daktest::CpTest {
 protected:
  void SetUp() override {
    daktest::CpTest::SetUp();
    savedPaths_ = *instPaths();
    // No stray dakword.<n> of an installation is ever found.
    instPaths()->duz = dir;
    instPaths()->duzSet = true;
    std::memset(&mb, 0, sizeof mb);
  }
  void TearDown() override {
    for (const std::string& v : envs_) ::unsetenv(v.c_str());
    *instPaths() = savedPaths_;
    daktest::CpTest::TearDown();
  }
  // Writes the file and names it through DAKWD<n>.
  void rules(int n, const std::string& content) {
    const std::string name = "rules." + std::to_string(n);
    write(name, content);
    const std::string env = "DAKWD" + std::to_string(n);
    ::setenv(env.c_str(), path(name).c_str(), 1);
    envs_.push_back(env);
  }
  int build(int32_t dbType = 1, int tempNumber = 0) {
    table = nullptr;
    return wbBuildTable(ctx.get(), &mb, dbType, tempNumber, store.allocator(), &table);
  }
  daktest::EngineContext ctx;
  daktest::TableStore store;
  MSTRBLK mb;
  uint8_t* table = nullptr;
  std::vector<std::string> envs_;
  InstPaths savedPaths_;
};

TEST(WordCrc, ReferenceAgreesWithTheRuntime) {
  // The reference itself: the CRC-16/ARC check value.
  EXPECT_EQ(refCrc(0, "123456789"), 0xBB3D);
  std::mt19937 rng(7);
  std::string data(600, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  EXPECT_EQ(calc_crc_big(kWbCrcSeed, daktest::bytes(data), 600), refCrc(kWbCrcSeed, data));
}

TEST_F(WordFiles, BuiltinRules) {
  mb.mb_wrd = 0;
  mb.mb_wdcrc = 0x1234;  // not looked at for the built-in rules
  ASSERT_EQ(build(), 0);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(store.lastSize(), kWbShortTable);
  const wbTable h = [&] { wbTable x; std::memcpy(&x, table, 8); return x; }();
  EXPECT_EQ(h.format, 7);
  EXPECT_EQ(h.terminator, ' ');
  EXPECT_EQ(h.size, 256);
  EXPECT_EQ(h.classOffset, 60);
  EXPECT_EQ(h.flags, WB_FLAG_TABLE);
  const std::string want = classBytes({{' ', 1}, {'\t', 1}, {'.', 6}, {',', 6}, {'-', 6},
                                       {'\'', 8}, {'#', 4}, {'$', 4}, {'%', 4}, {'@', 4}, {'_', 4}});
  EXPECT_EQ(str(table + 60, 256), want);
  EXPECT_TRUE(engineMsgs().empty());
}

TEST_F(WordFiles, ShortForms) {
  struct Case {
    int format;
    unsigned headerLen;
    uint8_t flags;
  } cases[] = {{6, 6, 1}, {7, 6, 1}, {8, 6, 1}, {128, 6, 3}, {7, 10, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format * 100 + c.headerLen);
    rules(5, shortFile(c.format, kRules, c.headerLen));
    mb.mb_wrd = 5;
    mb.mb_wdcrc = refCrc(kWbCrcSeed, kRules);
    ASSERT_EQ(build(), 0);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(store.lastSize(), kWbShortTable);
    EXPECT_EQ(table[0], c.format);
    EXPECT_EQ(table[1], ' ');
    EXPECT_EQ(table[6], c.flags);
    EXPECT_EQ(str(table + 60, 256), kRules);
    EXPECT_TRUE(engineMsgs().empty());
  }
}

TEST_F(WordFiles, LongFormWithMultiByteEntries) {
  const std::string data =
      longData("myrules", "utf-8", 1, kRules, {{0x3042, WB_LETTER}, {0x30A2, WB_DIGIT}});
  ASSERT_EQ(data.size(), 308u + 4 + 8);
  mb.mb_wrd = 44;  // the number comes from the master block
  rules(44, longFile(data));
  mb.mb_wdcrc = refCrc(kWbCrcSeed, data.substr(20));
  ASSERT_EQ(build(), 0);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(store.lastSize(), data.size() + 62);
  uint16_t size;
  std::memcpy(&size, table + 2, 2);
  EXPECT_EQ(size, data.size());
  EXPECT_EQ(table[0], 9);
  EXPECT_EQ(table[6], WB_FLAG_TABLE | WB_FLAG_RAW);
  // The data sits at 8 as the file holds it (still big-endian).
  EXPECT_EQ(str(table + 8, data.size()), data);
  EXPECT_EQ(str(table + 48, 2), be16(1));
  EXPECT_EQ(str(table + 316, 4), be16(2) + be16(0));
  EXPECT_EQ(str(table + 320, 4), be16(0x3042) + be16(WB_LETTER));
}

TEST_F(WordFiles, CrcMismatchStopsTheBuild) {
  rules(5, shortFile(7, kRules));
  mb.mb_wrd = 5;
  mb.mb_wdcrc = static_cast<uint16_t>(refCrc(kWbCrcSeed, kRules) ^ 1);
  EXPECT_EQ(build(), 1);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(engineMsgs(), std::vector<int>{2739});
  // A long form's CRC leaves out the name: renaming keeps it, a class change does not.
  const std::string a = longData("first", "iso8859-1", 0, kRules);
  const std::string b = longData("second", "iso8859-1", 0, kRules);
  rules(6, longFile(b));
  mb.mb_wrd = 6;
  mb.mb_wdcrc = refCrc(kWbCrcSeed, a.substr(20));
  EXPECT_EQ(build(), 0);
  rules(6, longFile(longData("first", "iso8859-1", 0, classBytes({{'b', 2}}))));
  engineMsgs().clear();
  EXPECT_EQ(build(), 1);
  EXPECT_EQ(engineMsgs(), std::vector<int>{2739});
}

TEST_F(WordFiles, TemporaryDatabaseBuildsAnyway) {
  rules(9, shortFile(7, kRules));
  mb.mb_wrd = 3;
  mb.mb_wdcrc = 0;
  // The context's number is used and recorded; the mismatch only warns.
  ASSERT_EQ(build(kWbTempDbType, 9), 0);
  EXPECT_EQ(daktest::byValue(mb.mb_wrd), 9);
  EXPECT_EQ(engineMsgs(), (std::vector<int>{2739, 9258}));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(str(table + 60, 256), kRules);
  // A file that cannot be read: the built-in rules.
  engineMsgs().clear();
  ASSERT_EQ(build(kWbTempDbType, 10), 0);
  EXPECT_EQ(engineMsgs(), (std::vector<int>{2736, 9258}));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table[0], 7);
  EXPECT_EQ(table[60 + '\''], WB_IGNORE);
  // Number 0: the built-in rules without a word.
  engineMsgs().clear();
  ASSERT_EQ(build(kWbTempDbType, 0), 0);
  EXPECT_EQ(daktest::byValue(mb.mb_wrd), 0);
  EXPECT_TRUE(engineMsgs().empty());
}

// The master block keeps the rules number in one byte: a temporary
// database's number above 255 is refused as out of range and the built-in
// rules are used and recorded. It was cut to its low byte, so that the
// master block named another rules file (300 -> 44) than the table in use.
TEST_F(WordFiles, TemporaryNumberTheMasterBlockCannotHold) {
  const std::string other = classBytes({{'x', WB_TERMINATOR}});
  rules(300, shortFile(7, kRules));
  rules(44, shortFile(7, other));
  for (const int number : {256, 300, 1024}) {
    SCOPED_TRACE(number);
    engineMsgs().clear();
    mb.mb_wrd = 3;
    mb.mb_wdcrc = refCrc(kWbCrcSeed, kRules);
    ASSERT_EQ(build(kWbTempDbType, number), 0);
    EXPECT_EQ(daktest::byValue(mb.mb_wrd), 0);
    EXPECT_EQ(engineMsgs(), (std::vector<int>{2735, 9258}));
    ASSERT_NE(table, nullptr);
    uint8_t builtin[kWbShortTable];
    wbBuiltinTable(builtin);
    EXPECT_EQ(str(table, kWbShortTable), str(builtin, kWbShortTable));
  }
  // 255 still fits and is read.
  rules(255, shortFile(7, kRules));
  engineMsgs().clear();
  ASSERT_EQ(build(kWbTempDbType, 255), 0);
  EXPECT_EQ(daktest::byValue(mb.mb_wrd), 255);
  EXPECT_TRUE(engineMsgs().empty());
  EXPECT_EQ(str(table + 60, 256), kRules);
}

TEST_F(WordFiles, RefusedFiles) {
  const std::string good = longData("r", "iso8859-1", 0, kRules, {{0x100, 2}});
  std::string countBeyond = good;
  countBeyond[308] = 0;
  countBeyond[309] = 2;  // two entries claimed, one present
  struct Case {
    const char* what;
    std::string file;
    std::vector<int> msgs;
  } cases[] = {
      {"header cut", std::string("\0\x06\x07", 3), {8529}},
      {"empty file", "", {8529}},
      {"unknown format", shortFile(5, kRules), {2737, 2738}},
      {"format 10", shortFile(10, kRules), {2737, 2738}},
      {"short data cut", shortFile(7, kRules.substr(0, 200)), {8529}},
      {"header length beyond the file", shortFile(7, kRules, 400).substr(0, 300), {8529}},
      {"long form without its class area", be16(300) + '\x09' + std::string(3, '\0') +
                                                  good.substr(0, 300), {2737, 2738}},
      {"long form cut", longFile(good).substr(0, 200), {8529}},
      {"entries cut", longFile(good.substr(0, 310)), {2737, 2738}},
      {"count beyond L", longFile(countBeyond), {2737, 2738}},
      {"type 4", longFile(longData("r", "iso8859-1", 4, kRules)), {8530}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rules(5, c.file);
    mb.mb_wrd = 5;
    engineMsgs().clear();
    EXPECT_EQ(build(), 1);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(engineMsgs(), c.msgs);
  }
  // Numbers the loader does not take, and a file that is not there.
  int fd = 7;
  wbRulesHeader hdr{};
  for (int n : {0, -1, 1025}) {
    engineMsgs().clear();
    EXPECT_EQ(wbReadTokenTableHeader(ctx.get(), n, &fd, &hdr), 1);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(engineMsgs(), std::vector<int>{2735});
  }
  engineMsgs().clear();
  instPaths()->duz = dir;
  instPaths()->duzSet = true;
  EXPECT_EQ(wbReadTokenTableHeader(ctx.get(), 1024, &fd, &hdr), -30012);
  EXPECT_EQ(engineMsgs(), std::vector<int>{2736});
}

TEST_F(WordFiles, InstallationDirectoryAndMessagesWithoutAContext) {
  // Without DAKWD<n> the file is "dakword.<n>" in the installation directory.
  write("dakword.12", shortFile(7, kRules));
  instPaths()->duz = dir;
  instPaths()->duzSet = true;
  mb.mb_wrd = 12;
  mb.mb_wdcrc = refCrc(kWbCrcSeed, kRules);
  ASSERT_EQ(build(), 0);
  EXPECT_EQ(str(table + 60, 256), kRules);
  // The variable wins over the directory.
  rules(12, shortFile(7, classBytes({{'z', 2}})));
  EXPECT_EQ(build(), 1);
  // Without a context the messages go to the message layer.
  MsgCapture cap;
  uint8_t* t = nullptr;
  EXPECT_EQ(wbBuildTable(nullptr, &mb, 1, 0, store.allocator(), &t), 1);
  EXPECT_EQ(cap.msgs.numbers(), std::vector<int>{2739});
}

TEST_F(WordFiles, Terminator) {
  daktest::EngineContext c;
  EXPECT_EQ(wbGetTerminator(c.get()), 32);
  EXPECT_EQ(wbGetTerminator(nullptr), 32);
  uint8_t t[kWbShortTable];
  wbBuiltinTable(t);
  t[1] = '|';
  EXPECT_EQ(dsmContextSetVoidPointer(c.get(), DSM_TAGCONTEXT_WORD_TABLE, t),
            DSM_S_INVALID_TAG_VALUE);  // read-only: the table lives in the database context
  EXPECT_EQ(wbGetTerminator(c.get()), 32);
  c.get()->pdbcontext->wordTable = t;
  EXPECT_EQ(wbGetTerminator(c.get()), '|');
}

TEST_F(WordFiles, CommandReader) {
  const std::string data = longData("r", "ibm850", 3, kRules, {{0x100, 2}, {0x101, 3}});
  struct Case {
    const char* what;
    std::string file;
    int rc;
    std::vector<int> msgs;
  } cases[] = {
      {"short", shortFile(7, kRules), 0, {}},
      {"calc", shortFile(128, kRules, 8), 0, {}},
      {"format 6", shortFile(6, kRules), 0, {}},
      {"long", longFile(data), 0, {}},
      {"format 8 is refused here", shortFile(8, kRules), 1, {2737, 2738}},
      {"long cut", longFile(data).substr(0, 100), 1, {8529}},
      {"long without its class area", be16(100) + '\x09' + std::string(103, 'x'), 1, {2737, 2738}},
      {"type", longFile(longData("r", "x", 7, kRules)), 1, {8530}},
      {"short cut", shortFile(7, kRules).substr(0, 100), 1, {0}},  // an inline text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rules(5, c.file);
    MsgCapture cap;
    std::vector<uint8_t> dest(300, 0);
    dest[0] = 0x77;  // kept where the file's class is 0
    uint16_t crc = 0;
    ASSERT_EQ(qwrdttbl(5, &dest, &crc), c.rc);
    EXPECT_EQ(cap.msgs.numbers(), c.msgs);
    if (c.rc) continue;
    // The same CRC the environment build compares.
    mb.mb_wrd = 5;
    mb.mb_wdcrc = crc;
    EXPECT_EQ(build(), 0);
    if (c.file[2] == 9) {
      EXPECT_EQ(crc, refCrc(kWbCrcSeed, data.substr(20)));
      EXPECT_EQ(str(dest.data(), dest.size()), data);
    } else {
      EXPECT_EQ(crc, refCrc(kWbCrcSeed, kRules));
      EXPECT_EQ(dest.size(), 300u);
      EXPECT_EQ(dest[0], 0x77);
      EXPECT_EQ(dest['a'], WB_LETTER);
      EXPECT_EQ(dest[0xE9], WB_LETTER);
    }
  }
  // The inline text of a cut short form, with the number.
  rules(5, shortFile(7, kRules).substr(0, 100));
  MsgCapture cap;
  uint16_t crc = 0;
  EXPECT_EQ(qwrdttbl(5, nullptr, &crc), 1);
  ASSERT_EQ(cap.msgs.all.size(), 1u);
  EXPECT_NE(cap.msgs.all[0].second.find("** Unable to read word-break rule file 5"),
            std::string::npos);
  // Numbers: 1 to 256 here; a missing file.
  MsgCapture cap2;
  EXPECT_EQ(qwrdttbl(257, nullptr, &crc), 1);
  EXPECT_EQ(qwrdttbl(0, nullptr, &crc), 1);
  instPaths()->duz = dir;
  instPaths()->duzSet = true;
  EXPECT_EQ(qwrdttbl(256, nullptr, &crc), 1);
  EXPECT_EQ(cap2.msgs.numbers(), (std::vector<int>{2735, 2735, 2736}));
}

// A definition compiled by upword loads, and its CRC is the one the
// command would record.
TEST_F(WordFiles, CompiledByUpword) {
  write("short.def", "word_attr { 'a', LETTER, 'b', LETTER, '0', DIGIT, ' ', TERMINATOR, "
                     "'$', USE_IT }\n");
  write("long.def",
        "wordrules-name = mine codepage = iso8859-1 type = 0 version = 9\n"
        "word_attr { 'x', LETTER, 0x3042, LETTER, 0x3041, DIGIT }\n");
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  int rcShort, rcLong;
  {
    MsgCapture quiet;
    rcShort = upword(nullptr, path("short.def").c_str(), 3, kWordRulesFormat);
    rcLong = upword(nullptr, path("long.def").c_str(), 4, kWordRulesFormat);
  }
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_EQ(rcShort, 0);
  ASSERT_EQ(rcLong, 0);
  instPaths()->duz = dir;
  instPaths()->duzSet = true;
  uint16_t crc = 0;
  ASSERT_EQ(qwrdttbl(3, nullptr, &crc), 0);
  mb.mb_wrd = 3;
  mb.mb_wdcrc = crc;
  ASSERT_EQ(build(), 0);
  EXPECT_EQ(str(table + 60, 256), classBytes({{'a', 2}, {'b', 2}, {'0', 3}, {' ', 1}, {'$', 4}}));

  std::vector<uint8_t> data;
  ASSERT_EQ(qwrdttbl(4, &data, &crc), 0);
  mb.mb_wrd = 4;
  mb.mb_wdcrc = crc;
  ASSERT_EQ(build(), 0);
  EXPECT_EQ(table[0], 9);
  EXPECT_EQ(table[60 + 'x'], WB_LETTER);
  EXPECT_EQ(str(table + 8, 6), std::string("mine\0\0", 6));
  // Entries sorted by code, big-endian.
  EXPECT_EQ(str(table + 316, 12), be16(2) + be16(0) + be16(0x3041) + be16(3) + be16(0x3042) +
                                      be16(2));
}

// The sample rules the build installs load, and the SHIFT-JIS rules cut a
// double-byte character out of the letters around it.
TEST_F(WordFiles, InstalledSamples) {
  const std::string built = DAK_TEST_BINARY_DIR "/../langcomp/";
  ::setenv("DAKWD1", (built + "dakword.1").c_str(), 1);
  ::setenv("DAKWD2", (built + "dakword.2").c_str(), 1);
  envs_.push_back("DAKWD1");
  envs_.push_back("DAKWD2");
  for (int n : {1, 2}) {
    SCOPED_TRACE(n);
    uint16_t crc = 0;
    MsgCapture cap;
    ASSERT_EQ(qwrdttbl(n, nullptr, &crc), 0);
    mb.mb_wrd = static_cast<uint8_t>(n);
    mb.mb_wdcrc = crc;
    ASSERT_EQ(build(), 0);
    EXPECT_TRUE(cap.msgs.all.empty());
    EXPECT_TRUE(engineMsgs().empty());
  }
  EXPECT_EQ(table[0], 9);
  EXPECT_EQ(str(table + 28, 10), std::string("shift-jis\0", 10));
  const std::string map = daktest::builtConvMap();
  convMapFileName = map.c_str();
  ASSERT_EQ(ccOpenConvMap(), 0);
  const cpAttrib* sjis = nullptr;
  ASSERT_EQ(ccGetAttribStructPtr("shift-jis", &sjis), 0);
  daktest::CurrentBlock b;
  b->cpAttributes = sjis;
  b->langCodePage = "shift-jis";
  b.share(table);
  qwGetClientWbTable("shift-jis");
  ASSERT_NE(b->wordTable, nullptr);
  EXPECT_EQ(b->wordTable[60 + 0x82], 9);
  const std::string text = "ab\x82\xA0" "cd 12";
  const uint8_t* p = daktest::bytes(text);
  const uint8_t* end = p + text.size();
  std::vector<std::string> words;
  uint8_t w[kWbMaxWord + 1];
  for (int32_t r; (r = qwnxtwrd(p, end, w)) > 0; p += r) words.push_back(str(w + 1, w[0]));
  EXPECT_EQ(words, (std::vector<std::string>{"ab", "\x82\xA0", "cd", "12"}));
}

}  // namespace
}  // namespace dak
