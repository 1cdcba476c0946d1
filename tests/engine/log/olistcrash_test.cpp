// A process that dies while an object's creation grows the area's object
// list by a block. The growth takes the new block off the area's free
// chain (two notes), links it behind the last list block (a list note that
// changes no slot, whose logical undo does nothing), then fills its first
// slot (a list note that also sets the block's back link). The process is
// killed before each note of the creating transaction in turn, and the
// next open's recovery must leave a list that walks sound and a free chain
// that lost nothing.
//
// Why it holds: the crash's backout undoes by their images every note back
// to the last commit in the log (the link note puts the old link back, the
// chain notes put the block back on the free chain), and only notes before
// that commit by their logical undo. No commit can come between the
// growth's notes: the creator holds the transaction-end lock in update
// mode from its first chain note to the end of the creation, and commits
// wait for that mode. A kill before each note checks the first part; the
// lock mode seen at each note checks the second.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/env/usrctl.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiopen.h"
#include "engine/log/rlnote.h"
#include "engine/log/rlnotetrace.h"
#include "engine/log/rltm.h"
#include "engine/log/rltxe.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkcluster.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bmflush.h"
#include "engine/storage/mstrblk_format.h"
#include "engine/storage/objblk_format.h"
#include "engine/storage/objlist_format.h"
#include "engine/storage/spacefixture.h"
#include "logtest.h"
#include "support/forked.h"
#include "support/oracle.h"

using namespace dak;
using spacefixture::kType1;
using spacefixture::kType2;

// Its own namespace: the folder's test files are compiled as one unit.
namespace olistcrash_test {

namespace {

constexpr int64_t kBlocks = 64;

// A Space whose log is opened by the log's own open, so that the next open
// recovers what a killed process left.
struct Db {
  spacefixture::Space s;
  Db() {
    logtest::openLogOnSpace(s);
  }
  dsmContext* ctx() { return s.ctx(); }

  // An object block of its own cluster, committed and on disk: the entry
  // that names it.
  objListEntry makeObject(uint16_t id) {
    objListEntry e{};
    e.serialNumber = 100 + id;
    e.objectType = 1;
    e.objectId = id;
    const QP q = bkGetFromFreeChain(ctx(), s.area(kType2), &e, s.dbkey(kType2, BK_AREA_OBJBLOCK), 0, OBJECTBLK,
                                    BK_TAKE_FIRST, BK_RMCOUNT_NONE);
    EXPECT_NE(q, 0u);
    e.objDbkey = bmBuf(ctx(), q)->bt_dbkey;
    bmReleaseBuffer(ctx(), q);
    return e;
  }

  // What the next process finds after this one's twin died: no log
  // control or transaction table of this process's (it wrote nothing
  // since the fork), the blocks and the master block as the files hold
  // them.
  void afterOthersCrash() {
    rlBiFree(ctx());
    tmfree(ctx());
    usrctl* uc = ctx()->pusrctl;
    uc->uc_task = 0;
    uc->uc_txflags = 0;
    uc->uc_lastBlock = 0;
    uc->uc_lastOffset = 0;
    uc->uc_lastBiCtr = 0;
    logtest::reloadSpaceFromFiles(s, kType1, kType2, kBlocks);
    s.env().db.pmstrblk->mb_dbstate = DBOPEN;
  }
};

// Area 8's blocks as the pool holds them, for the walk.
struct Images {
  Db* d;
  std::map<int64_t, std::vector<uint8_t>> blocks;
  static const uint8_t* read(void* arg, DBKEY k) {
    auto* x = static_cast<Images*>(arg);
    const int32_t rb = x->d->s.area(kType2)->recbits;
    const int64_t n = k >> rb;
    if (k <= 0 || (k & ((DBKEY{1} << rb) - 1)) != 0 || n > kBlocks) return nullptr;
    auto it = x->blocks.find(n);
    if (it == x->blocks.end()) it = x->blocks.emplace(n, x->d->s.image(kType2, n)).first;
    return it->second.data();
  }
};

// Notes of the creating transaction as the log writer meets them, each
// with the transaction-end lock mode its user held: a kill before the
// `crashAt`-th, after which the log is forced (every note before it
// durable) and the process ends, its block changes never written.
int crashAt = 0;
std::string notesMet;  // "code/mode " each (a list note's code as 7200 + its entry length)
void meetNote(dsmContext* ctx, const uint8_t* note, uint32_t) {
  int code = rlNoteCode(note);
  if (code == RL_OLIST_ADD) {
    uint16_t entryLen = 0;
    std::memcpy(&entryLen, note + RLL_ENTRYLEN, 2);
    code = 7200 + entryLen;
  }
  notesMet += std::to_string(code) + "/" + std::to_string(ctx->pusrctl->uc_txelk) + " ";
  if (daktest::occurrences(notesMet, " ") < size_t(crashAt)) return;
  rlSetNoteTrace(nullptr);
  rlbiflsh(ctx, -1);
  std::printf("CRASH before %d NOTES %s|\n", code, notesMet.c_str());
  std::fflush(stdout);
  daktest::childExit(0);
}

struct Outcome {
  bool committed = false;
  std::string crashedBefore;  // the note the kill came before
  std::string notes;          // as notesMet, up to the kill or the commit
  int32_t status = -1;        // of the walk after recovery
  int64_t objects = -1, blocks = -1;
  int64_t at = 0;             // the damaged block
  int64_t freeFirst = -1, freeCount = -1;  // the area's free chain
  std::string out;
};

// One run: the object block made and committed; in a child process, the
// object's entry added as creation adds it (the transaction-end lock held
// in share mode around it), killed before the transaction's note `crash`
// (past the last: not killed, committed); then the next open's recovery
// here, the walk of the list it leaves and the area's free chain.
Outcome runGrowth(int crash) {
  Outcome o;
  Db d;
  EXPECT_EQ(tmstrt(d.ctx()), 0);
  const objListEntry made = d.makeObject(10);
  EXPECT_EQ(tmend(d.ctx(), TM_COMMIT, nullptr, 0), 0);
  bmFlushx(d.ctx(), 1);
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    d.s.env().echo = true;
    CHILD_CHECK(tmstrt(d.ctx()) == 0);
    // Every free slot of the first list block held by this transaction's
    // own mark (freed by a transaction still running): the entry needs a
    // new block.
    const int32_t t = d.ctx()->pusrctl->uc_task;
    {
      uint8_t* b = nullptr;
      const QP q = d.s.lock(kType2, 6, BM_EXCL, &b);
      const int32_t hs = bkBodyOffset(d.s.area(kType2), b);
      const int32_t slots = objListSlots(d.s.blockSize(), hs);
      const DBKEY mark = -DBKEY{t};
      for (int32_t k = 1; k < slots; ++k)
        std::memcpy(b + hs + OBJLIST_SLOTS_OFFSET + 24 * k + offsetof(objListEntry, objDbkey), &mark, 8);
      bmMarkModified(d.ctx(), q, 0);
      d.s.release(q);
    }
    crashAt = crash;
    notesMet.clear();
    rlSetNoteTrace(meetNote);
    rlTXElock(d.ctx(), TXE_SHARE, 6);
    bkObjListAddEntry(d.ctx(), kType2, d.s.dbkey(kType2, BK_AREA_OBJBLOCK), &made);
    rlTXEunlock(d.ctx());
    CHILD_CHECK(tmend(d.ctx(), TM_COMMIT, nullptr, 0) == 0);
    rlSetNoteTrace(nullptr);
    std::printf("COMMITTED NOTES %s|\n", notesMet.c_str());
    std::fflush(stdout);
    daktest::childExit(0);
  });
  o.out = end.out;
  EXPECT_EQ(end.status, 0) << end.out;
  o.committed = end.out.find("COMMITTED ") != std::string::npos;
  if (const size_t p = end.out.find("CRASH before "); p != std::string::npos)
    o.crashedBefore = end.out.substr(p + 13, end.out.find(' ', p + 13) - p - 13);
  if (const size_t p = end.out.find("NOTES "); p != std::string::npos)
    o.notes = end.out.substr(p + 6, end.out.find('|', p) - p - 6);
  EXPECT_TRUE(o.committed || !o.crashedBefore.empty()) << end.out;
  d.afterOthersCrash();
  EXPECT_EQ(rlseto(d.ctx(), RLOPEN_LOGS), 0) << ::testing::PrintToString(d.s.env().numbers());
  EXPECT_EQ(tmntask(d.ctx()), 0);
  Images img{&d, {}};
  bkObjListFault fault;
  fault.status = -1;
  const int32_t rb = d.s.area(kType2)->recbits;
  o.objects = bkObjListWalk(&Images::read, &img, d.s.dbkey(kType2, 6), d.s.blockSize(), true, 8, &fault);
  o.status = fault.status;
  o.blocks = fault.blocks;
  o.at = fault.block >> rb;
  const uint8_t* ab = Images::read(&img, d.s.dbkey(kType2, BK_AREA_OBJBLOCK));
  OBJBLK ob{};
  std::memcpy(&ob, ab + bkBodyOffset(d.s.area(kType2), ab), sizeof ob);
  o.freeFirst = ob.chainFirst[FREECHN] >> rb;
  o.freeCount = ob.numBlocksOnChain[FREECHN];
  return o;
}

}  // namespace

// Killed before each note of the creating transaction (so just after the
// one before), the commit's included: the list is the first block alone
// again, and block 7, taken for the growth, is back on the free chain.
// Not killed: two blocks, the new entry in the second.
TEST(ObjectListCrash, AGrowthKilledBetweenAnyTwoOfItsNotesRecoversToASoundList) {
  const Outcome whole = runGrowth(1000);
  ASSERT_TRUE(whole.committed) << whole.out;
  EXPECT_EQ(whole.status, BK_OLIST_SOUND) << whole.out;
  EXPECT_EQ(whole.objects, 2);
  EXPECT_EQ(whole.blocks, 2);
  EXPECT_EQ(whole.freeCount, 0);
  // The transaction's begin; the block off the free chain (on the area
  // object block, then on the block); the link note; the slot note; the
  // commit's end note under the commit mode (3). From the begin to the
  // slot note the creator held the transaction-end lock in update mode
  // (2), which a commit waits for: none can fall between those notes.
  EXPECT_EQ(whole.notes, "10/2 5/2 6/2 7200/2 7224/2 11/3 ");
  const size_t notes = daktest::occurrences(whole.notes, " ");
  std::string kills;
  for (int crash = 1; crash <= int(notes); ++crash) {
    SCOPED_TRACE("killed before note " + std::to_string(crash));
    const Outcome o = runGrowth(crash);
    ASSERT_FALSE(o.committed) << o.out;
    kills += o.crashedBefore + " ";
    EXPECT_EQ(o.status, BK_OLIST_SOUND) << "at block " << o.at << "; " << o.out;
    // The area's own entry in the first block alone: the creation died.
    EXPECT_EQ(o.objects, 1) << o.out;
    EXPECT_EQ(o.blocks, 1) << o.out;
    EXPECT_EQ(o.freeFirst, 7) << o.out;
    EXPECT_EQ(o.freeCount, 1) << o.out;
  }
  EXPECT_EQ(kills, "10 5 6 7200 7224 11 ");
}

}  // namespace olistcrash_test
