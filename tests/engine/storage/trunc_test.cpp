// Truncation of log extents and what a crash leaves of a truncation or a
// growth. Files are checked with Python: the expected layout of a truncated
// extent is rebuilt there from a copy of the file taken before.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "storagetest.h"
#include "support/forked.h"
#include "support/heldio.h"
#include "engine/storage/bkxtn.h"
#include "engine/storage/exthdr_format.h"
#include "engine/storage/mstrblk_format.h"

using namespace dak;

namespace {

// A log extent file of `blocks` blocks of 1 << shift bytes: an extent
// header with distinct fields, the rest of the header block 0x11, data
// block i filled with 0x20 + i. A copy is kept beside it as PATH.orig.
void writeExtent(const std::string& path, uint32_t shift, int blocks, uint16_t type) {
  const size_t bs = size_t{1} << shift;
  std::string d(bs * static_cast<size_t>(blocks), '\0');
  std::memset(d.data(), 0x11, bs);
  EXTHDR h{};
  std::memset(h.hdr, 0x33, sizeof h.hdr);
  h.dbVersion = 150 | 0x0800;
  h.extentType = type;
  h.dateVerification = 1;
  h.creationDate[0] = 1700000001;
  h.creationDate[1] = 1700000002;
  h.lastOpenDate[0] = 1700000003;
  h.lastOpenDate[1] = 1700000004;
  std::memcpy(d.data(), &h, sizeof h);
  for (int i = 1; i < blocks; ++i) std::memset(d.data() + bs * i, 0x20 + i, bs);
  sttest::writeFile(path, d);
  sttest::writeFile(path + ".orig", d);
}

// Makes area `number` of kind `kind` over the given files: extent i fixed
// when bit i of `fixedMask` is set, sized as a file of `blocks[i]` blocks.
bkAreaDesc* logArea(sttest::Env& env, int number, uint8_t kind, uint32_t shift,
                    const std::vector<std::string>& paths, const std::vector<int>& blocks,
                    unsigned fixedMask, int32_t openMode) {
  std::vector<bkExtentRecord> recs;
  for (size_t i = 0; i < paths.size(); ++i) {
    const bool fixed = (fixedMask >> i) & 1;
    recs.push_back(sttest::extent(kind | (fixed ? BKETYPE_FIXED : 0),
                                  fixed ? (int64_t{blocks[i]} << shift) / 1024 : 0, paths[i]));
  }
  bkAreaDesc* a = bkLoadFileTable(env.ctx, static_cast<int>(recs.size()), recs.data());
  a->areaNumber = static_cast<uint32_t>(number);
  a->areaType = kind == BKETYPE_AI ? DSMAREA_TYPE_AI : DSMAREA_TYPE_BI;
  std::vector<int64_t> data;
  for (int b : blocks) data.push_back(b - 1);
  sttest::sizeExtents(a, shift, data);
  for (size_t i = 0; i < paths.size(); ++i) a->extents[i].openMode = openMode;
  if (env.db.pbkAreas == nullptr) bkAreaTableCreate(env.ctx, 20);
  bkAreaTablePut(env.ctx, a);
  return a;
}

// Python that judges a truncated fixed extent `f` and variable extent `v`
// against their copies from before, one line each: "EXACT" when the file is
// what the truncation writes, "OLD" when it is untouched, "NEW" when it is
// the truncated extent up to bytes nobody reads (the header block past its
// 40 bytes), else "HALF".
std::string judgeTruncation(const std::string& f, const std::string& v, int oldBs, int newBs,
                            bool bi) {
  return daktest::python(
      "import struct\n"
      "ob,nb,bi=" + std::to_string(oldBs) + "," + std::to_string(newBs) + "," +
      (bi ? "True" : "False") + "\n"
      "for p,fixed in [('" + f + "',True),('" + v + "',False)]:\n"
      "  o=open(p+'.orig','rb').read(); c=open(p,'rb').read()\n"
      "  hdr=(o[:ob]+bytes(max(0,nb-ob)))[:nb]\n"
      "  empty=bytearray(nb); struct.pack_into('<I',empty,12,7)\n"
      "  if fixed:\n"
      "    e=bytearray(o); e[0:nb]=hdr\n"
      "    if bi: e[nb:2*nb]=empty\n"
      "    if bi and ob!=nb: e[nb:]=bytes(empty)*((len(o)-nb)//nb)\n"
      "    e=bytes(e)\n"
      "    new=len(c)==len(o) and c[:40]==o[:40] and (not bi or c[nb:2*nb]==bytes(empty))\n"
      "  else:\n"
      "    e=hdr\n"
      "    new=len(c)==nb and c[:40]==o[:40]\n"
      "  print('EXACT' if c==e else 'OLD' if c==o else 'NEW' if new else 'HALF')\n");
}

struct Truncation : ::testing::Test {
  sttest::Env env;
  MSTRBLK master{};
  void SetUp() override { env.db.pmstrblk = &master; }
};

TEST_F(Truncation, FixedAndVariableExtentsTakeTheMasterBlocksBlockSize) {
  // Kind, old and new block shift, and the fixed extent's length in old
  // blocks.
  struct Case {
    uint8_t kind;
    uint32_t oldShift, newShift;
    int fixedBlocks = 8;
  } cases[] = {
      {BKETYPE_BI, 13, 14},  // 8192 -> 16384
      {BKETYPE_BI, 14, 13},
      {BKETYPE_BI, 13, 13},
      {BKETYPE_AI, 13, 14},
      {BKETYPE_AI, 14, 12},
      // Two new blocks after the header: the last one emptied is block 2.
      {BKETYPE_BI, 13, 14, 6},
  };
  int number = 3;
  for (const Case& c : cases) {
    const bool bi = c.kind == BKETYPE_BI;
    const uint16_t type = bi ? DBMBI : DBMAI;
    const std::string f = env.path("x" + std::to_string(number) + ".f");
    const std::string v = env.path("x" + std::to_string(number) + ".v");
    writeExtent(f, c.oldShift, c.fixedBlocks, type);
    writeExtent(v, c.oldShift, 6, type);
    bkAreaDesc* a = logArea(env, number, c.kind, c.oldShift, {f, v}, {c.fixedBlocks, 6}, 0b01,
                            BKOPEN_UNBUFFERED);
    master.mb_biblksize = bi ? static_cast<uint16_t>(1u << c.newShift) : 1024;
    master.mb_aiblksize = bi ? 1024 : static_cast<uint16_t>(1u << c.newShift);
    bktrunc(env.ctx, number);
    const int oldBs = 1 << c.oldShift, newBs = 1 << c.newShift;
    const std::string tag =
        std::to_string(oldBs) + "->" + std::to_string(newBs) + " over " + std::to_string(c.fixedBlocks);
    EXPECT_EQ(judgeTruncation(f, v, oldBs, newBs, bi), "EXACT\nEXACT\n") << tag;
    // The fixed extent keeps its length; its data now starts one new block in.
    const bkExtentDesc& x = a->extents[0];
    EXPECT_EQ(x.extFirstOffset, newBs) << tag;
    EXPECT_EQ(x.extlen, c.fixedBlocks * oldBs - newBs) << tag;
    EXPECT_EQ(x.blockSize, newBs) << tag;
    EXPECT_EQ(x.blockShift, c.newShift) << tag;
    const bkExtentDesc& y = a->extents[1];
    EXPECT_EQ(y.extFirstOffset, newBs) << tag;
    EXPECT_EQ(y.extlen, 0) << tag;
    EXPECT_EQ(y.blockSize, newBs) << tag;
    ++number;
  }
  EXPECT_TRUE(env.messages.empty());
}

TEST_F(Truncation, HeaderFieldsAndFirstBlockAtTheirOffsets) {
  // The 8192 -> 16384 case read field by field: the header block of the
  // new size, the first block of a before-image extent and (the block size
  // changed) every later one empty but for its version, and a truncated
  // variable extent one block long.
  const std::string f = env.path("b.f"), v = env.path("b.v");
  writeExtent(f, 13, 8, DBMBI);
  writeExtent(v, 13, 6, DBMBI);
  logArea(env, 3, BKETYPE_BI, 13, {f, v}, {8, 6}, 0b01, BKOPEN_BUFFERED);
  master.mb_biblksize = 16384;
  bktrunc(env.ctx, 3);
  const std::string py = daktest::python(
      "import struct,os\n"
      "for p in ['" + f + "','" + v + "']:\n"
      "  d=open(p,'rb').read()\n"
      "  print(os.path.getsize(p), struct.unpack_from('<HHHH4I',d,16),"
      " d[40:8192]==b'\\x11'*8152, d[8192:16384]==bytes(8192))\n"
      "d=open('" + f + "','rb').read()\n"
      "b1=d[16384:32768]\n"
      "print(struct.unpack_from('<I',b1,12)[0], b1[:12]+b1[16:]==bytes(16380), d[32768:65536]==b1*2)\n");
  EXPECT_EQ(py,
            "65536 (2198, 128, 0, 1, 1700000001, 1700000002, 1700000003, 1700000004) True True\n"
            "16384 (2198, 128, 0, 1, 1700000001, 1700000002, 1700000003, 1700000004) True True\n"
            "7 True True\n");
  EXPECT_TRUE(env.messages.empty());
}

TEST_F(Truncation, RefusalsEndTheProcess) {
  struct Case {
    const char* name;
    int want;
  } cases[] = {{"no extents", 7113}, {"data kind", 3643}, {"bad size", 17280}, {"no header", 6074}};
  for (const Case& c : cases) {
    const std::string name = c.name;
    daktest::ForkedEnd end = daktest::forkChild([&] {
      sttest::Env child;
      child.echo = true;
      MSTRBLK m{};
      m.mb_biblksize = name == "bad size" ? 1000 : 8192;
      child.db.pmstrblk = &m;
      bkAreaTableCreate(child.ctx, 20);
      if (name == "no extents") {
        bkAreaDesc* a = bkLoadFileTable(child.ctx, 0, nullptr);
        a->areaNumber = 3;
        bkAreaTablePut(child.ctx, a);
      } else {
        const std::string p = child.path("e");
        if (name != "no header") writeExtent(p, 13, 4, DBMBI);
        else sttest::writeFile(p, "");
        bkAreaDesc* a = logArea(child, 3, name == "data kind" ? BKETYPE_DATA : BKETYPE_BI, 13,
                                {p}, {4}, 0, BKOPEN_UNBUFFERED);
        (void)a;
      }
      bktrunc(child.ctx, 3);
      std::printf("RETURNED\n");
    });
    EXPECT_EQ(end.status, 2) << c.name << end.out;
    EXPECT_NE(end.out.find("MSG " + std::to_string(c.want) + " "), std::string::npos)
        << c.name << end.out;
    EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << c.name;
  }
}

// A fixed extent keeps its length, so it must hold the header block and a
// first block of the new size: one shorter (or whose length leaves less
// than that once cut to the new size) had its first block written past its
// end, the file grown past the size it was given, and its size in blocks
// none or negative. Refused with 17785 before any extent of the area is
// touched, the sound one before it too; exactly two new blocks are taken.
TEST_F(Truncation, AFixedExtentTooShortForTwoNewBlocksRefusesTheWholeArea) {
  struct Case {
    uint8_t kind;
    int smallBlocks;  // 8192-byte blocks of the second, fixed extent
    bool refused;
  } cases[] = {
      {BKETYPE_BI, 2, true},   // 16384 bytes: the header block alone
      {BKETYPE_BI, 3, true},   // 24576 bytes: half a first block
      {BKETYPE_BI, 1, true},   // 8192 bytes: less than the header block
      {BKETYPE_AI, 2, true},
      {BKETYPE_BI, 4, false},  // 32768 bytes: header and first block
      {BKETYPE_AI, 4, false},
  };
  for (const Case& c : cases) {
    const bool bi = c.kind == BKETYPE_BI;
    SCOPED_TRACE(std::string(bi ? "BI " : "AI ") + std::to_string(c.smallBlocks));
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      sttest::Env child;
      child.echo = true;
      MSTRBLK m{};
      m.mb_biblksize = m.mb_aiblksize = 16384;
      child.db.pmstrblk = &m;
      const uint16_t type = bi ? DBMBI : DBMAI;
      const std::string sound = child.path("sound"), small = child.path("small");
      writeExtent(sound, 13, 8, type);
      writeExtent(small, 13, c.smallBlocks, type);
      logArea(child, 3, c.kind, 13, {sound, small}, {8, c.smallBlocks}, 0b11, BKOPEN_UNBUFFERED);
      std::printf("FILES %s %s\n", sound.c_str(), small.c_str());
      std::fflush(stdout);
      bktrunc(child.ctx, 3);
      std::printf("RETURNED %zu\n", sttest::readFile(small).size());
    });
    const size_t at = end.out.find("FILES ");
    ASSERT_NE(at, std::string::npos) << end.out;
    std::istringstream files(end.out.substr(at + 6));
    std::string sound, small;
    files >> sound >> small;
    if (c.refused) {
      EXPECT_NE(end.out.find("MSG 17785 |" + small + "|" + std::to_string(c.smallBlocks * 8192) + "|16384"),
                std::string::npos)
          << end.out;
      EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
      for (const std::string& p : {sound, small})
        EXPECT_EQ(sttest::readFile(p), sttest::readFile(p + ".orig")) << p << " changed";
    } else {
      // The fixed extent kept its length.
      EXPECT_NE(end.out.find("RETURNED " + std::to_string(c.smallBlocks * 8192) + "\n"),
                std::string::npos)
          << end.out;
    }
    std::filesystem::remove_all(std::filesystem::path(sound).parent_path());
  }
}

// ---- crashes ---------------------------------------------------------------------

// Sets up a child to crash at try `at` (2 or more: a crash mode of 1 means
// random crashes) of the crash points: the crash ends it at once, dropping
// every held write.
void crashAt(sttest::Env& env, int at) {
  ::setenv("BKCRASHNUMBER", "2718604429", 1);
  static bkCrashEntry table[2]{};
  table[1] = bkCrashEntry{};
  table[1].mode = at;
  env.slot.uc_usrnum = 1;
  env.db.pcrashtbl = table;
  env.db.crashEntries = 2;
  env.echo = true;
  daktest::holdBufferedWrites();
  bkCrashExit = [](int) {
    std::printf("CRASH\n");
    std::fflush(stdout);
    daktest::childExit(0);
  };
}

TEST(TruncationCrash, EveryCrashPointLeavesEachExtentOldOrNew) {
  // Durable (synchronous descriptor only) and held (buffered only) writes.
  for (int32_t mode : {BKOPEN_UNBUFFERED, BKOPEN_BUFFERED}) {
    sttest::Env env;
    const std::string f = env.path("c.f"), v = env.path("c.v");
    bool done = false, sawMixed = false;
    std::string points;
    for (int at = 2; at <= 20 && !done; ++at) {
      writeExtent(f, 13, 8, DBMBI);
      writeExtent(v, 13, 6, DBMBI);
      daktest::ForkedEnd end = daktest::forkChild([&] {
        sttest::Env child;
        crashAt(child, at);
        MSTRBLK m{};
        m.mb_biblksize = 16384;
        child.db.pmstrblk = &m;
        logArea(child, 3, BKETYPE_BI, 13, {f, v}, {8, 6}, 0b01, mode);
        bktrunc(child.ctx, 3);
        std::printf("DONE\n");
      });
      ASSERT_EQ(end.status, 0) << end.out;
      done = end.out.find("DONE") != std::string::npos;
      ASSERT_TRUE(done || end.out.find("CRASH") != std::string::npos) << end.out;
      if (end.out.find("|bktrunc|") != std::string::npos) points += "bktrunc ";
      const std::string both = judgeTruncation(f, v, 8192, 16384, true);
      const std::string jf = both.substr(0, both.find('\n') + 1);
      const std::string jv = both.substr(jf.size());
      const std::string tag = "mode " + std::to_string(mode) + " crash at " + std::to_string(at);
      if (done) {
        EXPECT_EQ(jf, "EXACT\n") << tag;
        EXPECT_EQ(jv, "EXACT\n") << tag;
        continue;
      }
      EXPECT_NE(jf, "HALF\n") << tag;
      EXPECT_NE(jv, "HALF\n") << tag;
      if (jf != "OLD\n" && jv == "OLD\n") sawMixed = true;
    }
    EXPECT_TRUE(done) << mode;
    EXPECT_NE(points, "") << mode;
    // With durable writes some crash falls after the fixed extent changed
    // and before the variable one did.
    if (mode == BKOPEN_UNBUFFERED) {
      EXPECT_TRUE(sawMixed);
    }
  }
}

// Python that judges a grown extent against its copy from before: "OLD",
// "GROWN n" (n whole new blocks, each formatted as a log block) or "HALF".
std::string judgeGrowth(const std::string& path, int bs) {
  return daktest::python(
      "import struct\n"
      "p='" + path + "'\n"
      "o=open(p+'.orig','rb').read(); c=open(p,'rb').read()\n"
      "bs=" + std::to_string(bs) + "\n"
      "n=(len(c)-len(o))//bs\n"
      "ok=c[:len(o)]==o and len(c)%bs==0 and n>0 and all("
      "struct.unpack_from('<I',c,len(o)+i*bs+12)[0]==7 for i in range(n))\n"
      "print('OLD' if c==o else ('GROWN %d'%n) if ok else 'HALF')\n");
}

TEST(GrowthCrash, ACrashLeavesWholeFormattedBlocksAndAReturnedGrowthIsOnDisk) {
  // An after-image extent's synchronous writes (each durable) and buffered
  // ones (held until the flush); a before-image extent's bulk growth, with
  // reliable writes over both descriptors or without them (held until the
  // flush).
  struct Case {
    int32_t mode;
    int raw;
    uint8_t kind;
  } cases[] = {{BKOPEN_UNBUFFERED, 0, BKETYPE_AI},
               {BKOPEN_BUFFERED, 0, BKETYPE_AI},
               {BKOPEN_BOTH, 1, BKETYPE_BI},
               {BKOPEN_BUFFERED, 0, BKETYPE_BI}};
  for (const Case& c : cases) {
    const int32_t mode = c.mode;
    SCOPED_TRACE(::testing::Message() << "mode " << mode << " raw " << c.raw << " kind " << int(c.kind));
    sttest::Env env;
    const std::string p = env.path("g.b1");
    bool done = false;
    std::vector<std::string> seen;
    for (int at = 2; at <= 20 && !done; ++at) {
      writeExtent(p, 10, 1, c.kind == BKETYPE_AI ? DBMAI : DBMBI);
      daktest::ForkedEnd end = daktest::forkChild([&] {
        sttest::Env child;
        crashAt(child, at);
        child.pub.raw = c.raw;
        bkAreaDesc* a = logArea(child, 3, c.kind, 10, {p}, {1}, 0, mode);
        const int64_t added = bkxtn(child.ctx, a, 64);
        // Ends at once: what was not flushed is lost.
        std::printf("DONE %lld\n", static_cast<long long>(added));
        std::fflush(stdout);
        daktest::childExit(0);
      });
      ASSERT_EQ(end.status, 0) << end.out;
      done = end.out.find("DONE 79") != std::string::npos;
      ASSERT_TRUE(done || end.out.find("CRASH") != std::string::npos) << end.out;
      seen.push_back(judgeGrowth(p, 1024));
      EXPECT_NE(seen.back(), "HALF\n") << mode << " at " << at;
    }
    ASSERT_TRUE(done) << mode;
    // The returned growth is on disk in both modes.
    EXPECT_EQ(seen.back(), "GROWN 79\n") << mode;
    if (c.kind == BKETYPE_BI) {
      // One write of all 79 blocks: a crash at the flush after it.
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[0], "OLD\n");
      continue;
    }
    // Five writes of at most 16 blocks: crashes before the second to the
    // fifth, then at the flush.
    ASSERT_EQ(seen.size(), 6u) << mode;
    if (mode == BKOPEN_UNBUFFERED) {
      EXPECT_EQ(seen[0], "GROWN 16\n");
      EXPECT_EQ(seen[3], "GROWN 64\n");
      EXPECT_EQ(seen[4], "GROWN 79\n");
    } else {
      for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i], "OLD\n") << i;
    }
  }
}

}  // namespace
