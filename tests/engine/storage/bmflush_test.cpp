// Changed buffers and writes: the write-ahead order (no block reaches its
// extent before the log force covered its last note, the master block's
// too), the stamps of a first
// and a second change, checkpoints that mark and then write, the history
// ring, the fixed master-block buffer, object flushes; the online backup's
// hold (which outlasts share holders) and the pool and buffer dumps.
#include <filesystem>
#include <map>
#include <random>
#include <regex>

#include "bmtest.h"
#include "engine/api/dsmbracket.h"
#include "engine/api/dsmtrans.h"
#include "engine/log/bifixture.h"
#include "engine/env/shmseg.h"
#include "engine/storage/bkrepl.h"
#include "support/oracle.h"
#include "support/powerloss.h"
#include "support/testdb.h"

using namespace dak;
using bmtest::Event;
using bmtest::Pool;

// Its own namespace: the folder's test files are compiled as one unit.
namespace bmflush_test {

namespace {

struct Write {
  int64_t dbkey;     // the block's own dbkey as written
  uint64_t written;  // what the log had on disk then
  uint64_t note;     // the model's latest note of the block then
};
std::vector<Write>* gWrites;
std::map<int64_t, uint64_t>* gModel;  // block dbkey -> latest note, when a test keeps one

// Records the data extents' block writes (the log's own writes pass).
int recordingWrite(dsmContext* c, iotbl* io, bkIoCounters* k, int64_t off, void* buf, int n, int s) {
  int32_t small;
  std::memcpy(&small, buf, 4);
  if (std::string(io->path).ends_with(".d"))
    gWrites->push_back({small, rlgetwritten(c), gModel ? (*gModel)[small] : 0});
  return bkioWriteBuffered(c, io, k, off, buf, n, s);
}

struct Recording {
  std::vector<Write> writes;
  Recording() {
    gWrites = &writes;
    bkioFunctions.writeBuffered = recordingWrite;
  }
};

uint16_t incrOf(const uint8_t* block) {
  uint16_t v;
  std::memcpy(&v, block + 6, 2);
  return v;
}

void change(Pool& p, int user, int64_t n, uint64_t note, int action = BM_EXCL) {
  const QP q = p.lock(user, n, action);
  ASSERT_NE(q, 0u);
  bmMarkModified(p.as(user), q, note);
  p.release(user, q);
}

TEST(WriteAhead, NoBlockIsWrittenBeforeTheLogHoldsItsLastNote) {
  bmtest::Options o;
  o.bufNum = 10;
  o.blocks = 200;
  Pool p(o);
  p.env.pub.integ = 1;
  Recording r;
  ASSERT_FALSE(bifixture::open(p.env, p.master, {1024, 512, 4}).empty());
  bmtest::forces().clear();  // the log's own start forced its first cluster
  std::map<int64_t, uint64_t> lastNote;  // the model: each block's latest note
  gModel = &lastNote;
  std::mt19937 rng(11);
  uint64_t note = 0;
  for (int step = 0; step < 600; ++step) {
    const int64_t n = std::uniform_int_distribution<int64_t>(1, 30)(rng);
    if (step % 3 == 0) {
      for (uint64_t k = std::uniform_int_distribution<uint64_t>(1, 40)(rng); k > 0; --k)
        note = bifixture::note(p.env.ctx);
      change(p, 0, n, note);
      lastNote[bmtest::dbk(n)] = note;
    } else {
      const QP q = p.lock(0, n, BM_SHARE);
      p.release(0, q);
    }
  }
  ASSERT_GT(r.writes.size(), 20u);  // victims were written
  gModel = nullptr;
  for (const Write& w : r.writes) EXPECT_GE(w.written, w.note) << w.dbkey;
  // Each force asked for exactly the victim's note, never past what existed.
  for (int64_t c : bmtest::forces()) EXPECT_LE(uint64_t(c), note);
}

TEST(WriteAhead, ASecondChangeOnlyMovesThePositionForward) {
  bmtest::Options o;
  o.masterIncr = 3;
  Pool p(o);
  p.env.pub.integ = 1;
  Recording r;
  ASSERT_FALSE(bifixture::open(p.env, p.master).empty());
  bmtest::forces().clear();  // the log's own start forced its first cluster
  const uint64_t first = bifixture::note(p.env.ctx, 700);
  const uint64_t second = bifixture::note(p.env.ctx, 700);  // in the log's next block
  const QP q = p.lock(0, 9, BM_EXCL);
  bktbl* b = p.buf(q);
  bmMarkModified(p.as(0), q, first);
  EXPECT_EQ(incrOf(b->bt_pblk), 3);  // the first change stamps the backup counter
  const uint16_t four = 4;
  std::memcpy(p.master.mb_hdr + 6, &four, 2);
  bmMarkModified(p.as(0), q, second);
  EXPECT_EQ(incrOf(b->bt_pblk), 3);  // a second one does not
  EXPECT_EQ(b->bt_notepos, second);
  EXPECT_EQ(b->bt_modcnt, 2);
  EXPECT_EQ(p.pool()->bp_stats.deferred, 1);
  EXPECT_EQ(p.pool()->bp_modbufs, 1);
  p.release(0, q);
  bmFlushAndMakeLRU(p.as(0), q);
  EXPECT_EQ(bmtest::forces(), (std::vector<int64_t>{int64_t(second)}));
  ASSERT_EQ(r.writes.size(), 1u);
  EXPECT_EQ(r.writes[0].written, second);
  EXPECT_EQ(b->bt_notepos, 0u);
  EXPECT_EQ(b->bt_flags & (BK_CHANGED | BT_WRITING), 0);
  EXPECT_EQ(p.pool()->bp_modbufs, 0);
  EXPECT_EQ(p.pool()->bp_lru[0].lr_qhead, q);  // offered for reuse first
  // The block on disk is the buffer's (Python reads the extent file).
  EXPECT_EQ(daktest::python("import struct\nf=open('" + p.env.path("area7.d") +
                            "','rb'); f.seek(9*1024); print(struct.unpack('<iBBH', f.read(8)))\n"),
            "(288, 0, 0, 3)\n");
  // Without the integrity flag no force is asked for, and the log keeps
  // its newest note in memory.
  p.env.pub.integ = 0;
  const uint64_t third = bifixture::note(p.env.ctx);
  change(p, 0, 9, third);
  bmFlushAndMakeLRU(p.as(0), q);
  EXPECT_EQ(bmtest::forces().size(), 1u);
  EXPECT_EQ(r.writes.size(), 2u);
  EXPECT_LT(rlgetwritten(p.env.ctx), third);
}

// Some changes write no note of their own (an extension's object-block
// total, a direct master-block change, redo) and mark the buffer with 0.
// When such a change follows noted changes of the same block whose notes
// are still in the log's buffers, the block must still wait for them:
// written by a flush or stolen as a victim of a full pool, once or twice
// marked without a note (the second mark takes the inline road).
TEST(WriteAhead, AChangeWithoutANoteKeepsTheEarlierNotesPosition) {
  for (const bool steal : {false, true}) {
    for (const int unnoted : {1, 2}) {
      SCOPED_TRACE(std::string(steal ? "stolen" : "flushed") + ", marks without a note " + std::to_string(unnoted));
      bmtest::Options o;
      o.bufNum = 2;  // four buffers: a few reads steal the changed one
      Pool p(o);
      p.env.pub.integ = 1;
      Recording r;
      ASSERT_FALSE(bifixture::open(p.env, p.master).empty());
      const uint64_t noted = bifixture::note(p.env.ctx, 700);
      bifixture::note(p.env.ctx, 700);  // the log goes on past it, still in memory
      ASSERT_LT(rlgetwritten(p.env.ctx), noted);
      const QP q = p.lock(0, 9, BM_EXCL);
      bmMarkModified(p.as(0), q, noted);
      for (int i = 0; i < unnoted; ++i) bmMarkModified(p.as(0), q, 0);
      p.release(0, q);
      if (steal) {
        for (int64_t n = 20; n < 30 && r.writes.empty(); ++n) p.release(0, p.lock(0, n, BM_SHARE));
      } else {
        bmFlushAndMakeLRU(p.as(0), q);
      }
      ASSERT_EQ(r.writes.size(), 1u);
      EXPECT_EQ(r.writes[0].dbkey, bmtest::dbk(9));
      EXPECT_GE(r.writes[0].written, noted);
    }
  }
}

// The master block's own flush keeps the rule too: a change of it noted in
// the log's buffers reaches the schema area's file only after the log's
// force covered that note.
TEST(WriteAhead, TheMasterBlockWaitsForItsNoteToo) {
  bmtest::Options o;
  o.bufNum = 8;
  Pool p(o);
  p.env.pub.integ = 1;
  Recording r;  // before the first transfer: an extent's I/O table copies the functions
  ASSERT_FALSE(bifixture::open(p.env, p.master).empty());
  p.makeArea(DSMAREA_SCHEMA, 8);
  bmLockDownMasterBlock(p.as(0));
  const uint64_t noted = bifixture::note(p.env.ctx, 700);
  bifixture::note(p.env.ctx, 700);  // the log goes on past it, still in memory
  ASSERT_LT(rlgetwritten(p.env.ctx), noted);
  const QP mq = p.lock(0, 1, BM_EXCL, DSMAREA_SCHEMA);
  ASSERT_EQ(mq, p.env.pub.qmstrbuf);
  bmMarkModified(p.as(0), mq, noted);
  p.release(0, mq);
  r.writes.clear();
  ASSERT_EQ(bmFlushMasterblock(p.as(0)), 0);
  ASSERT_EQ(r.writes.size(), 1u);
  EXPECT_EQ(r.writes[0].dbkey, bmtest::dbk(1));
  EXPECT_GE(r.writes[0].written, noted);
  EXPECT_EQ(p.buf(mq)->bt_notepos, 0u);
}

TEST(Checkpoint, MarkedBuffersAreWrittenByTheNextOne) {
  Pool p;
  p.env.pub.integ = 1;
  Recording r;
  bmpool* pool = p.pool();
  for (int64_t n = 1; n <= 3; ++n) change(p, 0, n + 4, uint64_t(10 * n));
  bmFlushx(p.as(0), 2);
  EXPECT_EQ(bmtest::forces(), (std::vector<int64_t>{-1}));
  EXPECT_TRUE(r.writes.empty());
  EXPECT_EQ(pool->bp_ckpnum, 1);
  EXPECT_EQ(pool->bp_ckpmarked, 3);
  EXPECT_EQ(pool->bp_ckphist[1].ck_dirty, 3);
  EXPECT_EQ(pool->bp_ckphist[1].ck_marked, 3);
  EXPECT_NE(pool->bp_ckphist[0].ck_end, 0);
  for (int64_t n = 5; n <= 7; ++n) {
    EXPECT_TRUE(p.buf(p.resident(n))->bt_flags & BT_CHKPT);
    EXPECT_EQ(p.buf(p.resident(n))->bt_notepos, 0u);  // the whole log is on disk
  }
  change(p, 0, 20, 400);
  bmFlushx(p.as(0), 2);
  // The three marked ones were written; the new change is marked.
  ASSERT_EQ(r.writes.size(), 3u);
  for (const Write& w : r.writes) EXPECT_NE(w.dbkey, bmtest::dbk(20));
  EXPECT_EQ(pool->bp_ckphist[1].ck_flush, 3);
  EXPECT_EQ(pool->bp_ckphist[2].ck_written, 3);
  EXPECT_EQ(pool->bp_ckphist[2].ck_marked, 1);
  EXPECT_EQ(pool->bp_ckpmarked, 1);
  EXPECT_EQ(pool->bp_modbufs, 1);
  EXPECT_EQ(pool->bp_stats.ckpWrites, 3);
  // Mode 1 leaves nothing changed.
  change(p, 0, 21, 450);
  bmFlushx(p.as(0), 1);
  EXPECT_EQ(r.writes.size(), 5u);
  EXPECT_EQ(pool->bp_modbufs, 0);
  EXPECT_EQ(pool->bp_ckpmarked, 0);
  // The history is a ring of eight: checkpoint 8 takes entry 0 again.
  for (int64_t n = 30; pool->bp_ckpnum < 8; ++n) {
    change(p, 0, n, 480);
    change(p, 0, n + 20, 481);
    const int64_t before = pool->bp_modbufs;
    bmFlushx(p.as(0), 2);
    EXPECT_EQ(pool->bp_ckphist[pool->bp_ckpnum & 7].ck_dirty, before) << pool->bp_ckpnum;
  }
  EXPECT_EQ(pool->bp_ckpnum, 8);
  EXPECT_EQ(pool->bp_ckphist[0].ck_marked, pool->bp_ckpmarked);
  EXPECT_GT(pool->bp_ckphist[0].ck_dirty, 0);
}

// A writer that writes a block others hold (a checkpoint, an object
// flush) lets the buffer latch go for the write, so the exclusive holder
// of another process may change the block and mark it again meanwhile, a
// change the copy on its way to the disk may not carry. The buffer must
// stay changed, at that change's note, or the change is lost when the
// buffer is reused for another block. The holder's change is made in the
// data extent's write slot, just after the copy went out.
struct DuringWrite {
  int64_t dbkey = 0;  // the block whose write brings the change
  std::function<void()> change;
};
DuringWrite* gDuring;
int writeThenChange(dsmContext* c, iotbl* io, bkIoCounters* k, int64_t off, void* buf, int n, int s) {
  const int rc = bkioWriteBuffered(c, io, k, off, buf, n, s);
  int32_t small;
  std::memcpy(&small, buf, 4);
  if (gDuring && gDuring->change && small == gDuring->dbkey && std::string(io->path).ends_with(".d")) {
    auto change = std::move(gDuring->change);
    gDuring->change = nullptr;
    change();
  }
  return rc;
}

TEST(Checkpoint, AChangeMadeWhileTheBlockIsWrittenStaysToBeWritten) {
  struct Case {
    const char* what;
    std::function<void(Pool&)> write;
  } cases[] = {
      {"checkpoint writing all", [](Pool& p) { bmFlushx(p.as(0), 1); }},
      {"checkpoint writing the marked", [](Pool& p) { bmFlushx(p.as(0), 2); bmFlushx(p.as(0), 2); }},
      {"object flush of the area", [](Pool& p) { EXPECT_EQ(bmObjectFlush(p.as(0), 7, 0, 9), 0); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Pool p;
    DuringWrite during;
    gDuring = &during;
    bkioFunctions.writeBuffered = writeThenChange;
    // User 1 holds block 9 exclusive and has changed it (note 10).
    const QP q = p.lock(1, 9, BM_EXCL);
    bktbl* b = p.buf(q);
    b->bt_pblk[100] = 0xa1;
    bmMarkModified(p.as(1), q, 10);
    during.dbkey = bmtest::dbk(9);
    during.change = [&] {
      usrctl* writer = p.env.ctx->pusrctl;
      b->bt_pblk[200] = 0xb2;
      bmMarkModified(p.as(1), q, 20);
      p.env.ctx->pusrctl = writer;
    };
    k.write(p);
    EXPECT_FALSE(during.change) << "the block was not written";
    EXPECT_EQ(b->bt_flags & (BK_CHANGED | BT_WRITING), BK_CHANGED);
    EXPECT_EQ(b->bt_notepos, 20u);
    EXPECT_EQ(p.pool()->bp_modbufs, 1);
    p.release(1, q);
    // The next checkpoint writes the second change; the file holds both.
    bmFlushx(p.as(0), 1);
    EXPECT_EQ(p.pool()->bp_modbufs, 0);
    EXPECT_EQ(daktest::python("f=open('" + p.env.path("area7.d") +
                              "','rb'); f.seek(9*1024); b=f.read(1024); print(b[100], b[200])\n"),
              "161 178\n");
    gDuring = nullptr;
  }
}

// A write whose every try fails ends the call that made it, and the host
// of an armed bracket goes on past the fatal answer (-20033). The buffer
// must come out of it changed and not marked as being written: every
// checkpoint passes a buffer being written by, so the close's flush left
// the change out and recorded a clean close, and the change was lost.
bool gFailDataWrites;
int failingWhenAsked(dsmContext* c, iotbl* io, bkIoCounters* k, int64_t off, void* buf, int n, int s) {
  if (gFailDataWrites && std::string(io->path).ends_with("_7.d1")) {
    errno = EIO;
    return -1;
  }
  return bkioWriteBuffered(c, io, k, off, buf, n, s);
}

TEST(Checkpoint, AWriteThatFailsLeavesItsChangeToTheNextFlush) {
  struct Case {
    const char* what;
    std::function<void(dsmContext*, QP)> write;
  } cases[] = {
      {"checkpoint", [](dsmContext* ctx, QP) { bmFlushx(ctx, 1); }},
      {"object flush", [](dsmContext* ctx, QP) { bmObjectFlush(ctx, 7, 0, 9); }},
      {"write and offer for reuse", [](dsmContext* ctx, QP q) { bmFlushAndMakeLRU(ctx, q); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    daktest::ScratchDir dir;
    const std::string base = dir / "db";
    ASSERT_EQ(daktest::makeTestDb(base, 1024, daktest::typeOneAreas()), 0);
    gFailDataWrites = false;
    bkioFunctions.writeBuffered = failingWhenAsked;  // the extents' tables copy it at the open
    daktest::TestDbConnection conn(base, 0x3);
    ASSERT_EQ(conn.status(), 0);
    dsmContext* ctx = conn.ctx();
    // A committed change of block 5 of area 7 (five record bits).
    ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr), 0);
    const QP q = bmLocateBuffer2(ctx, 7, int64_t{5} << 5, BM_EXCL, nullptr, nullptr, nullptr);
    ASSERT_NE(q, 0u);
    const uint8_t bytes[4] = {0xca, 0xfe, 0xf0, 0x0d};
    bkReplace(ctx, q, bmGetBlockPointer(ctx, q) + 100, bytes, 4);
    bmReleaseBuffer(ctx, q);
    ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr), 0);
    gFailDataWrites = true;
    EXPECT_EQ(dsmBracket(ctx, "test", [&] {
                k.write(ctx, q);
                return DSM_S_SUCCESS;
              }),
              DSM_S_FATAL);
    bktbl* b = bmBuf(ctx, q);
    EXPECT_EQ(b->bt_flags & (BK_CHANGED | BT_WRITING), BK_CHANGED);
    EXPECT_EQ(b->bt_state, BT_FREE);
    // The disk takes writes again: the close writes the block.
    gFailDataWrites = false;
    EXPECT_EQ(conn.disconnect(8), 0);
    bkioFunctionsReset();
    EXPECT_EQ(daktest::python("f=open('" + daktest::extentPath(base, 7, 1) +
                              "','rb'); f.seek(5*1024+100); print(f.read(4).hex())\n"),
              "cafef00d\n");
  }
}

// A checkpoint puts the images of a batch into the double-write file with
// one flush, and its writes in place then skip their own entries. A batch
// whose write fails inside an armed call must not stay staged: a later
// write of one of its blocks, changed since, took the staged entry as its
// own and went out with no image of what it wrote in the file.
TEST(Checkpoint, ABatchCutShortLeavesNoImageStagedForLaterWrites) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeTestDb(base, 1024, daktest::typeOneAreas()), 0);
  gFailDataWrites = false;
  bkioFunctions.writeBuffered = failingWhenAsked;
  daktest::TestDbConnection conn(base, 0x3);
  ASSERT_EQ(conn.status(), 0);
  dsmContext* ctx = conn.ctx();
  const auto change = [&](int64_t block, int offset, const std::vector<uint8_t>& bytes) {
    EXPECT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr), 0);
    const QP q = bmLocateBuffer2(ctx, 7, block << 5, BM_EXCL, nullptr, nullptr, nullptr);
    EXPECT_NE(q, 0u);
    bkReplace(ctx, q, bmGetBlockPointer(ctx, q) + offset, bytes.data(), uint32_t(bytes.size()));
    bmReleaseBuffer(ctx, q);
    EXPECT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr), 0);
    return q;
  };
  const QP q = change(5, 100, {0xca, 0xfe, 0xf0, 0x0d});
  change(6, 100, {0xca, 0xfe, 0xf0, 0x0d});
  gFailDataWrites = true;
  EXPECT_EQ(dsmBracket(ctx, "test", [&] {
              bmFlushx(ctx, 1);
              return DSM_S_SUCCESS;
            }),
            DSM_S_FATAL);
  gFailDataWrites = false;
  change(5, 200, {0xbe, 0xef, 0xbe, 0xef});
  bmFlushAndMakeLRU(ctx, q);
  // The file holds an image of block 5 as it was written: both changes.
  const std::string found = daktest::python(
      "d=open('" + base + ".dw','rb').read()\n"
      "b=open('" + daktest::extentPath(base, 7, 1) + "','rb').read()[5*1024:6*1024]\n"
      "print(b[100:104].hex(), b[200:204].hex(), d.find(b) >= 0)\n");
  EXPECT_EQ(found, "cafef00d beefbeef True\n");
  EXPECT_EQ(conn.disconnect(8), 0);
  bkioFunctionsReset();
}

TEST(MasterBlockBuffer, FixedInThePoolAndNeverOnAChain) {
  bmtest::Options o;
  o.bufNum = 8;
  Pool p(o);
  Recording r;  // before the first transfer: an extent's I/O table copies the functions
  p.makeArea(DSMAREA_SCHEMA, 8);
  bmLockDownMasterBlock(p.as(0));
  ASSERT_NE(p.env.pub.qmstrbuf, 0u);
  bktbl* m = p.buf(p.env.pub.qmstrbuf);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(p.env.db.pmstrblk), m->bt_pblk);
  EXPECT_TRUE(m->bt_flags & BT_FIXED);
  EXPECT_EQ(m->bt_qlrunxt, 0u);
  EXPECT_EQ(m->bt_state, BT_FREE);
  p.env.db.pmstrblk->mb_biblksize = 8192;  // a change to the master block
  ASSERT_EQ(bmFlushMasterblock(p.as(0)), 0);
  ASSERT_EQ(r.writes.size(), 1u);
  EXPECT_EQ(r.writes[0].dbkey, bmtest::dbk(1));
  EXPECT_EQ(m->bt_qlrunxt, 0u);
  EXPECT_EQ(m->bt_usecnt, 0);
  EXPECT_EQ(p.users[0]->uc_bufStackDepth, 0);
  // Victim searches pass it by.
  for (int64_t n = 1; n <= 40; ++n) {
    const QP q = p.lock(0, n, BM_SHARE);
    p.release(0, q);
  }
  EXPECT_EQ(p.resident(1, DSMAREA_SCHEMA), p.env.pub.qmstrbuf);
  EXPECT_EQ(m->bt_qlrunxt, 0u);
  // A checkpoint writes it like any other changed buffer and leaves it fixed.
  const QP mq = p.lock(0, 1, BM_EXCL, DSMAREA_SCHEMA);
  bmMarkModified(p.as(0), mq, 0);
  p.release(0, mq);
  bmFlushx(p.as(0), 1);
  EXPECT_EQ(m->bt_qlrunxt, 0u);
  EXPECT_EQ(r.writes.size(), 2u);
}

// The master block's flush answers 0 or does not return: a write of its
// block that fails (an error, or a transfer short of the block) ends the
// process with the write's message, so no caller goes on believing the
// master block is on disk when it is not.
int gWriteAnswer;
int failingDataWrite(dsmContext* c, iotbl* io, bkIoCounters* k, int64_t off, void* buf, int n,
                     int s) {
  if (std::string(io->path).ends_with(".d")) return gWriteAnswer;
  return bkioWriteBuffered(c, io, k, off, buf, n, s);
}

TEST(MasterBlockBuffer, AFailedWriteOfItEndsTheProcess) {
  struct Case {
    int answer;           // what the transfer says
    const char* message;  // what the end says
  } cases[] = {{-1, "MSG 6072 |"}, {0, "MSG 3645 |"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.answer);
    const daktest::ForkedEnd end = daktest::forkChild([&k] {
      bmtest::Options o;
      o.bufNum = 8;
      Pool p(o);
      p.env.echo = true;
      gWriteAnswer = k.answer;
      bkioFunctions.writeBuffered = failingDataWrite;
      p.makeArea(DSMAREA_SCHEMA, 8);
      bmLockDownMasterBlock(p.as(0));
      p.env.db.pmstrblk->mb_biblksize = 8192;
      bmFlushMasterblock(p.as(0));
      daktest::childExit(9);  // the flush came back
    });
    EXPECT_EQ(end.status, 2) << end.out;
    EXPECT_NE(end.out.find(k.message), std::string::npos) << end.out;
  }
}

TEST(ObjectFlush, TypeOneAreaRefusedUnlessWholeArea) {
  Pool p;
  Recording r;
  change(p, 0, 4, 0);
  change(p, 0, 6, 0);
  EXPECT_EQ(bmObjectFlush(p.as(0), 7, 1, 1), -1);
  EXPECT_EQ(bmObjectFlush(p.as(0), 99, 1, 1), -1);
  EXPECT_TRUE(r.writes.empty());
  EXPECT_EQ(bmObjectFlush(p.as(0), 7, 0, 9), 0);
  EXPECT_EQ(r.writes.size(), 2u);
  EXPECT_EQ(p.pool()->bp_modbufs, 0);
}

// An object's or an area's flush writes blocks other users hold. A holder
// may be in the middle of a change: its note is in the log's buffers and
// the block already changed, but the buffer still carries the position of
// its earlier change. The image written must not reach the extent before
// that note is on disk, or a power loss leaves a change with no note to
// undo it.
TEST(WriteAhead, AnObjectFlushWaitsForTheNoteOfAChangeUnderWay) {
  struct Case {
    const char* what;
    uint16_t version;
    int32_t object, type;
  } cases[] = {{"the whole area", 1, 0, 9}, {"one object", 2, 12, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    bmtest::Options o;
    o.version = k.version;
    Pool p(o);
    p.env.pub.integ = 1;
    Recording r;
    ASSERT_FALSE(bifixture::open(p.env, p.master).empty());
    const uint64_t first = bifixture::note(p.env.ctx, 700);
    const QP q = p.lock(1, 9, BM_EXCL);
    uint8_t* block = p.buf(q)->bt_pblk;
    const uint16_t id = static_cast<uint16_t>(k.object), type = static_cast<uint16_t>(k.type);
    std::memcpy(block + offsetof(bkBlockHeader, objectId), &id, 2);
    std::memcpy(block + offsetof(bkBlockHeader, objectType), &type, 2);
    bmMarkModified(p.as(1), q, first);
    // The holder's next change: noted, made, not yet marked.
    const uint64_t second = bifixture::note(p.env.ctx, 700);
    bifixture::note(p.env.ctx, 700);  // the log goes on past it, still in memory
    ASSERT_LT(rlgetwritten(p.env.ctx), second);
    block[600] ^= 0xff;
    std::map<int64_t, uint64_t> lastNote{{bmtest::dbk(9), second}};
    gModel = &lastNote;
    EXPECT_EQ(bmObjectFlush(p.as(0), 7, k.object, k.type), 0);
    gModel = nullptr;
    ASSERT_EQ(r.writes.size(), 1u);
    EXPECT_GE(r.writes[0].written, second);
    bmMarkModified(p.as(1), q, second);
    p.release(1, q);
  }
}

// The same under a power loss: the flushed block reaches the disk (the
// data extent synced after the flush, as the system may write it back at
// any time) and the power goes. Whatever of the holder's change the disk
// holds, its note must be in the log on disk too, or nothing can undo it.
// The files are read afterwards by Python, the note found by its bytes.
TEST(WriteAhead, APowerLossAfterAnObjectFlushLeavesNoChangeWithoutItsNote) {
  const daktest::ForkedEnd end = daktest::forkChild([] {
    daktest::powerLossOn();
    Pool p;
    p.env.pub.integ = 1;
    const std::string bi = bifixture::open(p.env, p.master);
    CHILD_CHECK(!bi.empty());
    const uint64_t first = bifixture::note(p.env.ctx, 700);
    const QP q = p.lock(1, 9, BM_EXCL);
    CHILD_CHECK(q != 0);
    bmMarkModified(p.as(1), q, first);
    // The holder's next change: its note (data bytes of its own) in the
    // log's buffers, the block changed, the mark not yet made.
    std::vector<uint8_t> n(RL_HDR_SIZE), data(700, 0xa7);
    rlInitNote(n.data(), static_cast<uint8_t>(RL_HDR_SIZE), 82, RL_LOGBI, 1);
    rlwrite(p.env.ctx, n.data(), static_cast<uint32_t>(data.size()), data.data());
    p.buf(q)->bt_pblk[600] ^= 0xff;
    CHILD_CHECK(bmObjectFlush(p.as(0), 7, 0, 9) == 0);
    CHILD_CHECK(bkioSync(p.env.ctx) == 0);
    std::printf("\nDATA %s\nLOG %s\n", p.env.path("area7.d").c_str(), bi.c_str());
    std::fflush(stdout);
    daktest::powerLossNow();
  });
  ASSERT_EQ(end.status, 0) << end.out;
  ASSERT_NE(end.out.find("\nCRASHED\n"), std::string::npos) << end.out;
  auto field = [&](const std::string& key) {
    const size_t at = end.out.find("\n" + key + " ");
    if (at == std::string::npos) return std::string();
    const size_t from = at + key.size() + 2;
    return end.out.substr(from, end.out.find('\n', from) - from);
  };
  const std::string dataPath = field("DATA"), logPath = field("LOG");
  ASSERT_FALSE(dataPath.empty() || logPath.empty()) << end.out;
  const std::string seen = daktest::python(
      "f=open('" + dataPath + "','rb'); f.seek(9*1024+600); print('changed', f.read(1)[0] == 0xf6)\n"
      "print('noted', b'\\xa7' * 64 in open('" + logPath + "','rb').read())\n");
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(dataPath).parent_path(), ignored);
  EXPECT_EQ(seen, "changed True\nnoted True\n");
}

// ---- online backup ------------------------------------------------------------------

TEST(OnlineBackup, HeldBlockIsServedFirstAndHeldUntilTheBackupReleasesIt) {
  bmtest::Options o;
  o.masterIncr = 5;
  Pool p(o);
  bmpool* pool = p.pool();
  ASSERT_EQ(bmBackupOnline(p.env.ctx, 3), 0);
  EXPECT_EQ(bmBackupOnline(p.env.ctx, 3), 1);
  pool->bp_bkuparea = 7;
  p.area->backupPos = 10;
  p.area->backupEnd = 14;
  // Block 10: changed after the base backup (counter 4), before this one;
  // user 1 reads it.
  const QP q = p.lock(1, 10, BM_SHARE);
  bktbl* b = p.buf(q);
  const uint16_t four = 4;
  std::memcpy(b->bt_pblk + 6, &four, 2);
  int32_t area = 0;
  uint8_t* block = nullptr;
  bmtest::rec().onWait = [&](dsmContext* ctx) {
    usrctl* updater = ctx->pusrctl;
    EXPECT_EQ(b->bt_state, BT_BACKUP);
    EXPECT_EQ(updater->uc_bufStackDepth, 0);  // its grant was withdrawn
    // The share holder leaves: the block stays held for the backup.
    p.release(1, q);
    EXPECT_EQ(b->bt_state, BT_BACKUP);
    EXPECT_EQ(bmtest::rec().events.size(), 1u);
    // The backup takes it before block 10 in order, which it is.
    const QP got = bmBackupNext(p.as(2), &area, &block, nullptr);
    EXPECT_EQ(got, q);
    EXPECT_EQ(area, 7);
    EXPECT_EQ(block, b->bt_pblk);
    EXPECT_EQ(p.area->backupPos, 11);
    bmBackupRelease(p.as(2), got);
    ctx->pusrctl = updater;
  };
  // An intent grant beside the share holder: the hold check runs with the
  // grant counted, holds the block and waits.
  ++b->bt_usecnt;
  bmPushBufferStack(p.as(0), b);
  EXPECT_EQ(bmchkbackup(p.as(0), BM_INTENT, b, b->bt_pblk), 1);
  EXPECT_EQ(bmtest::rec().events, (std::vector<Event>{{'w', 0, 4}, {'k', 0, 4}}));
  EXPECT_EQ(b->bt_state, BT_FREE);
  EXPECT_EQ(b->bt_usecnt, 0);
  EXPECT_EQ(incrOf(b->bt_pblk), 5);  // stamped: the sequential pass skips it
  EXPECT_TRUE(b->bt_flags & BK_CHANGED);
  // The repeated lookup is granted: the block now carries the new counter.
  bmtest::rec().events.clear();
  ASSERT_EQ(p.lock(0, 10, BM_INTENT), q);
  EXPECT_EQ(b->bt_state, BT_INTENT);
  p.release(0, q);
  // Blocks 1 and 2 and blocks beyond the range are not held either.
  p.release(0, p.lock(0, 2, BM_EXCL));
  p.release(0, p.lock(0, 20, BM_EXCL));
  EXPECT_TRUE(bmtest::rec().events.empty());
  // The rest of the range (11 to 14) carries counter 0: unchanged since the
  // base backup, so nothing more is copied.
  EXPECT_EQ(bmBackupNext(p.as(2), &area, &block, nullptr), 0u);
  EXPECT_EQ(p.area->backupPos, 15);
  EXPECT_EQ(p.users[2]->uc_bufStackDepth, 0);
  bmBackupClear(p.as(2));
  EXPECT_EQ(pool->bp_bkupactive, 0);
}

TEST(OnlineBackup, SequentialPassCopiesBlocksOfThisBackupOnly) {
  bmtest::Options o;
  o.masterIncr = 5;
  Pool p(o);
  bmBackupOnline(p.env.ctx, 3);
  p.pool()->bp_bkuparea = 7;
  p.area->backupPos = 3;
  p.area->backupEnd = 8;
  // Counters 3 and 4 belong to this backup; 2 is older, 5 is already copied.
  const uint16_t counters[] = {3, 2, 4, 5, 4, 0};
  for (int64_t n = 3; n <= 8; ++n) {
    const QP q = p.lock(0, n, BM_SHARE);
    std::memcpy(p.buf(q)->bt_pblk + 6, &counters[n - 3], 2);
    p.release(0, q);
  }
  std::vector<int64_t> copied;
  int32_t area = 0;
  uint8_t* block = nullptr;
  while (const QP q = bmBackupNext(p.as(2), &area, &block, nullptr)) {
    copied.push_back(p.buf(q)->bt_dbkey >> bmtest::kRecbits);
    bmBackupRelease(p.as(2), q);
  }
  EXPECT_EQ(copied, (std::vector<int64_t>{3, 5, 7}));
  EXPECT_EQ(p.users[2]->uc_bufStackDepth, 0);
  // A block another user holds exclusive (block 6, changed since the
  // backup began, so not held for it) is retried after a sleep, then
  // skipped as already copied; block 7 comes next.
  p.area->backupPos = 6;
  const QP x = p.lock(1, 6, BM_EXCL);
  bmtest::rec().onSleep = [&](dsmContext* ctx) {
    usrctl* backup = ctx->pusrctl;
    p.release(1, x);
    ctx->pusrctl = backup;
  };
  const QP got = bmBackupNext(p.as(2), &area, &block, nullptr);
  EXPECT_EQ(got, p.resident(7));
  EXPECT_EQ(bmtest::rec().sleeps.size(), 1u);
  EXPECT_EQ(p.area->backupPos, 8);
  bmBackupRelease(p.as(2), got);
}

TEST(OnlineBackup, ClearFreesQueuedBuffersAndWakesTheirUpdaters) {
  bmtest::Options o;
  o.masterIncr = 5;
  Pool p(o);
  bmBackupOnline(p.env.ctx, 0);
  p.pool()->bp_bkuparea = 7;
  p.area->backupPos = 3;
  p.area->backupEnd = 60;
  const QP q = p.lock(1, 30, BM_SHARE);
  p.release(1, q);
  bmtest::rec().onWait = [&](dsmContext* ctx) {
    usrctl* me = ctx->pusrctl;
    EXPECT_EQ(p.buf(q)->bt_state, BT_BACKUP);
    bmBackupClear(p.as(2));
    ctx->pusrctl = me;
  };
  ASSERT_EQ(p.lock(0, 30, BM_EXCL), q);
  EXPECT_EQ(bmtest::rec().events, (std::vector<Event>{{'w', 0, 10}, {'k', 0, 10}}));
  EXPECT_EQ(p.buf(q)->bt_state, BT_EXCL);
  EXPECT_EQ(p.pool()->bp_bkupq.qu_count, 0u);
}

// The hold is for the area the backup copies: another area's block is
// never held, whatever range that area's descriptor was left with by an
// earlier backup of it, and the backup area's own range decides for its
// blocks.
TEST(OnlineBackup, OnlyTheBackupAreasRangeHoldsBlocks) {
  bmtest::Options o;
  o.masterIncr = 5;
  Pool p(o);
  bkAreaDesc* other = p.makeArea(8, 64);
  bmBackupOnline(p.env.ctx, 3);
  p.pool()->bp_bkuparea = 7;
  p.area->backupPos = 10;
  p.area->backupEnd = 14;
  other->backupPos = 3;  // left from a backup of area 8
  other->backupEnd = 60;
  struct Case {
    int32_t area;
    int64_t block;
    bool held;
  } cases[] = {{8, 12, false}, {8, 20, false}, {7, 12, true}, {7, 20, false}, {7, 9, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE("area " + std::to_string(k.area) + " block " + std::to_string(k.block));
    const QP q = p.lock(1, k.block, BM_SHARE, k.area);
    const uint16_t four = 4;  // changed after the base backup, before this one
    std::memcpy(p.buf(q)->bt_pblk + 6, &four, 2);
    p.release(1, q);
    bmtest::rec() = bmtest::Recorder{};
    std::vector<int32_t> served;
    bmtest::rec().onWait = [&](dsmContext* ctx) {
      usrctl* updater = ctx->pusrctl;
      int32_t area = 0;
      uint8_t* block = nullptr;
      const QP got = bmBackupNext(p.as(2), &area, &block, nullptr);
      served.push_back(area);
      if (got) bmBackupRelease(p.as(2), got);
      ctx->pusrctl = updater;
    };
    ASSERT_EQ(p.lock(0, k.block, BM_EXCL, k.area), q);
    p.release(0, q);
    EXPECT_EQ(served, k.held ? std::vector<int32_t>{7} : std::vector<int32_t>{});
    EXPECT_EQ(p.pool()->bp_bkupq.qu_count, 0u);
  }
}

// A backup that ends while it still holds buffers it was handed (a held
// block taken from the queue, a block of its sequential pass) lets them go:
// the updater waiting on the held one is granted, and nothing stays locked
// by a user that is leaving.
TEST(OnlineBackup, ClearReleasesTheBuffersTheBackupHolds) {
  bmtest::Options o;
  o.masterIncr = 5;
  Pool p(o);
  bmBackupOnline(p.env.ctx, 3);
  p.pool()->bp_bkuparea = 7;
  p.area->backupPos = 10;
  p.area->backupEnd = 14;
  for (int64_t n : {10, 11}) {
    const QP q = p.lock(1, n, BM_SHARE);
    const uint16_t four = 4;
    std::memcpy(p.buf(q)->bt_pblk + 6, &four, 2);
    p.release(1, q);
  }
  int waits = 0;
  QP heldByBackup = 0, sequential = 0;
  bmtest::rec().onWait = [&](dsmContext* ctx) {
    usrctl* updater = ctx->pusrctl;
    if (++waits == 1) {
      int32_t area = 0;
      uint8_t* block = nullptr;
      heldByBackup = bmBackupNext(p.as(2), &area, &block, nullptr);  // block 11, from the queue
      sequential = bmBackupNext(p.as(2), &area, &block, nullptr);    // block 10, in order
      bmBackupClear(p.as(2));
    } else {
      ADD_FAILURE() << "the updater waits again after the backup ended";
      bmBackupRelease(p.as(2), heldByBackup);  // or it would wait for ever
    }
    ctx->pusrctl = updater;
  };
  const QP q = p.lock(0, 11, BM_EXCL);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(heldByBackup, q);
  EXPECT_EQ(sequential, p.resident(10));
  EXPECT_EQ(p.users[2]->uc_bufStackDepth, 0);
  EXPECT_EQ(p.buf(q)->bt_state, BT_EXCL);
  EXPECT_EQ(p.buf(q)->bt_usecnt, 1);
  ASSERT_NE(sequential, 0u);
  EXPECT_EQ(p.buf(sequential)->bt_state, BT_FREE);
  EXPECT_EQ(p.buf(sequential)->bt_usecnt, 0);
  p.release(0, q);
}

// The end of a backup whose user died runs as that user (the dead user's
// clean-up), over a slot that may be half written: a buffer stack whose
// depth does not fit it, or whose entries name no buffer, is not walked as
// it stands; what the pool names the dead user the holder of is released
// and the database goes down for crash recovery, as for any dead user's
// damaged stack. The queued buffers are freed in every case. Each case runs
// in a child: a walk past the stack cannot take the test down with it.
TEST(OnlineBackup, ClearAsADeadBackupUserReadsItsStackOnlyWhenSound) {
  struct Case {
    const char* what;
    int16_t depth;
    bool noBuffer;  // the top entry names no buffer of the pool
    bool damaged;
  };
  const Case cases[] = {
      {"intact stack", 1, false, false},
      {"depth just past the stack", 33, false, true},
      {"depth far past the stack", 32767, false, true},
      {"negative depth", -2, false, true},
      {"an entry naming no buffer", 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daktest::ForkedEnd end = daktest::forkChild([&] {
      bmtest::Options o;
      o.masterIncr = 5;
      Pool p(o);
      bmBackupOnline(p.env.ctx, 3);
      p.pool()->bp_bkuparea = 7;
      p.area->backupPos = 10;
      p.area->backupEnd = 14;
      const uint16_t four = 4;  // changed after the base backup, before this one
      for (int64_t n : {10, 11}) {
        const QP q = p.lock(1, n, BM_SHARE);
        std::memcpy(p.buf(q)->bt_pblk + 6, &four, 2);
        p.release(1, q);
      }
      // The backup (user 2) holds block 10 of its pass in order; user 3
      // runs on with block 3 shared; block 11 waits on the backup queue,
      // held for the backup, its updater gone with its request.
      const QP copied = bmBackupNext(p.as(2), nullptr, nullptr, nullptr);
      CHILD_CHECK(copied == p.resident(10));
      const QP other = p.lock(3, 3, BM_SHARE);
      bktbl* held = p.buf(p.lock(1, 11, BM_SHARE));
      held->bt_state = BT_BACKUP;
      bmPopBufferStack(p.as(1), held, 0);
      --held->bt_usecnt;
      bmEnqueue(p.as(1), &p.pool()->bp_bkupq, held);
      usrctl* dead = p.users[2];
      CHILD_CHECK(dead->uc_bufStackDepth == 1);
      for (int i = 1; i < 32; ++i) dead->uc_bufStack[i] = other;
      if (c.noBuffer) dead->uc_bufStack[1] = shmPtoQP(p.env.ctx, &p.extra[3]);
      dead->uc_bufStackDepth = c.depth;
      p.env.messages.clear();
      bmBackupClear(p.as(2));
      CHILD_CHECK(p.pool()->bp_bkupactive == 0);
      CHILD_CHECK(p.pool()->bp_bkupq.qu_count == 0u);
      CHILD_CHECK(held->bt_state == BT_FREE && held->bt_usecnt == 0);
      // The backup's share grant is the dead user's only by its stack's word.
      CHILD_CHECK(p.buf(copied)->bt_usecnt == (c.damaged ? 1 : 0));
      CHILD_CHECK(p.buf(other)->bt_usecnt == 1 && p.buf(other)->bt_state == BT_SHARE);
      CHILD_CHECK(dead->uc_bufStackDepth == 0);
      CHILD_CHECK(p.env.pub.shutdownFlag == (c.damaged ? 2 : 0));
      CHILD_CHECK(p.env.count(17802) == (c.damaged ? 1 : 0));
      p.release(3, other);
      CHILD_CHECK(p.users[3]->uc_bufStackDepth == 0);
    });
    EXPECT_EQ(end.status, 0) << end.out;
  }
}

// A backup user that died inside a read-in of its pass leaves that buffer
// being read, named its own, on its stack: the end of the backup, run as
// that user, undoes the read-in (the buffer off the block's chain, empty
// and free) instead of ending the clean-up with 3632 or taking the image,
// half read, for the block; the database goes down for crash recovery.
TEST(OnlineBackup, ClearAsADeadBackupUserUndoesTheReadInItLeft) {
  daktest::ForkedEnd end = daktest::forkChild([] {
    Pool p;
    bmBackupOnline(p.env.ctx, 3);
    p.pool()->bp_bkuparea = 7;
    const QP q = p.lock(1, 12, BM_SHARE);
    p.release(1, q);
    bktbl* b = p.buf(q);
    // As the steal leaves it: state 4, one grant on the reader's stack.
    b->bt_state = BT_READING;
    b->bt_qcuruser = shmPtoQP(p.env.ctx, p.users[2]);
    ++b->bt_usecnt;
    bmPushBufferStack(p.as(2), b);
    std::memset(b->bt_pblk + 512, 0xdd, 512);
    p.env.messages.clear();
    bmBackupClear(p.as(2));
    CHILD_CHECK(p.users[2]->uc_bufStackDepth == 0);
    CHILD_CHECK(b->bt_state == BT_FREE && b->bt_usecnt == 0 && b->bt_qcuruser == 0);
    CHILD_CHECK(p.resident(12) == 0 && b->bt_dbkey == 0);
    CHILD_CHECK(p.env.count(17802) == 0 && p.env.pub.shutdownFlag == 2);
    const QP again = p.lock(1, 12, BM_SHARE);
    CHILD_CHECK(p.buf(again)->bt_pblk[1023] == 12);
    p.release(1, again);
  });
  EXPECT_EQ(end.status, 0) << end.out;
}

TEST(OnlineBackup, ReleaseInAnImpossibleStateIsFatal) {
  daktest::ForkedEnd end = daktest::forkChild([] {
    Pool p;
    p.env.echo = true;
    const QP q = p.lock(0, 3, BM_SHARE);
    p.release(0, q);
    bmBackupRelease(p.as(0), q);
  });
  EXPECT_EQ(end.status, 2);
  EXPECT_NE(end.out.find("MSG 3632 |0"), std::string::npos) << end.out;
}

// ---- dumps ---------------------------------------------------------------------------

std::vector<std::string> logLines(Pool& p) {
  std::vector<std::string> out;
  for (const auto& m : p.env.messages) {
    if (m.format == "%L%s") out.push_back(m.args.at(0));
    else out.push_back(m.format);
  }
  return out;
}

TEST(Dumps, PoolLinesCarryWholeSharedPointers) {
  Pool p;
  p.lock(0, 3, BM_SHARE);
  bmDumpBufferPool(p.as(0));
  const auto lines = logLines(p);
  ASSERT_EQ(lines.size(), size_t(p.pool()->bp_totbufs) + 2);
  EXPECT_EQ(lines.front(), "%LBufferpool Begin...  ");
  EXPECT_EQ(lines.back(), "%L...Bufferpool End");
  QP q = p.pool()->bp_qfirst;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    bktbl* b = p.buf(q);
    char want[128];
    std::snprintf(want, sizeof want, "   Self: 0x%016llx  DBKEY: 0x%016llx  Next: 0x%016llx",
                  (unsigned long long)q, (unsigned long long)b->bt_dbkey, (unsigned long long)b->bt_qnext);
    EXPECT_EQ(lines[i], want);
    q = b->bt_qnext;
  }
}

TEST(Dumps, BufferDumpShowsItsFieldsAndTheBlockInHex) {
  Pool p;
  const QP q = p.lock(0, 3, BM_SHARE);
  p.env.messages.clear();
  bmDumpBuffer(p.as(0), p.buf(q));
  const auto lines = logLines(p);
  auto has = [&](const std::string& s) { return std::find(lines.begin(), lines.end(), s) != lines.end(); };
  EXPECT_EQ(lines.front(), "%LSYSTEM DEBUG: Database buffer block");
  EXPECT_EQ(lines.back(), "%LEnd of buffer");
  EXPECT_TRUE(has("use count: 1, governing latch: " + std::to_string(p.buf(q)->bt_latchno) +
                  ", lru: 0, state: 1"));
  EXPECT_TRUE(has("changed: 0, chkpt: 0, writing: 0, fixed: 0"));
  // The block part of the dump against Python's reading of the file.
  auto start = std::find_if(lines.begin(), lines.end(), [](const std::string& s) {
    return s.rfind("Block buffer dump follows", 0) == 0;
  });
  ASSERT_NE(start, lines.end());
  std::vector<std::string> blockLines(start + 1, lines.end() - 1);
  std::string joined;
  for (const std::string& s : blockLines) joined += s + "\n";
  const std::string py = daktest::python(
      "f=open('" + p.env.path("area7.d") + "','rb'); f.seek(3*1024); b=f.read(1024)\n"
      "for o in range(0,1024,16):\n"
      "  print('%04x:  ' % o + ''.join(b[o+i:o+i+2].hex()+' ' for i in range(0,16,2)))\n");
  EXPECT_EQ(joined, py);
}

}  // namespace

}  // namespace bmflush_test
