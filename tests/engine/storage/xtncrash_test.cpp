// Area extension on a database on disk under power losses: transactions
// take blocks from a Type I area (one variable extent) and from an object
// of a Type II area (a full fixed extent, then a variable one) until both
// areas have grown several times. A child runs them with its crash record
// set to crash at a write try, a power loss taking every write not yet
// flushed; the next open recovers. Then the files (read with Python's
// struct) must agree with the area object blocks: the total counts the
// blocks the extents hold, the high-water mark lies within it and at or
// above the mark of the last transaction whose end returned, every file
// holds whole blocks; and the recovered areas grow again. A soak runs the
// same with a pool too small for a cluster, whose new blocks are written
// straight to the extent before the log holds their note.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmtrans.h"
#include "engine/api/dsmuser.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/env/usrctl.h"
#include "engine/log/rltxe.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkcluster.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/objblk_format.h"
#include "engine/storage/objlist_format.h"
#include "support/forked.h"
#include "support/oracle.h"
#include "support/powerloss.h"
#include "support/testdb.h"

using namespace dak;

// Its own namespace: the folder's test files are compiled as one unit.
namespace xtncrash_test {

namespace {

namespace fs = std::filesystem;

constexpr int32_t kBs = 1024;
constexpr int32_t kT1 = 7;  // Type I, one variable extent
constexpr int32_t kT2 = 8;  // Type II, cluster size 8: a fixed extent, then a variable one
constexpr int kTxns = 4;
constexpr int kPerTxn = 50;  // blocks taken from each area per transaction

std::vector<daktest::TestDbArea> areas() {
  return {daktest::TestDbArea{DSMAREA_SCHEMA, 1, 5, {16}, 0}, daktest::TestDbArea{kT1, 1, 5, {16}, 0},
          daktest::TestDbArea{kT2, 8, 6, {32, 32}, 0}};
}

DBKEY dbk(int32_t area, int64_t block) { return block << (area == kT1 ? 5 : 6); }

int printMessage(void*, int, const char*, int number, const char*, char*, MsgArgs args) {
  std::printf("MSG %d", number);
  for (const MsgArg& a : args) {
    if (a.kind() == MsgArg::Kind::Int) std::printf(" %lld", static_cast<long long>(a.asInt()));
    if (a.kind() == MsgArg::Kind::Text) std::printf(" %.*s", int(a.asText().size()), a.asText().data());
  }
  std::printf("\n");
  return 0;
}

// The pool's buffers (-B) of every connection of a sweep.
int32_t gBuffers = 400;

dsmContext* connect(const std::string& base) {
  dsmContext* c = nullptr;
  if (daktest::connectPrivateUser(base, "t", 0x3, reinterpret_cast<void (*)()>(&printMessage), nullptr,
                                  gBuffers, &c) != 0)
    return nullptr;
  return c;
}

bool transaction(dsmContext* c, int mode) {
  int32_t sp = 0;
  return dsmTransaction(c, &sp, mode, nullptr, nullptr) == 0;
}

// One block off a free chain under the transaction-end lock, as the row
// and index managers take one; its dbkey.
DBKEY take(dsmContext* c, int32_t area, DBKEY obj, uint8_t type) {
  rlTXElock(c, TXE_SHARE, 6);
  const QP q = bkAcRemove1stEntry(c, area, obj, type, FREECHN, BK_RMCOUNT_NONE, nullptr);
  DBKEY got = 0;
  if (q) {
    got = bmBuf(c, q)->bt_dbkey;
    bmReleaseBuffer(c, q);
  }
  rlTXEunlock(c);
  return got;
}

// The Type II area's one object (an index), made in its own transaction
// before the runs: its object block's dbkey.
DBKEY makeObject(dsmContext* c) {
  if (!transaction(c, DSMTXN_START)) return 0;
  rlTXElock(c, TXE_SHARE, 6);
  objListEntry own{};
  own.serialNumber = static_cast<uint64_t>(bkObjSerialNum(c));
  own.objectType = 2;
  own.objectId = 11;
  const QP q = bkGetFromFreeChain(c, bkAreaDescOf(c, kT2), &own, dbk(kT2, BK_AREA_OBJBLOCK), 0, OBJECTBLK,
                                  BK_TAKE_FIRST, BK_RMCOUNT_NONE);
  DBKEY got = 0;
  if (q) {
    got = bmBuf(c, q)->bt_dbkey;
    bmReleaseBuffer(c, q);
    own.objDbkey = got;
    bkObjListAddEntry(c, kT2, dbk(kT2, BK_AREA_OBJBLOCK), &own);
  }
  rlTXEunlock(c);
  return transaction(c, DSMTXN_COMMIT) ? got : 0;
}

// The areas' marks as their object blocks hold them: "mark1 mark2".
std::string marks(dsmContext* c) {
  std::string s;
  for (const int32_t area : {kT1, kT2}) {
    uint8_t* b = nullptr;
    const QP q = bmLocateBuffer2(c, area, dbk(area, BK_AREA_OBJBLOCK), BM_SHARE, &b, nullptr, nullptr);
    s += (s.empty() ? "" : " ") + std::to_string(q ? bkObjBlk(bkAreaDescOf(c, area), b)->hiWaterBlock : -1);
    if (q) bmReleaseBuffer(c, q);
  }
  return s;
}

// `txns` transactions, each taking kPerTxn blocks of each area; after each
// end "ENDED t mark1 mark2". With the crash record, a take that grew its
// area says so with the write tries before and after it: "GREW from to".
// Nonzero when a step failed.
int work(dsmContext* c, DBKEY obj, int txns, const bkCrashEntry* e = nullptr) {
  const auto taken = [&](int32_t area, DBKEY from, uint8_t type) {
    const int32_t tries = e ? e->tries : 0;
    const int64_t blocks = bkflen(c, area);
    const bool got = take(c, area, from, type) != 0;
    if (e && bkflen(c, area) > blocks) std::printf("\nGREW %d %d\n", tries, e->tries);
    return got;
  };
  for (int t = 0; t < txns; ++t) {
    if (!transaction(c, DSMTXN_START)) return 5;
    for (int i = 0; i < kPerTxn; ++i) {
      if (!taken(kT1, dbk(kT1, BK_AREA_OBJBLOCK), RMBLK)) return 4;
      if (!taken(kT2, obj, IDXBLK)) return 4;
    }
    if (!transaction(c, DSMTXN_COMMIT)) return 6;
    std::printf("\nENDED %d %s\n", t, marks(c).c_str());
    std::fflush(stdout);
  }
  return 0;
}

// Per area "total held mark whole": block 2's total and mark, the blocks
// the extents hold (each file's blocks less its header block), and whether
// every file holds whole blocks.
std::string filesSay(const std::string& base) {
  std::ostringstream py;
  py << "import struct, os\nbs = " << kBs << "\n";
  for (const int32_t area : {kT1, kT2}) {
    py << "files = [";
    for (int i = 1; fs::exists(daktest::extentPath(base, area, i)); ++i)
      py << "'" << daktest::extentPath(base, area, i) << "',";
    py << "]\n"
       << "b = open(files[0], 'rb').read()[2 * bs:3 * bs]\n"
       << "off = " << (area == kT1 ? "16" : "struct.unpack_from('<H', b, 18)[0]") << "\n"
       << "tot, hw = struct.unpack_from('<qq', b, off + 96)\n"
       << "held = sum(os.path.getsize(f) // bs - 1 for f in files)\n"
       << "whole = all(os.path.getsize(f) % bs == 0 for f in files)\n"
       << "print(tot, held, hw, int(whole))\n";
  }
  return daktest::python(py.str());
}

// The Type II area's blocks beyond its mark, up to its total, that carry
// their own dbkey: formatted by an allocation whose notes the log lost.
int formattedBeyondMark(const std::string& base) {
  std::ostringstream py;
  py << "import struct\nbs = " << kBs << "\nfiles = [";
  for (int i = 1; fs::exists(daktest::extentPath(base, kT2, i)); ++i)
    py << "'" << daktest::extentPath(base, kT2, i) << "',";
  py << "]\n"
     << "data = b''.join(open(f, 'rb').read()[bs:] for f in files)\n"
     << "b = data[bs:2 * bs]\n"
     << "tot, hw = struct.unpack_from('<qq', b, struct.unpack_from('<H', b, 18)[0] + 96)\n"
     << "print(sum(1 for n in range(hw + 1, tot + 1)\n"
     << "          if struct.unpack_from('<q', data, (n - 1) * bs + 32)[0] == n << 6))\n";
  return std::stoi(daktest::python(py.str()));
}

struct CrashedRun {
  daktest::ForkedEnd end;
  std::vector<std::string> ended;  // "mark1 mark2" after each transaction's end
  std::vector<std::pair<int32_t, int32_t>> grew;  // write tries around each growth
  bool crashed = false;
  bool inGrowth = false;  // the crash was at the extension writer's write or flush
  int32_t tries = 0;
};

CrashedRun runChild(const std::string& base, DBKEY obj, int32_t at) {
  CrashedRun r;
  r.end = daktest::forkChild([&] {
    ::setenv("BKCRASHNUMBER", "2718604429", 1);
    daktest::powerLossOn();
    dsmContext* c = connect(base);
    if (!c) daktest::childExit(3);
    bkCrashEntry& e = daktest::armCrashTry(c, at);
    std::printf("\nFITS %d\n", int(bkClusterFitsPool(c, 8)));
    if (const int rc = work(c, obj, kTxns, &e)) daktest::childExit(rc);
    std::printf("\nTRIES %d\n", e.tries);
    std::fflush(stdout);
    dsmUserDisconnect(c, 8);
    dsmContextDelete(c);
  });
  std::istringstream in(r.end.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ENDED ", 0) == 0) r.ended.push_back(line.substr(line.find(' ', 6) + 1));
    if (line.rfind("TRIES ", 0) == 0) r.tries = std::stoi(line.substr(6));
    if (line.rfind("GREW ", 0) == 0) {
      std::istringstream g(line.substr(5));
      int32_t from = 0, to = 0;
      g >> from >> to;
      r.grew.emplace_back(from, to);
    }
    // The forced crash's own line names the crash point first.
    if (line.rfind("MSG 0 bkxtnwrite ", 0) == 0 || line.rfind("MSG 0 bkxtnfile ", 0) == 0) r.inGrowth = true;
    if (line == "CRASHED") r.crashed = true;
  }
  return r;
}

// The open that recovers and a clean close ("MARKS mark1 mark2" after the
// recovery), or with `grow` an open, one more transaction (the areas grow
// again) and a clean close.
daktest::ForkedEnd reopen(const std::string& base, DBKEY obj, bool grow) {
  return daktest::forkChild([&] {
    dsmContext* c = connect(base);
    if (!c) daktest::childExit(3);
    std::printf("\nMARKS %s\n", marks(c).c_str());
    // The recovered descriptors carry block 2's marks: the free-chain take
    // refuses a head above the descriptor's.
    std::string described;
    for (const int32_t area : {kT1, kT2})
      described += (described.empty() ? "" : " ") + std::to_string(bkAreaDescOf(c, area)->hiWaterBlock);
    if (described != marks(c)) {
      std::printf("\nDESCRIBED %s\n", described.c_str());
      daktest::childExit(9);
    }
    std::fflush(stdout);
    if (grow) {
      if (const int rc = work(c, obj, 1)) daktest::childExit(rc);
    }
    if (dsmUserDisconnect(c, 8) != 0) daktest::childExit(8);
    dsmContextDelete(c);
  });
}

// The files as a recovered database must leave them: each area's total the
// blocks its extents hold, its mark within it, whole blocks; `floor` and
// `ceiling` bound the recovered marks ("mark1 mark2").
void expectFilesAgree(const std::string& base, const std::string& floor, const std::string& ceiling,
                      const std::string& recovered) {
  std::istringstream f(filesSay(base)), lo(floor), hi(ceiling), got(recovered);
  for (const int32_t area : {kT1, kT2}) {
    SCOPED_TRACE("area " + std::to_string(area));
    int64_t tot = -1, held = -2, hw = -1, whole = 0, low = 0, high = 0, mark = -1;
    f >> tot >> held >> hw >> whole;
    lo >> low;
    hi >> high;
    got >> mark;
    EXPECT_EQ(tot, held);
    EXPECT_LE(hw, tot);
    EXPECT_EQ(whole, 1);
    EXPECT_GE(mark, low);
    EXPECT_LE(mark, high);
  }
}

// The runs crashed at write tries `at` gives (every one, or those of the
// takes that grew an area and every `step`-th of the rest): each power loss
// recovers to files that agree with the object blocks, marks no lower than
// the last ended transaction left them, and areas that grow again. With
// `buffers` too few for a Type II cluster the new clusters' blocks are
// written straight to the extents, before the log holds their notes.
void crashSweep(bool everyTry, int32_t step, int32_t buffers = 400) {
  gBuffers = buffers;
  struct Reset {
    ~Reset() { gBuffers = 400; }
  } reset;
  daktest::ScratchDir dir;
  const std::string live = dir / "live", saved = dir / "saved";
  fs::create_directories(live);
  const std::string base = live + "/db";
  ASSERT_EQ(daktest::makeObjectDb(base, kBs, areas()), 0);
  // Opened from its area rows, as every database is: the open reconciles
  // each area's object block with its files before recovery.
  dbSetAreaList(base.c_str(), nullptr, 0);
  const std::string before = filesSay(base);
  DBKEY obj = 0;
  std::string start;
  {
    const daktest::ForkedEnd made = daktest::forkChild([&] {
      dsmContext* c = connect(base);
      if (!c) daktest::childExit(3);
      const DBKEY o = makeObject(c);
      std::printf("\nOBJ %lld %s\n", static_cast<long long>(o), marks(c).c_str());
      if (dsmUserDisconnect(c, 8) != 0) daktest::childExit(8);
      dsmContextDelete(c);
    });
    ASSERT_EQ(made.status, 0) << made.out;
    const size_t at = made.out.find("\nOBJ ");
    ASSERT_NE(at, std::string::npos) << made.out;
    std::istringstream in(made.out.substr(at + 5));
    long long o = 0, m1 = 0, m2 = 0;
    in >> o >> m1 >> m2;
    obj = DBKEY(o);
    start = std::to_string(m1) + " " + std::to_string(m2);
  }
  ASSERT_NE(obj, 0);
  daktest::saveFiles(live, saved);

  const CrashedRun whole = runChild(base, obj, 0);
  ASSERT_EQ(whole.end.status, 0) << whole.end.out;
  ASSERT_FALSE(whole.crashed);
  ASSERT_NE(whole.end.out.find(buffers < 400 ? "\nFITS 0\n" : "\nFITS 1\n"), std::string::npos) << whole.end.out;
  ASSERT_EQ(whole.ended.size(), size_t(kTxns)) << whole.end.out;
  // The runs grew both areas several times, the Type II one past its fixed
  // extent.
  {
    std::istringstream b(before), a(filesSay(base));
    for (const int32_t area : {kT1, kT2}) {
      int64_t tot0 = 0, held0 = 0, hw0 = 0, w0 = 0, tot1 = 0, held1 = 0, hw1 = 0, w1 = 0;
      b >> tot0 >> held0 >> hw0 >> w0;
      a >> tot1 >> held1 >> hw1 >> w1;
      EXPECT_GE(held1, held0 + 3 * 64) << "area " << area;
    }
  }
  ASSERT_GE(whole.grew.size(), 6u) << whole.end.out;
  ASSERT_GT(whole.tries, 20) << whole.end.out;

  int leftFormatted = 0;  // recoveries that found formatted blocks beyond the mark
  const auto check = [&](const CrashedRun& r, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(r.end.status, 0) << r.end.out;
    const daktest::ForkedEnd rec = reopen(base, obj, false);
    ASSERT_EQ(rec.status, 0) << rec.out << "\nthe crashed run:\n"
                             << r.end.out.substr(r.end.out.size() > 2000 ? r.end.out.size() - 2000 : 0);
    const size_t at = rec.out.find("\nMARKS ");
    ASSERT_NE(at, std::string::npos) << rec.out;
    const std::string recovered = rec.out.substr(at + 7, rec.out.find('\n', at + 7) - at - 7);
    const std::string& floor = r.ended.empty() ? start : r.ended.back();
    const size_t next = r.ended.size();
    const std::string& ceiling = next < whole.ended.size() ? whole.ended[next] : whole.ended.back();
    {
      SCOPED_TRACE("recovered");
      expectFilesAgree(base, floor, ceiling, recovered);
    }
    leftFormatted += formattedBeyondMark(base) > 0;
    const daktest::ForkedEnd grown = reopen(base, obj, true);
    ASSERT_EQ(grown.status, 0) << grown.out;
    SCOPED_TRACE("grown again");
    expectFilesAgree(base, recovered, "999999 999999", recovered);
  };
  daktest::restoreFiles(saved, live);
  check(runChild(base, obj, 0), "no crash");

  std::set<int32_t> at;
  for (int32_t k = 2; k <= whole.tries; ++k) {
    bool inGrowth = false;
    for (const auto& [from, to] : whole.grew) inGrowth = inGrowth || (k > from && k <= to);
    if (everyTry || inGrowth || k % step == 0) at.insert(k);
  }
  int crashes = 0, inGrowth = 0;
  for (const int32_t k : at) {
    if (::testing::Test::HasFailure()) return;
    daktest::restoreFiles(saved, live);
    const CrashedRun r = runChild(base, obj, k);
    crashes += r.crashed;
    inGrowth += r.inGrowth;
    check(r, "crash at write try " + std::to_string(k));
  }
  EXPECT_GT(crashes, int(at.size()) / 2);
  // Among them the extension writer's writes and flushes.
  EXPECT_GE(inGrowth, int(whole.grew.size()));
  // A small pool's straight writes reached the disk ahead of their notes.
  if (buffers < 400) {
    EXPECT_GT(leftFormatted, 0);
  }
}

}  // namespace

TEST(ExtensionCrash, APowerLossAtTheTriesOfEveryGrowthLeavesTotalsMarksAndFilesAgreeing) {
  crashSweep(false, 40);
}

// The long form: every write try (label soak).
TEST(ExtensionCrashSoak, DISABLED_EveryWriteTry) { crashSweep(true, 1); }

// A pool too small for a cluster writes each new cluster's blocks but its
// first straight to the extent at once, before the log holds the note that
// made it: beyond the area's and the object's marks and every chain, they
// are passed over by recovery and made again by a later allocation. (A
// soak: its many straight writes make it several minutes long.)
TEST(ExtensionCrashSoak, DISABLED_ClustersWrittenStraightToTheExtentLeaveTheAreasAgreeing) {
  crashSweep(false, 40, 20);
}

// An extent added to the Type I area: the object block's note, applied
// without being logged, and the flush of block 2 that makes it durable,
// cut by a power loss at each write try and right after them. The reopened
// area's block 2 (read with Python's struct) holds the total before the
// addition or after it, never a torn block, with its mark unchanged; after
// the last try it holds the new total; and the descriptor's copy of the
// mark is block 2's.
TEST(ExtensionCrash, APowerLossAtOrAfterAnAddedExtentsObjectBlockNoteLeavesBlockTwoWholeAndItsCopy) {
  daktest::ScratchDir dir;
  const std::string live = dir / "live", saved = dir / "saved";
  fs::create_directories(live);
  const std::string base = live + "/db";
  std::vector<daktest::TestDbArea> one = areas(), two = areas();
  two[1].extentBlocks = {16, 16};
  ASSERT_EQ(daktest::makeTestDb(base, kBs, one), 0);
  const std::string added = daktest::extentPath(base, kT1, 2);
  int64_t tot0 = 0, held0 = 0, hw0 = 0, whole0 = 0;
  std::istringstream(filesSay(base)) >> tot0 >> held0 >> hw0 >> whole0;
  ASSERT_EQ(held0, tot0);
  held0 += 15;  // the new extent's blocks but its header
  daktest::saveFiles(live, saved);

  // The file is made first, in the same session, as the call that adds an
  // extent does before the object block counts it.
  const auto run = [&](int32_t at) {
    fs::remove(added);
    return daktest::forkChild([&] {
      ::setenv("BKCRASHNUMBER", "2718604429", 1);
      daktest::powerLossOn();
      dsmContext* c = connect(base);
      if (!c) daktest::childExit(3);
      if (bkExtentCreateFile(c, 16, kT1, 2, BKETYPE_DATA, added.c_str()) != 0) daktest::childExit(4);
      bkCrashEntry& e = daktest::armCrashTry(c, at);
      if (bkExtentUpdateObj(c, 16, kT1, 2, added.c_str()) != 0) daktest::childExit(5);
      std::printf("\nTRIES %d\n", e.tries);
      std::fflush(stdout);
      daktest::powerLossNow();
    });
  };
  const daktest::ForkedEnd whole = run(0);
  ASSERT_EQ(whole.status, 0) << whole.out;
  const size_t triesAt = whole.out.find("\nTRIES ");
  ASSERT_NE(triesAt, std::string::npos) << whole.out;
  const int tries = std::stoi(whole.out.substr(triesAt + 7));
  ASSERT_GE(tries, 1) << "block 2 was never written";
  for (int32_t at = 2; at <= tries + 1; ++at) {
    SCOPED_TRACE("crash at write try " + std::to_string(at) + " of " + std::to_string(tries));
    daktest::restoreFiles(saved, live);
    const daktest::ForkedEnd r = run(at > tries ? 0 : at);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\nCRASHED\n"), std::string::npos) << r.out;
    daktest::installAreaList(base, two);
    const daktest::ForkedEnd back = daktest::forkChild([&] {
      dsmContext* c = connect(base);
      std::fflush(stdout);
      if (!c) daktest::childExit(3);
      std::printf("\nCOPY %lld\n", static_cast<long long>(bkAreaDescOf(c, kT1)->hiWaterBlock));
      if (dsmUserDisconnect(c, 8) != 0) daktest::childExit(8);
      dsmContextDelete(c);
    });
    daktest::installAreaList(base, one);
    ASSERT_EQ(back.status, 0) << back.out << "\nthe crashed run:\n" << r.out;
    const size_t copyAt = back.out.find("\nCOPY ");
    ASSERT_NE(copyAt, std::string::npos) << back.out;
    int64_t tot = 0, held = 0, hw = 0, wholeBlocks = 0;
    std::istringstream(filesSay(base)) >> tot >> held >> hw >> wholeBlocks;
    EXPECT_EQ(held, held0);
    EXPECT_EQ(wholeBlocks, 1);
    EXPECT_TRUE(tot == tot0 || tot == held0) << tot;
    if (at > tries) {
      EXPECT_EQ(tot, held0) << "the flushed note was lost";
    }
    EXPECT_EQ(hw, hw0);
    EXPECT_EQ(std::stoll(back.out.substr(copyAt + 6)), hw) << "the descriptor's copy is not block 2's mark";
  }
}

}  // namespace xtncrash_test
