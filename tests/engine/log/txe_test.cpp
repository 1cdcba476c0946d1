// The transaction-end lock: scripted sequences of requests and releases by
// four users, each request made on its own thread so that a request that
// must wait really sleeps (in the recording wait below) until a release
// wakes it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "engine/log/rltxe.h"
#include "logtest.h"
#include "support/forked.h"

using namespace dak;

namespace {

struct Sim {
  std::mutex m;
  std::condition_variable cv;
  bool waiting[4] = {};
  bool woken[4] = {};
  bool done[4] = {};
  std::string events;  // "w<user>:<code> " per wait, "k<user>:<code> " per wake
};
Sim* gSim;

void simWait(dsmContext* ctx) {
  std::unique_lock<std::mutex> l(gSim->m);
  const int u = ctx->pusrctl->uc_usrnum;
  gSim->events += "w" + std::to_string(u) + ":" + std::to_string(ctx->pusrctl->uc_wait) + " ";
  gSim->waiting[u] = true;
  gSim->cv.notify_all();
  gSim->cv.wait(l, [&] { return gSim->woken[u]; });
  gSim->woken[u] = false;
  gSim->waiting[u] = false;
}

void simWake(dsmContext*, usrctl* slot, int code) {
  std::lock_guard<std::mutex> l(gSim->m);
  gSim->events += "k" + std::to_string(slot->uc_usrnum) + ":" + std::to_string(code) + " ";
  gSim->woken[slot->uc_usrnum] = true;
  gSim->cv.notify_all();
}

struct Step {
  int user;
  int mode;            // 1-4 a request, 0 a release, -1 back to share
  const char* held;    // modes held by users 0-3 afterwards
  const char* events;  // waits and wakes this step caused
};

struct Script {
  const char* what;
  int32_t skipLimit;
  int structAddUser;        // user number of a structure-add connection, -1 none
  std::vector<Step> steps;
};

void runScript(const Script& s) {
  SCOPED_TRACE(s.what);
  logtest::LogPool lp;
  Sim sim;
  gSim = &sim;
  rlTXEStateOf(lp.p.env.ctx)->skipLimit = s.skipLimit;
  rlTXEWaits = {simWait, simWake};
  // One context per user over the same database, as separate connections.
  dsmContext contexts[4];
  dsmContext* ctx[4];
  for (int u = 0; u < 4; ++u) {
    ctx[u] = &contexts[u];
    ctx[u]->msgCallback = lp.p.env.ctx->msgCallback;
    ctx[u]->msgCallbackData = lp.p.env.ctx->msgCallbackData;
    ctx[u]->exitCallback = lp.p.env.ctx->exitCallback;
    ctx[u]->pdbcontext = &lp.p.env.db;
    ctx[u]->pusrctl = lp.p.users[u];
    lp.p.users[u]->uc_usrnum = static_cast<int16_t>(u);
    if (u == s.structAddUser) lp.p.users[u]->uc_usertype = USRTYPE_STRUCTADD;
  }
  std::thread threads[4];
  for (size_t i = 0; i < s.steps.size(); ++i) {
    const Step& st = s.steps[i];
    SCOPED_TRACE(::testing::Message() << "step " << i);
    {
      std::lock_guard<std::mutex> l(sim.m);
      sim.events.clear();
    }
    if (st.mode > 0) {
      if (threads[st.user].joinable()) threads[st.user].join();
      sim.done[st.user] = false;
      threads[st.user] = std::thread([&, u = st.user, mode = st.mode] {
        rlTXElock(ctx[u], mode, 6);
        std::lock_guard<std::mutex> l(sim.m);
        sim.done[u] = true;
        sim.cv.notify_all();
      });
      std::unique_lock<std::mutex> l(sim.m);
      sim.cv.wait(l, [&] { return sim.done[st.user] || sim.waiting[st.user]; });
    } else {
      if (st.mode < 0) rlTXErestore(ctx[st.user], TXE_SHARE);
      else rlTXEunlock(ctx[st.user]);
      // Every user woken runs to the end of its request.
      std::unique_lock<std::mutex> l(sim.m);
      sim.cv.wait(l, [&] {
        for (int u = 0; u < 4; ++u)
          if (sim.woken[u] || (!sim.waiting[u] && threads[u].joinable() && !sim.done[u])) return false;
        return true;
      });
    }
    std::string held;
    for (int u = 0; u < 4; ++u) held += std::to_string(lp.p.users[u]->uc_txelk);
    EXPECT_EQ(held, st.held);
    std::lock_guard<std::mutex> l(sim.m);
    EXPECT_EQ(sim.events, st.events);
  }
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    bool stuck;
    {
      std::lock_guard<std::mutex> l(sim.m);
      stuck = false;
      for (int u = 0; u < 4; ++u) stuck |= sim.waiting[u];
    }
    if (stuck) {
      ADD_FAILURE() << "a request still waits at the end of the script";
      std::_Exit(1);
    }
    t.join();
  }
  rlTXEWaitsReset();
}

}  // namespace

TEST(TxEndLock, GrantsByScript) {
  const std::vector<Script> scripts = {
      {"shares together; commit waits for update, not for share", 0, -1,
       {{0, 1, "1000", ""},
        {1, 1, "1100", ""},
        {2, 2, "1120", ""},
        {3, 3, "1120", "w3:21 "},
        {2, 0, "1103", "k3:21 "},
        {3, 0, "1100", ""}}},
      {"no skip limit: a queued commit stops later shares", 0, -1,
       {{0, 2, "2000", ""},
        {1, 3, "2000", "w1:21 "},
        {2, 1, "2000", "w2:19 "},
        {0, 0, "0310", "k1:21 k2:19 "}}},
      {"skip limit 2: shares pass a queued commit until the limit", 2, -1,
       {{0, 2, "2000", ""},
        {1, 3, "2000", "w1:21 "},
        {2, 1, "2010", ""},
        {3, 1, "2011", ""},
        {2, 0, "2001", ""},
        {2, 1, "2011", ""},
        {2, 0, "2001", ""},
        {2, 1, "2001", "w2:19 "},
        {0, 0, "0311", "k1:21 k2:19 "}}},
      {"upgrade waits while commit is held, granted once commit is released", 0, -1,
       {{0, 1, "1000", ""},
        {1, 3, "1300", ""},
        {0, 2, "1300", "w0:20 "},
        {1, 0, "2000", "k0:20 "},
        {0, 0, "0000", ""}}},
      {"an upgrade gives up its share: exclusive is granted once the update is released", 0, -1,
       {{0, 1, "1000", ""},
        {0, 2, "2000", ""},
        {0, 0, "0000", ""},
        {1, 4, "0400", ""},
        {1, 0, "0000", ""}}},
      {"exclusive waits for every mode; later shares queue behind it", 0, -1,
       {{0, 1, "1000", ""},
        {1, 4, "1000", "w1:22 "},
        {2, 1, "1000", "w2:19 "},
        {0, 0, "0400", "k1:22 "},
        {1, 0, "0010", "k2:19 "}}},
      {"an upgrade given back as share lets the queued commit and shares through", 0, -1,
       {{0, 1, "1000", ""},
        {0, 2, "2000", ""},
        {1, 3, "2000", "w1:21 "},
        {2, 1, "2000", "w2:19 "},
        {0, -1, "1310", "k1:21 k2:19 "},
        {1, 0, "1010", ""},
        {0, 0, "0010", ""}}},
      {"a structure-add user takes share past queued commits", 0, 2,
       {{0, 2, "2000", ""},
        {1, 3, "2000", "w1:21 "},
        {2, 1, "2010", ""},
        {0, 0, "0310", "k1:21 "}}},
  };
  for (const Script& s : scripts) {
    runScript(s);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(TxEndLock, SingleUserTakesNothingAndMisuseIsFatal) {
  logtest::LogPool lp;
  lp.p.env.db.shmemFlag = 1;  // the context builds its own environment
  rlTXElock(lp.p.as(0), TXE_EXCL, 6);
  EXPECT_EQ(lp.p.users[0]->uc_txelk, 0);
  rlTXEunlock(lp.p.as(0));
  EXPECT_EQ(rlTXEStateOf(lp.p.env.ctx)->granted[TXE_EXCL], 0);

  struct Case {
    const char* what;
    void (*run)(logtest::LogPool&);
    const char* message;
  };
  const Case cases[] = {
      {"commit while holding share", [](logtest::LogPool& p) { rlTXElock(p.p.as(0), TXE_SHARE, 0); rlTXElock(p.p.as(0), TXE_COMMIT, 0); }, "MSG 7153 |3|1"},
      {"release without a mode", [](logtest::LogPool& p) { rlTXEunlock(p.p.as(0)); }, "MSG 4556"},
      {"back to share from commit", [](logtest::LogPool& p) { rlTXElock(p.p.as(0), TXE_COMMIT, 0); rlTXEdowngrade(p.p.as(0)); }, "MSG 7153 |1|3"},
      {"request with a buffer locked", [](logtest::LogPool& p) { p.p.lock(0, 3, BM_SHARE); rlTXElock(p.p.as(0), TXE_SHARE, 3); }, "MSG 10344 |1|Key Add Op"},
      {"no such mode", [](logtest::LogPool& p) { rlTXElock(p.p.as(0), 5, 0); }, "MSG 9390 |5"},
      // Without crash protection every request is granted at once: a mode
      // outside 1 to 4 must still be refused, not counted where no mode is.
      {"no such mode, crash protection off", [](logtest::LogPool& p) { p.p.env.pub.integ = 0; rlTXElock(p.p.as(0), 5, 0); }, "MSG 9390 |5"},
      {"mode 0, crash protection off", [](logtest::LogPool& p) { p.p.env.pub.integ = 0; rlTXElock(p.p.as(0), 0, 0); }, "MSG 9390 |0"},
      {"negative mode, crash protection off", [](logtest::LogPool& p) { p.p.env.pub.integ = 0; rlTXElock(p.p.as(0), -1, 0); }, "MSG 9390 |-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daktest::ForkedEnd end = daktest::forkChild([&] {
      logtest::LogPool p;
      p.p.env.echo = true;
      c.run(p);
      std::printf("SURVIVED\n");
    });
    EXPECT_EQ(end.status, 2) << end.out;
    EXPECT_NE(end.out.find(c.message), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos);
  }
}

// Without crash protection every request is granted at once, but the
// counts still say who holds what: an upgrade gives up its share there as
// well, so once everything is released nothing is left counted.
TEST(TxEndLock, CountsWithoutCrashProtection) {
  logtest::LogPool lp;
  lp.p.env.pub.integ = 0;
  rlTXEState* t = rlTXEStateOf(lp.p.env.ctx);
  struct Step {
    int user;
    int mode;  // 1-4 a request, 0 a release
    int granted[5];
  };
  const Step steps[] = {
      {0, TXE_SHARE, {0, 1, 0, 0, 0}},  {1, TXE_SHARE, {0, 2, 0, 0, 0}},
      {0, TXE_UPDATE, {0, 1, 1, 0, 0}}, {2, TXE_COMMIT, {0, 1, 1, 1, 0}},
      {0, 0, {0, 1, 0, 1, 0}},          {1, TXE_UPDATE, {0, 0, 1, 1, 0}},
      {1, 0, {0, 0, 0, 1, 0}},          {2, 0, {0, 0, 0, 0, 0}},
  };
  for (const Step& s : steps) {
    if (s.mode) rlTXElock(lp.p.as(s.user), s.mode, 6);
    else rlTXEunlock(lp.p.as(s.user));
    for (int m = 1; m <= 4; ++m) EXPECT_EQ(t->granted[m], s.granted[m]) << "user " << s.user << " mode " << s.mode << " count of " << m;
  }
  for (int u = 0; u < 3; ++u) EXPECT_EQ(lp.p.users[u]->uc_txelk, 0);
}

// A step run under a scoped hold leaves the caller with the mode it held
// before, whatever that was; the counts agree with the held modes at every
// point (a model: one grant, in the mode the user holds).
TEST(TxEndLock, ScopedHoldGivesBackWhatTheCallerHeld) {
  enum Prior { kNone, kShare, kUpgraded, kExcl, kCommit };
  struct Case {
    Prior prior;
    int mode;    // the hold's mode
    int during;  // the mode held inside the hold
    int after;   // the mode held once it ended
  };
  const Case cases[] = {
      {kNone, TXE_SHARE, TXE_SHARE, 0},          {kNone, TXE_UPDATE, TXE_UPDATE, 0},
      {kNone, TXE_COMMIT, TXE_COMMIT, 0},        {kNone, TXE_EXCL, TXE_EXCL, 0},
      {kShare, TXE_SHARE, TXE_SHARE, TXE_SHARE}, {kShare, TXE_UPDATE, TXE_UPDATE, TXE_SHARE},
      // Inside an enclosing hold that upgraded the caller's share.
      {kUpgraded, TXE_SHARE, TXE_UPDATE, TXE_UPDATE}, {kUpgraded, TXE_UPDATE, TXE_UPDATE, TXE_UPDATE},
      {kExcl, TXE_SHARE, TXE_EXCL, TXE_EXCL},    {kExcl, TXE_UPDATE, TXE_EXCL, TXE_EXCL},
      {kCommit, TXE_SHARE, TXE_COMMIT, TXE_COMMIT},
  };
  static const char* const kPrior[] = {"none", "share", "upgraded", "exclusive", "commit"};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "held " << kPrior[c.prior] << ", hold of " << c.mode);
    logtest::LogPool lp;
    dsmContext* ctx = lp.p.as(0);
    const rlTXEState* t = rlTXEStateOf(lp.p.env.ctx);
    usrctl* u = lp.p.users[0];
    auto expectHeld = [&](int mode) {
      EXPECT_EQ(u->uc_txelk, mode);
      for (int m = 1; m <= 4; ++m) EXPECT_EQ(t->granted[m], m == mode ? 1 : 0) << "count of " << m;
    };
    const int outerMode[] = {0, TXE_SHARE, TXE_SHARE, TXE_EXCL, TXE_COMMIT};
    if (outerMode[c.prior]) rlTXElock(ctx, outerMode[c.prior], 6);
    {
      std::optional<rlTXEHold> upgrade;
      if (c.prior == kUpgraded) upgrade.emplace(ctx, TXE_UPDATE, 6);
      {
        rlTXEHold hold(ctx, c.mode, 6);
        expectHeld(c.during);
      }
      expectHeld(c.after);
    }
    expectHeld(outerMode[c.prior]);
    if (outerMode[c.prior]) rlTXEunlock(ctx);
    expectHeld(0);
  }
}
