// Rollback from the before-image log: the backward walk of a transaction's
// chain and the per-code undo. A spare note code gets a recording undo; the
// expected undo order comes from a model of what each user logged (the
// values of its notes, with its save points), never from the walk itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlundo.h"
#include "logtest.h"
#include "undotest.h"
#include "support/forked.h"
#include "support/hang.h"

using namespace dak;
using logtest::LogPool;
using namespace undotest;

namespace {

// Logs a note of `code` without performing it (codes whose do-function
// belongs to a module not built yet).
void logOnly(dsmContext* ctx, uint8_t code, uint8_t length = 40, int32_t word = 0) {
  std::vector<uint8_t> n(length);
  rlInitNote(n.data(), length, code, RL_LOGBI, 1);
  std::memcpy(n.data() + 32, &word, 4);
  rlputnote(ctx, n.data(), 0, nullptr, 0, nullptr);
}

int32_t mark(dsmContext* ctx, int32_t n) { return tmMarkSavePoint(ctx, &n, TM_SP_MARK, nullptr, 0, 0); }

// Begins a transaction and logs its work: "1 M2 2" is the change of value
// 1, save point 2, the change of value 2.
void logWork(dsmContext* ctx, const std::string& work) {
  std::istringstream in(work);
  for (std::string w; in >> w;) {
    if (w[0] == 'M') {
      ASSERT_EQ(mark(ctx, std::stoi(w.substr(1))), 0) << w;
    } else {
      change(ctx, std::stoi(w));
    }
  }
}

void begin(dsmContext* ctx, const std::string& work) {
  ASSERT_EQ(tmstrt(ctx), 0);
  logWork(ctx, work);
}

// Rolls back to `sp` (-1: all of it, without a save point) keeping the
// transaction; the values undone.
std::vector<int32_t> rollback(dsmContext* ctx, int32_t sp) {
  undone.clear();
  int32_t s = sp;
  tmrej(ctx, 0, sp < 0 ? nullptr : &s);
  return undoneValues();
}

// The notes of the log of `code` and kind (for RL_TMSAVE) with their number.
std::vector<int> saveNotes(LogPool& lp, int kind) {
  std::vector<int> numbers;
  for (const logtest::Rec& r : lp.readBack().notes) {
    if (r.code != RL_TMSAVE) continue;
    const auto b = logtest::unhex(r.noteHex);
    int32_t k, n;
    std::memcpy(&k, b.data() + RLS_KIND, 4);
    std::memcpy(&n, b.data() + RLS_NUMBER, 4);
    if (k == kind) numbers.push_back(n);
  }
  return numbers;
}

}  // namespace

TEST(Rollback, WholeTransactionNewestFirstAmongOtherUsersNotes) {
  Registration reg;
  LogPool lp;
  // Users 0 and 1 interleave; user 2 logs a run of its own in the middle.
  // Model: each user's values in the order logged.
  std::map<int, std::vector<int32_t>> logged;
  const int order[] = {0, 1, 0, 0, 2, 2, 2, 1, 0, 1, 0, 2};
  for (int u : {0, 1, 2}) ASSERT_EQ(tmstrt(lp.p.as(u)), 0);
  int32_t value = 100;
  for (int u : order) {
    change(lp.p.as(u), ++value, u == 1 ? 5 : 0);
    logged[u].push_back(value);
  }
  for (int u : {1, 0}) {
    SCOPED_TRACE(u);
    dsmContext* ctx = lp.p.as(u);
    undone.clear();
    tmrej(ctx, 0, nullptr);
    std::vector<int32_t> expect(logged[u].rbegin(), logged[u].rend());
    std::vector<int32_t> got;
    for (const Undone& d : undone) {
      got.push_back(d.value);
      EXPECT_EQ(d.user, u);
      EXPECT_TRUE(d.jumpCleared);
      EXPECT_EQ(d.dlen, u == 1 ? 5u : 0u);
    }
    EXPECT_EQ(got, expect);
    EXPECT_EQ(tmEntryState(ctx), TM_TS_ACTIVE);  // rolled back, still live
    ASSERT_EQ(tmend(ctx, TM_REJECT, nullptr, 0), 0);
  }
  // User 2 commits what it logged: nothing of it was undone.
  ASSERT_EQ(tmend(lp.p.as(2), TM_COMMIT, nullptr, 0), 0);
  const auto r = lp.readBack();
  ASSERT_TRUE(r.backwardMatches);
  int ends = 0;
  for (const logtest::Rec& n : r.notes) {
    if (n.code != RL_TEND) continue;
    ++ends;
    const auto b = logtest::unhex(n.noteHex);
    EXPECT_EQ(b[RLE_KIND], ends <= 2 ? TM_REJECT : TM_COMMIT);
  }
  EXPECT_EQ(ends, 3);
}

// The walk passes over a note of another transaction that it meets where
// the chain gives no jump: so it is past 2^31 blocks, where a previous note
// in the same block gets neither jump fields nor a jump note. Here user 0's
// chain is pointed at user 1's note, which lies just after user 0's own.
TEST(Rollback, AnotherTransactionsNoteMetOnTheWayIsPassedOver) {
  Registration reg;
  LogPool lp;
  for (int u : {0, 1}) ASSERT_EQ(tmstrt(lp.p.as(u)), 0);
  change(lp.p.as(0), 101);
  change(lp.p.as(1), 201);
  const bictl* bi = rlBiCtl(lp.p.as(0));
  usrctl* u0 = lp.p.as(0)->pusrctl;
  u0->uc_lastBlock = bi->lastblk;
  u0->uc_lastOffset = bi->lastOfst;
  EXPECT_EQ(rollback(lp.p.as(0), -1), (std::vector<int32_t>{101}));
  ASSERT_EQ(tmend(lp.p.as(0), TM_REJECT, nullptr, 0), 0);
  // User 1's change stands: its own rollback still finds it.
  EXPECT_EQ(rollback(lp.p.as(1), -1), (std::vector<int32_t>{201}));
  ASSERT_EQ(tmend(lp.p.as(1), TM_REJECT, nullptr, 0), 0);
}

// Likewise a note of its own without "L" (physical only) that the walk
// meets is not undone.
TEST(Rollback, AnOwnNoteWithoutLMetOnTheWayIsNotUndone) {
  Registration reg;
  LogPool lp;
  dsmContext* ctx = lp.p.as(0);
  ASSERT_EQ(tmstrt(ctx), 0);
  change(ctx, 101);
  uint8_t n[40];
  rlInitNote(n, 40, kTestCode, RL_PHY, 1);
  const int32_t value = 102;
  std::memcpy(n + 32, &value, 4);
  rlputnote(ctx, n, 0, nullptr, 0, nullptr);
  const bictl* bi = rlBiCtl(ctx);
  ctx->pusrctl->uc_lastBlock = bi->lastblk;
  ctx->pusrctl->uc_lastOffset = bi->lastOfst;
  EXPECT_EQ(rollback(ctx, -1), (std::vector<int32_t>{101}));
  ASSERT_EQ(tmend(ctx, TM_REJECT, nullptr, 0), 0);
}

// Save points: what stands after each rollback is what was logged before
// the save point; later rollbacks jump over what earlier ones undid (their
// kind-2 notes), and a mark passed on the way gets its unmark note, an
// unmark note passed on the way a copy marked passed.
TEST(Rollback, SavePointsUndoOnlyTheLaterWorkAndSkipWhatWasUndone) {
  Registration reg;
  LogPool lp;
  dsmContext* ctx = lp.p.as(0);
  begin(ctx, "1 M2 2 M3 3 4 M5 5");

  struct Step {
    int32_t addBefore;              // a change logged first (0 none)
    int32_t savePoint;
    std::multiset<int32_t> stands;  // afterwards
    std::vector<int32_t> undo;      // the undo calls in order, when checked
    std::vector<int> unmarks;       // the kind-2 notes in the log afterwards
  };
  const Step steps[] = {
      {0, 3, {1, 2}, {5, 4, 3}, {5, 3}},  // passes mark 5, stops at mark 3
      {6, 3, {1, 2}, {6}, {5, 3}},        // stops at the unmark of 3, nothing before it again
      {0, 3, {1, 2}, {}, {5, 3}},         // the undo of 6 is undone, then 6 again
      {7, 2, {1}, {}, {5, 3, 3, 2}},      // from the unmark of 3 (copied, passed) to before mark 3
      {0, 0, {}, {}, {5, 3, 3, 2, 2}},    // from the unmark of 2 (copied, passed) to before mark 2
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.savePoint);
    if (s.addBefore) change(ctx, s.addBefore);
    const std::vector<int32_t> got = rollback(ctx, s.savePoint);
    EXPECT_EQ(applied, s.stands);
    if (!s.undo.empty()) {
      EXPECT_EQ(got, s.undo);
    }
    EXPECT_EQ(saveNotes(lp, TM_SP_UNMARK), s.unmarks);
    EXPECT_EQ(tmEntryState(ctx), TM_TS_ACTIVE);
  }
  EXPECT_EQ(saveNotes(lp, TM_SP_MARK), (std::vector<int>{2, 3, 5}));
}

// A save point number between two marks stops at the later mark (the
// walk stops once the number is above the mark's previous one).
TEST(Rollback, UnmarkedNumberStopsAtTheNextMarkAbove) {
  Registration reg;
  LogPool lp;
  dsmContext* ctx = lp.p.as(0);
  begin(ctx, "1 M2 2 M6 3");
  EXPECT_EQ(rollback(ctx, 4), (std::vector<int32_t>{3}));
  EXPECT_EQ(saveNotes(lp, TM_SP_UNMARK), (std::vector<int>{6}));
}

// A rollback naming a mark that an earlier rollback undid stops where that
// rollback ended (at the unmark note of the mark it stopped at), never
// before it: the unmark note carries the previous number of its mark.
TEST(Rollback, ToAMarkAnEarlierRollbackUndidStopsWhereThatOneEnded) {
  Registration reg;
  LogPool lp;
  dsmContext* ctx = lp.p.as(0);
  begin(ctx, "1 M2 2 M3 3");
  EXPECT_EQ(rollback(ctx, 2), (std::vector<int32_t>{3, 2}));
  EXPECT_EQ(applied, (std::multiset<int32_t>{1}));
  change(ctx, 4);
  // Mark 3 is gone: the rollback undoes what came after the one to 2.
  EXPECT_EQ(rollback(ctx, 3), (std::vector<int32_t>{4}));
  EXPECT_EQ(applied, (std::multiset<int32_t>{1}));
  // Each unmark note carries its mark's previous number.
  std::vector<int32_t> previous;
  for (const logtest::Rec& r : lp.readBack().notes) {
    if (r.code != RL_TMSAVE || r.dataHex.size() < 8) continue;
    const auto b = logtest::unhex(r.noteHex);
    const auto d = logtest::unhex(r.dataHex);
    int32_t k;
    std::memcpy(&k, b.data() + RLS_KIND, 4);
    if (k == TM_SP_UNMARK) previous.push_back(int32_t(d[0]) << 24 | d[1] << 16 | d[2] << 8 | d[3]);
  }
  EXPECT_EQ(previous, (std::vector<int32_t>{2, 0}));  // unmark 3, then unmark 2
  // Going on to mark 2 itself, and to the start, still works (the undo
  // notes met on the way are undone in turn, so only what stands is checked).
  change(ctx, 5);
  rollback(ctx, 2);
  EXPECT_EQ(applied, (std::multiset<int32_t>{1}));
  rollback(ctx, 0);
  EXPECT_TRUE(applied.empty());
}

// A rollback that went past a save point note (a mark, or the unmark note
// an earlier rollback stopped at) undid work before it as well: no later
// rollback stops at that note, where the work would come back.
TEST(Rollback, NoLaterRollbackStopsWhereAnEarlierOneWentPast) {
  struct Step {
    const char* work;  // logged first
    int32_t savePoint;
    std::multiset<int32_t> stands;
  };
  struct Case {
    const char* work;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      // Past mark 2 to the start, then back to 2: 1 stays undone.
      {"1 M2 2", {{"", 0, {}}, {"3", 2, {}}}},
      // Stopped at mark 2, then past its unmark note to the start, then
      // back to 2 and to a number above mark 2's previous one.
      {"1 M2 2", {{"", 2, {1}}, {"", 0, {}}, {"3", 2, {}}, {"4", 1, {}}}},
      // Past mark 5 to the unmark note of 2, then a number above mark 5's
      // previous one: 3, undone by the rollback to 2, stays undone.
      {"1 M2 2", {{"", 2, {1}}, {"3 M5 4", 2, {1}}, {"", 3, {1}}, {"6", 5, {1}}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.work);
    Registration reg;
    LogPool lp;
    dsmContext* ctx = lp.p.as(0);
    begin(ctx, k.work);
    for (const Step& st : k.steps) {
      SCOPED_TRACE(st.savePoint);
      logWork(ctx, st.work);
      rollback(ctx, st.savePoint);
      EXPECT_EQ(applied, st.stands);
    }
  }
}

// The chain is followed by its jump fields and RL_JMP notes, not by the
// order of the log: a note of the same transaction that the chain does not
// reach (made so by moving the user's chain position back) is never undone.
TEST(Rollback, FollowsJumpFieldsAndJumpNotes) {
  for (bool jumpNote : {false, true}) {
    SCOPED_TRACE(jumpNote);
    Registration reg;
    LogPool lp;
    dsmContext* a = lp.p.as(0);
    ASSERT_EQ(tmstrt(a), 0);
    ASSERT_EQ(tmstrt(lp.p.as(1)), 0);
    a = lp.p.as(0);
    change(a, 1);
    const uint64_t block = lp.p.env.slot.uc_lastBlock;
    const int32_t offset = lp.p.env.slot.uc_lastOffset;
    change(a, 99);  // off the chain
    lp.p.env.slot.uc_lastBlock = block;
    lp.p.env.slot.uc_lastOffset = offset;
    if (jumpNote) {
      wrtjmp(a);  // names note 1; note 2 follows it directly
    } else {
      change(lp.p.as(1), 50);  // note 2 gets "J" naming note 1
      a = lp.p.as(0);
    }
    change(a, 2);
    EXPECT_EQ(rollback(a, -1), (std::vector<int32_t>{2, 1}));
    const auto r = lp.readBack();
    const bool sawJump = std::any_of(r.notes.begin(), r.notes.end(), [](const logtest::Rec& n) {
      return n.code == RL_JMP;
    });
    EXPECT_EQ(sawJump, jumpNote);
  }
}

// Codes the table does not list are reported and passed over; "nothing"
// codes are passed over silently; code 87 is undone only with its word 1.
TEST(Rollback, CodesWithoutAnUndo) {
  Registration reg;
  static std::vector<int32_t> cacheUndos;
  cacheUndos.clear();
  Registration cache(87, [](dsmContext*, uint8_t* note, uint32_t, const uint8_t*) {
    int32_t w;
    std::memcpy(&w, note + 32, 4);
    cacheUndos.push_back(w);
  });
  LogPool lp;
  dsmContext* ctx = lp.p.as(0);
  ASSERT_EQ(tmstrt(ctx), 0);
  change(ctx, 1);
  logOnly(ctx, 39);            // a sequence increment: no logical undo
  logOnly(ctx, 87, 40, 0);     // the cache note with word 0: nothing
  logOnly(ctx, 87, 40, 1);     // with word 1: its undo
  logOnly(ctx, 26);            // a "nothing" code
  logOnly(ctx, 23);            // a record fragment: no logical undo
  change(ctx, 2);
  const int32_t trid = lp.p.env.slot.uc_task;
  undone.clear();
  tmrej(ctx, 0, nullptr);
  EXPECT_EQ(undoneValues(), (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(cacheUndos, (std::vector<int32_t>{1}));
  ASSERT_EQ(lp.p.env.count(10420), 2);
  std::vector<std::string> codes;
  for (const sttest::Message& m : lp.p.env.messages) {
    if (m.number != 10420) continue;
    ASSERT_EQ(m.args.size(), 6u);
    codes.push_back(m.args[0]);
    EXPECT_EQ(m.args[1], std::to_string(RL_LOGBI));
    EXPECT_EQ(m.args[2], std::to_string(trid));
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"23", "39"}));
}

TEST(Rollback, RegistrationTable) {
  const rlUndoFn fn = [](dsmContext*, uint8_t*, uint32_t, const uint8_t*) {};
  EXPECT_EQ(rlUndoRegistered(kTestCode), nullptr);
  EXPECT_EQ(rlUndoRegister(kTestCode, fn), nullptr);
  EXPECT_EQ(rlUndoRegistered(kTestCode), fn);
  EXPECT_EQ(rlUndoRegister(kTestCode, nullptr), fn);
  EXPECT_EQ(rlUndoRegistered(kTestCode), nullptr);
  EXPECT_EQ(rlUndoRegister(RL_ROWS, fn), nullptr);  // beyond the table: nothing kept
  EXPECT_EQ(rlUndoRegistered(RL_ROWS), nullptr);
}

TEST(Rollback, RefusedStartsAreReported) {
  LogPool lp;
  dsmContext* ctx = lp.p.as(0);
  ASSERT_EQ(tmstrt(ctx), 0);
  change(ctx, 1);
  rlrej(ctx, 0, nullptr, 0);
  EXPECT_EQ(lp.p.env.count(4557), 1);
  lp.p.env.slot.uc_lastOffset = -5;
  lp.p.env.slot.uc_lastBlock = 3;
  rlrej(ctx, lp.p.env.slot.uc_task, nullptr, 0);
  ASSERT_NE(lp.p.env.find(4558), nullptr);
  EXPECT_EQ(lp.p.env.find(4558)->args, (std::vector<std::string>{std::to_string(lp.p.env.slot.uc_task), "3"}));
}

// Fatal ends, each in a child.
TEST(Rollback, FatalEnds) {
  struct Case {
    const char* name;
    void (*run)(LogPool&);
    const char* expect;
  };
  const Case cases[] = {
      {"ready to commit without force", [](LogPool& lp) {
         dsmContext* ctx = lp.p.as(0);
         tmstrt(ctx);
         change(ctx, 1);
         logOnly(ctx, RL_RCOMM, 64);
         change(ctx, 2);
         tmrej(ctx, 0, nullptr);
       }, "MSG 2032 |0|"},
      {"transaction-end lock held", [](LogPool& lp) {
         dsmContext* ctx = lp.p.as(0);
         tmstrt(ctx);
         change(ctx, 1);
         lp.p.env.slot.uc_txelk = 1;
         tmrej(ctx, 0, nullptr);
       }, "MSG 2255 |0|1"},
      {"owned code whose owner registered no undo", [](LogPool& lp) {
         dsmContext* ctx = lp.p.as(0);
         tmstrt(ctx);
         change(ctx, 1);
         logOnly(ctx, 41);
         tmrej(ctx, 0, nullptr);
       }, "MSG 17260 |seqUndo"},
      // A walk that reaches the log's start without the transaction's
      // begin note (here: a trid no note carries) must not answer as if
      // the rollback were whole.
      {"the log's start before the transaction's beginning", [](LogPool& lp) {
         dsmContext* ctx = lp.p.as(0);
         tmstrt(ctx);
         change(ctx, 1);
         change(ctx, 2);
         rlrej(ctx, lp.p.env.slot.uc_task + 1000, nullptr, 0);
       }, "MSG 17861 |"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daktest::ForkedEnd end = daktest::forkChild([&] {
      Registration reg;
      LogPool lp;
      lp.p.env.echo = true;
      c.run(lp);
      std::printf("SURVIVED undone %zu\n", undone.size());
    });
    EXPECT_EQ(end.status, 2) << end.out;
    EXPECT_NE(end.out.find(c.expect), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos) << end.out;
  }
}

// With force the ready-to-commit note is passed over, and the limbo mark
// is not set.
TEST(Rollback, ForcedRollbackPassesTheReadyToCommitNote) {
  Registration reg;
  LogPool lp;
  dsmContext* ctx = lp.p.as(0);
  ASSERT_EQ(tmstrt(ctx), 0);
  change(ctx, 1);
  logOnly(ctx, RL_RCOMM, 64);
  change(ctx, 2);
  undone.clear();
  tmrej(ctx, 1, nullptr);
  ASSERT_EQ(undone.size(), 2u);
  EXPECT_EQ(undone[0].value, 2);
  EXPECT_EQ(undone[1].value, 1);
  EXPECT_EQ(lp.p.env.slot.uc_txflags & TM_TXF_LIMBO, 0);
}

namespace {

// Where a note lies in the log: its block and the offset of its last byte,
// as the chain names it.
struct At {
  uint64_t block;
  int32_t lastByte;
};
At lastNote(dsmContext* ctx) { return {rlBiCtl(ctx)->lastblk, rlBiCtl(ctx)->lastOfst}; }
At chainEnd(dsmContext* ctx) { return {ctx->pusrctl->uc_lastBlock, ctx->pusrctl->uc_lastOffset}; }

// The framed total of the note ending at `at`, read from its ring buffer.
uint8_t* framedNote(dsmContext* ctx, At at, uint32_t* total) {
  auto* b = const_cast<uint8_t*>(rlbiRead(ctx, at.block, nullptr));
  if (!b) return nullptr;
  *total = uint32_t(b[at.lastByte - 1]) << 8 | b[at.lastByte];
  return b + at.lastByte + 1 - *total;
}

// Damages the note ending at `at` where it lies in the log ring: `bytes`
// at `offset` of the note (past its leading length word).
void plant(dsmContext* ctx, At at, size_t offset, const std::vector<uint8_t>& bytes) {
  uint32_t total = 0;
  uint8_t* f = framedNote(ctx, at, &total);
  ASSERT_NE(f, nullptr);
  ASSERT_GE(f - rlbiRead(ctx, at.block, nullptr), 24) << "the note lies whole in its block";
  std::memcpy(f + 2 + offset, bytes.data(), bytes.size());
}

std::vector<uint8_t> be(uint64_t v, int n) {
  std::vector<uint8_t> b(n);
  for (int i = n - 1; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
  return b;
}
std::vector<uint8_t> native(uint64_t v, int n) {
  std::vector<uint8_t> b(n);
  std::memcpy(b.data(), &v, n);
  return b;
}

// Jump fields ("J") naming `to`, the note's flags set to carry them.
void plantJump(dsmContext* ctx, At note, At to) {
  uint32_t total = 0;
  const uint8_t* f = framedNote(ctx, note, &total);
  ASSERT_NE(f, nullptr);
  const uint16_t flags = uint16_t(f[2 + RLN_FLAGS] << 8 | f[2 + RLN_FLAGS + 1]) | RL_JMPFLD;
  plant(ctx, note, RLN_FLAGS, be(flags, 2));
  plant(ctx, note, RLN_JMPBLK, be(to.block, 4));
  plant(ctx, note, RLN_JMPOFF, be(static_cast<uint32_t>(to.lastByte), 2));
}

}  // namespace

// A damaged link that would take the rollback to where it has already been
// (the note itself, a later note, or round a cycle) ends the process as a
// damaged log does, naming the note: it must not walk for ever holding
// what the transaction holds. The transaction stays for the next open's
// backout. The whole rollback and one to a save point both.
TEST(Rollback, ADamagedLinkThatDoesNotGoBackEndsTheRollbackInsteadOfLooping) {
  struct Case {
    const char* name;
    int32_t savePoint;  // -1 the whole transaction
    // Logs the work and damages it: the note named in the message.
    At (*damage)(LogPool&);
  };
  const Case cases[] = {
      {"jump fields naming the note itself", -1, [](LogPool& lp) {
         dsmContext* ctx = lp.p.as(0);
         change(ctx, 1);
         change(ctx, 2);
         const At n = chainEnd(ctx);
         plantJump(ctx, n, n);
         return n;
       }},
      {"jump fields naming a later note, to a save point", 2, [](LogPool& lp) {
         dsmContext* ctx = lp.p.as(0);
         logWork(ctx, "1 M2 2 3");
         const At n = chainEnd(ctx);
         change(lp.p.as(1), 50);
         plantJump(lp.p.as(0), n, lastNote(lp.p.as(0)));
         return n;
       }},
      {"jump fields naming an offset past the block's end", -1, [](LogPool& lp) {
         dsmContext* ctx = lp.p.as(0);
         change(ctx, 1);
         change(ctx, 2);
         const At n = chainEnd(ctx);
         plantJump(ctx, n, {n.block, rlBiCtl(ctx)->blockSize + 100});
         return n;
       }},
      // Before the note, but where no note ends: the walk went on from the
      // block before, passing over the changes the block holds.
      {"jump fields naming an offset inside the block's header", -1, [](LogPool& lp) {
         dsmContext* ctx = lp.p.as(0);
         const uint64_t first = rlBiCtl(ctx)->curBlk;
         for (int i = 1; rlBiCtl(ctx)->curBlk == first; ++i) change(ctx, i);
         change(ctx, 100);
         change(ctx, 101);
         const At n = chainEnd(ctx);
         plantJump(ctx, n, {n.block, 5});
         return n;
       }},
      {"an older note's jump fields naming a newer one: a cycle", -1, [](LogPool& lp) {
         dsmContext* ctx = lp.p.as(0);
         change(ctx, 1);
         const At older = chainEnd(ctx);
         change(ctx, 2);
         plantJump(ctx, older, chainEnd(ctx));
         return older;
       }},
      {"a jump note naming itself", -1, [](LogPool& lp) {
         dsmContext* ctx = lp.p.as(0);
         change(ctx, 1);
         wrtjmp(ctx);
         const At n = lastNote(ctx);
         ctx->pusrctl->uc_lastBlock = n.block;
         ctx->pusrctl->uc_lastOffset = n.lastByte;
         plant(ctx, n, RLJ_BLOCK, be(n.block, 8));
         plant(ctx, n, RLJ_OFFSET, be(static_cast<uint32_t>(n.lastByte), 4));
         return n;
       }},
      // Notes too short for the fields the walk reads from them: the walk
      // took the bytes past them (the note read before, here one naming a
      // place before the whole transaction's work) or passed a mark over.
      {"a jump note too short to hold its position", -1, [](LogPool& lp) {
         dsmContext* ctx = lp.p.as(0);
         change(ctx, 1);
         const At first = chainEnd(ctx);
         uint32_t total = 0;
         const uint8_t* f = framedNote(ctx, first, &total);
         const int32_t before = static_cast<int32_t>(f - rlbiRead(ctx, first.block, nullptr)) - 1;
         change(ctx, 2);
         uint8_t jump[RL_HDR_SIZE];
         rlInitNote(jump, RL_HDR_SIZE, RL_JMP, RL_LOGBI, 2);
         rlputnote(ctx, jump, 0, nullptr, 0, nullptr);
         const At n = lastNote(ctx);
         uint8_t after[56];
         rlInitNote(after, sizeof after, 70, RL_LOGBI, 1);  // a code whose undo is nothing
         const std::vector<uint8_t> block = be(first.block, 8), offset = be(static_cast<uint32_t>(before), 4);
         std::memcpy(after + RLJ_BLOCK, block.data(), 8);
         std::memcpy(after + RLJ_OFFSET, offset.data(), 4);
         rlputnote(ctx, after, 0, nullptr, 0, nullptr);
         return n;
       }},
      {"a save point mark too short for its fields, to that save point", 2, [](LogPool& lp) {
         dsmContext* ctx = lp.p.as(0);
         logWork(ctx, "1 M2");
         const At n = lastNote(ctx);
         plant(ctx, n, RLN_LEN, {40});
         change(ctx, 2);
         return n;
       }},
      // An unmark note's chain position is where a later rollback goes on
      // from, past what an earlier one undid.
      {"an unmark note's chain position at its own end, to save point 0", 0, [](LogPool& lp) {
         dsmContext* ctx = lp.p.as(0);
         logWork(ctx, "1 M2 2");
         rollback(ctx, 2);
         const At n = lastNote(ctx);
         plant(ctx, n, RLS_BLOCK, native(n.block, 8));
         plant(ctx, n, RLS_OFFSET, native(static_cast<uint32_t>(n.lastByte), 4));
         change(ctx, 3);
         return n;
       }},
      {"an unmark note's chain position at a later note", -1, [](LogPool& lp) {
         dsmContext* ctx = lp.p.as(0);
         logWork(ctx, "1 M2 2");
         rollback(ctx, 2);
         const At n = lastNote(ctx);
         change(ctx, 3);
         plant(ctx, n, RLS_BLOCK, native(chainEnd(ctx).block, 8));
         plant(ctx, n, RLS_OFFSET, native(static_cast<uint32_t>(chainEnd(ctx).lastByte), 4));
         return n;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daktest::ForkedEnd end = daktest::forkChild([&] {
      ::alarm(daktest::kHangMs / 1000);  // a rollback that never ends fails here instead of stalling the suite
      Registration reg;
      LogPool lp;
      for (int u : {0, 1}) CHILD_CHECK(tmstrt(lp.p.as(u)) == 0);
      const At n = c.damage(lp);
      uint32_t total = 0;
      CHILD_CHECK(framedNote(lp.p.as(0), n, &total) != nullptr);
      std::printf("NOTE |%u|%llu\n", total, static_cast<unsigned long long>(n.block));
      std::fflush(stdout);
      lp.p.env.echo = true;
      rollback(lp.p.as(0), c.savePoint);
      std::printf("SURVIVED undone %zu\n", undone.size());
    });
    // A looping walk may write without end: only the output's tail is shown.
    const std::string tail = end.out.substr(end.out.size() > 2000 ? end.out.size() - 2000 : 0);
    EXPECT_EQ(end.signal, 0) << tail;
    EXPECT_EQ(end.status, 2) << tail;
    // The message names the damaged note's framed length and block.
    const size_t at = end.out.find("NOTE |");
    EXPECT_NE(at, std::string::npos) << tail;
    if (at == std::string::npos) continue;
    const std::string note = end.out.substr(at + 5, end.out.find('\n', at) - at - 5);
    EXPECT_NE(end.out.find("MSG 3831 " + note + "\n"), std::string::npos) << tail;
    EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos) << tail;
  }
}
