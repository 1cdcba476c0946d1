// The master block and extent headers: every field at its disk offset as
// Python's struct reads it, the version refusal, the defaults of old master
// blocks, the stamps of an open and the verification of extents.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/storage/bkmstr.h"
#include "engine/storage/bkio.h"
#include "runtime/fileio.h"
#include "engine/log/pagecache.h"
#include "storagetest.h"
#include "support/failio.h"
#include "support/forked.h"
#include "support/packed.h"

using namespace dak;

// Its own namespace: the folder's test files are compiled as one unit.
namespace mstrblk_test {

namespace {

constexpr int32_t kBlock = 1024;
constexpr uint16_t kVersion = (kBlock & DBBLKSIZE_MASK) | DBVERSION;

// An extent header of `blocks` blocks made byte by byte: dbVersion at 16,
// extentType at 18, dateVerification at 22, creation dates at 24 and 28,
// last-open dates at 32 and 36, native order.
std::string header(int version, int type, int dv, uint32_t c0, uint32_t c1, uint32_t o0,
                   uint32_t o1, int blocks) {
  std::string b(static_cast<size_t>(blocks * kBlock), '\0');
  auto put16 = [&](size_t off, uint16_t v) { std::memcpy(&b[off], &v, 2); };
  auto put32 = [&](size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); };
  put16(16, static_cast<uint16_t>(version));
  put16(18, static_cast<uint16_t>(type));
  put16(22, static_cast<uint16_t>(dv));
  put32(24, c0);
  put32(28, c1);
  put32(32, o0);
  put32(36, o1);
  return b;
}

// A database "db" in `env`: the structure file (header, control block
// naming the schema extent by a leading dot) and the schema extent
// db.d1 with its header and an empty master block.
void makeDatabase(sttest::Env& env, int structVersion = kVersion) {
  std::string st = header(structVersion, DBMSTR, 0, 1000, 1000, 2000, 2000, 2);
  std::memcpy(&st[kBlock + 32], "./db.d1", 7);
  sttest::writeFile(env.path("db.db"), st);
  sttest::writeFile(env.path("db.d1"), header(kVersion, DBMDB, 0, 1000, 1000, 2000, 2000, 3));
}

struct Field {
  const char* name;
  int offset;  // as the layout table gives it
  int width;
  std::function<void(MSTRBLK&, uint64_t)> set;
};

#define FIELD(f, off, w) \
  Field { #f, off, w, [](MSTRBLK& m, uint64_t v) { m.f = static_cast<decltype(m.f)>(v); } }

const std::vector<Field>& fields() {
  static const std::vector<Field> all = {
      FIELD(mb_dbvers, 16, 2),         FIELD(mb_dbMinorVers, 20, 4),
      FIELD(mb_clientMinorVers, 24, 4), FIELD(mb_dbstate, 28, 2),
      FIELD(mb_cfilnum, 30, 2),        FIELD(mb_tainted, 32, 2),
      FIELD(mb_flags, 34, 2),          FIELD(mb_SaveKeyEvents, 37, 1),
      FIELD(mb_largeFilesEnabled, 38, 1), FIELD(mb_XAsupportEnabled, 39, 1),
      FIELD(mb_areaHWM, 40, 4),        FIELD(mb_lasttask, 44, 4),
      FIELD(mb_replai.aibegin, 48, 4), FIELD(mb_replai.ainew, 52, 4),
      FIELD(mb_replai.aigennbr, 56, 4), FIELD(mb_replai.aiopen, 60, 4),
      FIELD(mb_repllstmod, 64, 4),     FIELD(mb_replupdctr, 68, 4),
      FIELD(mb_tlwrtloc64, 72, 8),     FIELD(mb_aiSequence, 80, 4),
      FIELD(mb_ai.aibegin, 88, 4),     FIELD(mb_ai.ainew, 92, 4),
      FIELD(mb_ai.aigennbr, 96, 4),    FIELD(mb_ai.aiopen, 100, 4),
      FIELD(mb_lstmod, 104, 4),        FIELD(mb_aiwrtloc, 108, 4),
      FIELD(mb_aictr, 112, 4),         FIELD(mb_aiflgs, 116, 1),
      FIELD(mb_wrd, 117, 1),           FIELD(mb_wdcrc, 118, 2),
      FIELD(mb_biopen, 120, 4),        FIELD(mb_biprev, 124, 4),
      FIELD(mb_rltime, 128, 4),        FIELD(mb_rlclsize, 132, 2),
      FIELD(mb_bhvolno, 134, 2),       FIELD(mb_aisync, 136, 1),
      FIELD(mb_chgd, 137, 1),          FIELD(mb_bistate, 138, 1),
      FIELD(mb_langok, 139, 1),        FIELD(br_language, 140, 1),
      FIELD(br_usrfl, 141, 1),         FIELD(mb_aiseq, 142, 2),
      FIELD(mb_buovl, 144, 2),         FIELD(mb_buseq, 146, 2),
      FIELD(mb_crdate, 148, 4),        FIELD(mb_oprdate, 152, 4),
      FIELD(mb_oppdate, 156, 4),       FIELD(mb_fbdate, 160, 4),
      FIELD(mb_ibdate, 164, 4),        FIELD(mb_ibseq, 168, 4),
      FIELD(mb_dbcnt, 172, 2),         FIELD(mb_bicnt, 174, 2),
      FIELD(mb_lightai, 200, 1),       FIELD(mb_crd, 201, 1),
      FIELD(mb_replEnabled, 202, 1),   FIELD(mb_pdrEnabled, 203, 1),
      FIELD(mb_replRET, 204, 4),       FIELD(mb_tlwrtloc, 212, 4),
      FIELD(mb_tlwrtoffset, 216, 4),   FIELD(mb_aiwrtloc64, 220, 8),
      FIELD(mb_biblksize, 228, 2),     FIELD(mb_aiblksize, 230, 2),
      FIELD(mb_maxArgnclts, 232, 4),   FIELD(mb_txnSequence, 236, 8),
      FIELD(mb_lastLogOpSeq, 244, 8),  FIELD(mb_fmaDBContent, 252, 8),
      FIELD(mb_fmaDBEnabled, 260, 8),  FIELD(mb_rlAgeFloorDone, 268, 1),
      FIELD(mb_biReopenOffset, 272, 4), FIELD(mb_biReopenBlock, 276, 8),
      FIELD(mb_encPolicyArea, 284, 4), FIELD(mb_aicnt, 616, 2),
      FIELD(mb_aibusy_extent, 618, 2), FIELD(mb_seqblk, 620, 4),
      FIELD(mb_dbrecid, 624, 4),       FIELD(mb_shutdown, 628, 4),
      FIELD(mb_timestamp, 632, 4),     FIELD(mb_shmid, 636, 4),
      FIELD(mb_semid, 640, 4),         FIELD(mb_objectRoot, 644, 4),
      FIELD(mb_replFlags, 648, 4),     FIELD(mb_dsrCRAISeq, 652, 4),
      FIELD(mb_dsrCRLoc, 656, 8),      FIELD(mb_dsrCROffset, 664, 4),
      FIELD(mb_dsrRCBlock, 668, 4),    FIELD(mb_objSerialNum, 672, 8),
      FIELD(mb_fmaEnabledCRC, 680, 2), FIELD(mb_fmaContentCRC, 682, 2),
      FIELD(mb_maxcluster, 684, 2),    FIELD(mb_clustEnabled, 686, 2),
  };
  return all;
}
#undef FIELD

TEST(MasterBlock, EveryFieldAtItsOffsetWrittenAndReadBack) {
  sttest::Env env;
  makeDatabase(env);
  MSTRBLK m;
  std::memset(&m, 0, sizeof m);
  std::ostringstream want, ask;
  uint64_t seed = 0x1122334455667788ull;
  for (const Field& f : fields()) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const uint64_t v = f.width == 8 ? seed : seed & ((uint64_t{1} << (8 * f.width)) - 1);
    f.set(m, v);
    want << f.offset << " " << v << "\n";
    ask << f.offset << " " << f.width << "\n";
  }
  std::memcpy(m.mb_nicknm, "nick-name-12", 12);
  std::memcpy(m.mb_stamp, "stamp-08", 8);
  std::strcpy(m.mb_biEncId, "bi-policy-identifier");
  std::strcpy(m.mb_aiEncId, "ai-policy-identifier");
  std::strcpy(m.mb_spathnm, "/some/structure/path");
  want << "nick-name-12 stamp-08 bi-policy-identifier ai-policy-identifier /some/structure/path "
          "rest-zero\n";
  ASSERT_EQ(bkWriteMasterBlock(env.ctx, env.path("db").c_str(), &m), BKMB_OK);

  const std::string py = daktest::python(
      "import struct,sys\n"
      "d=open('" + env.path("db.d1") + "','rb').read()\n"
      "blk=d[" + std::to_string(kBlock) + ":" + std::to_string(2 * kBlock) + "]\n"
      "for line in sys.stdin:\n"
      "  off,w=map(int,line.split())\n"
      "  print(off, struct.unpack_from('<'+{1:'B',2:'H',4:'I',8:'Q'}[w],blk,off)[0])\n"
      "t=lambda o,n: blk[o:o+n].split(b'\\0')[0].decode()\n"
      "print(t(188,12),t(176,8),t(288,22),t(310,22),t(360,256),"
      "'rest-zero' if blk[688:]==bytes(len(blk)-688) else 'rest-dirty')\n",
      ask.str());
  EXPECT_EQ(py, want.str());

  MSTRBLK back;
  std::memset(&back, 0xee, sizeof back);
  ASSERT_EQ(bkReadMasterBlock(env.ctx, env.path("db").c_str(), &back, -1), BKMB_OK);
  EXPECT_EQ(std::memcmp(&back, &m, sizeof m), 0);
  EXPECT_EQ(env.pub.largeFiles, m.mb_largeFilesEnabled ? 1 : 0);
  EXPECT_TRUE(env.messages.empty());
}

TEST(MasterBlock, AnotherFormatVersionIsRefusedWith44) {
  sttest::Env env;
  makeDatabase(env, (kBlock & DBBLKSIZE_MASK) | 149);
  MSTRBLK m{};
  EXPECT_EQ(bkReadMasterBlock(env.ctx, env.path("db.db").c_str(), &m, -1), BKMB_VERSION);
  ASSERT_EQ(env.numbers(), std::vector<int>{44});
  EXPECT_EQ(env.messages[0].args, (std::vector<std::string>{"149", std::to_string(kVersion)}));
  EXPECT_EQ(bkWriteMasterBlock(env.ctx, env.path("db").c_str(), &m), BKMB_VERSION);
  env.messages.clear();
  EXPECT_EQ(bkDbVersionCheck(env.ctx, 0x0800 | 151, BKVERS_EXPLAIN), -1);
  EXPECT_EQ(env.numbers(), (std::vector<int>{44, 1609}));
  // The conversion utility reads any version.
  env.db.usrType = 0x1200;
  EXPECT_EQ(bkDbVersionCheck(env.ctx, 0x0800 | 151, 0), 0);
}

TEST(MasterBlock, ZeroLogBlockSizesReadBackAsDefaults) {
  sttest::Env env;
  makeDatabase(env);
  MSTRBLK m{};
  m.mb_aiblksize = 4096;  // replaced along with the before-image size
  ASSERT_EQ(bkWriteMasterBlock(env.ctx, env.path("db").c_str(), &m), BKMB_OK);
  MSTRBLK back{};
  ASSERT_EQ(bkReadMasterBlock(env.ctx, env.path("db").c_str(), &back, -1), BKMB_OK);
  EXPECT_EQ(daktest::byValue(back.mb_biblksize), 1024);
  EXPECT_EQ(daktest::byValue(back.mb_aiblksize), 1024);
  EXPECT_EQ(daktest::byValue(back.mb_rlclsize), 1);
  MSTRBLK kept{};
  kept.mb_biblksize = 8192;
  kept.mb_aiblksize = 2048;
  kept.mb_rlclsize = 4;
  EXPECT_EQ(bkFixMasterBlock(env.ctx, &kept), 0);
  EXPECT_EQ(daktest::byValue(kept.mb_aiblksize), 2048);
}

TEST(MasterBlock, MissingFilesAndUnreadableBlocks) {
  sttest::Env env;
  MSTRBLK m{};
  EXPECT_EQ(bkReadMasterBlock(env.ctx, env.path("none").c_str(), &m, -1), BKMB_NOOPEN);
  EXPECT_EQ(env.numbers(), std::vector<int>{43});
  makeDatabase(env);
  sttest::writeFile(env.path("db.d1"), std::string(100, '\0'));  // no block 1
  env.messages.clear();
  EXPECT_EQ(bkReadMasterBlock(env.ctx, env.path("db").c_str(), &m, -1), BKMB_IOERROR);
  EXPECT_EQ(env.numbers(), std::vector<int>{3543});
}

// The master block is block 1 of the schema extent at the database's block
// size, which its extent header and the structure file's give: a size no
// database has (not a power of two, past the largest), or two that differ,
// is damage, and a write at the offset it names lands inside other blocks
// while the master block stays as it was. Refused with 4521 naming the
// file, nothing read or written; a schema extent whose header gives no
// size takes the structure file's.
TEST(MasterBlock, ABlockSizeNoDatabaseHasOrTwoThatDifferAreRefused) {
  struct Case {
    const char* what;
    int structSize, extentSize;  // in the headers' version words
    const char* named;           // the file 4521 names; null: sound
    int said;                    // the size it names
  };
  const Case cases[] = {
      {"extent of 1536", kBlock, 1536, "db.d1", 1536},
      {"extent of 65024", kBlock, 0xfe00, "db.d1", 0xfe00},
      {"extent of 2048 beside 1024", kBlock, 2048, "db.d1", 2048},
      {"structure of 1536", 1536, 0, "db.db", 1536},
      {"structure of 512", 512, 512, "db.db", 512},
      {"extent without a size", kBlock, 0, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sttest::Env env;
    makeDatabase(env, (c.structSize & DBBLKSIZE_MASK) | DBVERSION);
    std::string d1 = header((c.extentSize & DBBLKSIZE_MASK) | DBVERSION, DBMDB, 0, 1000, 1000,
                            2000, 2000, 70);
    std::memset(&d1[3 * kBlock], 0x5a, d1.size() - 3 * kBlock);
    sttest::writeFile(env.path("db.d1"), d1);
    MSTRBLK m{};
    m.mb_dbvers = 150;
    m.mb_shmid = 77;
    const int wrote = bkWriteMasterBlock(env.ctx, env.path("db").c_str(), &m);
    MSTRBLK back{};
    const int read = bkReadMasterBlock(env.ctx, env.path("db").c_str(), &back, -1);
    if (c.named) {
      EXPECT_EQ(wrote, BKMB_IOERROR);
      EXPECT_EQ(read, BKMB_IOERROR);
      EXPECT_TRUE(sttest::readFile(env.path("db.d1")) == d1) << "the schema extent changed";
      ASSERT_EQ(env.numbers(), (std::vector<int>{4521, 4521}));
      EXPECT_EQ(env.messages[0].args,
                (std::vector<std::string>{std::to_string(c.said), env.path(c.named)}));
    } else {
      EXPECT_EQ(wrote, BKMB_OK);
      EXPECT_EQ(read, BKMB_OK);
      EXPECT_EQ(daktest::byValue(back.mb_shmid), 77);
      EXPECT_TRUE(env.messages.empty()) << ::testing::PrintToString(env.numbers());
      // Only the master block changed.
      const std::string now = sttest::readFile(env.path("db.d1"));
      EXPECT_TRUE(now.substr(0, kBlock) == d1.substr(0, kBlock)) << "the header block changed";
      EXPECT_TRUE(now.substr(2 * kBlock) == d1.substr(2 * kBlock)) << "a block past the master block changed";
    }
  }
}

// The block size comes from the structure file's extent header: a header
// that cannot be read whole is named (3543 with the path) instead of an
// unexplained 0 that ends the open with nothing said.
int gPreadErrno = 0;

TEST(DbBlockSize, AnUnreadableStructureHeaderIsNamed) {
  const struct Case {
    const char* what;
    size_t bytes;  // of the structure file
    int err;       // of every pread, 0 for none
  } cases[] = {
      {"sound", 2 * kBlock, 0},
      {"cut inside its header", 10, 0},
      {"empty", 0, 0},
      {"reads fail", 2 * kBlock, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sttest::Env env;
    const std::string p = env.path("db.db");
    sttest::writeFile(p, header(kVersion, DBMSTR, 0, 1000, 1000, 2000, 2000, 2).substr(0, c.bytes));
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    gPreadErrno = c.err;
    if (c.err != 0) {
      utIo.pread = [](int, void*, size_t, off_t) -> ssize_t {
        errno = gPreadErrno;
        return -1;
      };
    }
    const int32_t got = bkGetDbBlockSize(env.ctx, fd, p.c_str());
    utIoReset();
    ::close(fd);
    const bool sound = c.bytes >= kBlock && c.err == 0;
    EXPECT_EQ(got, sound ? kBlock : 0);
    EXPECT_EQ(env.numbers(), sound ? std::vector<int>{} : std::vector<int>{3543});
    if (!sound) {
      EXPECT_EQ(env.find(3543) ? env.find(3543)->args.at(0) : "", p);
    }
  }
}

// The open takes the database's block size from the structure file's
// header: a size no database has is refused there (0, the file named with
// 4521) rather than made the pool's block size; each usable one stands.
TEST(DbBlockSize, ASizeNoDatabaseHasIsRefusedAndNamed) {
  for (const int size : {512, 1536, 3072, 0xfe00, 0, 1024, 2048, 4096, 8192, 16384, 32768}) {
    SCOPED_TRACE(size);
    sttest::Env env;
    const std::string p = env.path("db.db");
    sttest::writeFile(p, header((size & DBBLKSIZE_MASK) | DBVERSION, DBMSTR, 0, 1000, 1000, 2000, 2000, 2));
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int32_t got = bkGetDbBlockSize(env.ctx, fd, p.c_str());
    ::close(fd);
    const bool usable = size >= 1024 && size <= 32768 && (size & (size - 1)) == 0;
    EXPECT_EQ(got, usable ? size : 0);
    if (usable) {
      EXPECT_TRUE(env.messages.empty()) << ::testing::PrintToString(env.numbers());
    } else {
      ASSERT_EQ(env.numbers(), std::vector<int>{4521});
      EXPECT_EQ(env.messages[0].args, (std::vector<std::string>{std::to_string(size), p}));
    }
  }
}

// The master block written outside the pool is taken as on disk by its
// callers: a write that fails at once or after half, a failed flush and a
// failed close each answer BKMB_IOERROR with 5436, never BKMB_OK.
int syncFails(int) {
  errno = EIO;
  return -1;
}
int gClosed = 0;
int closeFails(int fd) {
  ++gClosed;
  ::close(fd);
  errno = EIO;
  return -1;
}

TEST(MasterBlock, AFailedWriteFlushOrCloseIsAnIoError) {
  struct Case {
    const char* what;
    std::function<void()> install;
  } cases[] = {
      {"write", [] { daktest::failPwritesFrom(0, false, ENOSPC); }},
      {"write after half", [] { daktest::failPwritesFrom(0, true, ENOSPC); }},
      {"flush", [] { bkioFunctions.sync = syncFails; }},
      {"close", [] { gClosed = 0; utIo.close = closeFails; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sttest::Env env;
    makeDatabase(env);
    MSTRBLK m{};
    m.mb_dbstate = DBCLOSED;
    c.install();
    const int rc = bkWriteMasterBlock(env.ctx, env.path("db").c_str(), &m);
    utIoReset();
    bkioFunctionsReset();
    EXPECT_EQ(rc, BKMB_IOERROR);
    EXPECT_EQ(env.numbers(), std::vector<int>{5436});
  }
  EXPECT_EQ(gClosed, 1);  // the descriptor is closed once, not again on the way out
}

// The master block written outside the pool is a crash point of its own,
// and the crash comes before any byte of it reaches the file.
TEST(MasterBlock, AForcedCrashComesBeforeTheWrite) {
  const auto end = daktest::forkChild([] {
    ::setenv("BKCRASHNUMBER", "2718604429", 1);
    sttest::Env env;
    env.echo = true;
    static bkCrashEntry table[2]{};
    table[1].mode = 2;  // (mode 1 crashes at random)
    table[1].tries = 1;
    env.slot.uc_usrnum = 1;
    env.db.pcrashtbl = table;
    env.db.crashEntries = 2;
    bkCrashExit = [](int status) {
      std::printf("CRASH %d tries %d\n", status, table[1].tries);
      std::fflush(stdout);
      daktest::childExit(status);
    };
    makeDatabase(env);
    std::printf("FILE %s\n", env.path("db.d1").c_str());
    std::fflush(stdout);
    MSTRBLK m{};
    m.mb_dbstate = DBCLOSED;
    m.mb_shmid = 0x5a5a5a5a;
    std::printf("RETURNED %d\n", bkWriteMasterBlock(env.ctx, env.path("db").c_str(), &m));
  });
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_NE(end.out.find("MSG 0 [%BForced crash before %s file %s %l\n] |bkWriteMasterBlock|"),
            std::string::npos)
      << end.out;
  EXPECT_NE(end.out.find("CRASH 0 tries 2"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
  const size_t at = end.out.find("FILE ");
  ASSERT_NE(at, std::string::npos) << end.out;
  const std::string path = end.out.substr(at + 5, end.out.find('\n', at) - at - 5);
  // The master block (block 1 of the schema extent) is still all zeros.
  const std::string d1 = sttest::readFile(path);
  ASSERT_EQ(d1.size(), 3u * kBlock);
  EXPECT_EQ(d1.substr(kBlock, kBlock), std::string(kBlock, '\0'));
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

// ---- extent headers -------------------------------------------------------------

struct Headers : ::testing::Test {
  sttest::Env env;
  // Areas 1 (structure file), 3 (before-image) and 6 (two data extents).
  // db_7.d2 takes the creation and last-open dates given for slot 0.
  void build(int structDv, uint32_t otherCreation = 1000, uint32_t otherOpen = 2000) {
    sttest::writeFile(env.path("db.db"), header(kVersion, DBMSTR, structDv, 1000, 1001, 2000, 2001, 2));
    sttest::writeFile(env.path("db.b1"), header(kVersion, DBMBI, 0, 1000, 1001, 2000, 2001, 2));
    sttest::writeFile(env.path("db.d1"), header(kVersion, DBMDB, 0, 1000, 1001, 2000, 2001, 2));
    sttest::writeFile(env.path("db_7.d2"),
                      header(kVersion, DBMDB, 0, otherCreation, 1001, otherOpen, 2001, 2));
    ASSERT_EQ(bkAreaTableCreate(env.ctx, 10), 0);
    add(1, DSMAREA_TYPE_DATA, {"db.db"});
    add(3, DSMAREA_TYPE_BI, {"db.b1"});
    add(6, DSMAREA_TYPE_DATA, {"db.d1", "db_7.d2"});
  }
  void add(int number, int type, const std::vector<std::string>& names) {
    std::vector<std::string> paths;
    std::vector<bkExtentRecord> recs;
    for (const std::string& n : names) paths.push_back(env.path(n));
    const uint8_t kind = type == DSMAREA_TYPE_BI ? BKETYPE_BI : BKETYPE_DATA;
    for (const std::string& p : paths) recs.push_back(sttest::extent(kind, 0, p));
    bkAreaDesc* a = bkLoadFileTable(env.ctx, static_cast<int>(recs.size()), recs.data());
    a->areaNumber = static_cast<uint32_t>(number);
    a->areaType = type;
    sttest::sizeExtents(a, 10, std::vector<int64_t>(recs.size(), 1));
    ASSERT_EQ(bkAreaTablePut(env.ctx, a), 0);
  }
  // dateVerification and both last-open dates of each file, as Python reads them.
  std::string stamps() {
    return daktest::python(
        "import struct\n"
        "for n in ['db.db','db.b1','db.d1','db_7.d2']:\n"
        "  h=open('" + env.dir + "/'+n,'rb').read(40)\n"
        "  print(n, struct.unpack_from('<H',h,22)[0], struct.unpack_from('<2I',h,32))\n");
  }
  EXTHDR structHeader() {
    EXTHDR h;
    std::memcpy(&h, sttest::readFile(env.path("db.db")).data(), sizeof h);
    return h;
  }
};

TEST_F(Headers, StampingWritesTheOtherSlotAndSwitchesOnlyTheStructureFile) {
  build(1);
  ASSERT_EQ(bkUpdateExtentHeaders(env.ctx, 5000, 0, env.db.pbkAreas), 0);
  EXPECT_EQ(stamps(),
            "db.db 0 (5000, 2001)\n"
            "db.b1 0 (5000, 2001)\n"
            "db.d1 0 (5000, 2001)\n"
            "db_7.d2 0 (5000, 2001)\n");
  ASSERT_EQ(bkUpdateExtentHeaders(env.ctx, 6000, 1, env.db.pbkAreas), 0);
  EXPECT_EQ(stamps(),
            "db.db 1 (5000, 6000)\n"
            "db.b1 0 (5000, 6000)\n"
            "db.d1 0 (5000, 6000)\n"
            "db_7.d2 0 (5000, 6000)\n");
  EXPECT_TRUE(env.messages.empty());
  // The stamped database verifies against its structure file.
  const EXTHDR h = structHeader();
  bkAreaDesc* data = env.db.pbkAreas->areas[6];
  EXPECT_EQ(bkVerifyExtentHeader(env.ctx, &h, data), 0);
}

// A power loss at any point of the stamping (what it keeps of unflushed
// writes: none, any subset, the newest torn) leaves files that verify
// against the structure file as it then is: the structure file's new slot
// is never on disk beside an extent still holding the old date there.
TEST_F(Headers, EveryPowerLossDuringTheStampingLeavesFilesThatVerify) {
  pagecache::Model model;  // before the extents are opened
  build(0);
  const std::vector<std::string> names = {"db.db", "db.b1", "db.d1", "db_7.d2"};
  std::map<std::string, std::vector<uint8_t>> base;
  for (const std::string& n : names) {
    const std::string b = sttest::readFile(env.path(n));
    base[env.path(n)] = std::vector<uint8_t>(b.begin(), b.end());
  }
  ASSERT_EQ(bkUpdateExtentHeaders(env.ctx, 6000, 1, env.db.pbkAreas), 0);
  const std::vector<pagecache::Event> events = pagecache::state().events;
  ASSERT_FALSE(events.empty());
  const std::vector<size_t> by = pagecache::flushes(events);
  // Every write made so far as if flushed: a file whose unflushed writes
  // all reached the disk.
  const std::vector<size_t> allKept(events.size(), 0);
  int switched = 0, cases = 0;
  for (size_t k = 0; k <= events.size(); ++k) {
    // Each file keeps its unflushed writes or loses them, independently.
    for (unsigned kept = 0; kept < (1u << names.size()); ++kept, ++cases) {
      SCOPED_TRACE("crash after event " + std::to_string(k) + " of " + std::to_string(events.size()) +
                   ", unflushed writes kept in files " + std::to_string(kept));
      for (size_t j = 0; j < names.size(); ++j) {
        const std::string path = env.path(names[j]);
        const std::vector<uint8_t> image = pagecache::imageAt(events, (kept >> j) & 1 ? allKept : by, k, path,
                                                              base[path], pagecache::Crash::Drop);
        sttest::writeFile(path, std::string(image.begin(), image.end()));
      }
      const EXTHDR h = structHeader();
      switched += h.dateVerification == 1;
      env.messages.clear();
      for (const int a : {3, 6})
        EXPECT_EQ(bkVerifyExtentHeader(env.ctx, &h, env.db.pbkAreas->areas[a]), 0)
            << "area " << a << ": " << ::testing::PrintToString(env.numbers());
    }
  }
  // The sweep saw the structure file both before and after its switch.
  EXPECT_GT(switched, 0);
  EXPECT_LT(switched, cases);
}

TEST_F(Headers, AreasMarkedOutOfDateChecksAreNotStamped) {
  build(0);
  env.db.pbkAreas->areas[3]->extents[0].extentType |= BKETYPE_NODATECHECK;
  ASSERT_EQ(bkUpdateExtentHeaders(env.ctx, 7000, 1, env.db.pbkAreas), 0);
  EXPECT_NE(stamps().find("db.b1 0 (2000, 2001)"), std::string::npos);
}

TEST_F(Headers, AnExtentOfAnotherDatabaseFailsVerification) {
  build(0, 999);
  const EXTHDR h = structHeader();
  EXPECT_EQ(bkVerifyExtentHeader(env.ctx, &h, env.db.pbkAreas->areas[6]), 2);
  ASSERT_EQ(env.numbers(), (std::vector<int>{9214, 9212, 9216, 605}));
  EXPECT_EQ(env.messages[1].args[0], env.path("db_7.d2"));
  const time_t t999 = 999, t1000 = 1000;
  char a[32], b[32];
  ::ctime_r(&t999, a);
  ::ctime_r(&t1000, b);
  EXPECT_EQ(env.messages[1].args[1], std::string(a, 24));
  EXPECT_EQ(env.messages[2].args[0], std::string(b, 24));
}

TEST_F(Headers, AnExtentLastOpenedElsewhereFailsVerification) {
  build(0, 1000, 1999);
  const EXTHDR h = structHeader();
  EXPECT_EQ(bkVerifyExtentHeader(env.ctx, &h, env.db.pbkAreas->areas[6]), 2);
  EXPECT_EQ(env.numbers(), (std::vector<int>{9215, 9213, 9217, 605, 1486}));
}

TEST_F(Headers, BeforeImageVersionOfLongExtents) {
  build(0);
  bkAreaDesc* bi = env.db.pbkAreas->areas[3];
  bi->extents[0].extlen = 4 << 10;  // four blocks: its version is tested
  std::string file = sttest::readFile(env.path("db.b1"));
  file.resize(5 * kBlock);
  const uint32_t v = 7 | 0x80000000u;  // enciphered mark ignored
  std::memcpy(&file[kBlock + 12], &v, 4);
  sttest::writeFile(env.path("db.b1"), file);
  const EXTHDR h = structHeader();
  EXPECT_EQ(bkVerifyExtentHeader(env.ctx, &h, bi), 0);
  ::setenv("BKBIVERSIONNUMBER", "6", 1);
  EXPECT_EQ(bkVerifyExtentHeader(env.ctx, &h, bi), 2);
  ::unsetenv("BKBIVERSIONNUMBER");
  EXPECT_EQ(env.numbers(), (std::vector<int>{9971, 9972}));
  EXPECT_EQ(env.messages[1].args[0], "7");
}

}  // namespace

// ---- IPC identifiers, index invalidation, after-image versions -------------------

namespace {

// Puts a little-endian field of `width` bytes into the master block of db.d1.
void putMaster(sttest::Env& env, int offset, int width, uint32_t value) {
  std::string d1 = sttest::readFile(env.path("db.d1"));
  std::memcpy(&d1[static_cast<size_t>(kBlock + offset)], &value, static_cast<size_t>(width));
  sttest::writeFile(env.path("db.d1"), d1);
}

// The master block's mb_dbstate, mb_tainted, mb_shmid and mb_semid as
// Python reads them.
std::string pythonMaster(sttest::Env& env) {
  return daktest::python("import struct\n"
                         "b=open('" + env.path("db.d1") + "','rb').read()[" +
                         std::to_string(kBlock) + ":]\n"
                         "print((struct.unpack_from('<H',b,28)[0], struct.unpack_from('<H',b,32)[0]),"
                         " struct.unpack_from('<ii',b,636))\n");
}

struct Ipc : ::testing::Test {
  sttest::Env env;
  std::string db;
  void SetUp() override {
    makeDatabase(env);
    db = env.path("db");
    putMaster(env, 28, 2, DBCLOSED);
    putMaster(env, 636, 4, 4242);  // mb_shmid
    putMaster(env, 640, 4, 77);    // mb_semid
    // Log sizes set, so that no default of an old master block is written.
    putMaster(env, 132, 2, 2);
    putMaster(env, 228, 4, 4096 | (4096u << 16));
  }
};

TEST_F(Ipc, GetHandsCreatorsThePreviousIdsAndOthersTheCurrentOnes) {
  struct Case {
    int32_t usrType;
    bool creator;
  } cases[] = {
      {0, true},        // no user type
      {0x1, true},      // broker
      {0x40, true},     // batch
      {0x2, false},     // server
      {0x4, false},     // self-service client
      {0x20, false},    // utility
      {0x1200, false},  // a special kind
  };
  for (const Case& c : cases) {
    env.db.usrType = c.usrType;
    dbIpcIds ids{-1, -1, -1, -1};
    ASSERT_EQ(bkGetIPC(env.ctx, db.c_str(), &ids), 0) << c.usrType;
    const dbIpcIds want = c.creator ? dbIpcIds{77, -1, 4242, -1} : dbIpcIds{-1, 77, -1, 4242};
    EXPECT_EQ(std::memcmp(&ids, &want, sizeof ids), 0)
        << c.usrType << ": " << ids.prevSemid << " " << ids.semid << " " << ids.prevShmid << " "
        << ids.shmid;
  }
  EXPECT_TRUE(env.messages.empty());
  // An empty database gives nothing.
  putMaster(env, 28, 2, DBVOID);
  dbIpcIds ids{-1, -1, -1, -1};
  env.db.usrType = 0x1;
  EXPECT_EQ(bkGetIPC(env.ctx, db.c_str(), &ids), 0);
  EXPECT_EQ(ids.prevShmid, -1);
  EXPECT_EQ(ids.prevSemid, -1);
}

TEST_F(Ipc, GetFailures) {
  dbIpcIds ids{-1, -1, -1, -1};
  env.db.usrType = 0x2;
  // No database: the open's message only.
  EXPECT_EQ(bkGetIPC(env.ctx, env.path("none").c_str(), &ids), -1);
  EXPECT_EQ(env.numbers(), std::vector<int>{43});
  // A master block that cannot be read: 6070, except for a self-service user.
  sttest::writeFile(env.path("db.d1"), std::string(100, '\0'));
  env.messages.clear();
  EXPECT_EQ(bkGetIPC(env.ctx, db.c_str(), &ids), -1);
  EXPECT_EQ(env.numbers(), (std::vector<int>{3543, 6070}));
  EXPECT_EQ(env.messages[1].args, (std::vector<std::string>{db, "1"}));
  env.messages.clear();
  env.db.usrType = 0x4;
  EXPECT_EQ(bkGetIPC(env.ctx, db.c_str(), &ids), -1);
  EXPECT_EQ(env.numbers(), std::vector<int>{3543});
  // Another format version.
  makeDatabase(env, (kBlock & DBBLKSIZE_MASK) | 149);
  env.messages.clear();
  EXPECT_EQ(bkGetIPC(env.ctx, db.c_str(), &ids), -1);
  EXPECT_EQ(env.numbers(), std::vector<int>{44});
  const dbIpcIds untouched{-1, -1, -1, -1};
  EXPECT_EQ(std::memcmp(&ids, &untouched, sizeof ids), 0);
}

TEST_F(Ipc, PutRecordsTheServersIdsForTheBrokerOnly) {
  const dbIpcIds ids{11, 12, 13, 14};
  const std::string before = sttest::readFile(env.path("db.d1"));
  env.db.usrType = 0x20;  // a utility changes nothing
  EXPECT_EQ(bkPutIPC(env.ctx, db.c_str(), &ids), 0);
  EXPECT_EQ(sttest::readFile(env.path("db.d1")), before);
  env.db.usrType = 0x1;
  EXPECT_EQ(bkPutIPC(env.ctx, db.c_str(), &ids), 0);
  EXPECT_EQ(pythonMaster(env), "(2, 0) (14, 12)\n");
  // Nothing else of the file moved.
  std::string after = sttest::readFile(env.path("db.d1"));
  std::memcpy(&after[kBlock + 636], &before[kBlock + 636], 8);
  EXPECT_EQ(after, before);
  // The broker reads back what it stored as the previous ids.
  dbIpcIds back{-1, -1, -1, -1};
  ASSERT_EQ(bkGetIPC(env.ctx, db.c_str(), &back), 0);
  EXPECT_EQ(back.prevShmid, 14);
  EXPECT_EQ(back.prevSemid, 12);
  EXPECT_TRUE(env.messages.empty());
  // An empty database is left alone.
  putMaster(env, 28, 2, DBVOID);
  const std::string voidFile = sttest::readFile(env.path("db.d1"));
  const dbIpcIds other{1, 2, 3, 4};
  EXPECT_EQ(bkPutIPC(env.ctx, db.c_str(), &other), 0);
  EXPECT_EQ(sttest::readFile(env.path("db.d1")), voidFile);
}

TEST_F(Ipc, PutFailures) {
  const dbIpcIds ids{11, 12, 13, 14};
  env.db.usrType = 0x1;
  EXPECT_EQ(bkPutIPC(env.ctx, env.path("none").c_str(), &ids), BKMB_NOOPEN);
  EXPECT_EQ(env.numbers(), (std::vector<int>{43, 6070}));
  EXPECT_EQ(env.messages[1].args, (std::vector<std::string>{env.path("none"), "-1"}));
  sttest::writeFile(env.path("db.d1"), std::string(100, '\0'));
  env.messages.clear();
  EXPECT_EQ(bkPutIPC(env.ctx, db.c_str(), &ids), BKMB_IOERROR);
  EXPECT_EQ(env.numbers(), (std::vector<int>{3543, 6070}));
  makeDatabase(env, (kBlock & DBBLKSIZE_MASK) | 151);
  env.messages.clear();
  EXPECT_EQ(bkPutIPC(env.ctx, db.c_str(), &ids), -1);
  EXPECT_EQ(env.numbers(), std::vector<int>{44});
}

struct Invalidate : ::testing::Test {
  sttest::Env env;
  MSTRBLK m{};
  std::string db;
  void SetUp() override {
    makeDatabase(env);
    db = env.path("db");
    putMaster(env, 28, 2, DBOPEN);
    putMaster(env, 32, 2, 0x4);  // NONRAW, kept
    ASSERT_EQ(bkReadMasterBlock(env.ctx, db.c_str(), &m, -1), BKMB_OK);
    env.db.pmstrblk = &m;
    env.db.pdbname = db.c_str();
    env.db.singleUsr = 1;
  }
};

TEST_F(Invalidate, MarksEveryIndexAndWritesTheMasterBlock) {
  EXPECT_EQ(bkInvalidateIndexes(env.ctx), BKIX_DONE);
  EXPECT_EQ(daktest::byValue(m.mb_tainted), 0x24);
  EXPECT_EQ(pythonMaster(env), "(1, 36) (0, 0)\n");
  // Once marked, a second call changes nothing.
  const std::string marked = sttest::readFile(env.path("db.d1"));
  EXPECT_EQ(bkInvalidateIndexes(env.ctx), BKIX_ALREADY_MARKED);
  EXPECT_EQ(sttest::readFile(env.path("db.d1")), marked);
  EXPECT_TRUE(env.messages.empty());
}

TEST_F(Invalidate, RefusalsLeaveTheFileAlone) {
  const std::string before = sttest::readFile(env.path("db.d1"));
  env.db.singleUsr = 0;
  EXPECT_EQ(bkInvalidateIndexes(env.ctx), BKIX_NOT_SINGLE_USER);
  env.db.singleUsr = 1;
  m.mb_ai.ainew = 123456;  // after-imaging is on
  EXPECT_EQ(bkInvalidateIndexes(env.ctx), BKIX_AI_ON);
  EXPECT_EQ(daktest::byValue(m.mb_tainted), 0x4);
  EXPECT_EQ(sttest::readFile(env.path("db.d1")), before);
  // A master block that cannot be written is not claimed marked.
  m.mb_ai.ainew = 0;
  ::unlink(env.path("db.d1").c_str());
  EXPECT_EQ(bkInvalidateIndexes(env.ctx), -1);
  EXPECT_EQ(daktest::byValue(m.mb_tainted), 0x4);
  EXPECT_EQ(env.numbers(), std::vector<int>{43});
}

// An after-image extent: its header block, then block 1 whose first 136
// bytes carry aib_version (12), aib_hlen (16) and aih_extstate (120).
struct AiVersion : ::testing::Test {
  sttest::Env env;
  bkAreaDesc* area = nullptr;
  std::string path = env.path("db.a1");
  void SetUp() override {
    write(2, 7, 128);
    ASSERT_EQ(bkAreaTableCreate(env.ctx, 20), 0);
    bkExtentRecord rec = sttest::extent(BKETYPE_AI | BKETYPE_FIXED, 0, path);
    area = bkLoadFileTable(env.ctx, 1, &rec);
    area->areaNumber = 7;
    area->areaType = DSMAREA_TYPE_AI;
    sttest::sizeExtents(area, 10, {2});
    ASSERT_EQ(bkAreaTablePut(env.ctx, area), 0);
  }
  void write(uint32_t state, uint32_t version, uint16_t hlen) {
    std::string f = header(kVersion, DBMAI, 0, 1000, 1000, 2000, 2000, 3);
    std::memcpy(&f[kBlock + 12], &version, 4);
    std::memcpy(&f[kBlock + 16], &hlen, 2);
    std::memcpy(&f[kBlock + 120], &state, 4);
    sttest::writeFile(env.path("db.a1"), f);
  }
};

TEST_F(AiVersion, BusyAndFullExtentsMustCarryTheVersion) {
  struct Case {
    uint32_t state;
    uint32_t version;
    uint16_t hlen;
    int result;
    std::vector<int> messages;
  } cases[] = {
      {2, 6, 128, 0, {}},                     // empty: not read further
      {0, 6, 128, 0, {}},                     // never used
      {1, 7, 128, 0, {}},                     // busy, this version
      {4, 7 | 0x80000000u, 128, 0, {}},       // full, the cipher mark ignored
      {4, 7 | 0x40000000u, 128, 0, {}},       // the key-marker bit ignored
      {1, 6, 128, 2, {752, 508}},             // older version
      {4, 6, 24, 2, {752, 756, 508}},         // and a header that is not block 0's
      {1, 7, 200, 2, {756, 508}},             // a header too long to be one
  };
  for (const Case& c : cases) {
    write(c.state, c.version, c.hlen);
    env.messages.clear();
    EXPECT_EQ(bkCheckAiVersion(env.ctx, area, &area->extents[0]), c.result)
        << c.state << " " << c.version << " " << c.hlen;
    EXPECT_EQ(env.numbers(), c.messages) << c.state << " " << c.version << " " << c.hlen;
  }
}

TEST_F(AiVersion, TestOverrideAndUnreadableBlock) {
  write(1, 6, 128);
  ::setenv("BKAIVERSIONNUMBER", "6", 1);
  EXPECT_EQ(bkCheckAiVersion(env.ctx, area, &area->extents[0]), 0);
  ::setenv("BKAIVERSIONNUMBER", "66", 1);  // not one character: ignored
  EXPECT_EQ(bkCheckAiVersion(env.ctx, area, &area->extents[0]), 2);
  ::unsetenv("BKAIVERSIONNUMBER");
  EXPECT_EQ(env.numbers(), (std::vector<int>{752, 508}));
  env.messages.clear();
  sttest::writeFile(env.path("db.a1"), std::string(kBlock + 100, '\0'));
  EXPECT_EQ(bkCheckAiVersion(env.ctx, area, &area->extents[0]), -1);
  EXPECT_EQ(env.numbers(), (std::vector<int>{3543, 6109}));
}

// The structure file's header as the extents of the fixtures carry it
// (creation 1000, last open 2000, slot 0).
EXTHDR structureHeader() {
  EXTHDR h;
  std::memcpy(&h, header(kVersion, DBMSTR, 0, 1000, 1000, 2000, 2000, 1).data(), sizeof h);
  return h;
}

// An after-image area takes part in the open's check of the extents only
// while after-imaging is on (and the open is not a confirmed forced one):
// then an extent of another version, or of another database, makes the
// area lose its extents for this open (the open goes on), never taken as
// this build's journal.
TEST_F(AiVersion, AnAreaThatFailsTheOpensCheckLosesItsExtents) {
  MSTRBLK m{};
  const EXTHDR h = structureHeader();
  struct Case {
    const char* what;
    uint32_t ainew;
    bool master, force;
    uint32_t version;
    bool otherDatabase;
    bool kept;
    std::vector<int> messages;
  } cases[] = {
      {"on, this version", 1, true, false, 7, false, true, {}},
      {"on, another version", 1, true, false, 6, false, false, {752, 508}},
      {"on, another database", 1, true, false, 7, true, false, {9214, 9212, 9216, 605}},
      {"off", 0, true, false, 6, false, true, {}},
      {"confirmed forced open", 1, true, true, 6, false, true, {}},
      {"no master block read", 1, false, false, 6, false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(1, c.version, 128);
    if (c.otherDatabase) {
      std::string f = sttest::readFile(path);
      const uint32_t other = 999;
      std::memcpy(&f[24], &other, 4);
      sttest::writeFile(path, f);
    }
    // Python's reading of the planted header: the version and state words.
    EXPECT_EQ(daktest::python("import struct\n"
                              "b=open('" + path + "','rb').read()\n"
                              "print(*struct.unpack_from('<IHxx', b, " + std::to_string(kBlock + 12) + "), "
                              "struct.unpack_from('<I', b, " + std::to_string(kBlock + 120) + ")[0])\n"),
              std::to_string(c.version) + " 128 1\n");
    bkExtentRecord rec = sttest::extent(BKETYPE_AI | BKETYPE_FIXED, 0, path);
    bkAreaDesc* a = bkLoadFileTable(env.ctx, 1, &rec);
    a->areaNumber = 8;
    a->areaType = DSMAREA_TYPE_AI;
    sttest::sizeExtents(a, 10, {2});
    m.mb_ai.ainew = c.ainew;
    env.db.pmstrblk = c.master ? &m : nullptr;
    env.db.confirmForce = c.force ? 1 : 0;
    env.messages.clear();
    EXPECT_EQ(bkVerifyExtentHeader(env.ctx, &h, a), 0);
    EXPECT_EQ(env.numbers(), c.messages);
    EXPECT_EQ(a->numExtents, c.kept ? 1u : 0u);
    bkioDropAreaSlots(env.ctx, a);
    bkFreeFileTable(a);
  }
  env.db.pmstrblk = nullptr;
  env.db.confirmForce = 0;
}

// A transaction-log extent's version (block 1, offset 8) is tested while
// the two-phase-commit log is on: another version is refused with 10039
// and 10040 naming it. While the log is off it is not read; the conversion
// utility reads it whatever it holds.
TEST(TransactionLogVersion, TestedWhileTheLogIsOn) {
  sttest::Env env;
  const std::string path = env.path("db.t1");
  ASSERT_EQ(bkAreaTableCreate(env.ctx, 20), 0);
  MSTRBLK m{};
  const EXTHDR h = structureHeader();
  struct Case {
    const char* what;
    uint8_t lightai;
    bool conversion;
    uint32_t version;
    int result;
    std::vector<int> messages;
  } cases[] = {
      {"on, this version", 1, false, 7, 0, {}},
      {"on, another version", 1, false, 6, 2, {10039, 10040}},
      {"on, a version from the future", 1, false, 8, 2, {10039, 10040}},
      {"off", 0, false, 6, 0, {}},
      {"the conversion utility", 1, true, 6, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sttest::writeFile(path, header(kVersion, DBMTL, 0, 1000, 1000, 2000, 2000, 2));
    // The version planted by Python's struct, as another build would write it.
    daktest::python("import struct\n"
                    "p='" + path + "'\n"
                    "b=bytearray(open(p,'rb').read())\n"
                    "struct.pack_into('<I', b, " + std::to_string(kBlock + 8) + ", " +
                    std::to_string(c.version) + ")\n"
                    "open(p,'wb').write(b)\n");
    bkExtentRecord rec = sttest::extent(BKETYPE_TL | BKETYPE_FIXED, 0, path);
    bkAreaDesc* a = bkLoadFileTable(env.ctx, 1, &rec);
    a->areaNumber = 9;
    a->areaType = DSMAREA_TYPE_TL;
    sttest::sizeExtents(a, 10, {2});
    m.mb_lightai = c.lightai;
    env.db.pmstrblk = &m;
    env.db.usrType = c.conversion ? 0x1200 : 0;
    env.messages.clear();
    EXPECT_EQ(bkVerifyExtentHeader(env.ctx, &h, a), c.result);
    EXPECT_EQ(env.numbers(), c.messages);
    if (c.result != 0 && env.messages.size() == 2 && !env.messages[1].args.empty()) {
      EXPECT_EQ(env.messages[1].args[0], std::to_string(c.version));
    }
    bkioDropAreaSlots(env.ctx, a);
    bkFreeFileTable(a);
  }
  env.db.pmstrblk = nullptr;
  env.db.usrType = 0;
}

}  // namespace

// ---- The version overrides of the three logs ---------------------------------

namespace {

// One extent of each log kind, its block 1 carrying the version `v` where
// its reader looks (the after-image one busy, so that it is read), checked
// with the override variable set to each value: one digit is the version
// expected; any other value is ignored and the build's own version 7 is
// expected, the same way for all three.
TEST(LogVersionOverride, EachLogReadsItsVariableTheSameWay) {
  sttest::Env env;
  ASSERT_EQ(bkAreaTableCreate(env.ctx, 20), 0);
  struct Log {
    const char* variable;
    uint8_t kind;
    int type;
    int versionAt;
    int (*check)(dsmContext*, bkAreaDesc*, bkExtentDesc*);
    const char* file;
  } logs[] = {
      {"BKBIVERSIONNUMBER", BKETYPE_BI, DBMBI, 12, bkCheckBiVersion, "db.b1"},
      {"BKTLVERSIONNUMBER", BKETYPE_TL, DBMTL, 8, bkCheckTLVersion, "db.t1"},
      {"BKAIVERSIONNUMBER", BKETYPE_AI, DBMAI, 12, bkCheckAiVersion, "db.a1"},
  };
  struct Value {
    const char* value;  // null: unset
    uint32_t expected;  // the version that passes
  } values[] = {
      {nullptr, 7}, {"7", 7}, {"6", 6}, {"0", 0},
      // Malformed: ignored, never read as their first character.
      {"66", 7}, {"6x", 7}, {"67", 7}, {"", 7}, {"x", 7}, {" 6", 7}, {"-6", 7},
  };
  for (const Log& log : logs) {
    const std::string path = env.path(log.file);
    for (const uint32_t version : {6u, 7u, 0u}) {
      std::string f = header(kVersion, log.type, 0, 1000, 1000, 2000, 2000, 2);
      std::memcpy(&f[static_cast<size_t>(kBlock + log.versionAt)], &version, 4);
      if (log.kind == BKETYPE_AI) {
        const uint16_t hlen = 128;
        const uint32_t busy = 1;
        std::memcpy(&f[kBlock + 16], &hlen, 2);
        std::memcpy(&f[kBlock + 120], &busy, 4);
      }
      sttest::writeFile(path, f);
      bkExtentRecord rec = sttest::extent(log.kind | BKETYPE_FIXED, 0, path);
      bkAreaDesc* a = bkLoadFileTable(env.ctx, 1, &rec);
      a->areaNumber = 9;
      sttest::sizeExtents(a, 10, {2});
      for (const Value& v : values) {
        SCOPED_TRACE(std::string(log.variable) + "=" + (v.value ? "'" + std::string(v.value) + "'" : "unset") +
                     ", extent version " + std::to_string(version));
        if (v.value)
          ::setenv(log.variable, v.value, 1);
        else
          ::unsetenv(log.variable);
        env.messages.clear();
        const int rc = log.check(env.ctx, a, &a->extents[0]);
        ::unsetenv(log.variable);
        EXPECT_EQ(rc, version == v.expected ? 0 : 2) << ::testing::PrintToString(env.numbers());
      }
      bkioDropAreaSlots(env.ctx, a);
      bkFreeFileTable(a);
    }
  }
}

}  // namespace

}  // namespace mstrblk_test

// A feature number outside the bitmap (a caller's bad id) names no feature:
// it is never read as another feature's bit.
TEST(MasterBlock, AFeatureNumberOutsideTheBitmapIsNeverEnabled) {
  MSTRBLK mb{};
  mb.mb_fmaDBEnabled = (uint64_t{1} << 63) | 1;
  struct Case {
    int32_t id;
    bool on;
  };
  for (const Case c : {Case{0, true}, Case{1, false}, Case{63, true}, Case{64, false}, Case{65, false},
                       Case{-1, false}, Case{-64, false}, Case{INT32_MAX, false}, Case{INT32_MIN, false}}) {
    volatile int32_t id = c.id;  // not folded at compile time
    EXPECT_EQ(mbFeatureEnabled(&mb, id), c.on) << c.id;
  }
  EXPECT_FALSE(mbFeatureEnabled(nullptr, 0));
}
