// The XA entry points: the shared preconditions, each call's checks in
// their order, the recover scan's rules, and the XID comparison. The XID
// table is not built: its lookups find nothing and its requests refuse
// (17290), which shows how far each call got.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/api/dsmxa.h"
#include "engine/env/usrctl.h"
#include "engine/log/rltm.h"
#include "engine/storage/bmtest.h"

using namespace dak;

namespace {

struct Xa {
  explicit Xa(bool enabled) {
    p.env.slot.uc_inuse = 1;
    p.master.mb_XAsupportEnabled = enabled ? 1 : 0;
    ctx = p.as(0);
    xid.formatID = 7;
    xid.gtridLen = 3;
    xid.bqualLen = 2;
    std::memcpy(xid.data, "gtrbq", 5);
  }
  // The inline log lines, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    for (const sttest::Message& m : p.env.messages)
      if (m.number == 0) v.push_back(m.format);
    return v;
  }
  bmtest::Pool p;
  dsmContext* ctx;
  dbxaXID xid{};
  dbxaBranchCtx out{};
  dbxaXID list[4]{};
  int32_t count = -1;
};

using Call = std::function<dsmStatus_t(Xa&)>;
struct Named {
  const char* name;
  Call call;
  dsmStatus_t heldStatus;  // with the user's transaction flag 0x10
};

// Each entry point once, with arguments that pass its own checks.
std::vector<Named> everyCall() {
  return {
      {"start", [](Xa& x) { return dsmXAstart(x.ctx, &x.xid, TMNOFLAGS, &x.out); }, -20080},
      {"end", [](Xa& x) { return dsmXAend(x.ctx, &x.xid, TMSUCCESS, 0); }, -20080},
      {"prepare", [](Xa& x) { return dsmXAprepare(x.ctx, &x.xid, TMNOFLAGS); }, -20080},
      {"commit", [](Xa& x) { return dsmXAcommit(x.ctx, &x.xid, TMNOFLAGS, &x.out); }, -20075},
      {"rollback", [](Xa& x) { return dsmXArollback(x.ctx, &x.xid, TMNOFLAGS, &x.out); }, -20080},
      {"recover", [](Xa& x) { return dsmXArecover(x.ctx, 4, x.list, &x.count, TMSTARTRSCAN); }, -20075},
      {"schema", [](Xa& x) { return dsmXASchemaChangeSet(x.ctx, &x.xid, 1); }, -20080},
  };
}

}  // namespace

TEST(DsmXa, OffRefusesEveryCallBeforeAnythingElse) {
  for (const Named& n : everyCall()) {
    SCOPED_TRACE(n.name);
    Xa x(false);
    x.p.env.slot.uc_txflags = TM_TXF_KEEP;  // would refuse otherwise
    EXPECT_EQ(n.call(x), DSM_S_XA_DISABLED);
    EXPECT_TRUE(x.p.env.messages.empty());
  }
  // Null arguments are not looked at either.
  Xa x(false);
  EXPECT_EQ(dsmXAstart(x.ctx, nullptr, 5, nullptr), DSM_S_XA_DISABLED);
  EXPECT_EQ(dsmXAend(x.ctx, nullptr, 0, 9), DSM_S_XA_DISABLED);
  EXPECT_EQ(dsmXAcommit(x.ctx, nullptr, 0, nullptr), DSM_S_XA_DISABLED);
  EXPECT_EQ(dsmXArecover(x.ctx, 0, nullptr, nullptr, TMENDRSCAN), DSM_S_XA_DISABLED);
  EXPECT_TRUE(x.lines().empty());
  // The no-transaction flag is tested before XA support.
  x.p.env.slot.uc_ero = 1;
  EXPECT_EQ(dsmXAstart(x.ctx, &x.xid, 0, &x.out), DSM_S_NO_TRANSACTIONS);
}

// On: the user's flag 0x10 refuses each call with its own status; without
// it each call gets through its checks to the XID table, whose lookups find
// no entry (-20075) and whose requests refuse (17290).
TEST(DsmXa, OnEachCallReachesTheTable) {
  const std::vector<std::pair<dsmStatus_t, const char*>> reached = {
      {-1, "dbxaStart"}, {DSM_S_XA_NO_ENTRY, nullptr}, {-1, "dbxaGlobalPrepare"},
      {DSM_S_XA_NO_ENTRY, nullptr}, {DSM_S_XA_NO_ENTRY, nullptr}, {-1, "dbxaBldRecoverList"},
      {DSM_S_XA_NO_ENTRY, nullptr}};
  const std::vector<Named> calls = everyCall();
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].name);
    Xa x(true);
    x.p.env.slot.uc_txflags = TM_TXF_KEEP;
    EXPECT_EQ(calls[i].call(x), calls[i].heldStatus);
    x.p.env.slot.uc_txflags = 0;
    EXPECT_EQ(calls[i].call(x), reached[i].first);
    if (reached[i].second) {
      ASSERT_NE(x.p.env.find(17290), nullptr);
      EXPECT_EQ(x.p.env.find(17290)->args, std::vector<std::string>{reached[i].second});
    } else {
      EXPECT_EQ(x.p.env.count(17290), 0);
    }
  }
}

TEST(DsmXa, ArgumentChecks) {
  Xa x(true);
  struct Case {
    const char* name;
    Call call;
    dsmStatus_t rc;
  };
  const Case cases[] = {
      {"start without a status record", [](Xa& x) { return dsmXAstart(x.ctx, &x.xid, 0, nullptr); }, -20076},
      {"start without an XID", [](Xa& x) { return dsmXAstart(x.ctx, nullptr, 0, &x.out); }, -20076},
      {"start with the no-transaction flag", [](Xa& x) {
         x.p.env.slot.uc_ero = 1;
         const dsmStatus_t rc = dsmXAstart(x.ctx, &x.xid, 0, &x.out);
         x.p.env.slot.uc_ero = 0;
         return rc;
       }, -20062},
      {"end with no flags", [](Xa& x) { return dsmXAend(x.ctx, &x.xid, TMNOFLAGS, 0); }, -20076},
      {"end with one-phase", [](Xa& x) { return dsmXAend(x.ctx, &x.xid, TMONEPHASE, 0); }, -20076},
      {"end with success and suspend", [](Xa& x) { return dsmXAend(x.ctx, &x.xid, TMSUCCESS | TMSUSPEND, 0); }, -20076},
      {"end with reason 4", [](Xa& x) { return dsmXAend(x.ctx, &x.xid, TMSUCCESS, 4); }, -20094},
      {"end with reason -1", [](Xa& x) { return dsmXAend(x.ctx, &x.xid, TMFAIL, -1); }, -20094},
      {"end, bad flags before a bad reason", [](Xa& x) { return dsmXAend(x.ctx, &x.xid, 0, 9); }, -20076},
      {"end with reason 3 and suspend", [](Xa& x) { return dsmXAend(x.ctx, &x.xid, TMSUSPEND, 3); }, -20075},
      {"commit without a status record", [](Xa& x) { return dsmXAcommit(x.ctx, &x.xid, 0, nullptr); }, -20076},
      {"rollback without a status record", [](Xa& x) { return dsmXArollback(x.ctx, &x.xid, 0, nullptr); }, -20076},
      {"schema change 3", [](Xa& x) { return dsmXASchemaChangeSet(x.ctx, &x.xid, 3); }, -20076},
      {"schema change -1", [](Xa& x) { return dsmXASchemaChangeSet(x.ctx, &x.xid, -1); }, -20076},
      {"schema change without an XID", [](Xa& x) { return dsmXASchemaChangeSet(x.ctx, nullptr, 0); }, -20076},
      {"schema change 2", [](Xa& x) { return dsmXASchemaChangeSet(x.ctx, &x.xid, 2); }, -20075},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(x), c.rc);
  }
  // None of them reached a request of the table.
  EXPECT_EQ(x.p.env.count(17290), 0);
}

TEST(DsmXa, RecoverScanRules) {
  const char* kEnd = "%LdsmXArecover: Scan not started - invalid end scan flag.";
  const char* kStart = "%LdsmXArecover: Scan not started - invalid start scan flag.";
  const char* kArray = "%LdsmXArecover: Scan not started - invalid array parameters.";
  Xa x(true);
  EXPECT_EQ(dsmXArecover(x.ctx, 4, x.list, &x.count, TMENDRSCAN), DSM_S_XA_BAD_FLAGS);
  EXPECT_EQ(dsmXArecover(x.ctx, 4, x.list, &x.count, TMNOFLAGS), DSM_S_XA_BAD_FLAGS);
  // Another flag value passes the scan rules without starting a scan.
  EXPECT_EQ(dsmXArecover(x.ctx, 0, x.list, &x.count, TMSUCCESS), DSM_S_XA_BAD_FLAGS);
  EXPECT_EQ(x.p.env.pub.xaRecoverScan, 0);
  EXPECT_EQ(x.lines(), (std::vector<std::string>{kEnd, kStart, kArray}));
  // A start with a null array is refused, but the scan counts as started.
  EXPECT_EQ(dsmXArecover(x.ctx, 4, nullptr, &x.count, TMSTARTRSCAN), DSM_S_XA_BAD_FLAGS);
  EXPECT_EQ(x.p.env.pub.xaRecoverScan, 1);
  EXPECT_EQ(dsmXArecover(x.ctx, 0, x.list, &x.count, TMNOFLAGS), DSM_S_XA_BAD_FLAGS);
  EXPECT_EQ(dsmXArecover(x.ctx, 4, x.list, nullptr, TMENDRSCAN), DSM_S_XA_BAD_FLAGS);
  EXPECT_EQ(x.lines(), (std::vector<std::string>{kEnd, kStart, kArray, kArray, kArray, kArray}));
  // Now the end and no-flag calls go through to the list.
  EXPECT_EQ(x.p.env.count(17290), 0);
  EXPECT_EQ(dsmXArecover(x.ctx, 4, x.list, &x.count, TMENDRSCAN), -1);
  EXPECT_EQ(dsmXArecover(x.ctx, 4, x.list, &x.count, TMNOFLAGS), -1);
  EXPECT_EQ(x.p.env.count(17290), 2);
  EXPECT_EQ(x.count, 0);
  // Both scan flags at once start a scan too.
  Xa y(true);
  EXPECT_EQ(dsmXArecover(y.ctx, 0, y.list, &y.count, TMSTARTRSCAN | TMENDRSCAN), DSM_S_XA_BAD_FLAGS);
  EXPECT_EQ(y.p.env.pub.xaRecoverScan, 1);
}

// A start the list refuses leaves the scan as it found it: not begun, so a
// later end or no-flag call is refused by the scan rules, not taken as the
// next step of a scan that never listed anything.
TEST(DsmXa, RefusedRecoverLeavesTheScanUnmarked) {
  const char* kEnd = "%LdsmXArecover: Scan not started - invalid end scan flag.";
  const char* kStart = "%LdsmXArecover: Scan not started - invalid start scan flag.";
  for (const int32_t flags : {TMSTARTRSCAN, TMSTARTRSCAN | TMENDRSCAN}) {
    Xa x(true);
    EXPECT_EQ(dsmXArecover(x.ctx, 4, x.list, &x.count, flags), -1);
    EXPECT_EQ(x.p.env.count(17290), 1);
    EXPECT_EQ(x.p.env.pub.xaRecoverScan, 0) << flags;
    EXPECT_EQ(dsmXArecover(x.ctx, 4, x.list, &x.count, TMENDRSCAN), DSM_S_XA_BAD_FLAGS);
    EXPECT_EQ(dsmXArecover(x.ctx, 4, x.list, &x.count, TMNOFLAGS), DSM_S_XA_BAD_FLAGS);
    EXPECT_EQ(x.lines(), (std::vector<std::string>{kEnd, kStart})) << flags;
    EXPECT_EQ(x.p.env.count(17290), 1);
  }
  // A scan already begun stays begun when a later step is refused.
  Xa y(true);
  y.p.env.pub.xaRecoverScan = 1;
  EXPECT_EQ(dsmXArecover(y.ctx, 4, y.list, &y.count, TMSTARTRSCAN), -1);
  EXPECT_EQ(y.p.env.pub.xaRecoverScan, 1);
}

TEST(DsmXa, XidComparison) {
  auto make = [](int32_t fmt, int32_t g, int32_t b, const char* bytes) {
    dbxaXID x{};
    x.formatID = fmt;
    x.gtridLen = g;
    x.bqualLen = b;
    std::memcpy(x.data, bytes, std::strlen(bytes));
    return x;
  };
  const dbxaXID a = make(7, 3, 2, "gtrbq");
  struct Case {
    const char* name;
    dbxaXID other;
    int expect;
  };
  const Case cases[] = {
      {"the same", make(7, 3, 2, "gtrbq"), 0},
      {"bytes past the lengths differ", make(7, 3, 2, "gtrbqXYZ"), 0},
      {"other format", make(8, 3, 2, "gtrbq"), 1},
      {"lengths split otherwise", make(7, 2, 3, "gtrbq"), 1},
      {"last byte differs", make(7, 3, 2, "gtrbx"), 1},
      {"first byte differs", make(7, 3, 2, "xtrbq"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dbxaCompare(&a, &c.other), c.expect);
    EXPECT_EQ(dbxaCompare(&c.other, &a), c.expect);
  }
  // An empty entry (format -1) matches nothing, not even itself; lengths
  // outside 1 to 64 never match.
  const dbxaXID empty = make(-1, 0, 0, "");
  EXPECT_EQ(dbxaCompare(&empty, &empty), 1);
  const dbxaXID wide = make(7, 65, 63, "");
  EXPECT_EQ(dbxaCompare(&wide, &wide), 1);
  EXPECT_EQ(dbxaCompare(&a, nullptr), 1);
}
