// Backout under crashes: a recovery killed at any of its writes is finished
// by the next open (also one whose backout runs over cluster switches), a
// rollback to a save point or one stopped before it started is completed
// by recovery, and a block older than the note being backed out stops
// recovery unless that note's undo writes fixed bytes.
//
// The changes are additions to 32-bit cells of three blocks, logged as a
// spare note code given do, undo and logical undo here: an addition undone
// twice (or not at all) leaves a cell off by its amount, so a model of the
// committed additions alone tells every wrong backout.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/latch.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiopen.h"
#include "engine/log/rlbiwrite.h"
#include "engine/log/rlcluster.h"
#include "engine/log/rlnote.h"
#include "engine/log/rlredo.h"
#include "engine/log/rltm.h"
#include "engine/log/rlundo.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkrepl.h"
#include "engine/storage/bmflush.h"
#include "engine/storage/bmint.h"
#include "engine/storage/bmpool.h"
#include "logtest.h"
#include "support/forked.h"
#include "support/hang.h"

using namespace dak;

// Its own namespace: the folder's test files are compiled as one unit.
namespace backout_test {

namespace {

constexpr uint8_t kAdd = 91;  // a spare code: no functions of its own
constexpr uint32_t kCells = 16;
constexpr size_t kCellAt = 100;
constexpr int kUsers = 3;

uint32_t cellOf(const uint8_t* note) {
  uint32_t v;
  std::memcpy(&v, note + 32, 4);
  return v;
}
int32_t amountOf(const uint8_t* note) {
  int32_t v;
  std::memcpy(&v, note + 36, 4);
  return v;
}
uint32_t getCell(const uint8_t* block, uint32_t cell) {
  uint32_t v;
  std::memcpy(&v, block + kCellAt + 4 * cell, 4);
  return v;
}
void putCell(uint8_t* block, uint32_t cell, uint32_t v) { std::memcpy(block + kCellAt + 4 * cell, &v, 4); }

// Backouts that undid a compensation note: one that did not jump over the
// region an earlier backout had finished.
int gCompensationsUndone = 0;

void addDo(dsmContext*, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  if (rlNoteFlags(note) & RL_UNDONE) ++gCompensationsUndone;
  if (block) putCell(block, cellOf(note), getCell(block, cellOf(note)) + static_cast<uint32_t>(amountOf(note)));
}
void addUndo(dsmContext*, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  if (block) putCell(block, cellOf(note), getCell(block, cellOf(note)) - static_cast<uint32_t>(amountOf(note)));
}

// Logs and performs the addition of `amount` to `cell` of the locked block.
void logAdd(dsmContext* ctx, QP q, uint32_t cell, int32_t amount) {
  uint8_t n[40];
  rlInitNote(n, 40, kAdd, RL_PHY | RL_LOGBI, 1);
  std::memcpy(n + 32, &cell, 4);
  std::memcpy(n + 36, &amount, 4);
  rlLogAndDo(ctx, n, q, 0, nullptr);
}

// The logical undo: the opposite addition, logged as a change of its own.
void addLogicalUndo(dsmContext* ctx, uint8_t* note, uint32_t, const uint8_t*) {
  uint8_t* block = nullptr;
  const QP q = bmLocateBuffer2(ctx, static_cast<int32_t>(rlNoteArea(note)), rlNoteDbkey(note), BM_EXCL, &block,
                               nullptr, nullptr);
  logAdd(ctx, q, cellOf(note), -amountOf(note));
  bmReleaseBuffer(ctx, q);
}

// Gives the spare code its functions for the life of the record.
struct AddCode {
  rldisp table[RL_ROWS];
  const rldisp* oldTable;
  rlUndoFn oldUndo;
  AddCode() {
    std::copy(rldisptab, rldisptab + RL_ROWS, table);
    table[kAdd].doFn = addDo;
    table[kAdd].undoFn = addUndo;
    oldTable = prldisp;
    prldisp = table;
    oldUndo = rlUndoRegister(kAdd, addLogicalUndo);
    gCompensationsUndone = 0;
  }
  ~AddCode() {
    prldisp = oldTable;
    rlUndoRegister(kAdd, oldUndo);
  }
  AddCode(const AddCode&) = delete;
  AddCode& operator=(const AddCode&) = delete;
};

struct Change {
  size_t block;
  uint32_t cell;
  int32_t amount;
};

// A database whose pool loses every block change at a crash (the blocks go
// back to what they held when the log was opened), with a model of the
// cells: what the committed additions make of them.
struct Db : logtest::MasterPool {
  AddCode code;
  std::vector<int64_t> blocks{10, 11, 12};
  std::vector<std::vector<uint8_t>> saved;
  std::map<std::pair<size_t, uint32_t>, uint32_t> model;
  std::vector<std::vector<Change>> pending = std::vector<std::vector<Change>>(kUsers);

  // Clusters of 64 blocks: the whole log stays in its first cluster, which
  // redo starts from, as it must when no block write survives.
  explicit Db(int32_t clusterBlocks = 64) : logtest::MasterPool(1024, clusterBlocks) {
    lp.p.env.pub.totalUsers = kUsers + 1;
    closedCleanly();
    lp.p.env.pub.integ = 0;
    rlsetc(ctx);
    lp.p.env.pub.integ = 1;
    EXPECT_EQ(rlseto(ctx, RLOPEN_LOGS), 0) << ::testing::PrintToString(lp.p.env.numbers());
    for (size_t b = 0; b < blocks.size(); ++b) {
      saved.push_back(now(b));
      for (uint32_t c = 0; c < kCells; ++c) model[{b, c}] = getCell(saved.back().data(), c);
    }
  }
  std::vector<uint8_t> now(size_t b) {
    const QP q = lp.p.lock(0, blocks[b], BM_SHARE);
    std::vector<uint8_t> v(lp.p.buf(q)->bt_pblk, lp.p.buf(q)->bt_pblk + 1024);
    lp.p.release(0, q);
    return v;
  }
  void begin(int u) { ASSERT_EQ(tmstrt(lp.p.as(u)), 0); }
  void add(int u, const Change& c) {
    const QP q = lp.p.lock(u, blocks[c.block], BM_EXCL);
    logAdd(lp.p.as(u), q, c.cell, c.amount);
    lp.p.release(u, q);
    pending[u].push_back(c);
  }
  void addRandom(int u, int n, std::mt19937& rnd) {
    for (int i = 0; i < n; ++i)
      add(u, {rnd() % blocks.size(), static_cast<uint32_t>(rnd() % kCells), static_cast<int32_t>(rnd() % 2001) - 1000});
  }
  void commit(int u) {
    ASSERT_EQ(tmend(lp.p.as(u), TM_COMMIT, nullptr, 0), 0);
    for (const Change& c : pending[u]) model[{c.block, c.cell}] += static_cast<uint32_t>(c.amount);
    pending[u].clear();
  }
  // The cells as the blocks hold them against the model of what stands
  // (the committed additions, and `live`'s additions still pending).
  void expectCells(const char* when, const std::vector<int>& live = {}) {
    SCOPED_TRACE(when);
    auto expect = model;
    for (int u : live)
      for (const Change& c : pending[u]) expect[{c.block, c.cell}] += static_cast<uint32_t>(c.amount);
    for (size_t b = 0; b < blocks.size(); ++b) {
      const std::vector<uint8_t> got = now(b);
      for (uint32_t c = 0; c < kCells; ++c) EXPECT_EQ(getCell(got.data(), c), (expect[{b, c}])) << b << "/" << c;
    }
  }
  // The master block as the run last wrote it, the log gone from memory, the
  // blocks as the log's open found them.
  void crash() {
    crashWithBlocks(blocks, saved);
    for (int u = 0; u < kUsers; ++u) {
      lp.p.as(u)->pusrctl->uc_task = 0;
      lp.p.as(u)->pusrctl->uc_txflags = 0;
      lp.p.as(u)->pusrctl->uc_lastBlock = 0;
      lp.p.as(u)->pusrctl->uc_lastOffset = 0;
      pending[u].clear();
    }
    ctx = lp.p.as(0);  // the contexts of all users are one, its user switched
  }
  // A crash after which every block write reached the disk: the blocks keep
  // what they hold now, the log control and transaction table go.
  void crashKeepingBlocks() {
    std::vector<std::vector<uint8_t>> written;
    const int fd = ::open(lp.p.env.path("area6.d").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (size_t b = 0; b < blocks.size(); ++b) {
      written.push_back(now(b));
      ASSERT_EQ(::pwrite(fd, written.back().data(), 1024, blocks[b] * 1024), 1024);
    }
    ::close(fd);
    std::vector<std::vector<uint8_t>> keep = saved;
    saved = written;
    crash();
    saved = keep;
  }
  // The blocks as the disk holds them after another process's crash: what
  // it wrote, none of what it kept in its pool.
  void takeBlocksFromDisk() {
    const int fd = ::open(lp.p.env.path("area6.d").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> v(1024);
    for (int64_t n : blocks) {
      ASSERT_EQ(::pread(fd, v.data(), v.size(), n * 1024), 1024);
      const QP q = lp.p.lock(0, n, BM_EXCL);
      std::memcpy(lp.p.buf(q)->bt_pblk, v.data(), v.size());
      lp.p.buf(q)->bt_notepos = 0;
      lp.p.release(0, q);
    }
    ::close(fd);
  }
  // The master block as the disk holds it, after another process wrote it,
  // and the log's extent as long as that process left its file (a ring
  // grown there is known here only by the file's size).
  void reloadMaster() {
    bkExtentDesc* log = nullptr;
    ASSERT_EQ(bkGetAreaFtbl(ctx, DSMAREA_BI, &log), 0);
    struct stat st {};
    ASSERT_EQ(::stat(lp.file.c_str(), &st), 0);
    log->extlen = st.st_size - log->extFirstOffset;
    log->extEndOffset = st.st_size;
    const int fd = ::open(lp.p.env.path("area6.d").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> b(1024);
    ASSERT_EQ(::pread(fd, b.data(), b.size(), 1024), 1024);
    ::close(fd);
    std::memcpy(static_cast<void*>(mb), b.data(), sizeof(MSTRBLK));
    mb->mb_dbstate = DBOPEN;
  }
  // The open after a crash.
  void recover() {
    ctx = lp.p.as(0);
    lp.p.env.messages.clear();
    ASSERT_EQ(rlseto(ctx, RLOPEN_LOGS), 0) << ::testing::PrintToString(lp.p.env.numbers());
  }
};

// Committed work, two live transactions split by a later commit (the older
// one's first changes lie before the last transaction end, so only the
// logical backout reaches them), enough changes to fill several log blocks.
void twoLiveAcrossACommit(Db& d, uint32_t seed) {
  std::mt19937 rnd(seed);
  d.begin(0);
  d.addRandom(0, 20, rnd);
  d.commit(0);
  d.begin(1);
  d.addRandom(1, 120, rnd);
  d.begin(0);
  d.addRandom(0, 10, rnd);
  d.commit(0);
  d.begin(2);
  d.addRandom(2, 100, rnd);
  d.addRandom(1, 100, rnd);
}

void armCrash(Db& d, int user, int32_t mode, int32_t backout) {
  ::setenv("BKCRASHNUMBER", "2718604429", 1);
  static bkCrashEntry table[8];
  for (bkCrashEntry& e : table) e = bkCrashEntry{};
  table[user].mode = mode;
  table[user].backout = backout;
  d.lp.p.env.db.pcrashtbl = table;
  d.lp.p.env.db.crashEntries = 8;
  bkCrashExit = [](int) {
    std::printf("\nKILLED\n");
    std::fflush(stdout);
    daktest::childExit(0);
  };
}

bool has(const std::string& out, const std::string& s) { return out.find(s) != std::string::npos; }

// The recovery of `d`'s crash, in a child killed before its write `k`
// unless it runs through first; the master block then taken as that child
// left it on disk.
struct Killed {
  bool finished = false;    // the recovery ran through
  bool inPhysical = false;  // killed inside the physical backout
  bool inLogical = false;   // killed inside the logical backout
  std::string out;
};
Killed recoverKilledAt(Db& d, int32_t k) {
  Killed r;
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    d.lp.p.env.echo = true;
    armCrash(d, 0, k, 0);
    const int rc = rlseto(d.ctx, RLOPEN_LOGS);
    std::printf("\nDONE %d\n", rc);
  });
  EXPECT_EQ(end.status, 0) << end.out;
  r.out = end.out;
  d.reloadMaster();
  if (has(end.out, "DONE ")) {
    EXPECT_TRUE(has(end.out, "DONE 0")) << end.out;
    r.finished = true;
  } else {
    EXPECT_TRUE(has(end.out, "Forced crash before") && has(end.out, "KILLED")) << end.out;
    r.inPhysical = has(end.out, "MSG 7163") && !has(end.out, "MSG 5331");
    r.inLogical = has(end.out, "MSG 7162") && !has(end.out, "MSG 12095");
  }
  return r;
}

}  // namespace

// The recovering process is killed before each of its writes in turn, from
// the first until one recovery runs through. Every next open finishes the
// work: the cells hold the committed additions alone, nothing is live, no
// compensation note is undone (the resumed physical backout skips the notes
// already compensated; a later backout jumps over an earlier one's region),
// and a crash right after that recovery finds nothing to back out.
TEST(BackoutCrash, ARecoveryKilledAtAnyWriteIsFinishedByTheNextOpen) {
  int inPhysical = 0, inLogical = 0, killed = 0;
  bool finished = false;
  for (int32_t k = 2; k < 2000 && !finished; ++k) {  // a mode of 1 would crash at random
    SCOPED_TRACE(k);
    Db d;
    twoLiveAcrossACommit(d, 7);
    d.expectCells("before the crash", {1, 2});
    d.crash();
    const Killed r = recoverKilledAt(d, k);
    ASSERT_FALSE(HasFailure());
    finished = r.finished;
    killed += !r.finished;
    inPhysical += r.inPhysical;
    inLogical += r.inLogical;
    d.recover();
    EXPECT_EQ(d.lp.p.env.count(7161), 1);
    d.expectCells("after the next open");
    EXPECT_EQ(tmntask(d.ctx), 0);
    EXPECT_EQ(gCompensationsUndone, 0);
    // Another crash: the log now holds the whole backout.
    d.crash();
    d.recover();
    EXPECT_EQ(d.lp.p.env.count(7163), 0) << ::testing::PrintToString(d.lp.p.env.numbers());
    EXPECT_EQ(d.lp.p.env.count(7162), 0);
    d.expectCells("after a crash right after recovery");
    EXPECT_EQ(gCompensationsUndone, 0);
  }
  EXPECT_TRUE(finished);
  // The sweep reached into both phases, several times each.
  EXPECT_GE(inPhysical, 2) << killed;
  EXPECT_GE(inLogical, 2) << killed;
}

// A transaction rolled back to a save point, then killed: recovery undoes
// what stands of it, the additions the rollback undid not a second time;
// alone, and with another live transaction and a commit after the
// rollback, so that the rollback's own notes reach the logical backout.
TEST(BackoutCrash, RollbackToASavePointThenKilled) {
  for (const bool others : {false, true}) {
    SCOPED_TRACE(others);
    Db d;
    std::mt19937 rnd(11);
    d.begin(0);
    d.addRandom(0, 10, rnd);
    d.commit(0);
    d.begin(1);
    d.addRandom(1, 15, rnd);
    int32_t sp = 1;
    ASSERT_EQ(tmMarkSavePoint(d.lp.p.as(1), &sp, TM_SP_MARK, nullptr, 0, 0), 0);
    const size_t kept = d.pending[1].size();
    d.addRandom(1, 15, rnd);
    if (others) {
      d.begin(2);
      d.addRandom(2, 10, rnd);
    }
    int32_t to = 1;
    tmrej(d.lp.p.as(1), 0, &to);
    d.pending[1].resize(kept);
    d.expectCells("after the rollback to the save point", {1, 2});
    d.addRandom(1, 5, rnd);
    if (others) {
      d.begin(0);
      d.addRandom(0, 5, rnd);
      d.commit(0);
      d.addRandom(2, 5, rnd);
    }
    d.crash();
    d.recover();
    EXPECT_EQ(d.lp.p.env.count(7163), 1);
    EXPECT_EQ(d.lp.p.env.count(12095), 1);
    d.expectCells("after recovery");
    EXPECT_EQ(tmntask(d.ctx), 0);
    EXPECT_EQ(gCompensationsUndone, 0);
  }
}

// The forced exit before a rollback stops the process before anything of
// the transaction is undone; the next open backs it out whole.
TEST(BackoutCrash, ARollbackStoppedBeforeItBeginsIsFinishedByTheNextOpen) {
  Db d;
  std::mt19937 rnd(5);
  d.begin(0);
  d.addRandom(0, 10, rnd);
  d.commit(0);
  d.begin(1);
  d.addRandom(1, 25, rnd);
  rlbiflsh(d.ctx, -1);
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    d.lp.p.env.echo = true;
    armCrash(d, 1, 0, 1);
    tmrej(d.lp.p.as(1), 0, nullptr);
    std::printf("ROLLED BACK\n");
  });
  EXPECT_TRUE(has(end.out, "Forced exit before %s for pid %i")) << end.out;
  EXPECT_TRUE(has(end.out, "|tmrej|")) << end.out;
  EXPECT_FALSE(has(end.out, "ROLLED BACK")) << end.out;
  EXPECT_EQ(end.status, 0) << end.out;
  d.crash();
  d.recover();
  EXPECT_EQ(d.lp.p.env.count(7163), 1);
  d.expectCells("after the next open");
  EXPECT_EQ(tmntask(d.ctx), 0);
}

// A block older than the note being backed out (its update counter below
// the note's): 7164, 7165 with the block, its counter and the note's, 7166;
// then a note whose undo writes fixed bytes (a block replace) is backed out
// over it, and any other note stops recovery fatally (17486). The counters
// come from the log as an independent reader finds it.
TEST(BackoutCrash, BlockOlderThanTheNoteBackedOut) {
  struct Case {
    const char* name;
    bool replace;  // the live change is a block replace; else an addition
  } cases[] = {{"fixed-byte undo goes on", true}, {"additive undo stops", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db d;
    d.begin(1);
    const QP q = d.lp.p.lock(1, d.blocks[1], BM_EXCL);
    if (c.replace) {
      const uint8_t bytes[8] = {9, 8, 7, 6, 5, 4, 3, 2};
      bkReplace(d.lp.p.as(1), q, d.lp.p.buf(q)->bt_pblk + kCellAt, bytes, 8);
    } else {
      logAdd(d.lp.p.as(1), q, 0, 77);
    }
    d.lp.p.release(1, q);
    const std::vector<logtest::Rec> notes = d.lp.readBack().notes;
    long long noteCounter = -1;
    for (const logtest::Rec& r : notes)
      if (r.code == (c.replace ? int(RL_BKREPL) : int(kAdd)) && r.dbkey == bmtest::dbk(d.blocks[1])) noteCounter = r.updctr;
    ASSERT_GT(noteCounter, 0);
    // The block loses the change: it is back as the log's open found it.
    {
      const QP b = d.lp.p.lock(0, d.blocks[1], BM_EXCL);
      std::memcpy(d.lp.p.buf(b)->bt_pblk, d.saved[1].data(), 1024);
      d.lp.p.release(0, b);
    }
    const uint32_t blockCounter = [&] {
      uint32_t v;
      std::memcpy(&v, d.saved[1].data() + 12, 4);
      return v;
    }();
    ASSERT_LT(blockCounter, noteCounter);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      d.lp.p.env.echo = true;
      const int rc = rlUndoAll(d.ctx);
      const std::vector<uint8_t> got = d.now(1);
      std::printf("\nRC %d SAME %d\n", rc, std::memcmp(got.data() + 16, d.saved[1].data() + 16, 1024 - 16) == 0);
    });
    const std::string older = "MSG 7165 |" + std::to_string(bmtest::dbk(d.blocks[1])) + "|" +
                              std::to_string(blockCounter) + "|" + std::to_string(noteCounter);
    EXPECT_TRUE(has(end.out, "MSG 7164")) << end.out;
    EXPECT_TRUE(has(end.out, older)) << end.out;
    EXPECT_TRUE(has(end.out, "MSG 7166")) << end.out;
    EXPECT_LT(end.out.find("MSG 7164"), end.out.find("MSG 7166")) << end.out;
    if (c.replace) {
      EXPECT_FALSE(has(end.out, "MSG 17486")) << end.out;
      EXPECT_TRUE(has(end.out, "RC 1 SAME 1")) << end.out;
    } else {
      EXPECT_TRUE(has(end.out, "MSG 17486")) << end.out;
      EXPECT_FALSE(has(end.out, "RC ")) << end.out;
    }
  }
}

// A live transaction whose beginning the backward walk never reaches (the
// table holds it, as redo's snapshot of an older cluster leaves it, but the
// log read back ends first): the backout cannot end it, and recovery must
// stop fatally (17860, naming how many were left), never report the
// logical backout done with transactions still live.
TEST(BackoutCrash, ALiveTransactionWithoutItsBeginningInTheLogStopsRecovery) {
  for (const int ghosts : {0, 1, 2}) {
    SCOPED_TRACE(std::to_string(ghosts) + " without a beginning");
    Db d;
    std::mt19937 rnd(11);
    d.begin(1);
    d.addRandom(1, 30, rnd);
    int32_t trid = 900;
    for (int g = 0; g < ghosts; ++g) {
      uint8_t begin[RL_TBGN_LEN];
      rlInitNote(begin, RL_TBGN_LEN, RL_TBGN, RL_LOGBI, 1);
      // A slot of the table no transaction holds.
      for (++trid; tmEntry(d.ctx, trid) && tmEntry(d.ctx, trid)->state != TM_TS_NONE;) ++trid;
      const int16_t user = 2;
      std::memcpy(begin + RLB_TRID, &trid, 4);
      std::memcpy(begin + RLB_USRNUM, &user, 2);
      tmadd(d.ctx, begin, nullptr, 0, nullptr);
    }
    ASSERT_EQ(tmntask(d.ctx), 1 + ghosts);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      d.lp.p.env.echo = true;
      const int rc = rlUndoAll(d.ctx);
      std::printf("\nRC %d LIVE %d\n", rc, int(tmntask(d.ctx)));
    });
    if (ghosts == 0) {
      EXPECT_TRUE(has(end.out, "MSG 12095")) << end.out;
      EXPECT_TRUE(has(end.out, "RC 1 LIVE 0")) << end.out;
    } else {
      EXPECT_EQ(end.status, 2) << end.out;
      // The physical backout found no place where every live change was
      // whole before it and went back to the log's start (undoing the real
      // transaction's beginning too), where the logical one begins.
      EXPECT_TRUE(has(end.out, "MSG 7162 |" + std::to_string(ghosts) + "\n")) << end.out;
      EXPECT_TRUE(has(end.out, "MSG 17860 |" + std::to_string(ghosts) + "\n")) << end.out;
      EXPECT_FALSE(has(end.out, "MSG 12095")) << end.out;
      EXPECT_FALSE(has(end.out, "RC ")) << end.out;
    }
  }
}

// The same judgement when the block's update counter wraps past its largest
// value (0xFFFFFFFF, then 0) among the live changes: the block that holds
// them all is newer than each of their notes, so every change is backed out
// without a word; the block that lost the one change made after the wrap is
// older than its note, and the undo of an addition over it stops recovery.
// The sign boundary is passed the same way (the counter is unsigned there).
TEST(BackoutCrash, BlockCounterThatWrappedAmongTheLiveChanges) {
  struct Case {
    const char* name;
    uint32_t start;  // the block's counter before the live changes
    int changes;
    bool lost;       // the block is put back as it was before them
  } cases[] = {{"held across the wrap", 0xFFFFFFFEu, 3, false},
               {"held across the sign", 0x7FFFFFFEu, 3, false},
               {"the change after the wrap lost", 0xFFFFFFFFu, 1, true},
               {"the change before the wrap lost", 0xFFFFFFFEu, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db d;
    {
      const QP q = d.lp.p.lock(0, d.blocks[1], BM_EXCL);
      std::memcpy(d.lp.p.buf(q)->bt_pblk + 12, &c.start, 4);
      d.lp.p.release(0, q);
    }
    const std::vector<uint8_t> before = d.now(1);
    d.begin(1);
    for (int i = 0; i < c.changes; ++i) d.add(1, {1, static_cast<uint32_t>(i % 2), 5 + i});
    if (c.lost) {
      const QP b = d.lp.p.lock(0, d.blocks[1], BM_EXCL);
      std::memcpy(d.lp.p.buf(b)->bt_pblk, before.data(), 1024);
      d.lp.p.release(0, b);
    }
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      d.lp.p.env.echo = true;
      const int rc = rlUndoAll(d.ctx);
      const std::vector<uint8_t> got = d.now(1);
      std::printf("\nRC %d CELLS %d\n", rc,
                  std::memcmp(got.data() + kCellAt, before.data() + kCellAt, 4 * kCells) == 0);
    });
    if (c.lost) {
      const uint32_t after = c.start + 1;
      EXPECT_TRUE(has(end.out, "MSG 7165 |" + std::to_string(bmtest::dbk(d.blocks[1])) + "|" +
                                   std::to_string(c.start) + "|" + std::to_string(after)))
          << end.out;
      EXPECT_TRUE(has(end.out, "MSG 17486")) << end.out;
      EXPECT_FALSE(has(end.out, "RC ")) << end.out;
    } else {
      EXPECT_FALSE(has(end.out, "MSG 7164")) << end.out;
      EXPECT_TRUE(has(end.out, "RC 1 CELLS 1")) << end.out;
    }
  }
}

namespace {

void putBE(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// Writes `n` bytes at byte `at` of the file at `path`.
bool patch(const std::string& path, off_t at, const void* bytes, size_t n) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  const bool ok = fd >= 0 && ::pwrite(fd, bytes, n, at) == static_cast<ssize_t>(n);
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace

// An end-of-backout note whose jump position is damaged, met by the
// physical backout (the note among the live transaction's changes) or by
// the logical one (the note before a later commit that stops the physical
// backout). A position that does not lie before the note would bring the
// backward read back to the same note for ever; one in a block past the
// log's end that an older use of the cluster left (a lower counter, as the
// ring's reuse leaves them) looks older but reads back into the log and
// comes round to the note again. Recovery must end with the log reported
// damaged (3831) and status 2, not hang.
TEST(BackoutCrash, ADamagedEndOfBackoutJumpEndsRecoveryInsteadOfLooping) {
  enum class To { itsOwnEnd, theLogsEnd, aStaleBlockPastTheEnd, nowhere, insideTheHeader };
  struct Case {
    const char* what;
    bool logical;
    To to;
  };
  const Case cases[] = {
      {"physical backout, the note's own end", false, To::itsOwnEnd},
      {"physical backout, the log's end after the note", false, To::theLogsEnd},
      {"logical backout, the note's own end", true, To::itsOwnEnd},
      {"logical backout, a stale block past the log's end", true, To::aStaleBlockPastTheEnd},
      // The note's fixed length cut to its header: it names no position.
      {"physical backout, a note too short to name one", false, To::nowhere},
      {"logical backout, a note too short to name one", true, To::nowhere},
      // Inside the header of the note's own block: it looks earlier, but no
      // note ends there, and the read back would go on from the block
      // before, passing over every change the block holds before the note.
      {"physical backout, inside the block's header", false, To::insideTheHeader},
      {"logical backout, inside the block's header", true, To::insideTheHeader},
  };
  constexpr int32_t kBlock = 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Db d;
    std::mt19937 rnd(3);
    d.begin(1);
    d.addRandom(1, 10, rnd);
    if (c.to == To::insideTheHeader) {
      // The note in a later block than the transaction's beginning, after
      // changes of its own block: passed over, these would stay.
      const uint64_t first = rlBiCtl(d.ctx)->curBlk;
      while (rlBiCtl(d.ctx)->curBlk == first) d.addRandom(1, 1, rnd);
      d.addRandom(1, 3, rnd);
    }
    // The note as a finished backout writes it, its position filled in on
    // disk below.
    const bictl* bi = rlBiCtl(d.ctx);
    const uint64_t noteBlock = bi->curBlk;
    const int32_t noteAt = bi->curOfst;
    uint8_t note[56];
    rlInitNote(note, 56, RL_PBKEND, RL_PHY, 2);
    latlatch(d.ctx, MTL_MTX);
    rlwrite(d.ctx, note, 0, nullptr);
    latunlatch(d.ctx, MTL_MTX);
    const rlBiCursor noteEnd = rlBiEnd(d.ctx);
    ASSERT_EQ(noteEnd.block, noteBlock) << "the note lies whole in its block";
    ASSERT_EQ(noteEnd.offset, noteAt + 60);
    if (c.logical) {
      d.begin(0);
      d.addRandom(0, 5, rnd);
      d.commit(0);
    } else {
      d.addRandom(1, 10, rnd);
    }
    const rlBiCursor logEnd = rlBiEnd(d.ctx);
    d.crash();
    const std::string& file = d.lp.file;
    const auto blockAt = [](uint64_t n) { return static_cast<off_t>((n + 1) * kBlock); };
    rlBiCursor to = noteEnd;
    if (c.to == To::theLogsEnd) to = logEnd;
    if (c.to == To::aStaleBlockPastTheEnd) {
      // Blocks after the log's last one, empty, with the counter below the
      // cluster's: what an older use of the cluster left there.
      int32_t counter = 0;
      {
        const int fd = ::open(file.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pread(fd, &counter, 4, blockAt(logEnd.block) + 8), 4);
        ::close(fd);
      }
      ASSERT_GE(counter, 1);
      constexpr uint64_t kStale = 4;
      ASSERT_LT(logEnd.block + kStale, 64u) << "inside the cluster";
      for (uint64_t b = logEnd.block + 1; b <= logEnd.block + kStale; ++b) {
        std::vector<uint8_t> blk(kBlock, 0);
        const int32_t older = counter - 1, version = 7;
        const uint16_t hs = 24;
        std::memcpy(blk.data(), &b, 8);
        std::memcpy(blk.data() + 8, &older, 4);
        std::memcpy(blk.data() + 12, &version, 4);
        std::memcpy(blk.data() + 16, &hs, 2);
        std::memcpy(blk.data() + 18, &hs, 2);
        ASSERT_TRUE(patch(file, blockAt(b), blk.data(), blk.size()));
      }
      to.block = logEnd.block + kStale;
      to.offset = 24;
    }
    if (c.to == To::insideTheHeader) {
      to.block = noteBlock;
      to.offset = 10;
    }
    uint8_t jump[12];
    putBE(jump, to.block, 8);
    putBE(jump + 8, static_cast<uint32_t>(to.offset), 4);
    ASSERT_TRUE(patch(file, blockAt(noteBlock) + noteAt + 2 + 40, jump, sizeof jump));
    if (c.to == To::nowhere) {
      const uint8_t header = RL_HDR_SIZE;
      ASSERT_TRUE(patch(file, blockAt(noteBlock) + noteAt + 2, &header, 1));
    }
    const daktest::ForkedEnd end = daktest::forkChild([&d] {
      ::alarm(daktest::kHangMs / 1000);  // a recovery that never ends fails here instead of stalling the suite
      d.lp.p.env.echo = true;
      const int rc = rlseto(d.ctx, RLOPEN_LOGS);
      std::printf("\nDONE %d\n", rc);
    });
    EXPECT_EQ(end.signal, 0) << end.out;
    EXPECT_EQ(end.status, 2) << end.out;
    // A jump that does not go back is refused at the note (its framed
    // length and block); the stale block's looks older and is taken, the
    // walk ending once it has read more than the log holds.
    const std::string atTheNote = "MSG 3831 |60|" + std::to_string(noteBlock) + "\n";
    EXPECT_EQ(has(end.out, atTheNote), c.to != To::aStaleBlockPastTheEnd) << end.out;
    EXPECT_TRUE(has(end.out, "MSG 3831 |")) << end.out;
    EXPECT_TRUE(has(end.out, c.logical ? "MSG 7162" : "MSG 7163")) << end.out;
    EXPECT_FALSE(has(end.out, "DONE")) << end.out;
  }
}

// A live transaction whose notes span several clusters, backed out by a
// recovery killed at write after write of its own: the compensations the
// backout writes run over cluster switches too, and each cluster opened
// meanwhile carries how many the backout had written, which the next
// open's redo starts counting from when it starts in that cluster. Every
// next open finishes the backout: the cells hold the committed additions
// alone, no compensation is undone, nothing is live, and the count the log
// keeps is spent (0) once the backout's end is written.
TEST(BackoutCrash, ABackoutOverSeveralClusterSwitchesKilledAnywhereIsFinished) {
  int killed = 0, inPhysical = 0;
  bool finished = false;
  for (int32_t k = 2; k < 4000 && !finished; k += 9) {
    SCOPED_TRACE(k);
    Db d(16);
    std::mt19937 rnd(3);
    d.begin(0);
    d.addRandom(0, 20, rnd);
    d.commit(0);
    d.begin(1);
    const uint64_t firstCluster = rlBiCtl(d.ctx)->rlcurr;
    int switches = 0;
    for (int i = 0; i < 1200; ++i) {
      const uint64_t was = rlBiCtl(d.ctx)->rlcurr;
      d.addRandom(1, 1, rnd);
      switches += rlBiCtl(d.ctx)->rlcurr != was;
    }
    ASSERT_GE(switches, 3) << "the transaction's notes lie in " << switches + 1 << " clusters from " << firstCluster;
    d.expectCells("before the crash", {1});
    d.crashKeepingBlocks();
    const Killed r = recoverKilledAt(d, k);
    ASSERT_FALSE(HasFailure());
    d.takeBlocksFromDisk();
    finished = r.finished;
    killed += !r.finished;
    inPhysical += r.inPhysical;
    d.recover();
    d.expectCells("after the next open");
    EXPECT_EQ(tmntask(d.ctx), 0);
    EXPECT_EQ(gCompensationsUndone, 0);
    EXPECT_EQ(rlBiCtl(d.ctx)->ring.pbkCount, 0);
    EXPECT_EQ(rlBiCtl(d.ctx)->ring.pbkBlock, 0u);
    if (HasFailure()) return;
  }
  EXPECT_TRUE(finished);
  // Kills inside the physical backout, which crosses the switches.
  EXPECT_GE(inPhysical, 3) << killed;
}

namespace {

void ignoreNote(dsmContext*, uint8_t*, uint8_t*, uint32_t, const uint8_t*) {}

uint8_t codeNamed(const char* name) {
  for (int c = 0; c < RL_ROWS; ++c)
    if (std::strcmp(rldisptab[c].name, name) == 0) return static_cast<uint8_t>(c);
  ADD_FAILURE() << name;
  return 0;
}

}  // namespace

// A damaged log can hold, under the code of a block's change, a note that
// names no block. When redo starts past it (its transaction's first
// cluster lies before the last checkpoint), the physical backout is the
// first to meet it: recovery ends with 17292 before the note's
// compensation is logged, instead of handing the undo function no block;
// so the next open meets the note again and refuses it again.
TEST(BackoutCrash, ABlocksNoteWithoutItsBlockStopsTheBackoutBeforeItsCompensation) {
  const uint8_t rowCreate = codeNamed("RL_RMCR");
  ASSERT_TRUE(rlNoteNeedsBlock(rowCreate));
  Db d(16);
  std::mt19937 rnd(5);
  d.begin(1);
  d.addRandom(1, 1, rnd);
  {
    // Logged without a block (the writer names none: dbkey 0) while its
    // function does nothing.
    d.code.table[rowCreate].doFn = ignoreNote;
    uint8_t n[128];
    rlInitNote(n, sizeof n, rowCreate, RL_PHY | RL_LOGBI, 1);
    rlLogAndDo(d.lp.p.as(1), n, 0, 0, nullptr);
    d.code.table[rowCreate].doFn = rldisptab[rowCreate].doFn;
  }
  const uint64_t firstCluster = rlBiCtl(d.ctx)->rlcurr;
  int switches = 0;
  for (int i = 0; i < 1200; ++i) {
    const uint64_t was = rlBiCtl(d.ctx)->rlcurr;
    d.addRandom(1, 1, rnd);
    switches += rlBiCtl(d.ctx)->rlcurr != was;
  }
  ASSERT_GE(switches, 3) << "the transaction's notes lie in " << switches + 1 << " clusters from " << firstCluster;
  d.crashKeepingBlocks();
  for (int open = 1; open <= 2; ++open) {
    SCOPED_TRACE(open);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      d.lp.p.env.echo = true;
      const int rc = rlseto(d.ctx, RLOPEN_LOGS);
      std::printf("\nDONE %d\n", rc);
    });
    EXPECT_EQ(end.signal, 0) << end.out;
    const size_t backout = end.out.find("MSG 7163");
    const size_t refused = end.out.find("MSG 17292 |RL_RMCR|0|0|dbkey|0");
    EXPECT_NE(backout, std::string::npos) << end.out;
    EXPECT_NE(refused, std::string::npos) << end.out;
    EXPECT_LT(backout, refused) << "met by the backout, not by redo: " << end.out;
    EXPECT_FALSE(has(end.out, "DONE")) << end.out;
    d.reloadMaster();
    d.takeBlocksFromDisk();
  }
}

// A note of a code that has no row in the note table is damage (no writer
// logs one): the backout's backward reader refuses it (17263) as redo's
// forward reader does, where the backout looked the code's undo up past
// the table's end and called what it found there. The note lies in a
// cluster before the one redo starts from, so the backout alone meets it.
TEST(BackoutCrash, ANoteOfACodeWithoutARowStopsTheBackout) {
  constexpr uint8_t kNoRow = 200;
  static_assert(kNoRow >= RL_ROWS);
  Db d(16);
  std::mt19937 rnd(7);
  d.begin(1);
  d.addRandom(1, 1, rnd);
  {
    // Framed into the log as a damaged code byte leaves a note there.
    dsmContext* c = d.lp.p.as(1);
    uint8_t n[40];
    rlInitNote(n, sizeof n, kNoRow, RL_PHY | RL_LOGBI, 1);
    latlatch(c, MTL_MTX);
    rlwrite(c, n, 0, nullptr);
    latunlatch(c, MTL_MTX);
  }
  int switches = 0;
  for (int i = 0; i < 1200; ++i) {
    const uint64_t was = rlBiCtl(d.ctx)->rlcurr;
    d.addRandom(1, 1, rnd);
    switches += rlBiCtl(d.ctx)->rlcurr != was;
  }
  ASSERT_GE(switches, 3);
  d.crashKeepingBlocks();
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    d.lp.p.env.echo = true;
    const int rc = rlseto(d.ctx, RLOPEN_LOGS);
    std::printf("\nDONE %d\n", rc);
  });
  EXPECT_EQ(end.signal, 0) << end.out;
  EXPECT_EQ(end.status, 2) << end.out;
  const size_t backout = end.out.find("MSG 7163");
  const size_t refused = end.out.find("MSG 17263 |200");
  EXPECT_NE(backout, std::string::npos) << end.out;
  EXPECT_NE(refused, std::string::npos) << end.out;
  EXPECT_LT(backout, refused) << "met by the backout, not by redo: " << end.out;
  EXPECT_FALSE(has(end.out, "DONE")) << end.out;
}

// The live count of a cluster's transaction snapshot (RL_INMEM) is what
// the backout counts down: one below the live entries the snapshot holds,
// as damage to those bytes leaves it in every cluster redo reads, stops
// recovery (863) rather than end the backout with a transaction still
// live, its older changes kept and the newer ones undone.
TEST(BackoutCrash, ASnapshotCountingFewerLiveTransactionsThanItHoldsStopsRecovery) {
  Db d(16);
  std::mt19937 rnd(11);
  d.begin(1);
  d.addRandom(1, 20, rnd);
  d.begin(2);
  int switches = 0;
  for (int i = 0; i < 1200; ++i) {
    const uint64_t was = rlBiCtl(d.ctx)->rlcurr;
    d.addRandom(1 + i % 2, 1, rnd);
    switches += rlBiCtl(d.ctx)->rlcurr != was;
  }
  ASSERT_GE(switches, 3);
  const uint64_t ringBlocks = rlBiCtl(d.ctx)->rlsize;
  d.crashKeepingBlocks();
  // Each cluster's snapshot that counts both live transactions counts one.
  const int fd = ::open(d.lp.file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  int damaged = 0;
  for (uint64_t c = 0; c < ringBlocks; c += 16) {
    std::vector<uint8_t> b(1024);
    ASSERT_EQ(::pread(fd, b.data(), b.size(), off_t(c + 1) * 1024), 1024);
    uint16_t used;
    std::memcpy(&used, b.data() + RLBH_USED, 2);
    for (size_t at = RLBI_CLHDR; at + 2 + RL_INMEM_LEN <= used;) {
      const size_t total = size_t(b[at]) << 8 | b[at + 1];
      if (total < RL_MIN_TOTAL) break;
      uint8_t* note = b.data() + at + 2;
      uint16_t live;
      std::memcpy(&live, note + RLI_NUMLIVE, 2);
      if (note[RLN_CODE] == RL_INMEM && live == 2) {
        live = 1;
        std::memcpy(note + RLI_NUMLIVE, &live, 2);
        ++damaged;
      }
      at += total;
    }
    ASSERT_EQ(::pwrite(fd, b.data(), b.size(), off_t(c + 1) * 1024), 1024);
  }
  ::close(fd);
  ASSERT_GE(damaged, 3);
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    d.lp.p.env.echo = true;
    const int rc = rlseto(d.ctx, RLOPEN_LOGS);
    int left = 0;  // entries still live, whatever the count says
    tmtbl* t = tmTable(d.ctx);
    for (int32_t s = 0; t && s <= t->mask; ++s) left += t->entries()[s].state > TM_TS_ALLOCATED;
    std::printf("\nDONE %d live %d left %d\n", rc, tmntask(d.ctx), left);
  });
  EXPECT_EQ(end.signal, 0) << end.out;
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_TRUE(has(end.out, "MSG 863 |1|2")) << end.out;
  EXPECT_FALSE(has(end.out, "DONE")) << end.out;
}

namespace {

// What the checking undo below found: undos checked, and blocks that an
// earlier undo of the backout changed and that the pool could have written
// before that undo's compensation reached the disk.
std::vector<std::pair<const uint8_t*, uint64_t>> gUndone;  // block, the log's counter after its undo
int gUndoChecks = 0;
int gAheadOfCompensation = 0;

// Before every undo of the backout: each block an earlier undo changed and
// that still waits to be written carries a note position (the pool forces
// the log up to it before the write), unless the log is on disk past its
// compensation already (a checkpoint forced it and cleared the positions).
void checkingUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data) {
  ++gUndoChecks;
  const uint64_t durable = rlgetwritten(ctx);
  bmpool* pool = bmPoolOf(ctx);
  for (QP q = pool->bp_qfirst; q;) {
    const bktbl* b = bmB(ctx, q);
    q = b->bt_qnext;
    if (!(b->bt_flags & BK_CHANGED) || b->bt_notepos != 0) continue;
    for (const auto& [undone, after] : gUndone) {
      if (undone == b->bt_pblk && durable < after) {
        ++gAheadOfCompensation;
        break;
      }
    }
  }
  addUndo(ctx, note, block, dlen, data);
  if (block) gUndone.emplace_back(block, rlBiCtl(ctx)->depend);
}

}  // namespace

// The write-ahead rule holds for the backout's own changes: a block it
// undoes is bound to the compensation note written for that undo, so that
// a write of the block (the pool's eviction, say) forces the note first.
// Else a power loss could keep the undone block and lose the note; the
// next open would count one compensation fewer and undo the change again.
TEST(BackoutCrash, ABlockTheBackoutUndoesWaitsForItsCompensationNote) {
  Db d;
  d.code.table[kAdd].undoFn = checkingUndo;
  gUndone.clear();
  gUndoChecks = 0;
  gAheadOfCompensation = 0;
  twoLiveAcrossACommit(d, 11);
  d.crash();
  d.recover();
  d.expectCells("after recovery");
  EXPECT_GT(gUndoChecks, 100);  // the physical backout undid the notes after the last commit
  EXPECT_EQ(gAheadOfCompensation, 0);
}

// A commit's end note carries its trid twice: in the header, which the
// backout goes by, and in its body, which redo's do-function clears the
// table's entry by. Copies that differ on disk (either one damaged), or a
// note cut too short for the body's copy, must stop recovery at the note:
// an end note that clears no entry leaves the committed transaction live,
// and the backout then undoes its work. Stopping leaves the cells as they
// were.
TEST(BackoutCrash, AnEndNoteWhoseTwoTridsDisagreeStopsRecoveryBeforeTheBackout) {
  enum class Spoil { body, header, cutShort };
  const struct {
    const char* what;
    Spoil spoil;
    int msg;
  } cases[] = {
      {"the body's copy", Spoil::body, 17912},
      {"the header's copy", Spoil::header, 17912},
      {"a note too short for the body's copy", Spoil::cutShort, 17913},
  };
  constexpr int32_t kBlock = 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Db d;
    std::mt19937 rnd(5);
    d.begin(1);
    d.addRandom(1, 10, rnd);
    const bictl* bi = rlBiCtl(d.ctx);
    const uint64_t noteBlock = bi->curBlk;
    const int32_t noteAt = bi->curOfst;
    const auto trid = static_cast<uint32_t>(d.lp.p.as(1)->pusrctl->uc_task);
    d.commit(1);
    const rlBiCursor noteEnd = rlBiEnd(d.ctx);
    ASSERT_EQ(noteEnd.block, noteBlock) << "the end note lies whole in its block";
    ASSERT_EQ(noteEnd.offset, noteAt + 4 + int32_t(RL_TEND_LEN));
    // A later transaction left live: the recovery has a backout to do.
    d.begin(2);
    d.addRandom(2, 10, rnd);
    d.crash();
    const off_t note = static_cast<off_t>((noteBlock + 1) * kBlock) + noteAt + 2;
    uint8_t was[RL_TEND_LEN];
    {
      const int fd = ::open(d.lp.file.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pread(fd, was, sizeof was, note), ssize_t(sizeof was));
      ::close(fd);
    }
    ASSERT_EQ(was[RLN_CODE], RL_TEND);
    ASSERT_EQ(rlNoteTrid(was), trid);
    uint32_t body;
    std::memcpy(&body, was + RLE_TRID, 4);
    ASSERT_EQ(body, trid);
    const uint32_t other = trid + 100;  // no transaction's
    if (c.spoil == Spoil::body) {
      ASSERT_TRUE(patch(d.lp.file, note + off_t(RLE_TRID), &other, 4));
    }
    if (c.spoil == Spoil::header) {
      uint8_t be[4];
      putBE(be, other, 4);
      ASSERT_TRUE(patch(d.lp.file, note + off_t(RLN_TRID), be, 4));
    }
    if (c.spoil == Spoil::cutShort) {
      const uint8_t header = RL_HDR_SIZE;
      ASSERT_TRUE(patch(d.lp.file, note + off_t(RLN_LEN), &header, 1));
    }
    const daktest::ForkedEnd end = daktest::forkChild([&d] {
      d.lp.p.env.echo = true;
      const int rc = rlseto(d.ctx, RLOPEN_LOGS);
      std::printf("\nDONE %d\n", rc);
      int wrong = 0;  // cells off the model: committed work undone
      for (size_t b = 0; b < d.blocks.size(); ++b) {
        const std::vector<uint8_t> got = d.now(b);
        for (uint32_t cell = 0; cell < kCells; ++cell) wrong += getCell(got.data(), cell) != d.model[{b, cell}];
      }
      std::printf("CELLS WRONG %d\n", wrong);
    });
    EXPECT_EQ(end.status, 2) << end.out;
    // Named by the block and offset of its last byte.
    EXPECT_TRUE(has(end.out, "MSG " + std::to_string(c.msg) + " |11|" + std::to_string(noteBlock) + "|" +
                                 std::to_string(noteEnd.offset - 1) + "|"))
        << end.out;
    EXPECT_FALSE(has(end.out, "MSG 7163")) << "no backout began: " << end.out;
    EXPECT_FALSE(has(end.out, "DONE")) << end.out;
  }
}

// A save-point note shorter than its fixed length, met by the physical
// backout (among the live transaction's changes after the last commit) or
// by the logical one (before a later commit): its kind would be read from
// its data, here an index-operation record's, and the notes before it
// undone as that operation's. It is damage, refused (3831, its framed
// length and block) as a short end-of-backout note is.
TEST(BackoutCrash, ASavePointNoteTooShortForItsKindStopsTheBackout) {
  for (const bool logical : {false, true}) {
    SCOPED_TRACE(logical ? "logical backout" : "physical backout");
    Db d;
    std::mt19937 rnd(9);
    d.begin(1);
    d.addRandom(1, 5, rnd);
    const uint64_t noteBlock = rlBiCtl(d.ctx)->curBlk;
    {
      dsmContext* c = d.lp.p.as(1);
      constexpr uint32_t kFixed = 40;
      uint8_t n[kFixed];
      rlInitNote(n, kFixed, RL_TMSAVE, RL_PHY | RL_LOGBI, 2);
      putBE(n + RLN_TRID, static_cast<uint32_t>(c->pusrctl->uc_task), 4);
      // Where the kind would lie, in the data: an index-operation record.
      uint8_t data[16] = {};
      const int32_t kind = TM_SP_LOGOP;
      std::memcpy(data + (RLS_KIND - kFixed), &kind, 4);
      latlatch(c, MTL_MTX);
      rlwrite(c, n, sizeof data, data);
      latunlatch(c, MTL_MTX);
    }
    ASSERT_EQ(rlBiCtl(d.ctx)->curBlk, noteBlock) << "the note lies whole in its block";
    d.addRandom(1, 5, rnd);
    if (logical) {
      d.begin(0);
      d.addRandom(0, 3, rnd);
      d.commit(0);
    }
    d.crash();
    const daktest::ForkedEnd end = daktest::forkChild([&d] {
      d.lp.p.env.echo = true;
      const int rc = rlseto(d.ctx, RLOPEN_LOGS);
      std::printf("\nDONE %d\n", rc);
    });
    EXPECT_EQ(end.signal, 0) << end.out;
    EXPECT_EQ(end.status, 2) << end.out;
    EXPECT_TRUE(has(end.out, "MSG 3831 |60|" + std::to_string(noteBlock) + "\n")) << end.out;
    EXPECT_TRUE(has(end.out, logical ? "MSG 7162" : "MSG 7163")) << end.out;
    EXPECT_FALSE(has(end.out, "DONE")) << end.out;
  }
}

// Three live transactions (one rolled back to a save point, one begun
// before and one after the last commit), then recovery killed twice: the
// first recovery before its write k1, the second, which resumes what the
// first left, before its write k2, and a third open finishes. A resumed
// backout killed again skips every note either run compensated, and a
// backout after a logical backout cut short undoes that one's notes once
// (jumping over the first's physical backout): the cells hold the
// committed additions alone. Once with the whole log in one cluster and
// every block write lost at each crash, once over several cluster switches
// (the checkpoints' block writes kept), where the jumps and the resumed
// positions cross clusters.
void killedTwice(int32_t clusterBlocks, int scale, int32_t k1Step, int32_t k2Step) {
  const bool switches = clusterBlocks < 64;
  const auto workload = [scale](Db& d) {
    std::mt19937 rnd(21);
    d.begin(0);
    d.addRandom(0, 10, rnd);
    d.commit(0);
    d.begin(1);
    d.addRandom(1, 40 * scale, rnd);
    int32_t sp = 1;
    ASSERT_EQ(tmMarkSavePoint(d.lp.p.as(1), &sp, TM_SP_MARK, nullptr, 0, 0), 0);
    const size_t kept = d.pending[1].size();
    d.addRandom(1, 30 * scale, rnd);
    int32_t to = 1;
    tmrej(d.lp.p.as(1), 0, &to);
    d.pending[1].resize(kept);
    d.begin(2);
    d.addRandom(2, 30 * scale, rnd);
    d.begin(0);
    d.addRandom(0, 10, rnd);
    d.commit(0);
    d.begin(0);
    d.addRandom(0, 40 * scale, rnd);
    d.addRandom(1, 30 * scale, rnd);
    d.addRandom(2, 20 * scale, rnd);
  };
  const auto crash = [switches](Db& d) {
    if (switches) d.crashKeepingBlocks();
    else d.crash();
  };
  const auto killAt = [switches](Db& d, int32_t k) {
    const Killed r = recoverKilledAt(d, k);
    if (switches) d.takeBlocksFromDisk();
    return r;
  };
  // The writes of a first recovery: where it runs through, and those it is
  // killed at inside a backout.
  int32_t last = 0;
  std::vector<int32_t> inBackout;
  for (int32_t k = 2; k < 8000 && last == 0; ++k) {
    Db d(clusterBlocks);
    workload(d);
    crash(d);
    const Killed r = killAt(d, k);
    ASSERT_FALSE(::testing::Test::HasFailure()) << k;
    if (r.finished) last = k;
    if (r.inPhysical || r.inLogical) inBackout.push_back(k);
  }
  ASSERT_GE(inBackout.size(), 10u) << last;
  int pairs = 0, resumedTwice = 0, logicalThenPhysical = 0;
  for (size_t i = 0; i < inBackout.size(); i += static_cast<size_t>(k1Step)) {
    const int32_t k1 = inBackout[i];
    for (int32_t k2 = 2; k2 <= last; k2 += k2Step) {
      SCOPED_TRACE(::testing::Message() << k1 << "/" << k2);
      Db d(clusterBlocks);
      workload(d);
      d.expectCells("before the crash", {0, 1, 2});
      crash(d);
      const Killed first = killAt(d, k1);
      ASSERT_FALSE(::testing::Test::HasFailure());
      ASSERT_FALSE(first.finished);
      const Killed second = killAt(d, k2);
      ASSERT_FALSE(::testing::Test::HasFailure());
      ++pairs;
      resumedTwice += first.inPhysical && second.inPhysical;
      logicalThenPhysical += first.inLogical && second.inPhysical;
      d.recover();
      d.expectCells("after the third open");
      EXPECT_EQ(tmntask(d.ctx), 0);
      EXPECT_EQ(gCompensationsUndone, 0);
      EXPECT_EQ(rlBiCtl(d.ctx)->ring.pbkBlock, 0u);
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GE(resumedTwice, 3) << pairs;
  EXPECT_GE(logicalThenPhysical, 3) << pairs;
}

TEST(BackoutCrash, ARecoveryKilledTwiceIsFinishedByTheThirdOpen) { killedTwice(64, 1, 1, 3); }

// Over cluster switches: every fourth first kill, every eleventh second
// one, about four minutes on one core.
TEST(BackoutTwiceSoak, DISABLED_ARecoveryOverClusterSwitchesKilledTwiceIsFinishedByTheThirdOpen) {
  killedTwice(16, 8, 4, 11);
}

}  // namespace backout_test
