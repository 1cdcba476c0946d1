// Process records: the session record's initial values and initialisers,
// and the process context's slots, copies and standard stream records.
#include "runtime/globals.h"

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/procglobals.h"
#include "runtime/alloc.h"
#include "schema/schtrace.h"

namespace dak {
namespace {

// Sets one field that pvminit leaves alone afterwards and one that it sets again. In the test
// below, stkHighest keeps 42 while md5mode ends as 2 instead of 9, which fixes the order:
// initialisers run first, then at least this default.
void markInit(pvm_context* r) {
  r->stkHighest = 42;
  r->md5mode = 9;  // set again afterwards by pvminit
}

// With a null record, pvminit supplies one itself, and the caller has to release it with UT_FREE.
TEST(Pvminit, FreshRecordDefaults) {
  PvmInitFn inits[] = {markInit};
  pvm_context* r = pvminit(nullptr, 1, inits);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->reusableObjects, 25);
  EXPECT_EQ(r->dirSize, 100);
  EXPECT_EQ(r->md5mode, 2);
  EXPECT_EQ(r->asyncInterval, 500);
  EXPECT_EQ(r->setting6000, 6000);
  EXPECT_EQ(r->stats, 0);
  EXPECT_EQ(r->transCounter, 1);
  EXPECT_EQ(r->savepoint, -1);
  EXPECT_STREQ(r->lbiTemplate, "lbiXXXXXX");
  EXPECT_EQ(r->lbiStream, nullptr);
  EXPECT_EQ(r->curTrans, nullptr);
  EXPECT_EQ(r->cwd, nullptr);
  EXPECT_EQ(r->cwdLen, 0);
  EXPECT_EQ(r->stkDepth, 0);
  EXPECT_EQ(r->stkHighest, 42);  // the initialiser ran
  UT_FREE(r);
}

// The 0x5a fill makes untouched fields visible: stkDepth still reads 0x5a5a5a5a after the call, so
// a record passed in is not cleared. savepoint goes from 12 to -1 because it is among the fields
// that are set each time, while stats keeps 1.
TEST(Pvminit, ExistingRecordKeepsWhatItDoesNotSet) {
  pvm_context rec;
  std::memset(&rec, 0x5a, sizeof rec);
  rec.cwd = nullptr;
  rec.cwdLen = 7;
  rec.stats = 1;
  rec.savepoint = 12;
  EXPECT_EQ(pvminit(&rec, 0, nullptr), &rec);
  EXPECT_EQ(rec.cwdLen, 7);
  EXPECT_EQ(rec.stats, 1);
  EXPECT_EQ(rec.stkDepth, 0x5a5a5a5a);
  EXPECT_EQ(rec.savepoint, -1);
  EXPECT_EQ(rec.transCounter, 1);
  EXPECT_EQ(rec.dirSize, 100);
}

// init_sysglb can change the process-wide pgc, so each test gets it back as it was. A test must
// push every record it creates onto `made`, or the record is not released.
class Sysglb : public ::testing::Test {
 protected:
  void SetUp() override { savedPgc = pgc; }
  void TearDown() override {
    for (globcntxt* g : made) {
      // The copies block is reached only through the record, so it has to be freed before the
      // record.
      if (g->copies) UT_FREE(g->copies);
      UT_FREE(g);
    }
    pgc = savedPgc;
  }
  globcntxt* savedPgc = nullptr;
  std::vector<globcntxt*> made;
};

TEST_F(Sysglb, CreateAndAttachRules) {
  EXPECT_EQ(init_sysglb(nullptr, 1, 0), 1);
  globcntxt* g = nullptr;
  EXPECT_EQ(init_sysglb(&g, 0, 0), 1);  // nothing to attach to
  EXPECT_EQ(g, nullptr);
  ASSERT_EQ(init_sysglb(&g, 1, 0), 0);
  ASSERT_NE(g, nullptr);
  made.push_back(g);
  EXPECT_EQ(pgc, g);
  // Create on an existing record: 0 and nothing changes.
  g->area[5] = 9;
  globcntxt* same = g;
  // Clearing pgc shows that a create call on an existing record leaves it alone too; the attach
  // call further down is what sets it again.
  pgc = nullptr;
  EXPECT_EQ(init_sysglb(&g, 1, 0), 0);
  EXPECT_EQ(g, same);
  EXPECT_EQ(g->area[5], 9);
  EXPECT_EQ(pgc, nullptr);
  // Attach: pgc follows, common fields are set again.
  EXPECT_EQ(init_sysglb(&g, 0, 0), 0);
  EXPECT_EQ(pgc, g);
  EXPECT_EQ(g->area[5], 0);
}

TEST_F(Sysglb, NormalModePointsAtTheProcessGlobals) {
  pvm_context rec{};
  pvm_context* savedPvm = pg_pvm;
  // Set before the call because the record takes the address of stats from the current pg_pvm.
  pg_pvm = &rec;
  globcntxt* g = nullptr;
  ASSERT_EQ(init_sysglb(&g, 1, 0), 0);
  made.push_back(g);
  EXPECT_EQ(g->pp_dbctl, &p_dbctl);
  EXPECT_EQ(g->pumctl, &pumctl);
  EXPECT_EQ(g->wi_active_toolkit, &wi_active_toolkit);
  EXPECT_EQ(g->pp_dbpub, &p_dbpub);
  EXPECT_EQ(g->schtrace, &schtrace);
  EXPECT_EQ(g->stats, &rec.stats);
  EXPECT_EQ(g->plmemlow, &argplmemlow);
  EXPECT_EQ(g->do_hup, &do_hup);
  // Here the pool pointer itself is compared, not the address of the global that holds it.
  EXPECT_EQ(g->gstpool, pgstpool);
  EXPECT_EQ(g->head16, 0);
  EXPECT_EQ(g->headBytes[0], 0);
  EXPECT_EQ(g->headBytes[1], 1);
  EXPECT_EQ(g->headBytes[2], 0);
  EXPECT_NE(g->utsctlc, nullptr);
  ASSERT_NE(g->libislib, nullptr);
  EXPECT_EQ(g->libislib(), 0);
  EXPECT_EQ(g->libref(), 0);
  EXPECT_EQ(g->libfchk(), 0);
  pg_pvm = savedPvm;
}

TEST_F(Sysglb, CopyModeUsesPrivateCopies) {
  pvm_context rec{};
  rec.stats = 3;
  pvm_context* savedPvm = pg_pvm;
  pg_pvm = &rec;
  argplmemlow = 1;
  // A non-null value in the global tells a cleared copy from a carried-over one: the private
  // pp_dbctl slot must read null, whereas stats (3) and plmemlow (1) must arrive with their
  // current values.
  p_dbctl = &rec;
  globcntxt* g = nullptr;
  ASSERT_EQ(init_sysglb(&g, 1, 1), 0);
  made.push_back(g);
  ASSERT_NE(g->copies, nullptr);
  EXPECT_NE(g->pp_dbctl, &p_dbctl);
  EXPECT_EQ(*g->pp_dbctl, nullptr);
  EXPECT_EQ(*g->pumctl, nullptr);
  EXPECT_EQ(*g->wi_active_toolkit, 0);
  EXPECT_EQ(*g->pp_dbpub, nullptr);
  EXPECT_EQ(*g->schtrace, 0);
  EXPECT_EQ(*g->stats, 3);
  EXPECT_EQ(*g->plmemlow, 1);
  EXPECT_EQ(*g->do_hup, 0);
  ASSERT_NE(g->gstpool, pgstpool);
  EXPECT_EQ(g->gstpool->availHead, nullptr);
  EXPECT_EQ(g->gstpool->flags, 0u);
  // These globals outlive the test, and p_dbctl and pg_pvm point at the local rec, so they are
  // reset before it goes out of scope.
  argplmemlow = 0;
  p_dbctl = nullptr;
  pg_pvm = savedPvm;
}

TEST_F(Sysglb, StandardStreamRecords) {
  globcntxt* g = nullptr;
  ASSERT_EQ(init_sysglb(&g, 1, 0), 0);
  made.push_back(g);
  struct Case {
    filex* rec;
    uint16_t flags;
    int fd;
  } cases[] = {{&g->stdinx, 0x201, 0}, {&g->stdoutx, 0x202, 1}, {&g->stderrx, 0x202, 2}};
  // Walks the chain from its head, so the order is checked as well: input, output, error, then
  // null.
  filex* f = g->streams;
  for (const Case& c : cases) {
    ASSERT_EQ(f, c.rec);
    EXPECT_EQ(f->flags, c.flags);
    EXPECT_EQ(f->fd, c.fd);
    EXPECT_EQ(f->base, nullptr);
    EXPECT_EQ(f->cur, nullptr);
    EXPECT_EQ(f->hiwater, nullptr);
    f = f->next;
  }
  EXPECT_EQ(f, nullptr);
  // Streams hung behind standard error stay there when the record is set
  // up again.
  filex opened{};
  // The extra stream is a local object; TearDown frees the record without following the chain, so
  // it is never passed to UT_FREE.
  g->stderrx.next = &opened;
  ASSERT_EQ(init_sysglb(&g, 0, 0), 0);
  EXPECT_EQ(g->stderrx.next, &opened);
}

}  // namespace
}  // namespace dak
