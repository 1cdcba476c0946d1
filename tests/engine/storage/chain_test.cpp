// Block chains: the chain operations over a pool with a before-image log,
// in a Type I and a Type II area. The expected chains come from a plain
// model (a list of block numbers per chain); the blocks are walked through
// their next pointers read straight from the header bytes. Every note the
// operations log is checked as it is done (notecheck.h): undo gives back
// the block byte for byte and redo on the old image gives the new one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/log/logtest.h"
#include "engine/log/rlnote.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkchain_format.h"
#include "engine/record/rmsvc.h"
#include "engine/storage/bkspace.h"
#include "engine/log/rlnotetrace.h"
#include "notecheck.h"
#include "support/forked.h"
#include "support/hang.h"
#include "support/packed.h"

using namespace dak;
using bmtest::dbk;

namespace {

using Chains = std::map<int, std::vector<int64_t>>;  // chain code -> block numbers

bmtest::Options poolOptions(uint16_t version) {
  bmtest::Options o;
  o.version = version;
  o.blocks = 64;
  o.bufNum = 80;
  return o;
}

// A pool over area 7 whose block 2 is the object block of every chain.
class ChainEnv {
 public:
  explicit ChainEnv(uint16_t version) : lp(poolOptions(version)), t2(version > 1) {
    lp.p.area->clusterSize = t2 ? 8 : 1;
    // Blocks on a chain lie below the area's mark: the whole area is in use.
    lp.p.area->hiWaterBlock = poolOptions(version).blocks - 1;
    lp.edit(2, [&](uint8_t* b) {
      std::memset(b + hs(), 0, 1024 - hs());
      b[4] = OBJECTBLK;
      b[5] = NOCHN;
      setNext(b, 0);
    });
  }

  dsmContext* ctx() { return lp.p.as(0); }
  size_t hs() const { return t2 ? 64 : 16; }
  DBKEY obj() const { return dbk(2); }

  OBJBLK body() {
    OBJBLK o;
    const std::vector<uint8_t> b = lp.image(2);
    std::memcpy(&o, b.data() + hs(), sizeof o);
    return o;
  }

  // The next pointer straight from the header bytes.
  DBKEY nextOf(const std::vector<uint8_t>& b) const {
    int32_t n32;
    std::memcpy(&n32, b.data() + 8, 4);
    if (!t2) return n32;
    int64_t n64;
    std::memcpy(&n64, b.data() + 40, 8);
    EXPECT_TRUE(n32 == n64 || (n32 == INT32_MIN && n64 > INT32_MAX)) << n32 << " " << n64;
    return n64;
  }
  void setNext(uint8_t* b, DBKEY n) const {
    const int32_t n32 = static_cast<int32_t>(n);
    std::memcpy(b + 8, &n32, 4);
    if (t2) std::memcpy(b + 40, &n, 8);
  }

  // Puts blocks on chains directly (the set-up, not under test).
  void build(const Chains& chains, uint8_t type) {
    lp.edit(2, [&](uint8_t* b) {
      OBJBLK o;
      std::memcpy(&o, b + hs(), sizeof o);
      for (const auto& [c, blocks] : chains) {
        o.chainFirst[c] = blocks.empty() ? 0 : dbk(blocks.front());
        o.chainLast[c] = blocks.empty() ? 0 : dbk(blocks.back());
        o.numBlocksOnChain[c] = static_cast<int64_t>(blocks.size());
      }
      std::memcpy(b + hs(), &o, sizeof o);
    });
    for (const auto& entry : chains) {
      // Named, not bound: some compilers cannot capture a structured binding.
      const auto c = entry.first;
      const auto& blocks = entry.second;
      for (size_t i = 0; i < blocks.size(); ++i) {
        lp.edit(blocks[i], [&](uint8_t* b) {
          b[4] = c == FREECHN ? uint8_t{FREEBLK} : type;
          // Free blocks hold nothing.
          if (c == FREECHN) std::memset(b + hs(), 0, 1024 - hs());
          b[5] = static_cast<uint8_t>(c);
          setNext(b, i + 1 < blocks.size() ? dbk(blocks[i + 1]) : 0);
        });
      }
    }
    if (!t2) {
      const OBJBLK o = body();
      lp.p.area->freeChainFirst = o.chainFirst[0];
      lp.p.area->rmChainFirst = o.chainFirst[1];
      lp.p.area->lockChainFirst = o.chainFirst[2];
      lp.p.area->freeChainCount = o.numBlocksOnChain[0];
      lp.p.area->rmChainCount = o.numBlocksOnChain[1];
      lp.p.area->lockChainCount = o.numBlocksOnChain[2];
    }
  }

  // Walks a chain from the object block's head; checks its tail, count and
  // every block's chain code on the way.
  std::vector<int64_t> walk(int c) {
    const OBJBLK o = body();
    std::vector<int64_t> v;
    DBKEY cur = o.chainFirst[c];
    while (cur != 0 && v.size() < 70) {
      v.push_back(cur >> bmtest::kRecbits);
      const std::vector<uint8_t> b = lp.image(cur >> bmtest::kRecbits);
      EXPECT_EQ(b[5], c) << "block " << (cur >> bmtest::kRecbits);
      const DBKEY next = nextOf(b);
      if (next == 0) {
        EXPECT_EQ(daktest::byValue(o.chainLast[c]), cur);
      }
      cur = next;
    }
    if (v.empty()) {
      EXPECT_EQ(daktest::byValue(o.chainLast[c]), 0);
    }
    EXPECT_EQ(daktest::byValue(o.numBlocksOnChain[c]), static_cast<int64_t>(v.size())) << "chain " << c;
    if (!t2) {
      const int64_t first[] = {lp.p.area->freeChainFirst, lp.p.area->rmChainFirst, lp.p.area->lockChainFirst};
      const int64_t count[] = {lp.p.area->freeChainCount, lp.p.area->rmChainCount, lp.p.area->lockChainCount};
      EXPECT_EQ(first[c], daktest::byValue(o.chainFirst[c])) << "descriptor copy of chain " << c;
      EXPECT_EQ(count[c], daktest::byValue(o.numBlocksOnChain[c])) << "descriptor count of chain " << c;
    }
    return v;
  }

  logtest::LogPool lp;
  bool t2;
};

std::vector<int64_t> seq(int64_t from, int count) {
  std::vector<int64_t> v;
  for (int i = 0; i < count; ++i) v.push_back(from + i);
  return v;
}

// An empty row block's body as the record manager formats it.
std::vector<uint8_t> emptyRowBody(ChainEnv& e) {
  std::vector<uint8_t> b(1024, 0);
  b[4] = RMBLK;
  std::vector<uint8_t> body(b.begin() + e.hs(), b.end());
  rmFormat(e.ctx(), body.data(), static_cast<int32_t>(body.size()), 7);
  return body;
}

}  // namespace

TEST(BlockChains, EdgeCases) {
  struct Case {
    const char* what;
    Chains before;
    uint8_t type;                       // type of the chained blocks (free chain: FREEBLK)
    std::function<void(ChainEnv&)> op;  // the operation
    Chains after;
    std::vector<int> notes;             // note codes logged, in order
    std::string exceptions;             // notes whose undo may not restore (notecheck)
    bool type2Only = false;
  };
  const std::vector<Case> cases = {
      {"an empty lock chain gives none and logs nothing", {{LOCKCHN, {}}}, IDXBLK,
       [](ChainEnv& e) {
         EXPECT_EQ(bkAcRemove1stEntry(e.ctx(), 7, e.obj(), IDXBLK, LOCKCHN, BK_RMCOUNT_NONE, nullptr), 0u);
       },
       {{LOCKCHN, {}}}, {}, ""},
      {"removing the first of the lock chain", {{LOCKCHN, {10, 11}}}, IDXBLK,
       [](ChainEnv& e) {
         const QP q = bkAcRemove1stEntry(e.ctx(), 7, e.obj(), IDXBLK, LOCKCHN, BK_RMCOUNT_NONE, nullptr);
         ASSERT_NE(q, 0u);
         EXPECT_EQ(e.lp.p.buf(q)->bt_dbkey, dbk(10));
         bmReleaseBuffer(e.ctx(), q);
         const std::vector<uint8_t> b = e.lp.image(10);
         EXPECT_EQ(b[5], NOCHN);
         EXPECT_EQ(b[4], IDXBLK);
         EXPECT_EQ(e.nextOf(b), 0);
       },
       {{LOCKCHN, {11}}}, {RL_BKFRM, RL_BKFRB}, ""},
      {"the lock chain's first block busy: none", {{LOCKCHN, {10, 11}}}, IDXBLK,
       [](ChainEnv& e) {
         const QP other = e.lp.p.lock(1, 10, BM_SHARE);
         EXPECT_EQ(bkAcRemove1stEntry(e.ctx(), 7, e.obj(), IDXBLK, LOCKCHN, BK_RMCOUNT_NONE, nullptr), 0u);
         e.lp.p.release(1, other);
       },
       {{LOCKCHN, {10, 11}}}, {}, ""},
      {"remove-if-first on a block not first changes nothing", {{RMCHN, {10, 11, 12}}}, RMBLK,
       [](ChainEnv& e) {
         const QP q = e.lp.p.lock(0, 11, BM_EXCL);
         bkAcRemoveIfFirst(e.ctx(), q, e.obj());
         e.lp.p.release(0, q);
       },
       {{RMCHN, {10, 11, 12}}}, {}, ""},
      {"remove-if-first on a block on no chain changes nothing", {{RMCHN, {10}}}, RMBLK,
       [](ChainEnv& e) {
         const QP q = e.lp.p.lock(0, 20, BM_EXCL);
         bkAcRemoveIfFirst(e.ctx(), q, e.obj());
         e.lp.p.release(0, q);
       },
       {{RMCHN, {10}}}, {}, ""},
      {"remove-if-first on the first block", {{RMCHN, {10, 11, 12}}}, RMBLK,
       [](ChainEnv& e) {
         const QP q = e.lp.p.lock(0, 10, BM_EXCL);
         bkAcRemoveIfFirst(e.ctx(), q, e.obj());
         e.lp.p.release(0, q);
         EXPECT_EQ(e.lp.image(10)[4], RMBLK);
         EXPECT_EQ(e.lp.image(10)[5], NOCHN);
       },
       {{RMCHN, {11, 12}}}, {RL_BKFRM, RL_BKFRB}, ""},
      {"move-to-end of a chain of one changes nothing", {{RMCHN, {10}}}, RMBLK,
       [](ChainEnv& e) {
         const QP q = e.lp.p.lock(0, 10, BM_EXCL);
         bkAcMoveToEnd(e.ctx(), q, e.obj());
         e.lp.p.release(0, q);
       },
       {{RMCHN, {10}}}, {}, ""},
      {"move-to-end of P, Q, R gives Q, R, P", {{RMCHN, {10, 11, 12}}}, RMBLK,
       [](ChainEnv& e) {
         const QP q = e.lp.p.lock(0, 10, BM_EXCL);
         bkAcMoveToEnd(e.ctx(), q, e.obj());
         e.lp.p.release(0, q);
         EXPECT_EQ(e.nextOf(e.lp.image(10)), 0);
         EXPECT_EQ(e.nextOf(e.lp.image(12)), dbk(10));
       },
       {{RMCHN, {11, 12, 10}}}, {RL_BK2EM, RL_BK2EB, RL_BK2EB}, ""},
      {"move-to-end of a block that is not first changes nothing", {{RMCHN, {10, 11, 12}}}, RMBLK,
       [](ChainEnv& e) {
         const QP q = e.lp.p.lock(0, 11, BM_EXCL);
         bkAcMoveToEnd(e.ctx(), q, e.obj());
         e.lp.p.release(0, q);
       },
       {{RMCHN, {10, 11, 12}}}, {}, ""},
      {"a row block put on the free chain is cleared; its undo is an empty row block",
       {{FREECHN, {30}}, {RMCHN, {}}}, RMBLK,
       [](ChainEnv& e) {
         e.lp.edit(20, [](uint8_t* b) { b[4] = RMBLK; b[5] = NOCHN; });
         const QP q = e.lp.p.lock(0, 20, BM_EXCL);
         bkAcAddEntry(e.ctx(), q, e.obj(), FREECHN, 0);
         e.lp.p.release(0, q);
         const std::vector<uint8_t> b = e.lp.image(20);
         EXPECT_EQ(b[4], FREEBLK);
         EXPECT_EQ(std::vector<uint8_t>(b.begin() + e.hs(), b.end()), std::vector<uint8_t>(1024 - e.hs(), 0));
         // The undo's image: an empty row block on no chain.
         const notecheck::Seen& s = notecheck::seen().front();
         std::vector<uint8_t> u = s.after;
         std::vector<uint8_t> note(56);
         rlInitNote(note.data(), 56, RL_BKFAB, RL_PHY, 1);
         std::memcpy(note.data() + 16, "\0\0\0\x07", 4);
         note[48] = FREECHN;
         note[49] = FREEBLK;
         note[50] = RMBLK;
         bkChainNextRem(e.ctx(), note.data(), u.data(), 0, nullptr);
         EXPECT_EQ(u[4], RMBLK);
         EXPECT_EQ(u[5], NOCHN);
         EXPECT_EQ(std::vector<uint8_t>(u.begin() + e.hs(), u.end()), emptyRowBody(e));
       },
       {{FREECHN, {20, 30}}, {RMCHN, {}}}, {RL_BKFAB, RL_BKFAM}, "8:undo "},
      {"a free block taken as a row block gets an empty row body", {{FREECHN, {30, 31}}}, FREEBLK,
       [](ChainEnv& e) {
         const QP q = bkAcRemove1stEntry(e.ctx(), 7, e.obj(), RMBLK, FREECHN, BK_RMCOUNT_NONE, nullptr);
         ASSERT_NE(q, 0u);
         EXPECT_EQ(e.lp.p.buf(q)->bt_dbkey, dbk(30));
         bmReleaseBuffer(e.ctx(), q);
         const std::vector<uint8_t> b = e.lp.image(30);
         EXPECT_EQ(b[4], RMBLK);
         EXPECT_EQ(b[5], NOCHN);
         EXPECT_EQ(std::vector<uint8_t>(b.begin() + e.hs(), b.end()), emptyRowBody(e));
       },
       {{FREECHN, {31}}}, {RL_BKFRM, RL_BKFRB}, ""},
      {"a row request seeing 10 refuses a chain of 15 (cluster size 8)", {{RMCHN, seq(10, 15)}}, RMBLK,
       [](ChainEnv& e) {
         EXPECT_EQ(bkAcRemove1stEntry(e.ctx(), 7, e.obj(), RMBLK, RMCHN, 10, nullptr), 0u);
       },
       {{RMCHN, seq(10, 15)}}, {}, "", true},
      {"a row request seeing 10 proceeds with a chain of 14", {{RMCHN, seq(10, 14)}}, RMBLK,
       [](ChainEnv& e) {
         const QP q = bkAcRemove1stEntry(e.ctx(), 7, e.obj(), RMBLK, RMCHN, 10, nullptr);
         ASSERT_NE(q, 0u);
         bmReleaseBuffer(e.ctx(), q);
       },
       {{RMCHN, seq(11, 13)}}, {RL_BKFRM, RL_BKFRB}, "", true},
      {"add-to-end of a row block", {{RMCHN, {10, 11}}}, RMBLK,
       [](ChainEnv& e) {
         e.lp.edit(20, [](uint8_t* b) { b[4] = RMBLK; b[5] = NOCHN; });
         const QP q = e.lp.p.lock(0, 20, BM_EXCL);
         bkAcAddToEnd(e.ctx(), q, e.obj(), RMCHN);
         e.lp.p.release(0, q);
       },
       {{RMCHN, {10, 11, 20}}}, {RL_BKBBOT, RL_BKMBOT, RL_BK2EB}, ""},
      {"add-to-end of an index block to an empty lock chain", {{LOCKCHN, {}}}, IDXBLK,
       [](ChainEnv& e) {
         e.lp.edit(20, [](uint8_t* b) { b[4] = IDXBLK; b[5] = NOCHN; });
         const QP q = e.lp.p.lock(0, 20, BM_EXCL);
         bkAcAddToEnd(e.ctx(), q, e.obj(), LOCKCHN);
         e.lp.p.release(0, q);
       },
       {{LOCKCHN, {20}}}, {RL_BKBBOT, RL_BKMBOT}, ""},
      {"add at the front of the record-manager chain", {{RMCHN, {10}}}, RMBLK,
       [](ChainEnv& e) {
         e.lp.edit(20, [](uint8_t* b) { b[4] = RMBLK; b[5] = NOCHN; });
         const QP q = e.lp.p.lock(0, 20, BM_EXCL);
         bkAcAddEntry(e.ctx(), q, e.obj(), RMCHN, 0);
         e.lp.p.release(0, q);
         EXPECT_EQ(e.lp.image(20)[4], RMBLK);
       },
       {{RMCHN, {20, 10}}}, {RL_BKFAB, RL_BKFAM}, ""},
      // A crash between an add's two notes: the block is free and names the
      // head, but the object block never took it. The clean-up finishes the
      // add; a sound chain is left alone.
      {"a free block naming the head the object block lacks becomes the head", {{FREECHN, {30, 31}}}, FREEBLK,
       [](ChainEnv& e) {
         e.lp.edit(20, [&e](uint8_t* b) {
           b[4] = FREEBLK;
           b[5] = FREECHN;
           std::memset(b + e.hs(), 0, 1024 - e.hs());
           e.setNext(b, dbk(30));
         });
         const QP q = e.lp.p.lock(0, 20, BM_EXCL);
         EXPECT_TRUE(bkAcAddFinish(e.ctx(), q, e.obj(), FREECHN));
         e.lp.p.release(0, q);
       },
       {{FREECHN, {20, 30, 31}}}, {RL_BKFAM}, ""},
      {"the head of a sound free chain is not added again", {{FREECHN, {30, 31}}}, FREEBLK,
       [](ChainEnv& e) {
         for (const int64_t n : {30, 31}) {
           const QP q = e.lp.p.lock(0, n, BM_EXCL);
           EXPECT_FALSE(bkAcAddFinish(e.ctx(), q, e.obj(), FREECHN)) << n;
           e.lp.p.release(0, q);
         }
       },
       {{FREECHN, {30, 31}}}, {}, ""},
  };
  for (uint16_t version : {1, 2}) {
    for (const Case& c : cases) {
      if (c.type2Only && version == 1) continue;
      SCOPED_TRACE(std::string(c.what) + (version > 1 ? " (Type II)" : " (Type I)"));
      ChainEnv e(version);
      e.build(c.before, c.type);
      notecheck::NoteCheck check(notecheck::chainCodes());
      c.op(e);
      EXPECT_EQ(check.codes(), c.notes);
      EXPECT_EQ(check.failures(), c.exceptions);
      for (const auto& [chain, blocks] : c.after) EXPECT_EQ(e.walk(chain), blocks) << "chain " << chain;
    }
  }
}

TEST(BlockChains, AddingABlockAlreadyOnAChainIsFatalBeforeAnyNote) {
  for (uint16_t version : {1, 2}) {
    daktest::ForkedEnd end = daktest::forkChild([&] {
      ChainEnv e(version);
      e.lp.p.env.echo = true;
      e.build({{RMCHN, {10, 11}}}, RMBLK);
      const QP q = e.lp.p.lock(0, 11, BM_EXCL);
      rlSetNoteTrace([](dsmContext*, const uint8_t*, uint32_t) { std::printf("TRACED\n"); });
      bkAcAddEntry(e.ctx(), q, e.obj(), FREECHN, 0);
      std::printf("SURVIVED\n");
    });
    EXPECT_EQ(end.status, 2) << end.out;
    EXPECT_NE(end.out.find("MSG 419 |1|0"), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos);
    EXPECT_EQ(end.out.find("TRACED"), std::string::npos) << end.out;
  }
}

TEST(BlockChains, TheNotesCarryTheirFieldsAsTheLogReaderSeesThem) {
  // One removal, read back from the log file by the Python reader: the
  // object-block note first, then the block note, with the fields of both.
  ChainEnv e(2);
  e.build({{FREECHN, {30, 31, 32}}}, FREEBLK);
  const QP q = bkAcRemove1stEntry(e.ctx(), 7, e.obj(), IDXBLK, FREECHN, BK_RMCOUNT_NONE, nullptr);
  ASSERT_NE(q, 0u);
  bmReleaseBuffer(e.ctx(), q);
  const logtest::ReadBack r = e.lp.readBack();
  ASSERT_EQ(r.notes.size(), 2u);
  EXPECT_TRUE(r.backwardMatches);
  const std::string py =
      "import struct,sys\n"
      "a=bytes.fromhex('" + r.notes[0].noteHex + "'); b=bytes.fromhex('" + r.notes[1].noteHex + "')\n"
      "print(a[1], len(a), a[28], *struct.unpack_from('=qqqBxH', a, 32))\n"
      "print(b[1], len(b), b[28], *struct.unpack_from('=qqBBB', b, 32))\n";
  const std::string out = daktest::python(py);
  // RL_BKFRM: head 30, its next 31, count before 3, chain 0, one block.
  // RL_BKFRB: next off the chain 0, next on it 31, chain 0, FREEBLK, IDXBLK.
  EXPECT_EQ(out, "5 64 2 " + std::to_string(dbk(30)) + " " + std::to_string(dbk(31)) + " 3 0 1\n" +
                     "6 56 2 0 " + std::to_string(dbk(31)) + " 0 4 2\n");
  EXPECT_EQ(r.notes[0].dbkey, dbk(2));
  EXPECT_EQ(r.notes[1].dbkey, dbk(30));
  EXPECT_EQ(r.notes[0].flags, RL_PHY);
}

TEST(BlockChains, ABlockWhoseHeaderSizeLeavesNoRowBodyKeepsItsHeader) {
  // A chain-block note that turns a row block free (clearing its body) or
  // a free block into a row block (formatting its body), replayed on a
  // damaged Type II block whose header size is below the fixed header or
  // leaves too little room for a row block's head. The block sits in a
  // larger buffer: the bytes past it and the fixed header fields (own
  // dbkey, update counter, header size, owner) must stay as they were.
  struct Case {
    const char* what;
    uint8_t code, newtype, oldtype;
    bool undo;
  };
  const Case cases[] = {
      {"row block freed (RL_BKFAB do)", RL_BKFAB, FREEBLK, RMBLK, false},
      {"free block taken as a row block (RL_BKFRB do)", RL_BKFRB, FREEBLK, RMBLK, false},
      {"free block back to a row block (RL_BKFAB undo)", RL_BKFAB, FREEBLK, RMBLK, true},
  };
  ChainEnv e(2);
  constexpr size_t kBs = 1024, kGuard = 16;
  for (const Case& c : cases) {
    for (uint16_t hs : {0, 16, 63, 1021, 1023}) {
      SCOPED_TRACE(std::string(c.what) + ", header size " + std::to_string(hs));
      std::vector<uint8_t> buf(kBs + kGuard, 0xA5);
      uint8_t* b = buf.data();
      std::memset(b, 0x11, kBs);
      bkSetBlockDbkey(b, dbk(20), true);
      std::memcpy(b + 18, &hs, 2);
      b[4] = c.undo ? c.newtype : c.oldtype;
      const std::vector<uint8_t> before = buf;
      std::vector<uint8_t> note(56);
      rlInitNote(note.data(), 56, c.code, RL_PHY, c.code == RL_BKFAB ? 1 : 2);
      std::memcpy(note.data() + 16, "\0\0\0\x07", 4);
      note[48] = FREECHN;
      note[49] = c.newtype;
      note[50] = c.oldtype;
      const rlDoFn fn = c.undo ? prldisp[c.code].undoFn : prldisp[c.code].doFn;
      fn(e.ctx(), note.data(), b, 0, nullptr);
      for (size_t i = 0; i < 64; ++i) {
        const bool written = i == 4 || i == 5 || (i >= 8 && i < 12) || (i >= 40 && i < 48);
        if (!written) {
          EXPECT_EQ(buf[i], before[i]) << "header byte " << i;
        }
      }
      EXPECT_EQ(std::vector<uint8_t>(buf.begin() + kBs, buf.end()), std::vector<uint8_t>(kGuard, 0xA5))
          << "bytes past the block";
      EXPECT_EQ(bkBlockDbkey(b, true), dbk(20));
    }
  }
}

TEST(BlockChains, ARowBlockFreedAgainIsTheBlockFreedOnceWhateverItsTypeByteHeld) {
  // A chain-block note that frees a row block (RL_BKFAB do, RL_BKFRB undo)
  // clears the block's whole body, and redo may apply it to a block that
  // already holds it. A block whose type byte disagrees with the note (a
  // damaged one, or one an index block's bytes reached) is cleared all the
  // same: the note, not the byte, says what the block was, and a second
  // application must find nothing more to change.
  struct Case {
    const char* what;
    uint8_t code;
    bool undo;
  };
  const Case cases[] = {
      {"RL_BKFAB do", RL_BKFAB, false},
      {"RL_BKFRB undo", RL_BKFRB, true},
  };
  constexpr size_t kBs = 1024;
  for (uint16_t version : {uint16_t{1}, uint16_t{2}}) {
    ChainEnv e(version);
    const bool t2 = version > 1;
    const size_t hs = e.hs();
    for (const Case& c : cases) {
      for (uint8_t type : {uint8_t{RMBLK}, uint8_t{IDXBLK}, uint8_t{FREEBLK}, uint8_t{OBJECTBLK}}) {
        SCOPED_TRACE(std::string(c.what) + ", Type " + (t2 ? "II" : "I") + ", type byte " +
                     std::to_string(type));
        std::vector<uint8_t> b(kBs, 0x11);
        bkSetBlockDbkey(b.data(), dbk(20), t2);
        const uint16_t h = static_cast<uint16_t>(hs);
        if (t2) std::memcpy(b.data() + 18, &h, 2);
        b[4] = type;
        b[5] = NOCHN;
        std::vector<uint8_t> note(56);
        rlInitNote(note.data(), 56, c.code, RL_PHY, c.code == RL_BKFAB ? 1 : 2);
        std::memcpy(note.data() + 16, "\0\0\0\x07", 4);
        note[48] = FREECHN;
        note[49] = FREEBLK;
        note[50] = RMBLK;
        const rlDoFn fn = c.undo ? prldisp[c.code].undoFn : prldisp[c.code].doFn;
        fn(e.ctx(), note.data(), b.data(), 0, nullptr);
        EXPECT_EQ(b[4], FREEBLK);
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + static_cast<ptrdiff_t>(hs), b.end()),
                  std::vector<uint8_t>(kBs - hs, 0))
            << "the body after one application";
        const std::vector<uint8_t> once = b;
        fn(e.ctx(), note.data(), b.data(), 0, nullptr);
        EXPECT_EQ(b, once) << "a second application changed the block";
      }
    }
  }
}

// A block added at the end of a chain, or the first one moved there, is
// linked behind the block the object block names as the chain's last, a
// name from disk. Only a block of the area's used blocks, other than the
// one being linked, that says it is on the chain and ends it gets the
// link; any other tail is refused (17966): the added block goes to the
// chain's head instead, the moved one stays where it is. Before, a tail
// that was the added block itself had the add wait for its own buffer for
// ever, and a tail off the chain had its next pointer written.
TEST(BlockChains, OnlyTheChainsLastBlockGetsABlockLinkedBehindIt) {
  struct Case {
    const char* what;
    DBKEY tail;
  };
  for (const uint16_t version : {uint16_t{1}, uint16_t{2}}) {
    for (const Case& c : {Case{"a row block off the chain", dbk(20)}, Case{"the block being added", dbk(30)},
                          Case{"a block past the area's mark", dbk(100)}, Case{"none", 0},
                          Case{"a block inside the chain", dbk(11)}}) {
      SCOPED_TRACE(std::string(c.what) + ", version " + std::to_string(version));
      const daktest::ForkedEnd end = daktest::forkChild([&] {
        ::alarm(daktest::kHangMs / 1000);  // an add that waits for its own buffer
        ChainEnv e(version);
        e.build({{RMCHN, {10, 11, 12}}}, RMBLK);
        for (const int64_t n : {20, 30}) e.lp.edit(n, [](uint8_t* b) { b[4] = RMBLK; b[5] = NOCHN; });
        e.lp.edit(2, [&](uint8_t* b) {
          OBJBLK o;
          std::memcpy(&o, b + e.hs(), sizeof o);
          o.chainLast[RMCHN] = c.tail;
          std::memcpy(b + e.hs(), &o, sizeof o);
        });
        std::map<int64_t, std::vector<uint8_t>> before;
        for (const int64_t n : {10, 11, 12, 20}) before[n] = e.lp.image(n);
        // The move first: nothing changes.
        QP q = e.lp.p.lock(0, 10, BM_EXCL);
        bkAcMoveToEnd(e.ctx(), q, e.obj());
        e.lp.p.release(0, q);
        int changed = 0;
        for (const auto& [n, image] : before) changed += e.lp.image(n) != image;
        const int movedWarned = e.lp.p.env.count(17966);
        // The add: to the head.
        q = e.lp.p.lock(0, 30, BM_EXCL);
        bkAcAddToEnd(e.ctx(), q, e.obj(), RMCHN);
        e.lp.p.release(0, q);
        for (const auto& [n, image] : before) changed += e.lp.image(n) != image;
        const OBJBLK o = e.body();
        const std::vector<uint8_t> added = e.lp.image(30);
        std::printf("\nCHANGED %d WARNED %d %d HEAD %lld NEXT %lld COUNT %lld ON %d\n", changed, movedWarned,
                    e.lp.p.env.count(17966), static_cast<long long>(o.chainFirst[RMCHN] >> bmtest::kRecbits),
                    static_cast<long long>(e.nextOf(added) >> bmtest::kRecbits),
                    static_cast<long long>(o.numBlocksOnChain[RMCHN]), added[5]);
      });
      EXPECT_EQ(end.signal, 0) << end.out;
      EXPECT_NE(end.out.find("\nCHANGED 0 WARNED 1 2 HEAD 30 NEXT 10 COUNT 4 ON 1\n"), std::string::npos)
          << end.out;
    }
  }
}

// A chain whose first block names no next block while the object block
// names another block as its last (a damaged link): moving the first block
// behind the last would make the chain's head 0 and lose every block after
// it. Nothing is written; the damage is named (17924).
TEST(BlockChains, MovingAFirstBlockThatLinksNowhereLeavesTheChainAsItIs) {
  struct Case {
    const char* what;
    DBKEY next;  // the first block's next pointer
  };
  for (const uint16_t version : {uint16_t{1}, uint16_t{2}}) {
    for (const Case& c : {Case{"no next block", 0}, Case{"itself", dbk(10)}, Case{"past the area", dbk(100)}}) {
      SCOPED_TRACE(std::string(c.what) + ", version " + std::to_string(version));
      const daktest::ForkedEnd end = daktest::forkChild([&] {
        ::alarm(daktest::kHangMs / 1000);
        ChainEnv e(version);
        e.build({{RMCHN, {10, 11, 12}}}, RMBLK);
        e.lp.edit(10, [&](uint8_t* b) { e.setNext(b, c.next); });
        std::map<int64_t, std::vector<uint8_t>> before;
        for (const int64_t n : {2, 10, 11, 12}) before[n] = e.lp.image(n);
        const QP q = e.lp.p.lock(0, 10, BM_EXCL);
        bkAcMoveToEnd(e.ctx(), q, e.obj());
        e.lp.p.release(0, q);
        int changed = 0;
        for (const auto& [n, image] : before) changed += e.lp.image(n) != image;
        std::printf("\nCHANGED %d WARNED %d HEAD %lld\n", changed, e.lp.p.env.count(17924),
                    static_cast<long long>(e.body().chainFirst[RMCHN] >> bmtest::kRecbits));
      });
      EXPECT_EQ(end.signal, 0) << end.out;
      EXPECT_NE(end.out.find("\nCHANGED 0 WARNED 1 HEAD 10\n"), std::string::npos) << end.out;
    }
  }
}

// The space search moves a first block that is still roomy to the end of
// the chain, and meets it again at every pass while damage keeps it at the
// head (a link that names nothing, a tail that does not end the chain):
// the damage is said once in the process, not at each meeting.
TEST(BlockChains, AFirstBlockThatCannotMoveIsSaidOnce) {
  struct Case {
    const char* what;
    int msg;
    std::function<void(ChainEnv&)> damage;
  };
  const Case cases[] = {
      {"a link that names nothing", 17924, [](ChainEnv& e) { e.lp.edit(10, [&](uint8_t* b) { e.setNext(b, 0); }); }},
      {"a tail that does not end the chain", 17966,
       [](ChainEnv& e) { e.lp.edit(12, [&](uint8_t* b) { e.setNext(b, dbk(11)); }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      ::alarm(daktest::kHangMs / 1000);
      ChainEnv e(2);
      e.build({{RMCHN, {10, 11, 12}}}, RMBLK);
      c.damage(e);
      for (int pass = 0; pass < 3; ++pass) {
        const QP q = e.lp.p.lock(0, 10, BM_EXCL);
        bkAcMoveToEnd(e.ctx(), q, e.obj());
        e.lp.p.release(0, q);
      }
      std::printf("\nWARNED %d HEAD %lld\n", e.lp.p.env.count(c.msg),
                  static_cast<long long>(e.body().chainFirst[RMCHN] >> bmtest::kRecbits));
    });
    EXPECT_EQ(end.signal, 0) << end.out;
    EXPECT_NE(end.out.find("\nWARNED 1 HEAD 10\n"), std::string::npos) << end.out;
  }
}

// Taking a full row block off the head of the record-manager chain makes
// its next pointer, read from disk, the new head. A pointer that is no
// block of the area (past it, the object block, a slot dbkey, the block
// itself) or that ends the chain while blocks are behind it is a damaged
// link: nothing is written and the damage is named (17924). A one-block
// chain whose block ends it is emptied as ever.
TEST(BlockChains, RemovingAFirstBlockWithADamagedLinkLeavesTheChainAsItIs) {
  struct Case {
    const char* what;
    std::vector<int64_t> chain;
    DBKEY next;  // the first block's next pointer
    const char* expect;
  };
  for (const uint16_t version : {uint16_t{1}, uint16_t{2}}) {
    for (const Case& c : {Case{"no next block, two behind", {10, 11, 12}, 0, "CHANGED 0 WARNED 1 HEAD 10"},
                          Case{"itself", {10, 11, 12}, dbk(10), "CHANGED 0 WARNED 1 HEAD 10"},
                          Case{"past the area", {10, 11, 12}, dbk(100), "CHANGED 0 WARNED 1 HEAD 10"},
                          Case{"the object block", {10, 11, 12}, dbk(2), "CHANGED 0 WARNED 1 HEAD 10"},
                          Case{"a slot, not a block", {10, 11, 12}, dbk(11) + 1, "CHANGED 0 WARNED 1 HEAD 10"},
                          Case{"a block, the chain's only block", {10}, dbk(11), "CHANGED 0 WARNED 1 HEAD 10"},
                          Case{"the end, the chain's only block", {10}, 0, "CHANGED 2 WARNED 0 HEAD 0"}}) {
      SCOPED_TRACE(std::string(c.what) + ", version " + std::to_string(version));
      const daktest::ForkedEnd end = daktest::forkChild([&] {
        ::alarm(daktest::kHangMs / 1000);
        ChainEnv e(version);
        e.build({{RMCHN, c.chain}}, RMBLK);
        e.lp.edit(10, [&](uint8_t* b) { e.setNext(b, c.next); });
        std::map<int64_t, std::vector<uint8_t>> before;
        for (const int64_t n : {2, 10, 11, 12}) before[n] = e.lp.image(n);
        const QP q = e.lp.p.lock(0, 10, BM_EXCL);
        bkAcRemoveIfFirst(e.ctx(), q, e.obj());
        e.lp.p.release(0, q);
        int changed = 0;
        for (const auto& [n, image] : before) changed += e.lp.image(n) != image;
        std::printf("\nCHANGED %d WARNED %d HEAD %lld\n", changed, e.lp.p.env.count(17924),
                    static_cast<long long>(e.body().chainFirst[RMCHN] >> bmtest::kRecbits));
      });
      EXPECT_EQ(end.signal, 0) << end.out;
      EXPECT_NE(end.out.find(std::string("\n") + c.expect + "\n"), std::string::npos) << end.out;
    }
  }
}

// The high-water block an object block names comes from disk: one outside
// the area is never read (a read past the area's end), it is named (17925)
// and no space is added. A mark on the area's last block is read as ever.
TEST(BlockChains, AHighWaterMarkOutsideTheAreaIsNotRead) {
  struct Case {
    int64_t mark;
    int warned;
  };
  for (const Case c : {Case{65, 1}, Case{1000, 1}, Case{-1, 1}, Case{0, 1}, Case{INT64_MAX, 1}, Case{64, 0}}) {
    const int64_t mark = c.mark;
    SCOPED_TRACE(mark);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      ::alarm(daktest::kHangMs / 1000);
      ChainEnv e(2);
      e.build({{FREECHN, {30, 31}}}, FREEBLK);
      e.lp.edit(2, [&](uint8_t* b) {
        OBJBLK o;
        std::memcpy(&o, b + e.hs(), sizeof o);
        o.hiWaterBlock = mark;
        std::memcpy(b + e.hs(), &o, sizeof o);
      });
      const std::vector<uint8_t> obj = e.lp.image(2);
      const int rc = bkAcIndexHWMFixup(e.ctx(), 7, e.obj());
      std::printf("\nRC %d SAME %d WARNED %d\n", rc, e.lp.image(2) == obj, e.lp.p.env.count(17925));
    });
    EXPECT_EQ(end.signal, 0) << end.out;
    EXPECT_NE(end.out.find("\nRC 0 SAME 1 WARNED " + std::to_string(c.warned) + "\n"), std::string::npos)
        << end.out;
  }
}

// The first block a chain's object block names comes from disk: one that
// is no block of the area (past its end, off a block's first dbkey, or the
// object block itself) is never locked, which would end the process with a
// read outside the area, naming nothing, or hand out the object block. It
// is named (17886) and the chain left as it is: the free chain is refilled
// and a block of the new space taken instead; the lock chain, which nothing
// refills (an answer of none is a busy head to its callers, who ask again),
// ends the process there.
TEST(BlockChains, AFirstBlockThatIsNoBlockOfTheAreaIsNotTaken) {
  struct Case {
    const char* what;
    DBKEY head;
  };
  for (const uint16_t version : {uint16_t{1}, uint16_t{2}}) {
    for (const uint8_t chain : {uint8_t{LOCKCHN}, uint8_t{FREECHN}}) {
      if (chain == FREECHN && version == 1) continue;  // the refill adds clusters: Type II
      for (const Case& c : {Case{"past the area", dbk(100)}, Case{"far past the area", INT64_MAX & ~31},
                            Case{"negative", -dbk(3)}, Case{"inside a block", dbk(10) + 3},
                            Case{"the object block", dbk(2)}}) {
        SCOPED_TRACE(std::string(c.what) + ", version " + std::to_string(version) + ", chain " +
                     std::to_string(chain));
        const daktest::ForkedEnd end = daktest::forkChild([&] {
          ::alarm(daktest::kHangMs / 1000);
          ChainEnv e(version);
          e.lp.p.env.echo = true;
          e.build({{chain, {10, 11, 12}}}, IDXBLK);
          e.lp.edit(2, [&](uint8_t* b) {
            OBJBLK o;
            std::memcpy(&o, b + e.hs(), sizeof o);
            o.chainFirst[chain] = c.head;
            // Five clusters in use (the first ends at block 7), the rest
            // free space for a refill.
            o.hiWaterBlock = 39;
            o.totalBlocks = 64;
            std::memcpy(b + e.hs(), &o, sizeof o);
          });
          e.lp.p.area->hiWaterBlock = 39;
          std::map<int64_t, std::vector<uint8_t>> before;
          for (const int64_t n : {10, 11, 12}) before[n] = e.lp.image(n);
          const QP q = bkAcRemove1stEntry(e.ctx(), 7, e.obj(), IDXBLK, chain, BK_RMCOUNT_NONE, nullptr);
          const DBKEY got = q ? e.lp.p.buf(q)->bt_dbkey : 0;
          if (q) e.lp.p.release(0, q);
          int changed = 0;
          for (const auto& [n, image] : before) changed += e.lp.image(n) != image;
          const bool fresh = got > dbk(12) && got < e.lp.p.area->endDbkey;
          std::printf("\nCHANGED %d WARNED %d HEAD %d GOT %s DEPTH %d\n", changed, e.lp.p.env.count(17886),
                      int(e.body().chainFirst[chain] == c.head), q == 0 ? "none" : fresh ? "fresh" : "other",
                      int(e.ctx()->pusrctl->uc_bufStackDepth));
        });
        EXPECT_EQ(end.signal, 0) << end.out;
        if (chain == LOCKCHN) {
          EXPECT_NE(end.out.find("MSG 17886 |lock|64|7|"), std::string::npos) << end.out;
          EXPECT_NE(end.out.find("\nEXIT 2"), std::string::npos) << end.out;
          EXPECT_EQ(end.out.find("CHANGED"), std::string::npos) << end.out;
        } else {
          EXPECT_NE(end.out.find("\nCHANGED 0 WARNED 1 HEAD 0 GOT fresh DEPTH 0\n"), std::string::npos)
              << end.out;
        }
      }
    }
  }
}

// A chain's first block that names itself as its next (a damaged link):
// taking it off would leave it the chain's head while it is handed out,
// so that the next take hands it out again to another owner. It stays
// where it is, named (17887): the free chain gets new space, and the lock
// chain's take ends the process. (The record-manager chain's block is taken off and
// stays the head, which the space search names as stuck, 17904: its rows
// stay in it, no owner takes it.)
TEST(BlockChains, AFirstBlockLinkedToItselfIsNotHandedOut) {
  for (const uint16_t version : {uint16_t{1}, uint16_t{2}}) {
    for (const uint8_t chain : {uint8_t{LOCKCHN}, uint8_t{FREECHN}}) {
      if (chain == FREECHN && version == 1) continue;  // the refill adds clusters: Type II
      SCOPED_TRACE("version " + std::to_string(version) + ", chain " + std::to_string(chain));
      const daktest::ForkedEnd end = daktest::forkChild([&] {
        ::alarm(daktest::kHangMs / 1000);
        ChainEnv e(version);
        e.lp.p.env.echo = true;
        e.build({{chain, {10, 11, 12}}}, IDXBLK);
        e.lp.edit(10, [&](uint8_t* b) { e.setNext(b, dbk(10)); });
        e.lp.edit(2, [&](uint8_t* b) {
          OBJBLK o;
          std::memcpy(&o, b + e.hs(), sizeof o);
          o.hiWaterBlock = 39;
          o.totalBlocks = 64;
          std::memcpy(b + e.hs(), &o, sizeof o);
        });
        e.lp.p.area->hiWaterBlock = 39;
        std::map<int64_t, std::vector<uint8_t>> before;
        for (const int64_t n : {10, 11, 12}) before[n] = e.lp.image(n);
        const QP q = bkAcRemove1stEntry(e.ctx(), 7, e.obj(), IDXBLK, chain, BK_RMCOUNT_NONE, nullptr);
        const DBKEY got = q ? e.lp.p.buf(q)->bt_dbkey : 0;
        if (q) e.lp.p.release(0, q);
        int changed = 0;
        for (const auto& [n, image] : before) changed += e.lp.image(n) != image;
        const DBKEY head = e.body().chainFirst[chain];
        std::printf("\nCHANGED %d WARNED %d GOT %s HEAD %s\n", changed, e.lp.p.env.count(17887),
                    got == 0 ? "none" : got > dbk(12) ? "fresh" : "chain",
                    head == dbk(10) ? "kept" : head == got ? "given" : "other");
      });
      EXPECT_EQ(end.signal, 0) << end.out;
      if (chain == LOCKCHN) {
        EXPECT_NE(end.out.find("MSG 17887 |lock|64|7|320|"), std::string::npos) << end.out;
        EXPECT_NE(end.out.find("\nEXIT 2"), std::string::npos) << end.out;
        EXPECT_EQ(end.out.find("CHANGED"), std::string::npos) << end.out;
      } else {
        EXPECT_NE(end.out.find("\nCHANGED 0 WARNED 1 GOT fresh HEAD other\n"), std::string::npos) << end.out;
      }
    }
  }
}

// A block on no chain that a damaged object block already names as the
// chain's head: added at the head, it would name itself as its next, a
// chain with no end. It is not added (17888) and nothing is written.
TEST(BlockChains, ABlockTheObjectBlockNamesAsHeadIsNotLinkedToItself) {
  for (const uint16_t version : {uint16_t{1}, uint16_t{2}}) {
    for (const bool toEnd : {false, true}) {
      SCOPED_TRACE("version " + std::to_string(version) + (toEnd ? ", to the end" : ", at the head"));
      const daktest::ForkedEnd end = daktest::forkChild([&] {
        ::alarm(daktest::kHangMs / 1000);
        ChainEnv e(version);
        e.build({{RMCHN, {10, 11, 12}}}, RMBLK);
        e.lp.edit(10, [](uint8_t* b) { b[5] = NOCHN; });
        if (toEnd) {
          // A tail that does not end the chain sends the add to the head.
          e.lp.edit(12, [&](uint8_t* b) { e.setNext(b, dbk(11)); });
        }
        std::map<int64_t, std::vector<uint8_t>> before;
        for (const int64_t n : {2, 10, 11, 12}) before[n] = e.lp.image(n);
        const QP q = e.lp.p.lock(0, 10, BM_EXCL);
        if (toEnd) bkAcAddToEnd(e.ctx(), q, e.obj(), RMCHN);
        else bkAcAddEntry(e.ctx(), q, e.obj(), RMCHN, 0);
        e.lp.p.release(0, q);
        int changed = 0;
        for (const auto& [n, image] : before) changed += e.lp.image(n) != image;
        std::printf("\nCHANGED %d WARNED %d SELF %d\n", changed, e.lp.p.env.count(17888),
                    int(e.nextOf(e.lp.image(10)) == dbk(10)));
      });
      EXPECT_EQ(end.signal, 0) << end.out;
      EXPECT_NE(end.out.find("\nCHANGED 0 WARNED 1 SELF 0\n"), std::string::npos) << end.out;
    }
  }
}
