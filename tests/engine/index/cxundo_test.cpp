// Rollback of the index notes through the real rollback (tmrej): block
// copies and temporary roots are taken back and their blocks freed; the
// codes whose undo needs the B-tree or the storage objects end the process
// naming the missing routine, never passing for undone. And the block
// delete, which takes a block of the lock chain off it first.
#include <unistd.h>

#include <functional>

#include "cxmodel.h"
#include "engine/index/cxnotes.h"
#include "engine/log/rlundo.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/notecheck.h"
#include "engine/storage/objblk_format.h"
#include "support/forked.h"
#include "support/hang.h"
#include "support/packed.h"
#include "support/txeview.h"

using namespace dak;
using namespace cxmodel;
using bmtest::dbk;

// Its own namespace: the folder's test files are compiled as one unit.
namespace cxundo_test {

// The model's entry, not the block test's one another file of the folder names.
using cxmodel::Entry;

namespace {

constexpr int64_t kObj = 2;  // the object block of the index's chains

}  // namespace

// Not in the anonymous namespace: in a unity build GCC warns of test
// classes deriving from one that is.
class IndexUndo : public ::testing::Test {
 protected:
  IndexUndo() {
    lp.edit(kObj, [](uint8_t* b) {
      std::memset(b + 64, 0, kBlock - 64);
      b[4] = OBJECTBLK;
      b[5] = NOCHN;
      std::memset(b + 8, 0, 4);
      std::memset(b + 40, 0, 8);
    });
  }
  dsmContext* ctx() { return lp.p.as(0); }

  // Block n becomes an index block holding `m` (its own block header kept).
  void place(int64_t n, const Model& m) {
    const std::vector<uint8_t> b = block(m, 0);
    lp.edit(n, [&](uint8_t* p) {
      p[4] = IDXBLK;
      p[5] = NOCHN;
      std::memcpy(p + kData, b.data() + kData, kDataLen);
    });
  }
  OBJBLK objBlock() {
    OBJBLK o;
    const std::vector<uint8_t> b = lp.image(kObj);
    std::memcpy(&o, b.data() + 64, sizeof o);
    return o;
  }
  std::vector<int> codes() {
    std::vector<int> v;
    for (const logtest::Rec& r : lp.readBack().notes) v.push_back(r.code);
    return v;
  }
  const logtest::Rec* last(int code) {
    notes_ = lp.readBack().notes;
    for (auto it = notes_.rbegin(); it != notes_.rend(); ++it)
      if (it->code == code) return &*it;
    return nullptr;
  }

  logtest::LogPool lp{poolOptions()};
  std::vector<logtest::Rec> notes_;
};

namespace {

// The index header and entries of a block.
std::vector<uint8_t> data(const uint8_t* b) {
  const std::vector<uint8_t> u = used(std::vector<uint8_t>(b, b + kBlock));
  return std::vector<uint8_t>(u.begin() + kData, u.end());
}

std::vector<uint8_t> zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

Model someLeaf() {
  std::mt19937 rng(808);
  Model m = randomModel(rng, true, 200);
  m.ixnum = 5;
  return m;
}

}  // namespace

TEST_F(IndexUndo, EveryIndexCodeIsRegisteredWithRollback) {
  for (int code : {2, 14, 15, 16, 17, 33, 34, 60}) EXPECT_EQ(rlUndoRegistered(uint8_t(code)), cxUndo) << code;
  for (int code : {56, 57}) EXPECT_EQ(rlUndoRegistered(uint8_t(code)), cxUndoBlockCopy) << code;
}

// A block copy rolled back: the uncopy note clears the copy and the block
// goes to the free chain; an uncopy rolled back changes nothing.
TEST_F(IndexUndo, BlockCopyIsTakenBackAndFreed) {
  const Model m = someLeaf();
  const std::vector<uint8_t> whole = block(m, 0);
  const std::vector<uint8_t> source(whole.begin() + kData, whole.begin() + kDataEnd);
  lp.edit(10, [](uint8_t* b) {
    b[4] = IDXBLK;
    b[5] = NOCHN;
    std::memset(b + kData, 0, kDataLen);
  });
  // Each block note's undo and redo are checked on the images as it is done.
  notecheck::NoteCheck check({RL_IXDBLK, RL_IDXBLOCK_COPY, RL_IDXBLOCK_UNCOPY});
  ASSERT_EQ(tmstrt(ctx()), 0);
  cxCopyNote c{};
  c.ixNum = 5;
  c.objDbkey = dbk(kObj);
  std::vector<uint8_t> n = noteWith(c, RL_IDXBLOCK_COPY, CX_NOTE_BOTH, 2);
  const QP q = lp.p.lock(0, 10, BM_EXCL);
  rlLogAndDo(ctx(), n.data(), q, static_cast<uint32_t>(source.size()), source.data());
  lp.p.release(0, q);
  const std::vector<uint8_t> copied = lp.image(10);
  EXPECT_EQ(std::vector<uint8_t>(copied.begin() + kData, copied.begin() + kDataEnd), source);

  tmrej(ctx(), 0, nullptr);
  const std::vector<uint8_t> after = lp.image(10);
  EXPECT_EQ(after[4], FREEBLK);
  EXPECT_EQ(after[5], FREECHN);
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + kData, after.begin() + kDataEnd), zeros(kDataLen));
  EXPECT_EQ(daktest::byValue(objBlock().chainFirst[FREECHN]), dbk(10));
  const logtest::Rec* un = last(RL_IDXBLOCK_UNCOPY);
  ASSERT_NE(un, nullptr);
  EXPECT_EQ(un->flags & CX_NOTE_PHYSICAL, CX_NOTE_PHYSICAL);
  EXPECT_EQ(un->dbkey, dbk(10));
  ASSERT_EQ(tmend(ctx(), TM_REJECT, nullptr, 0), 0);

  // An uncopy is undone by nothing: the block stays cleared, nothing logged.
  place(11, m);
  ASSERT_EQ(tmstrt(ctx()), 0);
  std::vector<uint8_t> u = noteWith(c, RL_IDXBLOCK_UNCOPY, uint16_t(RL_LOGBI | RL_PHY), 2);
  const QP q2 = lp.p.lock(0, 11, BM_EXCL);
  rlLogAndDo(ctx(), u.data(), q2, static_cast<uint32_t>(source.size()), source.data());
  lp.p.release(0, q2);
  const size_t logged = codes().size();
  tmrej(ctx(), 0, nullptr);
  const std::vector<uint8_t> uncopied = lp.image(11);
  EXPECT_EQ(std::vector<uint8_t>(uncopied.begin() + kData, uncopied.begin() + kDataEnd), zeros(kDataLen));
  EXPECT_EQ(uncopied[4], IDXBLK);
  std::vector<int> now = codes();
  for (auto it = now.begin() + long(logged); it != now.end(); ++it) {
    EXPECT_TRUE(*it != RL_IXDBLK && *it != RL_IDXBLOCK_COPY && *it != RL_IDXBLOCK_UNCOPY) << *it;
  }
  ASSERT_EQ(tmend(ctx(), TM_REJECT, nullptr, 0), 0);
  EXPECT_EQ(check.codes(), (std::vector<int>{RL_IDXBLOCK_COPY, RL_IDXBLOCK_UNCOPY, RL_IDXBLOCK_UNCOPY}));
  EXPECT_EQ(check.failures(), "");
}

// A temporary root rolled back: the block, still a block of the index, is
// deleted (RL_IXDBLK with the header and entries, then the free chain); a
// block that now belongs to another index is left alone.
TEST_F(IndexUndo, TemporaryRootIsDeletedWhenStillTheIndexBlock) {
  notecheck::NoteCheck check({RL_IXDBLK});
  for (int16_t owner : {int16_t{5}, int16_t{6}}) {
    SCOPED_TRACE(owner);
    const int64_t n = owner == 5 ? 12 : 13;
    Model m = someLeaf();
    m.ixnum = owner;
    place(n, m);
    const std::vector<uint8_t> was = used(block(m));
    ASSERT_EQ(tmstrt(ctx()), 0);
    cxIndexNote t{};
    t.ixArea = kArea;
    t.objDbkey = dbk(kObj);
    t.ixdbk = dbk(n);
    t.ixnum = 5;
    std::vector<uint8_t> note = noteWith(t, RL_CXTEMPROOT, CX_NOTE_LOGICAL, 2);
    rlLogAndDo(ctx(), note.data(), 0, 0, nullptr);
    tmrej(ctx(), 0, nullptr);
    const std::vector<uint8_t> after = lp.image(n);
    if (owner == 5) {
      EXPECT_EQ(after[4], FREEBLK);
      EXPECT_EQ(std::vector<uint8_t>(after.begin() + kData, after.begin() + kDataEnd), zeros(kDataLen));
      const logtest::Rec* d = last(RL_IXDBLK);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->dbkey, dbk(n));
      EXPECT_EQ(d->flags & 3, CX_NOTE_PHYSICAL);
      EXPECT_EQ(logtest::unhex(d->dataHex), std::vector<uint8_t>(was.begin() + kData, was.end()));
      EXPECT_EQ(daktest::byValue(objBlock().chainFirst[FREECHN]), dbk(n));
    } else {
      EXPECT_EQ(after[4], IDXBLK);
      EXPECT_EQ(std::vector<uint8_t>(after.begin() + kData, after.begin() + long(was.size())),
                std::vector<uint8_t>(was.begin() + kData, was.end()));
    }
    ASSERT_EQ(tmend(ctx(), TM_REJECT, nullptr, 0), 0);
  }
  EXPECT_EQ(check.codes(), (std::vector<int>{RL_IXDBLK}));
  EXPECT_EQ(check.failures(), "");
}

// A temporary root that says it is on the lock chain, which does not reach
// it (a damaged chain), cannot be freed: the undo stops the process
// (17841) instead of ending the rollback with the block kept and named by
// nothing.
TEST_F(IndexUndo, ATemporaryRootTheLockChainKeepsStopsTheRollback) {
  place(12, someLeaf());
  lp.edit(12, [](uint8_t* p) { p[5] = LOCKCHN; });
  daktest::ForkedEnd end = daktest::forkChild([&] {
    lp.p.env.echo = true;
    tmstrt(ctx());
    cxIndexNote t{};
    t.ixArea = kArea;
    t.objDbkey = dbk(kObj);
    t.ixdbk = dbk(12);
    t.ixnum = 5;
    std::vector<uint8_t> note = noteWith(t, RL_CXTEMPROOT, CX_NOTE_LOGICAL, 2);
    rlLogAndDo(ctx(), note.data(), 0, 0, nullptr);
    tmrej(ctx(), 0, nullptr);
    std::printf("SURVIVED, block type %d\n", lp.image(12)[4]);
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_NE(end.out.find("MSG 17841"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos) << end.out;
}

// A leaf on the lock chain (the delete chain of live holders) is taken off
// the chain and freed like any other block, its image logged; the other
// blocks of the chain stay on it. The leaf alone on the chain, and the
// leaf in the middle of three, which the chain reaches only from its head.
TEST_F(IndexUndo, ABlockOfTheLockChainLeavesTheChainAndIsFreed) {
  struct Case {
    const char* what;
    std::vector<int64_t> chain;  // blocks put on the lock chain, in order
    int64_t freed;
  };
  const Case cases[] = {{"alone on the chain", {14}, 14}, {"second of three", {15, 16, 17}, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Model m = someLeaf();
    ASSERT_EQ(tmstrt(ctx()), 0);
    for (int64_t n : c.chain) {
      place(n, m);
      const QP q = lp.p.lock(0, n, BM_EXCL);
      bkAcAddToEnd(ctx(), q, dbk(kObj), LOCKCHN);
      lp.p.release(0, q);
    }
    ASSERT_EQ(daktest::byValue(objBlock().numBlocksOnChain[LOCKCHN]), int64_t(c.chain.size()));
    const std::vector<uint8_t> before = lp.image(c.freed);
    ASSERT_EQ(before[5], LOCKCHN);
    const QP q = lp.p.lock(0, c.freed, BM_EXCL);
    uint8_t* b = lp.p.buf(q)->bt_pblk;
    cxBlockHandle h{dbk(c.freed), q, b, reinterpret_cast<idxblk*>(b + kData), int32_t(kDataLen)};
    EXPECT_EQ(cxDeleteBlock(ctx(), &h, CX_NOTE_PHYSICAL, 0, dbk(kObj)), 0);
    EXPECT_EQ(h.dbkey, dbk(c.freed));
    lp.p.release(0, h.buffer);
    const logtest::Rec* d = last(RL_IXDBLK);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->dbkey, dbk(c.freed));
    const std::vector<uint8_t> was = used(block(m));
    EXPECT_EQ(logtest::unhex(d->dataHex), std::vector<uint8_t>(was.begin() + kData, was.end()));
    const std::vector<uint8_t> after = lp.image(c.freed);
    EXPECT_EQ(after[4], FREEBLK);
    EXPECT_EQ(after[5], FREECHN);
    const OBJBLK o = objBlock();
    EXPECT_EQ(daktest::byValue(o.chainFirst[FREECHN]), dbk(c.freed));
    EXPECT_EQ(daktest::byValue(o.numBlocksOnChain[LOCKCHN]), int64_t(c.chain.size()) - 1);
    for (int64_t n : c.chain) {
      if (n != c.freed) {
        EXPECT_EQ(lp.image(n)[5], LOCKCHN) << n;
      }
    }
    ASSERT_EQ(tmend(ctx(), TM_COMMIT, nullptr, 0), 0);
  }
}

// The lock chain is no source of new blocks: a leaf there that is also
// the object's high-water block (its newest, the usual block to gather
// delete holders) is taken off it and freed like any other, not held back
// for ever while the area grows. A damaged head of the chain (past the
// area's end) or a damaged object block stops the process naming the
// damage, never reading outside the block or locking what it names.
TEST_F(IndexUndo, TheLockChainHeadIsTakenOrItsDamageNamed) {
  struct Case {
    const char* what;
    std::function<void(uint8_t*)> objEdit;  // the object block, after the chain is made
    const char* expect;                     // in the child's output
  };
  auto hiWater = [](uint8_t* b) {
    const int64_t n = 14;
    std::memcpy(b + 64 + offsetof(OBJBLK, hiWaterBlock), &n, 8);
  };
  auto headPast = [](uint8_t* b) {
    const DBKEY d = dbk(int64_t(1) << 30);
    std::memcpy(b + 64 + offsetof(OBJBLK, chainFirst) + 8 * LOCKCHN, &d, 8);
  };
  auto headerPast = [](uint8_t* b) {
    const uint16_t hs = 0xff00;
    std::memcpy(b + offsetof(bkBlockHeader, bkHeaderSize), &hs, 2);
  };
  const Case cases[] = {{"the high-water block alone on the chain", hiWater, "FREED 0 type 4\n"},
                        {"a head past the area's end", headPast, "MSG 17886"},
                        {"an object block whose header leaves no body", headerPast, "MSG 17293"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daktest::ForkedEnd end = daktest::forkChild([&] {
      ::alarm(daktest::kHangMs / 1000);
      lp.p.env.echo = true;
      CHILD_CHECK(tmstrt(ctx()) == 0);
      place(14, someLeaf());
      const QP q0 = lp.p.lock(0, 14, BM_EXCL);
      bkAcAddToEnd(ctx(), q0, dbk(kObj), LOCKCHN);
      lp.p.release(0, q0);
      lp.edit(kObj, c.objEdit);
      const QP q = lp.p.lock(0, 14, BM_EXCL);
      uint8_t* b = lp.p.buf(q)->bt_pblk;
      cxBlockHandle h{dbk(14), q, b, reinterpret_cast<idxblk*>(b + kData), int32_t(kDataLen)};
      const int rc = cxDeleteBlock(ctx(), &h, CX_NOTE_PHYSICAL, 0, dbk(kObj));
      if (h.buffer) lp.p.release(0, h.buffer);
      std::printf("FREED %d type %d\n", rc, int(lp.image(14)[4]));
    });
    EXPECT_EQ(end.signal, 0) << end.out;
    EXPECT_NE(end.out.find(c.expect), std::string::npos) << end.out;
  }
}

// An undo of a code that is no index code ends the process (the rollback
// of index creation is shown in engine/api/dsmobject_test.cpp, that of key
// inserts and removals in cxentry_test.cpp).
TEST_F(IndexUndo, UndoThatNeedsTheTreeOrTheObjectsIsFatal) {
  struct Case {
    const char* what;
    uint8_t code;
    const char* expect;
  };
  const Case cases[] = {
      {"not an index code", RL_IXMSTR, "MSG 35 |1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daktest::ForkedEnd end = daktest::forkChild([&] {
      lp.p.env.echo = true;
      tmstrt(ctx());
      const std::string key = std::string("\0\0\0\x05zz", 6) + "\x01\x02\x03";
      const std::vector<uint8_t> image = keyImage(key, 1);
      if (c.code == RL_IXMSTR) {
        std::vector<uint8_t> n = note(RL_IXMSTR, CX_MASTER_LEN, CX_NOTE_PHYSICAL, 2);
        cxUndo(ctx(), n.data(), 0, nullptr);
      } else {
        std::vector<uint8_t> n = note(c.code, CX_INDEX_LEN, CX_NOTE_LOGICAL, 1);
        rlLogAndDo(ctx(), n.data(), 0, uint32_t(image.size()), image.data());
        tmrej(ctx(), 0, nullptr);
      }
      std::printf("SURVIVED\n");
    });
    EXPECT_EQ(end.status, 2) << end.out;
    EXPECT_NE(end.out.find(c.expect), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos) << end.out;
  }
}

// The writers: cxInsertEntry and cxRemoveEntry log notes whose handlers
// give the block the model says, with the fields the log reader sees; each
// note's undo and redo checked on the images.
TEST_F(IndexUndo, WritersLogEntriesAndTagsThatTheModelConfirms) {
  notecheck::NoteCheck check({RL_CXINS, RL_CXREM});
  std::mt19937 rng(4428);
  int written = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    Model m = randomModel(rng, true, 260);
    Entry e;
    e.is64 = rng() % 2;
    e.key = randomKey(rng, true, e.is64, false);
    bool clash = false;
    size_t same = m.entries.size();
    for (size_t i = 0; i < m.entries.size(); ++i) {
      clash |= m.entries[i].key == e.key;
      if (m.entries[i].key == e.key) same = i;
    }
    const int tag = static_cast<int>(rng() & 0xFF);
    if (clash && (m.entries[same].tags.count(tag) || m.entries[same].tags.size() >= 256)) continue;
    Model with = m;
    if (clash) {
      with.entries[same].tags.insert(tag);
    } else {
      e.tags = {tag};
      with.entries.insert(std::upper_bound(with.entries.begin(), with.entries.end(), e,
                                           [](const Entry& a, const Entry& b) { return a.key < b.key; }),
                          e);
    }
    if (entryBytes(with, 0, with.entries.size()).size() > kRoom) continue;
    place(20, m);
    std::vector<uint8_t> key(e.key.begin(), e.key.end());
    key.push_back(static_cast<uint8_t>(tag));
    cxIndexDesc ix{kArea, 5, dbk(20), dbk(kObj)};

    ASSERT_EQ(tmstrt(ctx()), 0);
    const QP q = lp.p.lock(0, 20, BM_EXCL);
    uint8_t* b = lp.p.buf(q)->bt_pblk;
    auto position = [&](int expect) {
      cxEntryPosition pos{};
      pos.dbkey = dbk(20);
      pos.buffer = q;
      pos.block = b;
      pos.ixblk = reinterpret_cast<idxblk*>(b + kData);
      pos.dataLength = int32_t(kDataLen);
      pos.key = key.data();
      pos.keyLength = static_cast<int32_t>(e.key.size());
      pos.rowidSize = e.is64 ? 8 : 3;
      pos.infoSize = 1;
      pos.flags = CX_OP_TAGS;
      EXPECT_EQ(cxFindEntry(&pos), expect);
      return pos;
    };
    cxEntryPosition pos = position(clash ? CX_FOUND : CX_NOTFOUND);
    ASSERT_EQ(cxInsertEntry(ctx(), &pos, clash ? 1 : 0, &ix, CX_ATTR_UNIQUE), 0);
    EXPECT_EQ(data(b), data(block(with).data()));
    pos = position(CX_FOUND);
    EXPECT_EQ(pos.entry - (b + kData + 12), offsetOf(with, clash ? same : size_t(std::find_if(with.entries.begin(), with.entries.end(), [&](const Entry& x) { return x.key == e.key; }) - with.entries.begin())));
    ASSERT_EQ(cxRemoveEntry(ctx(), &pos, &ix, CX_ATTR_UNIQUE), 0);
    EXPECT_EQ(data(b), data(block(m).data()));
    lp.p.release(0, q);
    ASSERT_EQ(tmend(ctx(), TM_COMMIT, nullptr, 0), 0);

    // The notes as logged: flags, the tag-only mark, the rowid's last byte,
    // the 64-bit flag, root and object block, and the key image.
    std::vector<logtest::Rec> notes;
    for (const logtest::Rec& r : lp.readBack().notes)
      if (r.code == RL_CXINS || r.code == RL_CXREM) notes.push_back(r);
    ASSERT_GE(notes.size(), 2u);
    for (size_t k = notes.size() - 2; k < notes.size(); ++k) {
      const std::vector<uint8_t> raw = logtest::unhex(notes[k].noteHex);
      ASSERT_EQ(raw.size(), sizeof(cxEntryNote));
      cxEntryNote n;
      std::memcpy(&n, raw.data(), sizeof n);
      EXPECT_EQ(notes[k].flags & 3, CX_NOTE_BOTH);
      EXPECT_EQ(notes[k].version, 2);
      EXPECT_EQ(n.rowid[7], tag);
      EXPECT_EQ(n.dbkFlag, e.is64 ? 1 : 0);
      EXPECT_EQ(n.root, dbk(20));
      EXPECT_EQ(n.objDbkey, dbk(kObj));
      EXPECT_EQ(n.attr, CX_ATTR_UNIQUE);
      const bool tagOnly = clash;
      EXPECT_EQ(n.cs == CX_TAG_ONLY, tagOnly) << n.cs;
      const std::vector<uint8_t> image = logtest::unhex(notes[k].dataHex);
      EXPECT_EQ(image, keyImage(e.key, 1 | (e.is64 ? 0x40 : 0)));
    }
    EXPECT_EQ(notes[notes.size() - 2].code, RL_CXINS);
    EXPECT_EQ(notes.back().code, RL_CXREM);
    ++written;
  }
  EXPECT_GT(written, 8);
  EXPECT_EQ(check.failures(), "");
}

// The undo of a block copy and of a temporary root changes structure under
// update, taken for it and given back: a rollback starts holding no mode
// (the rollback refuses a user that holds one), and ends holding none.
TEST_F(IndexUndo, StructuralUndoLeavesTheCallerWhatItHeld) {
  const Model m = someLeaf();
  const std::vector<uint8_t> whole = block(m, 0);
  const std::vector<uint8_t> source(whole.begin() + kData, whole.begin() + kDataEnd);
  struct Case {
    int code;
    int64_t n;  // the block the undo frees
  };
  const Case cases[] = {{RL_IDXBLOCK_COPY, 20}, {RL_CXTEMPROOT, 22}};
  ASSERT_TRUE(daktest::txeDecides(ctx()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_EQ(tmstrt(ctx()), 0);
    if (c.code == RL_IDXBLOCK_COPY) {
      lp.edit(c.n, [](uint8_t* b) {
        b[4] = IDXBLK;
        b[5] = NOCHN;
        std::memset(b + kData, 0, kDataLen);
      });
      cxCopyNote cn{};
      cn.ixNum = 5;
      cn.objDbkey = dbk(kObj);
      std::vector<uint8_t> n = noteWith(cn, RL_IDXBLOCK_COPY, CX_NOTE_BOTH, 2);
      const QP q = lp.p.lock(0, c.n, BM_EXCL);
      rlLogAndDo(ctx(), n.data(), q, static_cast<uint32_t>(source.size()), source.data());
      lp.p.release(0, q);
    } else {
      place(c.n, m);
      cxIndexNote t{};
      t.ixArea = kArea;
      t.objDbkey = dbk(kObj);
      t.ixdbk = dbk(c.n);
      t.ixnum = 5;
      std::vector<uint8_t> note = noteWith(t, RL_CXTEMPROOT, CX_NOTE_LOGICAL, 2);
      rlLogAndDo(ctx(), note.data(), 0, 0, nullptr);
    }
    const daktest::TxeView before = daktest::txeView(ctx());
    ASSERT_EQ(before, daktest::TxeView{});
    {
      daktest::TxeAtNotes notes;
      tmrej(ctx(), 0, nullptr);
      EXPECT_FALSE(notes.modes().empty());
      EXPECT_EQ(notes.below(TXE_UPDATE), 0);
    }
    EXPECT_EQ(lp.image(c.n)[4], FREEBLK);
    EXPECT_EQ(daktest::txeView(ctx()), before);
    EXPECT_TRUE(daktest::commitWouldGo(ctx()));
    ASSERT_EQ(tmend(ctx(), TM_REJECT, nullptr, 0), 0);
  }
}

}  // namespace cxundo_test
