// A committed row change survives a power loss: on a database on disk,
// with the settings a connect gets by default (crash protection and
// reliable writes on, no delayed commit), a row is deleted, updated in
// place, updated to a row that spans blocks, or created in a transaction
// ended through dsmTransaction; then the power goes, every write not
// flushed is dropped (support/powerloss.h), and the next open recovers.
// The rows read back as committed, the deleted one gone, and a table scan
// finds them and nothing else. In each area type, with the rows the change
// works on committed in the same run (both transactions' work lost from
// the extents) or closed cleanly before it (only the change's).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmtrans.h"
#include "engine/api/dsmuser.h"
#include "engine/env/dbcontext.h"
#include "engine/record/om.h"
#include "rmfixture.h"
#include "support/forked.h"
#include "support/powerloss.h"
#include "support/testdb.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace rmcommit_test {
namespace {

using Bytes = std::vector<uint8_t>;
using Rows = std::map<DBKEY, Bytes>;

constexpr int32_t kBlock = 4096;
constexpr int32_t kTypeOne = 7, kTypeTwo = 8;
constexpr int16_t kTableOne = 31, kTableTwo = 32;

using rmtest::txn;
dsmContext* connect(const std::string& base) { return rmtest::connectDisk(base); }
void disconnect(dsmContext* ctx) { rmtest::disconnectDisk(ctx); }

// A table of its own in each area, made and closed cleanly: the table's
// descriptors (a later open knows them only from here: they have no rows).
void makeDb(const std::string& base, omdesc* one, omdesc* two) {
  ASSERT_EQ(daktest::makeTestDb(base, kBlock,
                                {daktest::TestDbArea{6, 1, 5, {16}, 0}, daktest::TestDbArea{kTypeOne, 1, 5, {64}, 0},
                                 daktest::TestDbArea{kTypeTwo, 8, 6, {64}, 0}}),
            0);
  dsmContext* ctx = connect(base);
  ASSERT_TRUE(ctx);
  ASSERT_EQ(txn(ctx, DSMTXN_START), 0);
  ASSERT_EQ(daktest::makeTestTable(ctx, kTableOne, kTypeOne), 0);
  ASSERT_EQ(daktest::makeTestTable(ctx, kTableTwo, kTypeTwo), 0);
  ASSERT_EQ(txn(ctx, DSMTXN_COMMIT), 0);
  ASSERT_EQ(omFetch(ctx, OM_TABLE, kTableOne, one), 0);
  ASSERT_EQ(omFetch(ctx, OM_TABLE, kTableTwo, two), 0);
  rmObjectDefaults(ctx, one);
  rmObjectDefaults(ctx, two);
  disconnect(ctx);
}

enum class Op { Delete, UpdateInPlace, UpdateSpanning, Create };

// The base rows: one the change leaves alone, one it works on.
const Bytes& keptBytes() {
  static const Bytes b = rmtest::rowBytes(300, 1);
  return b;
}
const Bytes& targetBytes() {
  static const Bytes b = rmtest::rowBytes(200, 2);
  return b;
}
Bytes newBytes(Op op) {
  if (op == Op::UpdateInPlace) {
    Bytes b = targetBytes();
    for (size_t i = 0; i < b.size(); i += 17) b[i] ^= 0x5a;
    return b;
  }
  return rmtest::rowBytes(op == Op::UpdateSpanning ? 2 * kBlock + 500 : 150, 3);
}

// The base rows created and committed, their rowids printed as "BASE kept
// target".
std::pair<DBKEY, DBKEY> createBase(dsmContext* ctx, const omdesc& d) {
  CHILD_CHECK(txn(ctx, DSMTXN_START) == 0);
  const DBKEY kept = rmRecordCreateIt(ctx, d, keptBytes().data(), int32_t(keptBytes().size()), 0);
  const DBKEY target = rmRecordCreateIt(ctx, d, targetBytes().data(), int32_t(targetBytes().size()), 0);
  CHILD_CHECK(kept > 0 && target > 0);
  CHILD_CHECK(txn(ctx, DSMTXN_COMMIT) == 0);
  std::printf("\nBASE %lld %lld\n", static_cast<long long>(kept), static_cast<long long>(target));
  std::fflush(stdout);
  return {kept, target};
}

// What a run printed: the base rows' rowids, the changed or created row's,
// the notes the reopen redid.
struct Seen {
  DBKEY kept = 0, target = 0, changed = 0;
  long redone = -1;  // -1: no redo ran
};
Seen parse(const std::string& out) {
  Seen s;
  long long a = 0, b = 0, n = 0;
  for (size_t at = 0; (at = out.find('\n', at)) != std::string::npos; ++at) {
    const char* line = out.c_str() + at + 1;
    if (std::sscanf(line, "BASE %lld %lld", &a, &b) == 2) s.kept = a, s.target = b;
    if (std::sscanf(line, "CHANGED %lld", &a) == 1) s.changed = a;
    // The redo's closing message: its position and the notes it redid.
    if (std::sscanf(line, "MSG 7161 %lld %lld %lld", &a, &b, &n) == 3) s.redone = long(n);
  }
  return s;
}

// In a child with the power loss armed: the base rows unless `base` holds
// them, then the change in a transaction of its own, committed through
// dsmTransaction; the power is lost once the commit returned.
daktest::ForkedEnd changeThenLosePower(const std::string& db, const omdesc& d, Op op, Seen base) {
  return daktest::forkChild([&] {
    ::setenv("BKCRASHNUMBER", "2718604429", 1);
    daktest::powerLossOn();
    dsmContext* ctx = connect(db);
    if (!ctx) daktest::childExit(6);
    daktest::armCrashTry(ctx, 0);
    // The settings a connect gets without options.
    const dbshm* pub = ctx->pdbcontext->pdbpub;
    CHILD_CHECK(pub->integ == 1 && pub->raw == 1 && pub->tmEndDelay <= 0);
    if (base.target == 0) std::tie(base.kept, base.target) = createBase(ctx, d);
    CHILD_CHECK(txn(ctx, DSMTXN_START) == 0);
    DBKEY changed = base.target;
    const Bytes b = newBytes(op);
    if (op == Op::Create) {
      changed = rmRecordCreateIt(ctx, d, b.data(), int32_t(b.size()), 0);
      CHILD_CHECK(changed > 0);
    } else if (op == Op::Delete) {
      CHILD_CHECK(rmRecordDeleteIt(ctx, d, base.target) == 0);
    } else {
      CHILD_CHECK(rmRecordUpdateIt(ctx, d, base.target, b.data(), int32_t(b.size()), 0) == 0);
    }
    CHILD_CHECK(txn(ctx, DSMTXN_COMMIT) == 0);
    std::printf("\nCHANGED %lld\n", static_cast<long long>(changed));
    std::fflush(stdout);
    daktest::powerLossNow();
  });
}

// The rows the committed change leaves.
Rows expected(Op op, const Seen& s) {
  Rows m{{s.kept, keptBytes()}, {s.target, targetBytes()}};
  if (op == Op::Delete) m.erase(s.target);
  if (op == Op::Create) m[s.changed] = newBytes(op);
  if (op == Op::UpdateInPlace || op == Op::UpdateSpanning) m[s.target] = newBytes(op);
  return m;
}

// In a child: the open recovers; every row of `want` reads back whole, the
// deleted row reads as none, a scan of the table finds `want` and nothing
// else.
daktest::ForkedEnd reopenAndCheck(const std::string& db, const omdesc& d, const Rows& want, DBKEY gone) {
  return daktest::forkChild([&] {
    dsmContext* ctx = connect(db);
    if (!ctx) daktest::childExit(6);
    Bytes buf(RM_MAX_ROW);
    for (const auto& [id, row] : want) {
      const int32_t n = rmRecordFetch(ctx, d, id, buf.data(), RM_MAX_ROW, 0);
      if (n != int32_t(row.size()) || !std::equal(row.begin(), row.end(), buf.begin()))
        std::printf("\nROW %lld reads %d bytes of %zu\n", static_cast<long long>(id), n, row.size());
    }
    if (gone) {
      const int32_t n = rmRecordFetch(ctx, d, gone, buf.data(), RM_MAX_ROW, 0);
      if (n != RM_NOROW) std::printf("\nDELETED %lld reads %d\n", static_cast<long long>(gone), n);
    }
    Rows seen;
    rmScan scan;
    scan.obj = d;
    int code = 0;
    for (int mode = 1; seen.size() <= want.size(); mode = 0) {
      rmFound f;
      f.buf = buf.data();
      f.size = RM_MAX_ROW;
      if ((code = rmRecordFind(ctx, &scan, mode, 0, &f)) != 0) break;
      seen[f.rowid].assign(buf.begin(), buf.begin() + f.length);
      ++scan.slot;
    }
    if (code != RM_ENDSCAN || seen != want)
      std::printf("\nSCAN ends %d with %zu rows of %zu\n", code, seen.size(), want.size());
    disconnect(ctx);
    std::fflush(stdout);
  });
}

// A row's slot in its block as the extent file holds it.
enum class Slot { NoRowBlock, Empty, Placeholder, Row };
const char* describe(Slot s) {
  switch (s) {
    case Slot::NoRowBlock: return "not a row block";
    case Slot::Empty: return "empty";
    case Slot::Placeholder: return "a placeholder";
    default: return "a row";
  }
}
Slot slotOnDisk(const std::string& db, const omdesc& d, DBKEY rowid) {
  const int recbits = d.area == kTypeOne ? 5 : 6;
  const int slot = int(rowid & ((DBKEY{1} << recbits) - 1));
  const int fd = ::open(daktest::extentPath(db, d.area, 1).c_str(), O_RDONLY);
  Bytes b(kBlock);
  const ssize_t got = fd < 0 ? -1 : ::pread(fd, b.data(), kBlock, off_t(rowid >> recbits) * kBlock);
  if (fd >= 0) ::close(fd);
  if (got != kBlock || (b[4] & 0x3f) != RMBLK) return Slot::NoRowBlock;
  const int32_t at =
      d.area == kTypeOne ? int32_t(BKHDR_TYPE1_SIZE) : bkBodyOffsetChecked(b.data(), kBlock, true, RMB_HEADER);
  const uint8_t* body = b.data() + at;
  const uint16_t dir = slot < rmNumdir(body) ? rmDirEntry(body, slot) : 0;
  if (dir == 0) return Slot::Empty;
  return (dir & rmDirBitsFor(kBlock).hold) ? Slot::Placeholder : Slot::Row;
}

}  // namespace

TEST(RowCommitDurability, ACommittedChangeSurvivesAPowerLossAfterItsCommit) {
  const struct {
    const char* name;
    Op op;
  } ops[] = {{"delete", Op::Delete},
             {"update in place", Op::UpdateInPlace},
             {"update to a row spanning blocks", Op::UpdateSpanning},
             {"create", Op::Create}};
  for (const bool baseClosed : {false, true}) {
    for (const int32_t area : {kTypeOne, kTypeTwo}) {
      for (const auto& c : ops) {
        SCOPED_TRACE(std::string(c.name) + ", area " + std::to_string(area) +
                     (baseClosed ? ", base rows closed cleanly first" : ", base rows in the same run"));
        daktest::ScratchDir dir;
        const std::string db = dir / "db";
        omdesc one{}, two{};
        makeDb(db, &one, &two);
        ASSERT_FALSE(HasFailure());
        const omdesc& d = area == kTypeOne ? one : two;
        Seen base;
        if (baseClosed) {
          const daktest::ForkedEnd made = daktest::forkChild([&] {
            dsmContext* ctx = connect(db);
            if (!ctx) daktest::childExit(6);
            createBase(ctx, d);
            disconnect(ctx);
          });
          ASSERT_EQ(made.status, 0) << made.out;
          base = parse(made.out);
          ASSERT_GT(base.target, 0) << made.out;
        }
        const daktest::ForkedEnd changed = changeThenLosePower(db, d, c.op, base);
        ASSERT_EQ(changed.status, 0) << changed.out;
        ASSERT_NE(changed.out.find("\nCRASHED\n"), std::string::npos) << changed.out;
        Seen s = parse(changed.out);
        if (baseClosed) s.kept = base.kept, s.target = base.target;
        ASSERT_TRUE(s.kept > 0 && s.target > 0 && s.changed > 0) << changed.out;
        // What the power loss left of the changed row's slot, for the
        // messages: the change itself never reached the extent.
        const Slot before = slotOnDisk(db, d, s.changed);
        const std::string onDisk = std::string("the changed row's slot on disk is ") + describe(before);
        const daktest::ForkedEnd opened =
            reopenAndCheck(db, d, expected(c.op, s), c.op == Op::Delete ? s.target : 0);
        const std::string why = "after the power loss, " + onDisk + "; the reopen:\n" + opened.out;
        EXPECT_EQ(opened.status, 0) << why;
        // The open found the database crashed and redid the change's notes.
        EXPECT_GT(parse(opened.out).redone, 0) << why;
        EXPECT_EQ(opened.out.find("\nROW "), std::string::npos) << why;
        EXPECT_EQ(opened.out.find("\nDELETED "), std::string::npos) << why;
        EXPECT_EQ(opened.out.find("\nSCAN "), std::string::npos) << why;
        // Redo's changes reach the extent at the close after it: the
        // changed row's slot on disk is a row again, or for the delete
        // no row (empty, or the placeholder the delete left).
        const Slot after = slotOnDisk(db, d, s.changed);
        if (c.op == Op::Delete)
          EXPECT_TRUE(after == Slot::Empty || after == Slot::Placeholder)
              << "on disk after the reopen: " << describe(after) << "; " << why;
        else
          EXPECT_EQ(after, Slot::Row) << "on disk after the reopen: " << describe(after) << "; " << why;
      }
    }
  }
}

}  // namespace rmcommit_test
}  // namespace dak
