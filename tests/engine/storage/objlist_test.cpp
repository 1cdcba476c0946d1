// Object lists: entries added and removed by transactions, freed slots
// reused only once the freeing transaction ended, a full list block
// growing the list by a block of the area's free chain, the list and
// cluster-list notes replayed and undone, and the parts of logical
// rollback that leave the list alone. List blocks are read back from the
// extent file by a Python struct reader.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "engine/log/rlnote.h"
#include "engine/log/rlundo.h"
#include "spacefixture.h"
#include "support/forked.h"
#include "support/hang.h"
#include "support/oracle.h"
#include "support/packed.h"

using namespace dak;
using spacefixture::kType2;
using spacefixture::Space;

// Its own namespace: the folder's test files are compiled as one unit.
namespace objlist_test {

namespace {

objListEntry entryFor(Space& s, int64_t block, uint16_t id) {
  objListEntry e{};
  e.serialNumber = 1000 + id;
  e.objDbkey = s.dbkey(kType2, block);
  e.objectType = 1;
  e.objectId = id;
  return e;
}

DBKEY areaObj(Space& s) { return s.dbkey(kType2, BK_AREA_OBJBLOCK); }

// The list blocks as Python reads them from the file: per block its
// number, next and prev blocks, count, then "slot:objDbkey-block-or-negative".
std::string readList(Space& s, std::initializer_list<int> blocks) {
  bmFlushx(s.ctx(), 1);
  std::ostringstream py;
  py << "import struct\nd = open('" << s.path(kType2) << "', 'rb').read()\nrb = "
     << s.a2->recbits << "\nfor n in (";
  for (int b : blocks) py << b << ",";
  py << "):\n"
     << "    b = d[n * 8192:(n + 1) * 8192]\n"
     << "    typ = b[4]\n"
     << "    hs, = struct.unpack_from('<H', b, 18)\n"
     << "    nxt, prv, num = struct.unpack_from('<qqI', b, hs)\n"
     << "    slots = (8192 - hs - 24) // 24\n"
     << "    out = [n, typ, nxt >> rb, prv >> rb, num, slots]\n"
     << "    for k in range(slots):\n"
     << "        ser, od, ot, oi = struct.unpack_from('<qqiH', b, hs + 20 + 24 * k)\n"
     << "        if od > 0: out.append('%d:%d' % (k, od >> rb))\n"
     << "        elif od < 0: out.append('%d:%d' % (k, od))\n"
     << "    print(*out)\n";
  return daktest::python(py.str());
}

}  // namespace

TEST(ObjectList, AFreedSlotIsReusedOnlyAfterItsTransactionEnded) {
  Space s;
  s.begin(0);
  objListEntry x = entryFor(s, 8, 10), y = entryFor(s, 16, 11);
  bkObjListAddEntry(s.as(0), kType2, areaObj(s), &x);
  bkObjListAddEntry(s.as(0), kType2, areaObj(s), &y);
  s.commit(0);
  EXPECT_EQ(readList(s, {6}), "6 14 0 0 3 337 0:2 1:8 2:16\n");

  const int32_t deleter = s.begin(1);
  bkObjListRemoveEntry(s.as(1), kType2, areaObj(s), x.objDbkey);
  EXPECT_EQ(readList(s, {6}),
            "6 14 0 0 2 337 0:2 1:" + std::to_string(-deleter) + " 2:16\n");

  // Another transaction while the deleter lives: the next free slot.
  s.begin(2);
  objListEntry z = entryFor(s, 24, 12);
  bkObjListAddEntry(s.as(2), kType2, areaObj(s), &z);
  s.commit(2);
  s.commit(1);
  // Once the deleter ended, its slot comes first.
  s.begin(2);
  objListEntry w = entryFor(s, 32, 13);
  bkObjListAddEntry(s.as(2), kType2, areaObj(s), &w);
  s.commit(2);
  EXPECT_EQ(readList(s, {6}), "6 14 0 0 4 337 0:2 1:32 2:16 3:24\n");

  // The notes carry the slot, counts and entry at their offsets.
  std::vector<int> codes;
  for (const auto& n : s.lp.readBack().notes)
    if (n.code == RL_OLIST_ADD || n.code == RL_OLIST_DEL) codes.push_back(n.code);
  EXPECT_EQ(codes, (std::vector<int>{72, 72, 73, 72, 72}));
}

TEST(ObjectList, WithEightKilobyteBlocksTheThreeHundredThirtyEighthObjectOpensASecondBlock) {
  Space s;
  s.begin(0);
  // The area's own entry is the first object: 336 more fill block 6.
  for (uint16_t i = 1; i <= 336; ++i) {
    objListEntry e = entryFor(s, 8 * i, i);
    bkObjListAddEntry(s.as(0), kType2, areaObj(s), &e);
  }
  EXPECT_EQ(s.a2->freeChainCount, 1);
  objListEntry last = entryFor(s, 8 * 337, 337);
  bkObjListAddEntry(s.as(0), kType2, areaObj(s), &last);
  s.commit(0);
  const std::string out = readList(s, {6, 7});
  std::istringstream in(out);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first.substr(0, first.find(" 0:2")), "6 14 7 0 337 337");
  // Block 7, the free chain's only block, now the list's second block
  // (its header of 80 bytes as the cluster's last block: 337 slots).
  EXPECT_EQ(second, "7 14 0 6 1 337 0:2696");
  // The free chain of the area object block is empty now (a Type II
  // area's descriptor copies are not kept by the chain notes).
  uint8_t* ab = nullptr;
  const QP aq = s.lock(kType2, 2, BM_SHARE, &ab);
  EXPECT_EQ(daktest::byValue(bkObjBlk(s.a2, ab)->numBlocksOnChain[FREECHN]), 0);
  EXPECT_EQ(daktest::byValue(bkObjBlk(s.a2, ab)->chainFirst[FREECHN]), 0);
  bmReleaseBuffer(s.as(0), aq);
}

TEST(ObjectList, RemovingAnObjectNotInTheListIsFatalAfterTheWholeWalk) {
  const auto end = daktest::forkChild([] {
    Space s;
    s.env().echo = true;
    s.begin(0);
    bkObjListRemoveEntry(s.as(0), kType2, areaObj(s), s.dbkey(kType2, 40));
  });
  EXPECT_NE(end.out.find("MSG 14418 |2560|8"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("EXIT 2"), std::string::npos) << end.out;
}

// A full list block whose next link is damaged: the walk that looks for a
// free slot must end with the list's damage named, not follow the link
// round a cycle for ever or write an entry into a block that is no list.
// (A link past the area's end is refused by the pool itself, 14684.)
TEST(ObjectList, AddingFollowsOnlyListBlocksAndEndsACycle) {
  struct Case {
    const char* what;
    int64_t next;    // the block that block 6 links to
    bool seventh;    // block 7 made a full list block linking back to 6
    std::vector<int64_t> named;  // blocks the message may name
  };
  const Case cases[] = {
      {"a link to itself", 6, false, {6}},
      {"a cycle through a second list block", 7, true, {6, 7}},
      {"a link to the area's object block", BK_AREA_OBJBLOCK, false, {BK_AREA_OBJBLOCK}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto end = daktest::forkChild([&c] {
      ::alarm(daktest::kHangMs / 1000);  // a walk that never ends fails here instead of stalling the suite
      Space s;
      s.env().echo = true;
      s.begin(0);
      // Marks list block `n` full, linking on to `next` (a dbkey).
      auto fill = [&s](int64_t n, DBKEY next, DBKEY prev) {
        uint8_t* b = nullptr;
        const QP q = s.lock(kType2, n, BM_EXCL, &b);
        b[offsetof(bkBlockHeader, bk_type)] = OBJECT_LIST_BLK;
        const int32_t hs = bkBodyOffset(s.a2, b);
        OBJLISTHDR h{next, prev, uint32_t(objListSlots(8192, hs))};
        std::memcpy(b + hs, &h, sizeof h);
        s.release(q);
      };
      fill(6, s.dbkey(kType2, c.next), 0);
      if (c.seventh) fill(7, s.dbkey(kType2, 6), s.dbkey(kType2, 6));
      objListEntry e = entryFor(s, 40, 40);
      bkObjListAddEntry(s.as(0), kType2, areaObj(s), &e);
    });
    EXPECT_EQ(end.signal, 0) << end.out;
    EXPECT_NE(end.out.find("EXIT 2"), std::string::npos) << end.out;
    bool named = false;
    Space s;
    for (int64_t n : c.named) {
      const std::string msg = "MSG 17331 |" + std::to_string(s.dbkey(kType2, n)) + "|" +
                              std::to_string(kType2);
      named = named || end.out.find(msg) != std::string::npos;
    }
    EXPECT_TRUE(named) << end.out;
  }
}

// ---- notes ----------------------------------------------------------------------------

namespace {

using spacefixture::set16;
using spacefixture::set32;
using spacefixture::set64;

}  // namespace

TEST(ListNotes, DoThenUndoRestoresTheBlockAndRedoOnTheOldImageGivesTheNew) {
  Space s;
  const auto list = s.image(kType2, 6);
  // The cluster list names two clusters (A = block 1, B = block 72).
  auto clist = s.image(kType2, 3);
  const uint32_t two = 2;
  const DBKEY b72 = s.dbkey(kType2, 72);
  std::memcpy(clist.data() + 64 + 16, &two, 4);
  std::memcpy(clist.data() + 64 + 36 + 8, &b72, 8);
  objListEntry e = entryFor(s, 8, 5);

  struct Case {
    const char* name;
    uint8_t code;
    uint16_t entryLen;
    const std::vector<uint8_t>* block;
    int64_t blockNo;
  };
  const Case cases[] = {
      {"add into slot 3", RL_OLIST_ADD, 24, &list, 6},
      {"delete of slot 0", RL_OLIST_DEL, 24, &list, 6},
      {"links only", RL_OLIST_ADD, 0, &list, 6},
      {"cluster list add", RL_CLIST_ADD, 0, &clist, 3},
      {"cluster list change", RL_CLIST_DEL, 0, &clist, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t note[RL_OLIST_LEN];
    std::vector<uint8_t> data;
    if (c.code == RL_OLIST_ADD || c.code == RL_OLIST_DEL) {
      rlInitNote(note, RL_OLIST_LEN, c.code, RL_LOGBI | RL_PHY, 1);
      set64(note + RLL_NEWPREV, s.dbkey(kType2, 9));
      set64(note + RLL_NEWNEXT, s.dbkey(kType2, 17));
      set32(note + RLL_TRID, 77);
      set32(note + RLL_NEWNUM, c.code == RL_OLIST_ADD ? 2 : 0);
      set32(note + RLL_OLDNUM, 1);
      set16(note + RLL_ENTRYLEN, c.entryLen);
      const uint16_t slot = c.code == RL_OLIST_ADD ? 3 : 0;
      set16(note + RLL_CURENTRY, slot);
      objListEntry stored = e;
      if (c.code == RL_OLIST_DEL) std::memcpy(&stored, c.block->data() + 64 + 20, 24);
      std::memcpy(note + RLL_ENTRY, &stored, 24);
    } else if (c.code == RL_CLIST_ADD) {
      rlInitNote(note, RLCA_END, c.code, RL_PHY, 1);
      set64(note + RLCA_NEWNEXT, s.dbkey(kType2, 40));
      set64(note + RLCA_NEWPREV, s.dbkey(kType2, 48));
      // A third cluster: entry 2 (empty before) takes it.
      set32(note + RLCA_NEWNUM, 3);
      set32(note + RLCA_OLDNUM, 2);
      set64(note + RLCA_NEWENTRY, s.dbkey(kType2, 56));
    } else {
      rlInitNote(note, RLCD_END, c.code, RL_PHY, 1);
      // A leaves: B moves to entry 0 and entry 1 is cleared. The data
      // holds [A | B]: do takes Z bytes from X to entry S and clears X
      // bytes at the new count; undo puts Z + X bytes from Y back.
      set64(note + RLCD_NEWPREV, s.dbkey(kType2, 64));
      set32(note + RLCD_OLDNUM, 2);
      set32(note + RLCD_NEWNUM, 1);
      set16(note + RLCD_X, 8);
      set16(note + RLCD_Y, 0);
      set16(note + RLCD_Z, 8);
      set16(note + RLCD_S, 0);
      data.assign(16, 0);
      const DBKEY a = s.dbkey(kType2, 1);
      std::memcpy(data.data(), &a, 8);
      std::memcpy(data.data() + 8, &b72, 8);
    }
    Space::address(note, kType2, s.dbkey(kType2, c.blockNo));
    const auto r = s.roundTrip(note, *c.block, static_cast<uint32_t>(data.size()), data.data());
    EXPECT_NE(r.after, *c.block);
    EXPECT_EQ(r.redone, r.after);
    if (c.code == RL_CLIST_DEL) {
      DBKEY e0, e1;
      std::memcpy(&e0, r.after.data() + 64 + 36, 8);
      std::memcpy(&e1, r.after.data() + 64 + 44, 8);
      EXPECT_EQ(e0, b72);
      EXPECT_EQ(e1, 0);
    }
    if (c.code == RL_OLIST_DEL) {
      // The undo puts the entry back; a deletion's do left minus the trid.
      int64_t od;
      std::memcpy(&od, r.after.data() + 64 + 20 + 8, 8);
      EXPECT_EQ(od, -77);
    }
    if (c.code == RL_OLIST_ADD && c.entryLen != 0) {
      // Undoing an addition frees the slot with the transaction's mark,
      // so it is not the old image: the slot was free before.
      int64_t od;
      std::memcpy(&od, r.undone.data() + 64 + 20 + 3 * 24 + 8, 8);
      EXPECT_EQ(od, -77);
      auto expect = *c.block;
      std::memcpy(expect.data() + 64 + 20 + 3 * 24 + 8, &od, 8);
      EXPECT_EQ(r.undone, expect);
    } else {
      EXPECT_EQ(r.undone, *c.block);
    }
  }
}

TEST(ListNotes, ASlotOrEntryOutsideTheBlockIsRefusedBeforeAnyWrite) {
  Space s;
  const auto list = s.image(kType2, 6);
  const auto end = daktest::forkChild([&] {
    s.env().echo = true;
    uint8_t note[RL_OLIST_LEN];
    rlInitNote(note, RL_OLIST_LEN, RL_OLIST_ADD, RL_LOGBI | RL_PHY, 1);
    Space::address(note, kType2, s.dbkey(kType2, 6));
    set16(note + RLL_ENTRYLEN, 24);
    set16(note + RLL_CURENTRY, 337);
    auto b = list;
    prldisp[RL_OLIST_ADD].doFn(s.ctx(), note, b.data(), 0, nullptr);
    std::printf("UNCHANGED %d\n", b == list ? 1 : 0);
  });
  EXPECT_NE(end.out.find("MSG 17331"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("UNCHANGED"), std::string::npos) << end.out;
}

// A replayed or rolled-back space note naming an area the database does
// not have is damaged: it ends the process with its own message, naming
// the note and the area, and touches no byte of the block.
TEST(ListNotes, ANoteNamingAnAreaTheDatabaseDoesNotHaveIsRefusedByName) {
  Space s;
  const auto list = s.image(kType2, 6);
  constexpr int32_t kNoArea = 77;
  enum class Path { Do, Undo, Logical };
  struct Case {
    uint8_t code;
    Path path;
    const char* name;
  };
  const Case cases[] = {
      {RL_OLIST_ADD, Path::Do, "RL_OLIST_ADD"},
      {RL_OLIST_DEL, Path::Undo, "RL_OLIST_DEL"},
      {RL_CLIST_ADD, Path::Do, "RL_CLIST_ADD"},
      {RL_CLIST_DEL, Path::Undo, "RL_CLIST_DEL"},
      {RL_BKWRITE_OBJECT_BLOCK, Path::Do, "RL_BKWRITE_OBJECT_BLOCK"},
      {RL_BKWRITE_OBJECT_BLOCK, Path::Undo, "RL_BKWRITE_OBJECT_BLOCK"},
      // Rolled back with no block held: the object block is locked by area.
      {RL_BKWRITE_OBJECT_BLOCK, Path::Logical, "RL_BKWRITE_OBJECT_BLOCK"},
      {RL_XTDB, Path::Do, "RL_XTDB"},
      {RL_BKHWM, Path::Do, "RL_BKHWM"},
      {RL_BKOBJHWM, Path::Undo, "RL_BKOBJHWM"},
      {RL_BKINDEXFORMAT, Path::Do, "RL_BKINDEXFORMAT"},
      // The logical rollbacks of the list notes.
      {RL_OLIST_ADD, Path::Logical, "RL_OLIST_ADD"},
      {RL_OLIST_DEL, Path::Logical, "RL_OLIST_DEL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " path " + std::to_string(int(c.path)));
    const auto end = daktest::forkChild([&] {
      s.env().echo = true;
      uint8_t note[200] = {};
      rlInitNote(note, sizeof note, c.code, RL_LOGBI | RL_PHY, 1);
      Space::address(note, kNoArea, s.dbkey(kType2, 6));
      set16(note + RLL_ENTRYLEN, 24);
      auto b = list;
      const rldisp& row = prldisp[c.code];
      if (c.path == Path::Do) row.doFn(s.ctx(), note, b.data(), 0, nullptr);
      else if (c.path == Path::Undo) row.undoFn(s.ctx(), note, b.data(), 0, nullptr);
      else if (c.code == RL_BKWRITE_OBJECT_BLOCK) row.undoFn(s.ctx(), note, nullptr, 0, nullptr);
      else rlUndoRegistered(c.code)(s.ctx(), note, 0, nullptr);
      std::printf("RETURNED %d\n", b == list ? 1 : 0);
    });
    EXPECT_EQ(end.status, 2) << end.out;
    EXPECT_NE(end.out.find("MSG 17666 |" + std::string(c.name) + "|" + std::to_string(kNoArea) + "\n"),
              std::string::npos)
        << end.out;
    EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
  }
}

TEST(LogicalUndo, ACreationWhoseEntryIsGoneOrThatChangedNoSlotDoesNothing) {
  Space s;
  s.begin(0);
  const auto before = s.image(kType2, 6);
  const size_t notes = s.lp.readBack().notes.size();
  uint8_t note[RL_OLIST_LEN];
  rlInitNote(note, RL_OLIST_LEN, RL_OLIST_ADD, RL_LOGBI | RL_PHY, 1);
  Space::address(note, kType2, s.dbkey(kType2, 6));
  set32(note + RLL_TRID, s.as(0)->pusrctl->uc_task);
  // A links-only note.
  bkLogicalUndo(s.ctx(), note, 0, nullptr);
  // A slot that no longer holds an object (slot 5 is free).
  set16(note + RLL_ENTRYLEN, 24);
  set16(note + RLL_CURENTRY, 5);
  bkLogicalUndo(s.ctx(), note, 0, nullptr);
  EXPECT_EQ(s.image(kType2, 6), before);
  EXPECT_EQ(s.lp.readBack().notes.size(), notes);
}

namespace {

struct Images {
  std::map<DBKEY, std::vector<uint8_t>> blocks;
};
const uint8_t* fromImages(void* arg, DBKEY d) {
  auto* m = static_cast<Images*>(arg);
  auto it = m->blocks.find(d);
  return it == m->blocks.end() ? nullptr : it->second.data();
}

}  // namespace

TEST(ObjectListWalk, CountsTheObjectsAndRefusesCyclesAndForeignBlocks) {
  Space s;
  Images m;
  for (int64_t n = 1; n <= 8; ++n) m.blocks[s.dbkey(kType2, n)] = s.image(kType2, n);
  const DBKEY first = s.dbkey(kType2, 6);
  EXPECT_EQ(bkObjListWalk(fromImages, &m, first, 8192, true, 8), 1);
  // A list block that links to itself.
  auto& list = m.blocks[first];
  std::memcpy(list.data() + 64, &first, 8);
  EXPECT_EQ(bkObjListWalk(fromImages, &m, first, 8192, true, 8), -1);
  // A slot naming a block that is not an object block.
  const DBKEY none = 0, eight = s.dbkey(kType2, 8);
  std::memcpy(list.data() + 64, &none, 8);
  std::memcpy(list.data() + 64 + 20 + 24 + 8, &eight, 8);
  const uint32_t two = 2;
  std::memcpy(list.data() + 64 + 16, &two, 4);
  EXPECT_EQ(bkObjListWalk(fromImages, &m, first, 8192, true, 8), -1);
  // A count that its slots do not bear out.
  std::memcpy(list.data() + 64 + 20 + 24 + 8, &none, 8);
  EXPECT_EQ(bkObjListWalk(fromImages, &m, first, 8192, true, 8), -1);
  // A header size that leaves no room for the list.
  const uint16_t big = 8190;
  std::memcpy(list.data() + 18, &big, 2);
  EXPECT_EQ(bkObjListWalk(fromImages, &m, first, 8192, true, 8), -1);
}

namespace {

// A small Type II area of 1024-byte blocks built by hand, 64 records a
// block: list and object blocks laid out field by field at their offsets.
struct Fixture {
  static constexpr int32_t kBs = 1024;
  static constexpr int kRb = 6;
  Images m;

  static DBKEY dbk(int64_t n) { return n << kRb; }
  std::vector<uint8_t>& block(int64_t n, uint8_t type) {
    auto& b = m.blocks[dbk(n)];
    b.assign(kBs, 0);
    const int32_t small = static_cast<int32_t>(dbk(n));
    const DBKEY own = dbk(n);
    const uint16_t hs = 64;
    std::memcpy(b.data(), &small, 4);
    b[4] = type;
    std::memcpy(b.data() + 18, &hs, 2);
    std::memcpy(b.data() + 32, &own, 8);
    return b;
  }
  // List block n: its links, then its slots from 0 (a slot dbkey <= 0 is
  // not in use); numObjects counts the slots in use.
  void list(int64_t n, int64_t next, int64_t prev, const std::vector<objListEntry>& slots) {
    auto& b = block(n, OBJECT_LIST_BLK);
    OBJLISTHDR h{next ? dbk(next) : 0, prev ? dbk(prev) : 0, 0};
    for (const auto& e : slots) h.numObjects += e.objDbkey > 0;
    std::memcpy(b.data() + 64, &h, sizeof h);
    for (size_t k = 0; k < slots.size(); ++k)
      std::memcpy(b.data() + 64 + 20 + 24 * k, &slots[k], sizeof slots[k]);
  }
  // The object block that `e` names, as object creation makes it.
  void object(const objListEntry& e) {
    auto& b = block(e.objDbkey >> kRb, OBJECTBLK);
    const uint16_t type = static_cast<uint16_t>(e.objectType);
    std::memcpy(b.data() + 20, &e.objectId, 2);
    std::memcpy(b.data() + 22, &type, 2);
    std::memcpy(b.data() + 24, &e.objDbkey, 8);
    std::memcpy(b.data() + 64 + 68, &e.objectId, 2);
    std::memcpy(b.data() + 64 + 70, &type, 2);
    std::memcpy(b.data() + 64 + 72, &e.serialNumber, 8);
  }
  static objListEntry entry(int64_t n, uint16_t id) {
    objListEntry e{};
    e.serialNumber = 900 + id;
    e.objDbkey = dbk(n);
    e.objectType = 1 + id % 2;
    e.objectId = id;
    return e;
  }
  int64_t walk(int64_t maxBlocks, bkObjListFault* f) {
    return bkObjListWalk(fromImages, &m, dbk(6), kBs, true, maxBlocks, f);
  }
};

// The list 6 -> 7 -> 9: objects 10 and 11 in block 6, object 12 and a slot
// freed by transaction 5 in block 7, block 9 empty.
Fixture soundList() {
  Fixture f;
  const objListEntry a = Fixture::entry(10, 1), b = Fixture::entry(11, 2), c = Fixture::entry(12, 3);
  objListEntry freed{};
  freed.objDbkey = -5;
  f.list(6, 7, 0, {a, b});
  f.list(7, 9, 6, {freed, c});
  f.list(9, 0, 7, {});
  for (const auto& e : {a, b, c}) f.object(e);
  return f;
}

template <typename T>
void poke(Fixture& f, int64_t n, size_t at, T v) {
  std::memcpy(f.m.blocks[Fixture::dbk(n)].data() + at, &v, sizeof v);
}

}  // namespace

TEST(ObjectListWalk, ASoundListOfThreeBlocksCountsItsObjects) {
  Fixture f = soundList();
  bkObjListFault fault;
  fault.status = -1;
  EXPECT_EQ(f.walk(3, &fault), 3);
  EXPECT_EQ(fault.status, BK_OLIST_SOUND);
  EXPECT_EQ(fault.blocks, 3);
}

// Each damage names itself, the list block it was found in, the block
// before that one and, for an object, the slot.
TEST(ObjectListWalk, EachDamageHasItsStatusAndPlace) {
  using F = Fixture;
  struct Case {
    const char* what;
    std::function<void(Fixture&)> damage;
    int64_t maxBlocks;
    int32_t status;
    int64_t block, before;  // block numbers
    int32_t slot;
    int64_t blocks;         // list blocks walked soundly before it
  };
  const Case cases[] = {
      {"a stale back link: block 9 still names 6, behind which it once was",
       [](F& f) { poke(f, 9, 64 + 8, F::dbk(6)); }, 3, BK_OLIST_BACK_LINK, 9, 7, -1, 2},
      {"a second block whose back link was never set",
       [](F& f) { poke(f, 7, 64 + 8, DBKEY{0}); }, 3, BK_OLIST_BACK_LINK, 7, 6, -1, 1},
      {"a first block that links back to a block",
       [](F& f) { poke(f, 6, 64 + 8, F::dbk(9)); }, 3, BK_OLIST_BACK_LINK, 6, 0, -1, 0},
      {"an object block whose serial number is not its slot's",
       [](F& f) { poke(f, 11, 64 + 72, uint64_t{7}); }, 3, BK_OLIST_OBJECT_MISMATCH, 6, 0, 1, 0},
      {"an object block whose id is not its slot's",
       [](F& f) { poke(f, 12, 64 + 68, uint16_t{9}); }, 3, BK_OLIST_OBJECT_MISMATCH, 7, 6, 1, 1},
      {"an object block whose type is not its slot's",
       [](F& f) { poke(f, 10, 64 + 70, uint16_t{3}); }, 3, BK_OLIST_OBJECT_MISMATCH, 6, 0, 0, 0},
      {"an object block whose header names another owner",
       [](F& f) { poke(f, 12, 24, F::dbk(10)); }, 3, BK_OLIST_OBJECT_MISMATCH, 7, 6, 1, 1},
      {"an object block whose header gives another id",
       [](F& f) { poke(f, 10, 20, uint16_t{4}); }, 3, BK_OLIST_OBJECT_MISMATCH, 6, 0, 0, 0},
      {"another object's block copied into the slot's place",
       [](F& f) { f.m.blocks[F::dbk(11)] = f.m.blocks[F::dbk(10)]; }, 3,
       BK_OLIST_OBJECT_MISMATCH, 6, 0, 1, 0},
      {"a slot naming a list block",
       [](F& f) { poke(f, 7, 64 + 20 + 24 + 8, F::dbk(9)); }, 3, BK_OLIST_NO_OBJECT, 7, 6, 1, 1},
      {"a slot naming no block",
       [](F& f) { poke(f, 6, 64 + 20 + 8, F::dbk(40)); }, 3, BK_OLIST_NO_OBJECT, 6, 0, 0, 0},
      {"the last block linking back to the first",
       [](F& f) { poke(f, 9, 64, F::dbk(6)); }, 8, BK_OLIST_CYCLE, 6, 9, -1, 3},
      {"the last block linking back to the second",
       [](F& f) { poke(f, 9, 64, F::dbk(7)); }, 8, BK_OLIST_CYCLE, 7, 9, -1, 3},
      {"a block linking to itself",
       [](F& f) { poke(f, 7, 64, F::dbk(7)); }, 8, BK_OLIST_CYCLE, 7, 7, -1, 2},
      {"a cycle met at the block limit",
       [](F& f) { poke(f, 9, 64, F::dbk(6)); }, 3, BK_OLIST_CYCLE, 6, 9, -1, 3},
      {"a count its slots do not bear out",
       [](F& f) { poke(f, 7, 64 + 16, uint32_t{2}); }, 3, BK_OLIST_COUNT, 7, 6, -1, 1},
      {"a link to no block", [](F& f) { poke(f, 7, 64, F::dbk(41)); }, 3, BK_OLIST_NO_BLOCK,
       41, 7, -1, 2},
      {"a link to an object block", [](F& f) { poke(f, 7, 64, F::dbk(12)); }, 3,
       BK_OLIST_NOT_LIST, 12, 7, -1, 2},
      {"a list longer than the limit", [](F&) {}, 2, BK_OLIST_TOO_LONG, 9, 7, -1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f = soundList();
    c.damage(f);
    bkObjListFault fault;
    EXPECT_EQ(f.walk(c.maxBlocks, &fault), -1);
    EXPECT_EQ(fault.status, c.status);
    EXPECT_EQ(fault.block, F::dbk(c.block));
    EXPECT_EQ(fault.before, c.before ? F::dbk(c.before) : 0);
    EXPECT_EQ(fault.slot, c.slot);
    EXPECT_EQ(fault.blocks, c.blocks);
  }
}

}  // namespace objlist_test
