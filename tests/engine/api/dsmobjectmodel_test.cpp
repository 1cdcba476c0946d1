// Storage objects against a model: random transactions create, delete and
// change tables and indexes (numbers reused after a delete, numbers asked
// for, lookups between the changes so that the cache holds what the
// transaction made), a third of them rolled back. After each one the
// cache's answer (dsmObjectInfo), the object's `_StorageObject` row and a
// std::map of the committed objects must agree on every object number the
// run touched. The crash part cuts such a run by the death of its process
// at a block write, the writes not yet synced lost with it, and compares
// what the next open recovers with the model of the last commit.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/api/dbobject.h"
#include "engine/api/dsmobject.h"
#include "engine/api/dsmtrans.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbi.h"
#include "engine/record/om.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkio.h"
#include "support/forked.h"
#include "support/heldio.h"
#include "support/testdb.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace dsmobjectmodel_test {
namespace {

constexpr int32_t kBlock = 8192;
constexpr uint32_t kFullOpen = 0x3;
constexpr int32_t kTypeOne = 7;
constexpr int32_t kTypeTwo = 8;

std::vector<daktest::TestDbArea> modelAreas() {
  return {daktest::TestDbArea{6, 1, 5, {64}, 0}, daktest::TestDbArea{kTypeOne, 1, 5, {96}, 0},
          daktest::TestDbArea{kTypeTwo, 8, 6, {160}, 0}};
}

using Key = std::pair<uint32_t, int16_t>;

// What the model knows of an object.
struct Obj {
  int32_t area = 0;
  uint32_t attributes = 0;
  int16_t associate = 0;
  uint32_t associateType = 0;
  int64_t block = 0, root = 0;
  bool operator==(const Obj&) const = default;
};
using Model = std::map<Key, Obj>;

std::string show(const Key& k, int rc, const Obj& o) {
  char b[160];
  std::snprintf(b, sizeof b, "%u/%d: %d area %d attr %u assoc %d/%u block %lld root %lld\n", k.first,
                k.second, rc, o.area, o.attributes, o.associate, o.associateType,
                static_cast<long long>(o.block), static_cast<long long>(o.root));
  return b;
}

// The model's objects, and every other key named, as the model says them.
std::string modelState(const Model& m, const std::set<Key>& keys) {
  std::string s;
  for (const Key& k : keys) {
    auto it = m.find(k);
    s += it == m.end() ? show(k, OM_NOT_FOUND, {}) : show(k, 0, it->second);
  }
  return s;
}

// What the cache answers of the same keys; "" when every row agrees with
// the cache, else the disagreements appended.
std::string cacheState(dsmContext* ctx, const std::set<Key>& keys, std::string* rowFaults) {
  std::string s;
  for (const Key& k : keys) {
    Obj o;
    const int rc = dsmObjectInfo(ctx, k.second, k.first, &o.area, &o.attributes, &o.associate,
                                 &o.associateType, &o.block, &o.root);
    s += rc == 0 ? show(k, 0, o) : show(k, rc, {});
    int64_t rowid = 0;
    const int found = omGetObjectRowId(ctx, k.first, k.second, &rowid);
    omdesc r{};
    int16_t n = 0;
    uint32_t t = 0;
    if (found == 0 && omGetObjectRecord(ctx, rowid, &r, &n, &t) != 0) *rowFaults += "unreadable row; ";
    const Obj fromRow{r.area, r.objectAttributes, r.objectAssociate, r.objectAssociateType,
                      r.objectBlock, r.objectRoot};
    if ((found == 0) != (rc == 0) || (found == 0 && (!(fromRow == o) || n != k.second || t != k.first)))
      *rowFaults += "row " + show(k, found, fromRow) + "  cache " + show(k, rc, o);
  }
  return s;
}

// One run of random transactions over `ctx`. `committed` is the model of
// the last commit; `each` is called after every commit and every rollback
// with the transaction's index.
class ObjectRun {
 public:
  ObjectRun(dsmContext* ctx, uint32_t seed) : ctx_(ctx), rng_(seed) {
    for (int16_t n = 20; n < 26; ++n) keys.insert({OM_TABLE, n});
    for (int16_t n = 30; n < 36; ++n) keys.insert({OM_INDEX, n});
  }

  // Runs one transaction: 0 committed, 1 rolled back; -1 on a call that
  // should not fail (with `fault` saying which).
  int transaction(bool rollback) {
    Model work = committed;
    int32_t sp = 0;
    if (dsmTransaction(ctx_, &sp, DSMTXN_START, nullptr, nullptr) != 0) return fail("start");
    const int ops = 1 + int(rng_() % 5);
    for (int i = 0; i < ops; ++i) {
      if (step(work) != 0) return -1;
      // Lookups between the changes: the cache then holds what the
      // transaction made or changed.
      const Key& probe = *std::next(keys.begin(), long(rng_() % keys.size()));
      dsmObjectInfo(ctx_, probe.second, probe.first, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    if (rollback) {
      sp = 0;
      if (dsmTransaction(ctx_, &sp, DSMTXN_UNSAVE, nullptr, nullptr) != 0) return fail("rollback");
      return 1;
    }
    pending = work;
    if (beforeCommit) beforeCommit();
    sp = 0;
    if (dsmTransaction(ctx_, &sp, DSMTXN_COMMIT, nullptr, nullptr) != 0) return fail("commit");
    committed = work;
    return 0;
  }

  Model committed, pending;
  std::set<Key> keys;
  std::function<void()> beforeCommit;
  std::string fault;

 private:
  int fail(const std::string& what) {
    fault = what;
    return -1;
  }

  int step(Model& work) {
    const uint32_t pick = rng_() % 10;
    std::vector<Key> live;
    for (const auto& [k, o] : work) live.push_back(k);
    if (pick < 4 || live.empty()) {
      // A create: a free number of the keys (reused after a delete, maybe
      // in this transaction), or one asked for.
      const bool index = rng_() % 2;
      const uint32_t type = index ? OM_INDEX : OM_TABLE;
      int16_t number = 0;
      if (rng_() % 4 == 0) {
        number = index ? -1 : 0;
      } else {
        std::vector<int16_t> free;
        for (const Key& k : keys)
          if (k.first == type && !work.count(k)) free.push_back(k.second);
        if (free.empty()) return 0;
        number = free[rng_() % free.size()];
      }
      const int32_t area = rng_() % 2 ? kTypeOne : kTypeTwo;
      Obj o;
      o.area = area;
      o.attributes = index && rng_() % 2 ? OM_ATTR_UNIQUE : 0;
      o.associate = index ? int16_t(20 + rng_() % 6) : 0;
      o.associateType = index ? OM_TABLE : 0;
      const int rc = dsmObjectCreate(ctx_, area, &number, type, o.attributes, o.associate,
                                     o.associateType, &o.block, &o.root);
      if (rc != 0) return fail("create " + std::to_string(number) + ": " + std::to_string(rc));
      const Key k{type, number};
      if (work.count(k)) return fail("create gave a number in use: " + std::to_string(number));
      if (!index && area == kTypeTwo) o.attributes |= OM_ATTR_TYPE2;
      work[k] = o;
      keys.insert(k);
      return 0;
    }
    const Key k = live[rng_() % live.size()];
    if (pick < 7) {
      if (const int rc = dsmObjectDelete(ctx_, k.second, k.first, 0))
        return fail("delete " + std::to_string(k.second) + ": " + std::to_string(rc));
      work.erase(k);
      return 0;
    }
    omdesc change{};
    uint32_t flags = 0;
    Obj& o = work[k];
    if (pick == 7) {
      change.objectAttributes = 0x40;
      flags = DB_OBJUPD_SET_ATTR;
      o.attributes |= 0x40;
    } else if (pick == 8) {
      change.objectAttributes = 0x40 | OM_ATTR_UNIQUE;
      flags = DB_OBJUPD_CLEAR_ATTR;
      o.attributes &= ~(0x40u | OM_ATTR_UNIQUE);
    } else {
      change.objectAssociate = int16_t(1 + rng_() % 900);
      change.objectAssociateType = OM_INDEX;
      flags = DB_OBJUPD_ASSOCIATE | DB_OBJUPD_ASSOCIATE_TYPE;
      o.associate = change.objectAssociate;
      o.associateType = OM_INDEX;
    }
    if (const int rc = dbObjectUpdateRec(ctx_, k.second, k.first, &change, flags, 0))
      return fail("update " + std::to_string(k.second) + ": " + std::to_string(rc));
    return 0;
  }

  dsmContext* ctx_;
  std::mt19937 rng_;
};

// Commits and rollbacks, each followed by the comparison.
TEST(ObjectModel, CacheRowsAndModelAgreeAfterEveryCommitAndRollback) {
  for (const uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    daktest::ObjectDbSession d(kBlock, modelAreas(), kFullOpen);
    ASSERT_TRUE(d.ok());
    ObjectRun run(d.ctx(), seed);
    std::mt19937 coin(seed * 7919u);
    for (int t = 0; t < 40; ++t) {
      SCOPED_TRACE(t);
      const int r = run.transaction(coin() % 3 == 0);
      ASSERT_GE(r, 0) << run.fault;
      std::string rowFaults;
      EXPECT_EQ(cacheState(d.ctx(), run.keys, &rowFaults), modelState(run.committed, run.keys));
      EXPECT_EQ(rowFaults, "");
      if (HasFailure()) return;
    }
  }
}

// Every table and index number such a run can give or be given.
std::set<Key> everyKey() {
  std::set<Key> k;
  for (int16_t n = 1; n <= 40; ++n) {
    k.insert({OM_TABLE, n});
    k.insert({OM_INDEX, n});
  }
  return k;
}

void writeFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  CHILD_CHECK(f && std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fclose(f) == 0);
}

std::string readFile(const std::string& path) {
  std::string s;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char b[4096];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    std::fclose(f);
  }
  return s;
}

// A run cut at write try `at` (block and log writes alike), the writes not
// synced by then lost with the process; the next open, in another process,
// backs out what was live. What it recovers is the model of the last
// commit, or, when the crash came inside a commit, of the transaction
// being committed. Each crash point is a run of its own, from a new
// database; the sweep ends at the first run the crash point lies beyond.
TEST(ObjectModel, ACrashAtAnyWriteRecoversTheLastCommit) {
  int crashes = 0;
  for (const uint32_t seed : {5u, 6u}) {
    SCOPED_TRACE(seed);
    bool finished = false;
    for (int at = 2; !finished && at < 4000; at = at * 3 / 2 + 1) {
      SCOPED_TRACE(at);
      daktest::ScratchDir dir;
      const std::string base = dir / "db";
      const std::string committedFile = dir / "committed", pendingFile = dir / "pending";
      ASSERT_EQ(daktest::makeObjectDb(base, kBlock, modelAreas()), 0);
      std::fflush(nullptr);
      const daktest::ForkedEnd end = daktest::forkChild([&] {
        auto* conn = new daktest::TestDbConnection(base, kFullOpen);  // dies with the process
        CHILD_CHECK(conn->status() == 0);
        dsmContext* ctx = conn->ctx();
        daktest::holdBufferedWrites();
        if (bkIoTableArray* a = ctx->pdbcontext->pbkiotbl)
          for (uint32_t i = 0; i < a->capacity; ++i)
            if (iotbl* io = a->slots[i]; io && io->writeBuffered != io->writeUnBuffered)
              io->writeBuffered = bkioFunctions.writeBuffered;
        ::setenv("BKCRASHNUMBER", "2718604429", 1);
        static bkCrashEntry table[1]{};
        table[0] = bkCrashEntry{};
        table[0].mode = at;
        CHILD_CHECK(ctx->pusrctl && ctx->pusrctl->uc_usrnum == 0);
        ctx->pdbcontext->pcrashtbl = table;
        ctx->pdbcontext->crashEntries = 1;
        bkCrashExit = [](int) {
          std::printf("CRASH\n");
          std::fflush(stdout);
          daktest::childExit(0);
        };
        ObjectRun run(ctx, seed);
        std::mt19937 coin(seed * 7919u);
        const std::set<Key> keys = everyKey();
        writeFile(committedFile, modelState(run.committed, keys));
        for (int t = 0; t < 12; ++t) {
          // The pending model is known only once the work is done: written
          // by the transaction's last step, before its commit.
          const bool rollback = coin() % 3 == 0;
          run.beforeCommit = [&] { writeFile(pendingFile, modelState(run.pending, keys)); };
          const int r = run.transaction(rollback);
          if (r < 0) std::printf("FAULT %s\n", run.fault.c_str());
          CHILD_CHECK(r >= 0);
          if (r == 0) writeFile(committedFile, modelState(run.committed, keys));
          ::unlink(pendingFile.c_str());
        }
        std::printf("FINISHED\n");
        std::fflush(stdout);
        daktest::childExit(0);
      });
      ASSERT_EQ(end.status, 0) << end.out;
      finished = end.out.find("FINISHED") != std::string::npos;
      ASSERT_TRUE(finished || end.out.find("CRASH") != std::string::npos) << end.out;
      if (!finished) ++crashes;
      const std::string committed = readFile(committedFile), pending = readFile(pendingFile);
      ASSERT_FALSE(committed.empty());
      ::unlink((base + ".lk").c_str());  // the dead process's
      const daktest::ForkedEnd open = daktest::forkChild([&] {
        daktest::TestDbConnection conn(base, kFullOpen);
        CHILD_CHECK(conn.status() == 0);
        std::string rowFaults;
        const std::string state = cacheState(conn.ctx(), everyKey(), &rowFaults);
        std::printf("%sROWS %s|\n", state.c_str(), rowFaults.c_str());
        std::fflush(stdout);
      });
      ASSERT_EQ(open.status, 0) << open.out;
      const std::string got = open.out.substr(0, open.out.find("ROWS "));
      EXPECT_TRUE(got == committed || (!pending.empty() && got == pending))
          << "recovered:\n" << got << "last commit:\n" << committed << "pending:\n" << pending;
      EXPECT_NE(open.out.find("ROWS |"), std::string::npos) << open.out;
      if (HasFailure()) return;
    }
    EXPECT_TRUE(finished);
  }
  EXPECT_GT(crashes, 10);
}

}  // namespace
}  // namespace dsmobjectmodel_test
}  // namespace dak
