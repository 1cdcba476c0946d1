// The crash-recovery table of logical undo: the fragments of rows deleted
// by several dead transactions come interleaved, and each row gathers in
// its own transaction slot's accumulator.
#include <gtest/gtest.h>

#include <vector>

#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"
#include "rmfixture.h"
#include "support/forked.h"

namespace dak {
namespace {

using rmtest::kType2;
using rmtest::Rm;
using rmtest::rowBytes;

// A row of `len` bytes, committed and then shrunk, so that a delete's
// logical undo has a slot to rewrite it into.
struct Shrunk {
  DBKEY id = 0;
  DBKEY block = 0;
  int slot = 0;
  std::vector<uint8_t> row;
};

Shrunk shrunk(Rm& r, const omdesc& o, size_t len, uint32_t seed) {
  Shrunk s;
  s.row = rowBytes(len, seed);
  r.sp.begin();
  s.id = rmRecordCreateIt(r.ctx(), o, s.row.data(), int32_t(len), 0);
  const std::vector<uint8_t> tiny = rowBytes(10, seed + 1);
  EXPECT_EQ(rmRecordUpdateIt(r.ctx(), o, s.id, tiny.data(), 10, 0), 0);
  r.sp.commit();
  rmctl rc;
  rc.obj = o;
  rmObjectDefaults(r.ctx(), &rc.obj);
  EXPECT_EQ(rmLocate(r.ctx(), s.id, &rc, BM_SHARE), 0);
  s.block = s.id - rc.slot;
  s.slot = rc.slot;
  r.sp.release(rc.buf);
  return s;
}

// A delete note of transaction `trid` for the row's slot, as the delete of
// a two-fragment row wrote it (the fragment's place given by `flags`).
std::vector<uint8_t> deleteNote(const Shrunk& s, uint32_t trid, uint16_t flags) {
  std::vector<uint8_t> n(RL_RMCR_LEN);
  rlInitNote(n.data(), RL_RMCR_LEN, RL_RMDEL, RM_NOTE_LOGICAL, 2);
  spacefixture::Space::address(n.data(), kType2, s.block);
  for (int i = 0; i < 4; ++i) n[4 + i] = uint8_t(trid >> (24 - 8 * i));
  std::memcpy(&n[RMN_FLAGS], &flags, 2);
  n[RMN_RECNUM] = uint8_t(s.slot);
  return n;
}

// The notes of two rows' deletes, each row in two fragments, as a backout
// of both transactions reads them: last fragments first, interleaved.
void undoInterleaved(Rm& r, const Shrunk& a, const Shrunk& b) {
  auto undo = [&](const Shrunk& s, uint32_t trid, uint16_t flags, size_t from, size_t to) {
    std::vector<uint8_t> n = deleteNote(s, trid, flags);
    rmUndoLogicalDelete(r.ctx(), n.data(), uint32_t(to - from), s.row.data() + from);
  };
  undo(a, 1, RM_CONT, 700, a.row.size());
  undo(b, 2, RM_CONT, 1200, b.row.size());
  undo(a, 1, RM_SPLITREC, 0, 700);
  undo(b, 2, RM_SPLITREC, 0, 1200);
}

TEST(LogicalUndoTable, InterleavedTransactionsGatherApart) {
  Rm r;
  const omdesc o = r.obj(kType2);
  const Shrunk a = shrunk(r, o, 3000, 1), b = shrunk(r, o, 2500, 7);
  r.sp.begin();
  ASSERT_NE(tmSlot(r.ctx(), 1), tmSlot(r.ctx(), 2));
  EXPECT_FALSE(rmLogicalUndoTable(r.ctx()));
  rmBeginLogicalUndo(r.ctx());
  EXPECT_TRUE(rmLogicalUndoTable(r.ctx()));
  rmBeginLogicalUndo(r.ctx());  // exists already: a message, nothing else
  EXPECT_EQ(r.sp.env().count(767), 1);
  undoInterleaved(r, a, b);
  rmEndLogicalUndo(r.ctx());
  EXPECT_FALSE(rmLogicalUndoTable(r.ctx()));
  r.sp.commit();
  EXPECT_EQ(r.fetch(o, a.id), a.row);
  EXPECT_EQ(r.fetch(o, b.id), b.row);
  r.expectBlocksValid(kType2);
}

TEST(LogicalUndoTable, WithoutItInterleavedNotesAreFatal) {
  struct Case {
    const char* what;
    int kind;  // 0 two rows interleaved, 1 a slot with no table, 2 a row's first note says more follow
    const char* message;
  } cases[] = {{"one accumulator for two rows", 0, "MSG 815"},
               {"a slot without the table", 1, "MSG 768"},
               {"the first note of a row says a fragment follows", 2, "MSG 819"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto end = daktest::forkChild([&c] {
      Rm r;
      r.sp.env().echo = true;
      const omdesc o = r.obj(kType2);
      const Shrunk a = shrunk(r, o, 3000, 1), b = shrunk(r, o, 2500, 7);
      r.sp.begin();
      if (c.kind == 1) {
        rmSetLogicalUndo(r.ctx(), 1);
      } else if (c.kind == 2) {
        // The notes of a row come last fragment first: the first to come
        // cannot be one that a further fragment follows.
        std::vector<uint8_t> n = deleteNote(a, 1, RM_SPLITREC);
        rmUndoLogicalDelete(r.ctx(), n.data(), 700, a.row.data());
      } else {
        undoInterleaved(r, a, b);
      }
      std::printf("RETURNED\n");
    });
    EXPECT_NE(end.out.find(c.message), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
  }
}

}  // namespace
}  // namespace dak
