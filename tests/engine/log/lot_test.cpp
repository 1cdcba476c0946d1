// The logical-operation table of a replication source's recovery: its
// entries against a model of live transactions, its fatal ends, and the
// compensation and end notes a crashed transaction's open operation gets.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiopen.h"
#include "engine/log/rlcluster.h"
#include "engine/log/rlredo.h"
#include "engine/log/rlundo.h"
#include "engine/log/rltm.h"
#include "engine/record/rm.h"
#include "engine/storage/bmflush.h"
#include "logtest.h"
#include "support/forked.h"

using namespace dak;

// Its own namespace: the folder's test files are compiled as one unit.
namespace lot_test {

namespace {

struct Modeled {
  uint8_t opNumber = 0;
  uint16_t indexNumber = 0;
  int kinds = 0;
  bool seqSet = false;
  int64_t seq = 0;
};

}  // namespace

// Random adds, sequences and removals against a map of transaction to
// entry: every lookup, the header's counts and every occupied slot agree;
// removed slots are reused first-free.
TEST(LogicalOpTable, EntriesFollowAModelOfLiveTransactions) {
  logtest::MasterPool m;
  m.mb->mb_replEnabled = 1;
  rlLOTAlloc(m.ctx);
  rlLotHeader* h = rlLOT(m.ctx);
  ASSERT_NE(h, nullptr);
  const uint32_t cap = static_cast<uint32_t>(rlGetMaxActiveTxs(m.ctx));
  ASSERT_EQ(h->capacity, cap);
  ASSERT_GE(cap, 4u);
  std::map<uint32_t, Modeled> model;
  std::mt19937 rnd(3);
  for (int step = 0; step < 3000; ++step) {
    const uint32_t trid = 1 + rnd() % (cap + cap / 2);
    const int op = static_cast<int>(rnd() % 4);
    int32_t slot = -2;
    const bool holds = rlEntryInLOT(m.ctx, trid, &slot, op == 3 ? RLLOT_INDEX : RLLOT_RECORD);
    const auto it = model.find(trid);
    ASSERT_EQ(slot >= 0, it != model.end()) << step;
    if (it != model.end()) {
      ASSERT_EQ(holds, (it->second.kinds & (op == 3 ? RLLOT_INDEX : RLLOT_RECORD)) != 0);
    }
    if (op == 0 || op == 3) {
      if (slot < 0 && model.size() == cap) continue;  // full: fatal, below
      const int kind = op == 0 ? RLLOT_RECORD : RLLOT_INDEX;
      const int64_t value = rnd() % 300;
      rlLOTEntryAdd(m.ctx, trid, value, &slot, kind);
      ASSERT_GE(slot, 0);
      Modeled& e = model[trid];
      e.kinds |= kind;
      if (kind == RLLOT_RECORD) e.opNumber = static_cast<uint8_t>(value);
      else e.indexNumber = static_cast<uint16_t>(value);
    } else if (op == 1 && slot >= 0) {
      const int64_t seq = static_cast<int64_t>(rnd());
      rlLOTEntrySetSeq(m.ctx, slot, seq);
      model[trid].seqSet = true;
      model[trid].seq = seq;
    } else if (op == 2 && slot >= 0) {
      rlLOTEntryRemove(m.ctx, slot);
      model.erase(trid);
    }
    // The whole table against the model.
    uint32_t records = 0;
    std::map<uint32_t, Modeled> seen;
    for (uint32_t i = 0; i < cap; ++i) {
      const rlLotEntry& e = rlLOTEntries(h)[i];
      if (e.trid == 0) continue;
      ASSERT_EQ(seen.count(e.trid), 0u);
      seen[e.trid] = {e.opNumber, e.indexNumber, e.kinds, e.seqSet != 0, e.seq};
      records += (e.kinds & RLLOT_RECORD) != 0;
    }
    ASSERT_EQ(h->live, model.size()) << step;
    ASSERT_EQ(h->recordOps, records) << step;
    ASSERT_EQ(seen.size(), model.size());
    for (const auto& [t, e] : model) {
      const Modeled& s = seen[t];
      ASSERT_EQ(s.kinds, e.kinds) << t;
      if (e.kinds & RLLOT_RECORD) {
        ASSERT_EQ(s.opNumber, e.opNumber) << t;
      }
      if (e.kinds & RLLOT_INDEX) {
        ASSERT_EQ(s.indexNumber, e.indexNumber) << t;
      }
      ASSERT_EQ(s.seqSet, e.seqSet) << t;
      if (e.seqSet) {
        ASSERT_EQ(s.seq, e.seq) << t;
      }
    }
  }
  rlLOTFree(m.ctx);
  EXPECT_EQ(rlLOT(m.ctx), nullptr);
  // Not a replication source: no table.
  m.mb->mb_replEnabled = 2;
  rlLOTAlloc(m.ctx);
  EXPECT_EQ(rlLOT(m.ctx), nullptr);
}

// A full table and slots beyond it end the process, with their lines.
TEST(LogicalOpTable, FullTableAndBadSlotsAreFatal) {
  struct Case {
    const char* name;
    int what;  // 0 add to a full table, 1 sequence, 2 remove at a slot past the end
    std::vector<std::string> lines;
  } cases[] = {
      {"full", 0, {"rlLOTEntryAdd error -- no room in LOT", "lotTotalEntries: %l lotLiveEntries: %l] |"}},
      {"sequence", 1, {"rlLOTEntrySetSeq: invalid slot: %l] |"}},
      {"remove", 2, {"rlLOTEntryRemove: invalid slot: %l] |"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logtest::MasterPool m;
    m.mb->mb_replEnabled = 1;
    rlLOTAlloc(m.ctx);
    const uint32_t cap = rlLOT(m.ctx)->capacity;
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      m.lp.p.env.echo = true;
      if (c.what == 0) {
        for (uint32_t t = 1; t <= cap + 1; ++t) {
          int32_t slot = -1;
          rlLOTEntryAdd(m.ctx, t, 1, &slot, RLLOT_RECORD);
        }
      } else if (c.what == 1) {
        rlLOTEntrySetSeq(m.ctx, static_cast<int32_t>(cap), 5);
      } else {
        rlLOTEntryRemove(m.ctx, static_cast<int32_t>(cap));
      }
      std::printf("SURVIVED\n");
    });
    for (const std::string& l : c.lines) EXPECT_NE(end.out.find(l), std::string::npos) << end.out;
    if (c.what == 0) {
      const std::string counts = std::to_string(cap) + "|" + std::to_string(cap);
      EXPECT_NE(end.out.find(counts), std::string::npos) << end.out;
    } else {
      EXPECT_NE(end.out.find("|" + std::to_string(cap)), std::string::npos) << end.out;
    }
    EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos) << end.out;
    rlLOTFree(m.ctx);
  }
}

namespace {

struct Op {
  int code = 0, flags = 0;
  long long trid = 0;
  int id = 0, type = 0;
  uint32_t area = 0;
  uint64_t rowid = 0;
  int64_t seq = 0;
};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The logical-operation notes of the log as the independent reader finds
// them, and whether an RL_PBKOUT came before each.
std::vector<std::pair<Op, bool>> logOps(logtest::LogPool& lp) {
  std::vector<std::pair<Op, bool>> v;
  bool afterBackout = false;
  for (const logtest::Rec& r : lp.readBack().notes) {
    if (r.code == RL_PBKOUT) afterBackout = true;
    if (r.code != RL_LOGOP_START && r.code != RL_LOGOP_END) continue;
    const std::vector<uint8_t> b = logtest::unhex(r.noteHex);
    Op o;
    o.code = r.code;
    o.flags = r.flags;
    o.trid = r.trid;
    o.id = b[RMM_ID];
    o.type = b[RMM_TYPE];
    o.area = be32(b.data() + RMM_AREA);
    o.rowid = uint64_t(be32(b.data() + RMM_ROWID)) << 32 | be32(b.data() + RMM_ROWID + 4);
    std::memcpy(&o.seq, b.data() + RMM_SEQ, 8);
    v.push_back({o, afterBackout});
  }
  return v;
}

}  // namespace

// Two live transactions backed out: one whose operation ended after the last
// transaction end, one whose operation never ended. The physical backout
// reopens the first operation, its compensation note numbered one past the
// operation and sequenced one past the database's last sequence, and
// before the backout ends each open operation gets an end note of type 2
// with the entry's number and sequence. Without a replication source the
// compensation keeps the note's own values and no end note is written.
TEST(LogicalOpTable, ABackedOutOperationEndIsClosedAgain) {
  for (const bool source : {true, false}) {
    SCOPED_TRACE(source);
    logtest::MasterPool m;
    m.lp.p.env.pub.totalUsers = 4;
    m.closedCleanly();
    m.lp.p.env.pub.integ = 0;
    rlsetc(m.ctx);
    m.lp.p.env.pub.integ = 1;
    ASSERT_EQ(rlseto(m.ctx, RLOPEN_LOGS), 0) << ::testing::PrintToString(m.lp.p.env.numbers());
    m.mb->mb_replEnabled = source ? 1 : 0;
    // One context serves every user, its user switched by as().
    auto as = [&](int u) { return m.lp.p.as(u); };
    ASSERT_EQ(tmstrt(as(1)), 0);
    ASSERT_EQ(rmMarkLogicalOp(as(1), RL_LOGOP_START, 5, 1, 7, 0x1234), 0);
    const uint32_t trid = static_cast<uint32_t>(as(1)->pusrctl->uc_task);
    ASSERT_EQ(tmstrt(as(2)), 0);
    ASSERT_EQ(rmMarkLogicalOp(as(2), RL_LOGOP_START, 9, 3, 7, 0x77), 0);
    const uint32_t openTrid = static_cast<uint32_t>(as(2)->pusrctl->uc_task);
    ASSERT_EQ(tmstrt(as(0)), 0);
    ASSERT_EQ(rmMarkLogicalOp(as(0), RL_LOGOP_START, 1, 1, 7, 0x99), 0);
    ASSERT_EQ(tmend(as(0), TM_COMMIT, nullptr, 0), 0);
    ASSERT_EQ(rmMarkLogicalOp(as(1), RL_LOGOP_END, 5, 1, 7, 0x1234), 0);
    m.ctx = as(0);
    const int64_t lastSeq = m.mb->mb_lastLogOpSeq;
    const std::vector<std::pair<Op, bool>> before = logOps(m.lp);
    ASSERT_EQ(before.size(), 4u);
    const Op openStart = before[1].first;
    const Op endNote = before[3].first;
    ASSERT_EQ(openStart.trid, openTrid);
    ASSERT_EQ(endNote.code, RL_LOGOP_END);
    ASSERT_EQ(endNote.trid, trid);
    // The table as the redo pass leaves it: every note of the log, in
    // order, through redo's upkeep.
    rlLOTAlloc(m.ctx);
    ASSERT_EQ(rlLOT(m.ctx) != nullptr, source);
    for (const logtest::Rec& r : m.lp.readBack().notes) {
      std::vector<uint8_t> note = logtest::unhex(r.noteHex);
      const std::vector<uint8_t> data = logtest::unhex(r.dataHex);
      note.resize(note.size() + data.size() + 8);
      if (!data.empty()) std::memcpy(note.data() + note.size() - data.size() - 8, data.data(), data.size());
      rlLOTRedo(m.ctx, note.data(), static_cast<uint32_t>(data.size()),
                data.empty() ? nullptr : note.data() + note.size() - data.size() - 8);
    }
    // The backout of every live transaction, as after a roll forward.
    m.lp.p.env.messages.clear();
    ASSERT_EQ(rlUndoAll(m.ctx), 1) << ::testing::PrintToString(m.lp.p.env.numbers());
    EXPECT_EQ(m.lp.p.env.count(5331), 1);
    EXPECT_EQ(rlLOT(m.ctx), nullptr);  // freed with the logical backout
    const std::vector<std::pair<Op, bool>> after = logOps(m.lp);
    std::vector<Op> written, openWritten;
    for (const auto& [o, inBackout] : after) {
      if (inBackout && o.trid == trid) written.push_back(o);
      if (inBackout && o.trid == openTrid) openWritten.push_back(o);
    }
    ASSERT_GE(written.size(), 1u);
    // The compensation of the end note.
    const Op& comp = written[0];
    EXPECT_EQ(comp.code, RL_LOGOP_END);
    EXPECT_EQ(comp.trid, trid);
    EXPECT_EQ(comp.flags & RL_UNDONE, RL_UNDONE);
    EXPECT_EQ(comp.area, endNote.area);
    EXPECT_EQ(comp.rowid, endNote.rowid);
    if (source) {
      EXPECT_EQ(comp.id, endNote.id + 1);
      EXPECT_EQ(comp.seq, lastSeq + 1);
      ASSERT_EQ(written.size(), 2u);
      const Op& close = written[1];
      EXPECT_EQ(close.code, RL_LOGOP_END);
      EXPECT_EQ(close.flags & RL_UNDONE, 0);
      EXPECT_EQ(close.trid, trid);
      EXPECT_EQ(close.id, endNote.id + 1);
      EXPECT_EQ(close.type, 2);
      EXPECT_EQ(close.seq, lastSeq + 1);
      EXPECT_EQ(close.area, endNote.area);
      EXPECT_EQ(close.rowid, endNote.rowid);
      // The operation that never ended: closed with its own values.
      ASSERT_EQ(openWritten.size(), 1u);
      EXPECT_EQ(openWritten[0].code, RL_LOGOP_END);
      EXPECT_EQ(openWritten[0].flags & RL_UNDONE, 0);
      EXPECT_EQ(openWritten[0].id, openStart.id);
      EXPECT_EQ(openWritten[0].type, 2);
      EXPECT_EQ(openWritten[0].seq, openStart.seq);
      EXPECT_EQ(openWritten[0].area, openStart.area);
      EXPECT_EQ(openWritten[0].rowid, openStart.rowid);
    } else {
      EXPECT_EQ(comp.id, endNote.id);
      EXPECT_EQ(comp.seq, endNote.seq);
      EXPECT_EQ(written.size(), 1u);
      EXPECT_EQ(openWritten.size(), 0u);
    }
    EXPECT_EQ(tmntask(m.ctx), 0);
  }
}

}  // namespace lot_test
