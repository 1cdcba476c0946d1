// Test support for the record manager: the space fixture (a log, a Type I
// area 6 and a Type II area 8) with row objects in each, a model of the
// rows that should stand, and the checks every row test makes.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/api/dsmtrans.h"
#include "engine/api/dsmuser.h"
#include "engine/log/rltm.h"
#include "engine/record/om.h"
#include "engine/record/rm.h"
#include "engine/record/rmblock_format.h"
#include "engine/record/rmsvc.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkcluster.h"
#include "engine/storage/objlist_format.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/spacefixture.h"
#include "runtime/msg/msg.h"
#include "support/packed.h"
#include "support/testdb.h"

namespace rmtest {

using spacefixture::kType1;
using spacefixture::kType2;

inline spacefixture::Options options(int64_t blocks = 64, uint32_t shift = 13, int32_t biClusterBlocks = 64) {
  spacefixture::Options o;
  o.blocks = blocks;
  o.shift = shift;
  o.biClusterBlocks = biClusterBlocks;
  o.buffers = 128;
  return o;
}

struct Rm {
  explicit Rm(int64_t blocks = 64, uint32_t shift = 13, int32_t biClusterBlocks = 64)
      : sp(options(blocks, shift, biClusterBlocks)) {}
  explicit Rm(const spacefixture::Options& o) : sp(o) {}

  dak::dsmContext* ctx() { return sp.ctx(); }
  // The row object of an area (the area's own object block, table 0).
  dak::omdesc obj(int32_t area) {
    dak::omdesc o{};
    o.area = area;
    return o;
  }

  // A table of its own in the Type II area: its object block (the first
  // block of a new cluster) from the allocation, in a transaction of its
  // own; listed in no object list.
  dak::omdesc table(int16_t number) {
    dak::bkAreaDesc* a = sp.area(kType2);
    dak::objListEntry own{};
    own.serialNumber = uint64_t(900 + number);
    own.objDbkey = (dak::rmHighWater(ctx(), kType2) + 1) << a->recbits;
    own.objectType = 1;
    own.objectId = uint16_t(number);
    sp.begin();
    const dak::QP q = dak::bkGetFromFreeChain(ctx(), a, &own, sp.dbkey(kType2, dak::BK_AREA_OBJBLOCK), 0,
                                              dak::OBJECTBLK, dak::BK_TAKE_FIRST, dak::BK_RMCOUNT_NONE);
    EXPECT_NE(q, 0u);
    const dak::DBKEY got = q ? dak::bmBuf(ctx(), q)->bt_dbkey : 0;
    EXPECT_EQ(got, daktest::byValue(own.objDbkey));
    if (q) sp.release(q);
    sp.commit();
    dak::omdesc o{};
    o.area = kType2;
    o.objectBlock = got;
    o.objectNumber = number;
    return o;
  }

  // Structural check of every row block of the area the pool holds.
  void expectBlocksValid(int32_t area) {
    dak::bkAreaDesc* a = sp.area(area);
    for (int64_t n = 1; n <= dak::rmHighWater(ctx(), area); ++n) {
      uint8_t* b = nullptr;
      const dak::QP q = sp.lock(area, n, dak::BM_SHARE, &b);
      if ((b[4] & 0x3f) == dak::RMBLK) {
        const int32_t at = a->version > 1 ? dak::bkBodyOffsetChecked(b, int32_t(a->blockSize), true, 4) : 16;
        dak::rmBlockError e;
        EXPECT_EQ(dak::rmBlockValid(ctx(), b, b + at, int32_t(a->blockSize) - at, area, 1, &e), 0)
            << "area " << area << " block " << n << " message " << e.msgNumber << " value " << e.value;
        // The directory invariant: holes are counted in freedir beyond the limit.
        const uint8_t* body = b + at;
        int holes = 0;
        for (int s = 0; s < dak::rmNumdir(body); ++s) holes += dak::rmDirEntry(body, s) == 0;
        EXPECT_EQ(dak::rmNumdir(body) + dak::rmFreedir(body), dak::rmRowLimit(a->recbits) + holes)
            << "block " << n;
      }
      sp.release(q);
    }
  }

  // The row at rowid as fetched, or the code.
  std::vector<uint8_t> fetch(const dak::omdesc& o, dak::DBKEY rowid, int32_t* code = nullptr) {
    std::vector<uint8_t> buf(dak::RM_MAX_ROW);
    const int32_t n = dak::rmRecordFetch(ctx(), o, rowid, buf.data(), int32_t(buf.size()), 0);
    if (code) *code = n;
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
  }

  spacefixture::Space sp;
};

using Model = std::map<dak::DBKEY, std::vector<uint8_t>>;

// Every row a table scan returns, each checked to come once; the scan's
// last code.
inline int scanAll(Rm& r, const dak::omdesc& o, Model* seen) {
  dak::rmScan scan;
  scan.obj = o;
  std::vector<uint8_t> buf(dak::RM_MAX_ROW);
  int mode = 1, code = 0;
  for (int guard = 0; guard < 5000; ++guard) {
    dak::rmFound f;
    f.buf = buf.data();
    f.size = int32_t(buf.size());
    code = dak::rmRecordFind(r.ctx(), &scan, mode, 0, &f);
    mode = 0;
    if (code != 0) break;
    EXPECT_EQ(seen->count(f.rowid), 0u) << "returned twice: " << f.rowid;
    (*seen)[f.rowid].assign(buf.begin(), buf.begin() + f.length);
    ++scan.slot;
  }
  return code;
}

// Gives back the object cache a test made through the fixture's context.
struct CacheGuard {
  dak::dsmContext* ctx;
  ~CacheGuard() { dak::omFree(ctx); }
};

// Row bytes of a given length from a seed: a pattern that no shift of
// itself repeats, so a misplaced fragment shows.
inline std::vector<uint8_t> rowBytes(size_t len, uint32_t seed) {
  std::vector<uint8_t> v(len);
  std::mt19937 g(seed);
  for (auto& b : v) b = static_cast<uint8_t>(g());
  return v;
}

// ---- fragment chains ------------------------------------------------------------------

// A fragment of a row as the record manager finds it.
struct Fragment {
  dak::DBKEY rowid;
  int32_t length;
};

// The fragments of the row at `rowid` of `o`, first to last; 64 at the
// most, so that a chain that loops ends.
inline std::vector<Fragment> fragmentsOf(dak::dsmContext* ctx, const dak::omdesc& o, dak::DBKEY rowid) {
  std::vector<Fragment> out;
  for (int guard = 0; rowid != 0 && guard < 64; ++guard) {
    dak::rmctl rc;
    rc.obj = o;
    dak::rmObjectDefaults(ctx, &rc.obj);
    const int located = dak::rmLocate(ctx, rowid, &rc, dak::BM_SHARE);
    EXPECT_EQ(located, 0) << "fragment " << rowid;
    if (located != 0) break;
    out.push_back({rowid, rc.length});
    rowid = (rc.flags & dak::RM_SPLITREC) ? rc.nextRowid : 0;
    dak::bmReleaseBuffer(ctx, rc.buf);
  }
  return out;
}

// Gives the continued fragment `at` of `o` the next rowid `to`.
inline void relinkFragment(dak::dsmContext* ctx, const dak::omdesc& o, dak::DBKEY at, dak::DBKEY to) {
  dak::rmctl rc;
  rc.obj = o;
  dak::rmObjectDefaults(ctx, &rc.obj);
  ASSERT_EQ(dak::rmLocate(ctx, at, &rc, dak::BM_EXCL), 0);
  const bool continued = (rc.flags & dak::RM_SPLITREC) && rc.cont;
  if (continued) {
    uint8_t* p = rc.block + rc.offset;
    if (dak::rmPtrWidth(p[0]) == 8) {
      dak::rmPut64be(p, uint64_t(to) | (uint64_t{1} << 63));
    } else {
      dak::rmPut32be(p, uint32_t(to));
    }
  }
  dak::bmReleaseBuffer(ctx, rc.buf);
  ASSERT_TRUE(continued) << "no continued fragment: " << at;
}

// Damages the chain of the row `longId` (three fragments or more) so that
// its bytes come to more than the longest row only at its last fragment:
// its last but one is made to name the last fragment of the row `otherId`
// (two fragments or more).
inline void damagePastTheLongestRow(dak::dsmContext* ctx, const dak::omdesc& o, dak::DBKEY longId,
                                    dak::DBKEY otherId) {
  const std::vector<Fragment> a = fragmentsOf(ctx, o, longId);
  const std::vector<Fragment> b = fragmentsOf(ctx, o, otherId);
  ASSERT_GE(a.size(), 3u);
  ASSERT_GE(b.size(), 2u);
  int32_t before = 0;
  for (size_t i = 0; i + 1 < a.size(); ++i) before += a[i].length;
  // Sound up to the last fragment, past the longest row with it.
  ASSERT_LE(before, dak::RM_MAX_ROW);
  ASSERT_GT(before + b.back().length, dak::RM_MAX_ROW);
  relinkFragment(ctx, o, a[a.size() - 2].rowid, b.back().rowid);
}

// ---- a database on disk (support/testdb.h) ---------------------------------------------

// A message callback that prints each message as "MSG number args...".
inline int printMessage(void*, int, const char*, int number, const char*, char*, dak::MsgArgs args) {
  std::string text;
  for (const dak::MsgArg& a : args) {
    text += ' ';
    text += a.kind() == dak::MsgArg::Kind::Text ? std::string(a.asText()) : std::to_string(a.asInt());
  }
  std::printf("MSG %d%s\n", number, text.c_str());
  return 0;
}

// The database's single user in a private environment, its messages
// printed; null when the connect is refused.
inline dak::dsmContext* connectDisk(const std::string& base) {
  dak::dsmContext* ctx = nullptr;
  if (daktest::connectPrivateUser(base, "t", 0x3, reinterpret_cast<void (*)()>(&printMessage), nullptr, 0, &ctx) != 0)
    return nullptr;
  return ctx;
}

// The object cache given back, the log closed cleanly, the context gone.
inline void disconnectDisk(dak::dsmContext* ctx) {
  dak::omFree(ctx);
  dak::dsmUserDisconnect(ctx, 8);
  dak::dsmContextDelete(ctx);
}

// dsmTransaction with `mode` and no save point of the caller's.
inline int txn(dak::dsmContext* ctx, int mode) {
  int32_t sp = 0;
  return dak::dsmTransaction(ctx, &sp, mode, nullptr, nullptr);
}

}  // namespace rmtest
