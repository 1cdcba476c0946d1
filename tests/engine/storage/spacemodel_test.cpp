// Block chains, clusters and the free-cluster list against a model, on a
// database on disk: a seeded plan of transactions, some rolled back, that
// create and delete storage objects of a Type II area (cluster size 8),
// take blocks off their free chains (as row or index blocks, a cluster
// added when the chain is empty), put them back at the front or the end of
// the free, record-manager and lock chains, take the lock chain's first
// block, rotate the record-manager chain, top free chains up by whole
// clusters; and the same chain operations on the one object block of a
// Type I area. The model (which block is on which chain in which order,
// which clusters an object owns in which order, the free-cluster list and
// its stamps, the object list) predicts each block and cluster handed out,
// and after every transaction the blocks read back must hold it: every
// block of an object's clusters on exactly one of its chains, held by the
// caller, or one of its system blocks.
//
// Rollback keeps what the chain notes did (they are not on the
// transaction's chain) and undoes creations and deletions logically: a
// rolled-back creation's run joins the free-cluster list, a rolled-back
// deletion's run leaves it.
//
// Under crashes the plan runs in a child whose crash record ends it at its
// Nth write try, a power loss taking every write not yet flushed; the next
// open recovers, and the blocks must hold the state after the last
// transaction whose end returned, or after the one whose end was under
// way. The backout's return of space above the model's mark (clusters
// made by the transaction it undid) is accepted as the clean-up leaves it:
// appended to the free-cluster list, or at the front of a Type I free
// chain.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/dbobject.h"
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmtrans.h"
#include "engine/api/dsmuser.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rltxe.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkcluster.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/bmflush.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/objblk_format.h"
#include "engine/storage/objlist_format.h"
#include "support/forked.h"
#include "support/powerloss.h"
#include "support/testdb.h"

using namespace dak;

// Its own namespace: the folder's test files are compiled as one unit.
namespace spacemodel_test {

namespace {

namespace fs = std::filesystem;

constexpr int32_t kT1 = 7;  // Type I
constexpr int32_t kT2 = 8;  // Type II, cluster size 8
constexpr uint16_t kN = 8;
constexpr int kRb1 = 5, kRb2 = 6;
constexpr int32_t kBs = 1024;

std::vector<daktest::TestDbArea> areas() {
  return {daktest::TestDbArea{6, 1, 5, {16}, 0}, daktest::TestDbArea{kT1, 1, kRb1, {16}, 0},
          daktest::TestDbArea{kT2, kN, kRb2, {16}, 0}};
}

DBKEY dbk(int32_t area, int64_t block) { return block << (area == kT1 ? kRb1 : kRb2); }
int64_t blockOf(int32_t area, DBKEY d) { return d >> (area == kT1 ? kRb1 : kRb2); }
DBKEY lastOf(DBKEY cluster) { return cluster + dbk(kT2, kN - 1); }
const DBKEY kAreaObj1 = dbk(kT1, BK_AREA_OBJBLOCK), kAreaObj2 = dbk(kT2, BK_AREA_OBJBLOCK);

// ---- the plan -------------------------------------------------------------------------------

enum class K { create, remove, take, putFree, putRmFront, putRmEnd, putLockEnd, takeLock, removeIfFirst, moveToEnd, ensure };

const char* name(K k) {
  static const char* n[] = {"create", "delete", "take", "putFree", "putRmFront", "putRmEnd",
                            "putLockEnd", "takeLock", "removeIfFirst", "moveToEnd", "ensure"};
  return n[int(k)];
}

struct Op {
  K k;
  int32_t area;
  DBKEY obj = 0;        // the object block (Type I: the area object block)
  uint16_t id = 0;      // create, delete
  uint16_t otype = 0;   // create, delete: 1 a table, 2 an index
  uint8_t btype = 0;    // take: the block type asked
  DBKEY block = 0;      // the block put, removed or rotated
  int64_t wanted = 0;   // ensure
  DBKEY result = 0;     // what the model said comes back (create, take, takeLock)
};
struct Txn {
  std::vector<Op> ops;
  bool rollback = false;
};

std::string show(const Op& o) {
  std::ostringstream s;
  s << name(o.k) << " area " << o.area << " obj " << blockOf(o.area, o.obj) << " id " << o.id << " type "
    << o.otype << " btype " << int(o.btype) << " block " << blockOf(o.area, o.block) << " wanted " << o.wanted
    << " result " << blockOf(o.area, o.result);
  return s.str();
}

// ---- the model ------------------------------------------------------------------------------

using Chains = std::array<std::deque<DBKEY>, 3>;

struct Obj {
  uint16_t id = 0, type = 0;
  DBKEY ob = 0;
  std::vector<DBKEY> clusters;
  Chains ch;
  std::map<DBKEY, uint8_t> loose;  // blocks the caller took, with their type
  int64_t hiWater() const { return blockOf(kT2, clusters.back()) + kN - 1; }
};
struct Dead {
  uint16_t id = 0, type = 0;
  DBKEY end = 0;  // the run's last cluster
  bool operator==(const Dead&) const = default;
};
struct TypeOne {
  int64_t mark = 0;
  Chains ch;
  std::map<DBKEY, uint8_t> loose;
  bool operator==(const TypeOne&) const = default;
};

// What a transaction did that its rollback undoes logically.
struct Logical {
  bool creation;
  Obj obj;          // a deletion: the object as it was
  int32_t oldStamp; // a deletion: its first cluster's stamp before
};

struct Model {
  int64_t mark = kN - 1;            // the Type II area's high-water block
  std::map<DBKEY, Obj> objs;        // by object block
  std::vector<DBKEY> freeList;      // clusters in list order
  std::map<DBKEY, int32_t> stamp;   // each cluster's first block's transactionId
  std::map<DBKEY, Dead> runStart;   // a dead object's run start on the list
  TypeOne t1;
  // The transaction running: its id and what its rollback undoes.
  int32_t trid = 0;
  std::vector<Logical> logical;
  // What the plan went through: clusters reused, the first clusters of
  // runs passed over by an object of their number, whole runs skipped.
  int reused = 0, passedOver = 0, skipped = 0;

  // ---- Type II ----
  // The free-cluster walk for an object of (id, type): an index into the
  // list, or -1.
  long pick(uint16_t id, uint16_t type) {
    size_t i = 0;
    while (i < freeList.size()) {
      const DBKEY c = freeList[i];
      const int32_t st = stamp.count(c) ? stamp.at(c) : 0;
      const bool usable = st == 0 || st != trid;
      const auto rs = runStart.find(c);
      if (rs != runStart.end()) {
        const bool mine = rs->second.id == id && rs->second.type == type;
        if (usable && mine) {
          ++passedOver;
          ++i;
          continue;
        }
        if (!usable) {
          ++skipped;
          const auto e = std::find(freeList.begin(), freeList.end(), rs->second.end);
          if (e == freeList.end()) return -2;  // the model lost the run's end
          i = size_t(e - freeList.begin()) + 1;
          continue;
        }
        return long(i);
      }
      if (!usable) {
        ++i;
        continue;
      }
      return long(i);
    }
    return -1;
  }
  // A cluster for an object of (id, type): reused or new at the mark.
  DBKEY cluster(uint16_t id, uint16_t type) {
    const long i = pick(id, type);
    if (i >= 0) {
      const DBKEY c = freeList[size_t(i)];
      ++reused;
      freeList.erase(freeList.begin() + i);
      runStart.erase(c);
      return c;
    }
    const DBKEY c = dbk(kT2, mark + 1);
    mark += kN;
    stamp[c] = 0;
    return c;
  }
  // A cluster for object `o`, its blocks in front of the chain the type
  // asks for; with `take` the first block is the caller's.
  DBKEY addCluster(Obj& o, uint8_t btype, bool take) {
    const DBKEY c = cluster(o.id, o.type);
    std::deque<DBKEY>& chain = o.ch[btype == RMBLK ? RMCHN : FREECHN];
    for (int i = kN - 1; i >= (take ? 1 : 0); --i) chain.push_front(c + dbk(kT2, i));
    o.clusters.push_back(c);
    if (take) o.loose[c] = btype;
    return c;
  }
  DBKEY create(uint16_t id, uint16_t type) {
    const DBKEY c = cluster(id, type);
    Obj o;
    o.id = id;
    o.type = type;
    o.ob = c;
    o.clusters = {c};
    const uint8_t chain = type == 1 || type == 3 ? RMCHN : FREECHN;
    for (int i = 4; i < kN; ++i) o.ch[chain].push_back(c + dbk(kT2, i));
    objs[c] = o;
    logical.push_back({true, {}, 0});
    logical.back().obj.ob = c;
    return c;
  }
  void remove(DBKEY ob) {
    Obj o = objs.at(ob);
    logical.push_back({false, o, stamp[ob]});
    objs.erase(ob);
    runStart[ob] = {o.id, o.type, o.clusters.back()};
    stamp[ob] = trid;
    freeList.insert(freeList.end(), o.clusters.begin(), o.clusters.end());
  }
  DBKEY take(Obj& o, uint8_t btype) {
    for (int guard = 0; guard < 100; ++guard) {
      std::deque<DBKEY>& fc = o.ch[FREECHN];
      if (fc.empty()) return addCluster(o, btype, true);
      const DBKEY first = fc.front();
      if (btype == IDXBLK && first == dbk(kT2, o.hiWater())) {
        if (fc.size() == 1) {
          addCluster(o, FREEBLK, false);
        } else {
          fc.pop_front();
          fc.push_back(first);
        }
        continue;
      }
      fc.pop_front();
      o.loose[first] = btype;
      return first;
    }
    return -1;
  }
  DBKEY takeLock(Chains& ch, std::map<DBKEY, uint8_t>& loose, Obj* o) {
    for (int guard = 0; guard < 100; ++guard) {
      std::deque<DBKEY>& lc = ch[LOCKCHN];
      if (lc.empty()) return 0;
      const DBKEY first = lc.front();
      if (o && first == dbk(kT2, o->hiWater())) {
        if (lc.size() == 1) {
          addCluster(*o, FREEBLK, false);
        } else {
          lc.pop_front();
          lc.push_back(first);
        }
        continue;
      }
      lc.pop_front();
      loose[first] = IDXBLK;
      return first;
    }
    return -1;
  }
  void ensure(Obj& o, int64_t wanted) {
    int64_t need = int64_t(o.ch[FREECHN].size()) < wanted ? wanted - int64_t(o.ch[FREECHN].size()) : 0;
    for (; need > 0; need -= kN) addCluster(o, FREEBLK, false);
  }
  // ---- the chain operations of both kinds ----
  static void put(Chains& ch, std::map<DBKEY, uint8_t>& loose, K k, DBKEY b) {
    if (loose.erase(b) == 0) ADD_FAILURE() << "the plan puts block " << b << ", which it does not hold";
    if (k == K::putFree) ch[FREECHN].push_front(b);
    if (k == K::putRmFront) ch[RMCHN].push_front(b);
    if (k == K::putRmEnd) ch[RMCHN].push_back(b);
    if (k == K::putLockEnd) ch[LOCKCHN].push_back(b);
  }
  static void removeIfFirst(Chains& ch, std::map<DBKEY, uint8_t>& loose, DBKEY b) {
    if (ch[RMCHN].empty() || ch[RMCHN].front() != b) return;
    ch[RMCHN].pop_front();
    loose[b] = RMBLK;
  }
  static void moveToEnd(Chains& ch, DBKEY b) {
    std::deque<DBKEY>& rc = ch[RMCHN];
    if (rc.size() < 2 || rc.front() != b) return;
    rc.pop_front();
    rc.push_back(b);
  }
  // ---- Type I ----
  DBKEY takeOne(uint8_t btype) {
    std::deque<DBKEY>& fc = t1.ch[FREECHN];
    DBKEY b;
    if (fc.empty()) {
      b = dbk(kT1, ++t1.mark);
    } else {
      b = fc.front();
      fc.pop_front();
    }
    t1.loose[b] = btype;
    return b;
  }

  // Applies `o`; what comes back (a block, an object block, or 0).
  DBKEY apply(const Op& o) {
    if (o.area == kT1) {
      switch (o.k) {
        case K::take: return takeOne(o.btype);
        case K::takeLock: return takeLock(t1.ch, t1.loose, nullptr);
        case K::removeIfFirst: removeIfFirst(t1.ch, t1.loose, o.block); return 0;
        case K::moveToEnd: moveToEnd(t1.ch, o.block); return 0;
        default: put(t1.ch, t1.loose, o.k, o.block); return 0;
      }
    }
    switch (o.k) {
      case K::create: return create(o.id, o.otype);
      case K::remove: remove(o.obj); return 0;
      case K::take: return take(objs.at(o.obj), o.btype);
      case K::takeLock: {
        Obj& x = objs.at(o.obj);
        return takeLock(x.ch, x.loose, &x);
      }
      case K::removeIfFirst: removeIfFirst(objs.at(o.obj).ch, objs.at(o.obj).loose, o.block); return 0;
      case K::moveToEnd: moveToEnd(objs.at(o.obj).ch, o.block); return 0;
      case K::ensure: ensure(objs.at(o.obj), o.wanted); return 0;
      default: put(objs.at(o.obj).ch, objs.at(o.obj).loose, o.k, o.block); return 0;
    }
  }
  // The end of the transaction: a rollback undoes creations and deletions
  // in the reverse order.
  void end(bool rollback) {
    if (rollback) {
      for (auto it = logical.rbegin(); it != logical.rend(); ++it) {
        if (it->creation) {
          const Obj o = objs.at(it->obj.ob);
          objs.erase(o.ob);
          freeList.insert(freeList.end(), o.clusters.begin(), o.clusters.end());
          stamp[o.ob] = trid;
        } else {
          const Obj& o = it->obj;
          const auto at = std::find(freeList.begin(), freeList.end(), o.ob);
          freeList.erase(at, at + long(o.clusters.size()));
          runStart.erase(o.ob);
          stamp[o.ob] = it->oldStamp;
          objs[o.ob] = o;
        }
      }
    }
    logical.clear();
    trid = 0;
  }
};

// ---- reading the blocks back ------------------------------------------------------------

class Reader {
 public:
  explicit Reader(dsmContext* ctx) : ctx_(ctx) {}
  // A block above the area's high-water mark (the model of another moment
  // may name one) reads as zeros and is counted: it may never have been
  // written, and the pool ends the process over a block that does not
  // carry its own dbkey.
  std::vector<uint8_t> block(int32_t area, DBKEY d) {
    const bkAreaDesc* a = bkAreaDescOf(ctx_, area);
    if (d < (DBKEY{1} << a->recbits) || d >= a->endDbkey || (d >> a->recbits) > mark(area)) {
      ++outside;
      return std::vector<uint8_t>(kBs, 0);
    }
    return read(area, d);
  }
  std::vector<uint8_t> read(int32_t area, DBKEY d) {
    uint8_t* b = nullptr;
    const QP q = bmLocateBuffer2(ctx_, area, d, BM_SHARE, &b, nullptr, nullptr);
    std::vector<uint8_t> v(b, b + kBs);
    bmReleaseBuffer(ctx_, q);
    return v;
  }
  int outside = 0;
  // The area's high-water mark, from its object block.
  int64_t mark(int32_t area) {
    int64_t& m = area == kT1 ? mark1_ : mark2_;
    if (m < 0) m = body(area, read(area, area == kT1 ? kAreaObj1 : kAreaObj2)).hiWaterBlock;
    return m;
  }
  static uint8_t type(const std::vector<uint8_t>& b) { return b[offsetof(bkBlockHeader, bk_type)] & 0x3f; }
  static uint8_t chain(const std::vector<uint8_t>& b) { return b[offsetof(bkBlockHeader, bk_frchn)]; }
  static int64_t at64(const std::vector<uint8_t>& b, size_t off) {
    int64_t v;
    std::memcpy(&v, b.data() + off, 8);
    return v;
  }
  static OBJBLK body(int32_t area, const std::vector<uint8_t>& b) {
    uint16_t hs = 16;
    if (area != kT1) std::memcpy(&hs, b.data() + offsetof(bkBlockHeader, bkHeaderSize), 2);
    OBJBLK o{};
    if (size_t(hs) + sizeof o <= b.size()) std::memcpy(&o, b.data() + hs, sizeof o);
    return o;
  }
  // A chain from `first`: its blocks (at most `limit`), each checked to
  // carry the chain's code.
  std::vector<DBKEY> chain(int32_t area, DBKEY first, uint8_t code, size_t limit, std::ostream& e) {
    std::vector<DBKEY> v;
    for (DBKEY d = first; d != 0 && v.size() <= limit;) {
      const std::vector<uint8_t> b = block(area, d);
      if (chain(b) != code) e << "  block " << blockOf(area, d) << " on chain " << int(code) << " says " << int(chain(b)) << "\n";
      v.push_back(d);
      d = bkGetNextf(b.data(), area != kT1);
    }
    return v;
  }

 private:
  dsmContext* ctx_;
  int64_t mark1_ = -1, mark2_ = -1;
};

std::string blocks(int32_t area, const std::vector<DBKEY>& v) {
  std::string s;
  for (DBKEY d : v) s += std::to_string(blockOf(area, d)) + " ";
  return s;
}

// Expected types of the blocks on each chain.
bool chainType(uint8_t code, uint8_t t) {
  return code == FREECHN ? t == FREEBLK : code == RMCHN ? t == RMBLK : t == IDXBLK;
}

void compareChains(Reader& r, int32_t area, const OBJBLK& o, const Chains& ch, size_t limit, const std::string& who,
                   std::ostream& e) {
  for (uint8_t c = 0; c < 3; ++c) {
    const std::vector<DBKEY> got = r.chain(area, o.chainFirst[c], c, limit, e);
    const std::vector<DBKEY> want(ch[c].begin(), ch[c].end());
    if (got != want) e << "  " << who << " chain " << int(c) << ": " << blocks(area, got) << "not " << blocks(area, want) << "\n";
    const DBKEY last = want.empty() ? 0 : want.back();
    if (o.chainLast[c] != last) e << "  " << who << " chain " << int(c) << " tail " << blockOf(area, o.chainLast[c]) << " not " << blockOf(area, last) << "\n";
    if (o.numBlocksOnChain[c] != int64_t(want.size()))
      e << "  " << who << " chain " << int(c) << " count " << o.numBlocksOnChain[c] << " not " << want.size() << "\n";
    for (DBKEY d : got) {
      const uint8_t t = Reader::type(r.block(area, d));
      if (!chainType(c, t)) e << "  " << who << " block " << blockOf(area, d) << " on chain " << int(c) << " of type " << int(t) << "\n";
    }
  }
}

// Where the blocks differ from the model; empty when they hold it. After a
// recovery the stamps of free clusters and the type of a dead run's first
// block may differ (a backed-out reuse leaves them cleared), both of which
// only make a cluster usable sooner. With `descriptors`, the area
// descriptors' copies of block 2 as well: both areas' marks and the Type I
// area's chains, which every open loads and the notes keep in step (the
// free-chain take refuses a head above the descriptor's mark).
std::string differences(dsmContext* ctx, const Model& m, bool recovered, bool descriptors) {
  std::ostringstream e;
  Reader r(ctx);
  // Type I.
  {
    const std::vector<uint8_t> ab = r.block(kT1, kAreaObj1);
    const OBJBLK o = Reader::body(kT1, ab);
    if (o.hiWaterBlock != m.t1.mark) e << "  type I mark " << o.hiWaterBlock << " not " << m.t1.mark << "\n";
    compareChains(r, kT1, o, m.t1.ch, size_t(m.t1.mark) + 2, "type I", e);
    bkAreaDesc* a = bkAreaDescOf(ctx, kT1);
    if (descriptors && a->hiWaterBlock != o.hiWaterBlock)
      e << "  type I descriptor mark " << a->hiWaterBlock << " not " << o.hiWaterBlock << "\n";
    const int64_t first[3] = {a->freeChainFirst, a->rmChainFirst, a->lockChainFirst};
    const int64_t count[3] = {a->freeChainCount, a->rmChainCount, a->lockChainCount};
    for (int c = 0; c < 3 && descriptors; ++c)
      if (first[c] != o.chainFirst[c] || count[c] != o.numBlocksOnChain[c])
        e << "  type I descriptor chain " << c << ": " << first[c] << "/" << count[c] << " not " << o.chainFirst[c] << "/"
          << o.numBlocksOnChain[c] << "\n";
    for (const auto& [b, t] : m.t1.loose) {
      const std::vector<uint8_t> x = r.block(kT1, b);
      if (Reader::chain(x) != NOCHN || Reader::type(x) != t)
        e << "  type I block " << blockOf(kT1, b) << " held: chain " << int(Reader::chain(x)) << " type " << int(Reader::type(x)) << "\n";
    }
  }
  // Type II: the area object block and the free-cluster list.
  const std::vector<uint8_t> ab = r.block(kT2, kAreaObj2);
  const OBJBLK ao = Reader::body(kT2, ab);
  if (ao.hiWaterBlock != m.mark) e << "  type II mark " << ao.hiWaterBlock << " not " << m.mark << "\n";
  if (descriptors && bkAreaDescOf(ctx, kT2)->hiWaterBlock != ao.hiWaterBlock)
    e << "  type II descriptor mark " << bkAreaDescOf(ctx, kT2)->hiWaterBlock << " not " << ao.hiWaterBlock << "\n";
  {
    std::vector<DBKEY> got;
    DBKEY prev = 0;
    for (DBKEY c = ao.firstFreeCluster; c != 0 && got.size() <= size_t(m.mark / kN) + 1;) {
      if (c % dbk(kT2, kN) != 0 || blockOf(kT2, c) > m.mark) {
        e << "  free list links to block " << blockOf(kT2, c) << "\n";
        break;
      }
      const std::vector<uint8_t> fb = r.block(kT2, c), lb = r.block(kT2, lastOf(c));
      if (Reader::at64(lb, BK_PREVCLUSTER) != prev)
        e << "  free cluster " << blockOf(kT2, c) << " prev " << blockOf(kT2, Reader::at64(lb, BK_PREVCLUSTER)) << " not "
          << blockOf(kT2, prev) << "\n";
      int32_t st;
      std::memcpy(&st, fb.data() + BK_CLTRANSID, 4);
      const auto ms = m.stamp.find(c);
      if (!recovered && st != (ms == m.stamp.end() ? 0 : ms->second))
        e << "  free cluster " << blockOf(kT2, c) << " stamp " << st << "\n";
      const bool start = Reader::type(fb) == OBJECTBLK;
      if (start != (m.runStart.count(c) != 0) && (!recovered || start))
        e << "  free cluster " << blockOf(kT2, c) << (start ? " opens a dead run" : " does not open a dead run") << "\n";
      got.push_back(c);
      prev = c;
      c = Reader::at64(lb, BK_NEXTCLUSTER);
    }
    if (got != m.freeList) e << "  free list " << blocks(kT2, got) << "not " << blocks(kT2, m.freeList) << "\n";
    const DBKEY last = m.freeList.empty() ? 0 : m.freeList.back();
    if (ao.lastFreeCluster != last) e << "  free list tail " << blockOf(kT2, ao.lastFreeCluster) << " not " << blockOf(kT2, last) << "\n";
    const DBKEY head = m.freeList.empty() ? 0 : m.freeList.front();
    if (ao.firstFreeCluster != head) e << "  free list head " << blockOf(kT2, ao.firstFreeCluster) << " not " << blockOf(kT2, head) << "\n";
  }
  // Each object.
  for (const auto& [ob, x] : m.objs) {
    const std::string who = "object " + std::to_string(x.id) + " at " + std::to_string(blockOf(kT2, ob));
    const std::vector<uint8_t> b = r.block(kT2, ob);
    if (Reader::type(b) != OBJECTBLK) {
      e << "  " << who << " is no object block\n";
      continue;
    }
    const OBJBLK o = Reader::body(kT2, b);
    if (o.objectId != x.id || o.objectType != x.type) e << "  " << who << " is " << o.objectId << "/" << o.objectType << "\n";
    compareChains(r, kT2, o, x.ch, x.clusters.size() * kN + 1, who, e);
    if (o.hiWaterBlock != x.hiWater()) e << "  " << who << " mark " << o.hiWaterBlock << " not " << x.hiWater() << "\n";
    if (o.totalBlocks != int64_t(x.clusters.size()) * kN) e << "  " << who << " total " << o.totalBlocks << "\n";
    // The cluster chain.
    std::vector<DBKEY> got;
    DBKEY prev = 0;
    for (DBKEY c = ob; c != 0 && got.size() <= x.clusters.size();) {
      if (c % dbk(kT2, kN) != 0 || blockOf(kT2, c) > m.mark) {
        e << "  " << who << " cluster chain links to block " << blockOf(kT2, c) << "\n";
        break;
      }
      const std::vector<uint8_t> lb = r.block(kT2, lastOf(c));
      if (Reader::at64(lb, BK_PREVCLUSTER) != prev)
        e << "  " << who << " cluster " << blockOf(kT2, c) << " prev " << blockOf(kT2, Reader::at64(lb, BK_PREVCLUSTER)) << "\n";
      got.push_back(c);
      prev = c;
      c = Reader::at64(lb, BK_NEXTCLUSTER);
    }
    if (got != x.clusters) e << "  " << who << " clusters " << blocks(kT2, got) << "not " << blocks(kT2, x.clusters) << "\n";
    // Every block of its clusters: its own, and on one chain, held, or a
    // system block.
    std::map<DBKEY, int> where;
    for (int c = 0; c < 3; ++c)
      for (DBKEY d : x.ch[c]) ++where[d];
    for (const auto& [d, t] : x.loose) {
      ++where[d];
      const std::vector<uint8_t> lb = r.block(kT2, d);
      if (Reader::chain(lb) != NOCHN || Reader::type(lb) != t)
        e << "  " << who << " block " << blockOf(kT2, d) << " held: chain " << int(Reader::chain(lb)) << " type "
          << int(Reader::type(lb)) << "\n";
    }
    for (int i = 0; i < 4; ++i) ++where[ob + dbk(kT2, i)];
    for (DBKEY c : x.clusters)
      for (int i = 0; i < kN; ++i) {
        const DBKEY d = c + dbk(kT2, i);
        const std::vector<uint8_t> hb = r.block(kT2, d);
        uint16_t id, type;
        std::memcpy(&id, hb.data() + offsetof(bkBlockHeader, objectId), 2);
        std::memcpy(&type, hb.data() + offsetof(bkBlockHeader, objectType), 2);
        if (id != x.id || type != x.type || Reader::at64(hb, offsetof(bkBlockHeader, bkObjDbkey)) != ob)
          e << "  " << who << " block " << blockOf(kT2, d) << " names " << id << "/" << type << "\n";
        const auto w = where.find(d);
        if (w == where.end() || w->second != 1)
          e << "  " << who << " block " << blockOf(kT2, d) << " in the model " << (w == where.end() ? 0 : w->second) << " times\n";
        if (w != where.end()) where.erase(w);
      }
    if (!where.empty()) e << "  " << who << " model blocks outside its clusters\n";
  }
  // The object list: its entries in use.
  {
    const std::vector<uint8_t> lb = r.block(kT2, dbk(kT2, BK_OBJLIST_BLOCK));
    uint16_t hs;
    std::memcpy(&hs, lb.data() + offsetof(bkBlockHeader, bkHeaderSize), 2);
    OBJLISTHDR h{};
    std::memcpy(&h, lb.data() + hs, sizeof h);
    std::set<std::pair<DBKEY, uint16_t>> got, want{{kAreaObj2, 0}};
    for (const auto& [ob, x] : m.objs) want.insert({ob, x.id});
    for (int32_t k = 0; k < objListSlots(kBs, hs); ++k) {
      objListEntry s{};
      std::memcpy(&s, lb.data() + hs + OBJLIST_SLOTS_OFFSET + size_t(k) * OBJLIST_ENTRY_SIZE, sizeof s);
      const DBKEY od = s.objDbkey;
      const uint16_t id = s.objectId;
      if (od > 0) got.insert({od, od == kAreaObj2 ? uint16_t{0} : id});
    }
    if (got != want) e << "  object list holds " << got.size() << " entries, the model " << want.size() << "\n";
    if (h.numObjects != got.size()) e << "  object list count " << h.numObjects << " for " << got.size() << "\n";
  }
  if (r.outside) e << "  " << r.outside << " blocks past their area's end\n";
  return e.str();
}

// The model as a backout leaves it when its clean-up returned the space
// above the model's marks that a transaction it undid had taken.
Model withOrphans(Model m, int64_t mark2, int64_t mark1) {
  for (int64_t b = mark2 - kN + 1; b > m.mark; b -= kN) {
    m.freeList.push_back(dbk(kT2, b));
    m.stamp[dbk(kT2, b)] = 0;
  }
  if (mark2 > m.mark) m.mark = mark2;
  for (int64_t b = m.t1.mark + 1; b <= mark1; ++b) m.t1.ch[FREECHN].push_front(dbk(kT1, mark1 + m.t1.mark + 1 - b));
  if (mark1 > m.t1.mark) m.t1.mark = mark1;
  return m;
}

// ---- running the plan ----------------------------------------------------------------------

// Messages that say a free-cluster list is damaged: none on a sound list.
int listDamage = 0;

int showMessage(void*, int, const char*, int number, const char*, char*, MsgArgs args) {
  if (number == 17291) ++listDamage;
  std::printf("MSG %d", number);
  for (const MsgArg& a : args) {
    if (a.kind() == MsgArg::Kind::Int) std::printf(" %lld", static_cast<long long>(a.asInt()));
    if (a.kind() == MsgArg::Kind::Text) std::printf(" %.*s", int(a.asText().size()), a.asText().data());
  }
  std::printf("\n");
  return 0;
}

class Db {
 public:
  explicit Db(const std::string& base) : base_(base) {}
  void make() { ASSERT_EQ(daktest::makeTestDb(base_, kBs, areas()), 0); }
  void connect(int32_t buffers) {
    ASSERT_EQ(daktest::connectPrivateUser(base_, "t", 0x3, reinterpret_cast<void (*)()>(&showMessage), nullptr,
                                          buffers, &ctx_),
              0);
  }
  void close() {
    if (!ctx_) return;
    EXPECT_EQ(dsmUserDisconnect(ctx_, 8), 0);
    dsmContextDelete(ctx_);
    ctx_ = nullptr;
  }
  dsmContext* ctx() { return ctx_; }
  int txn(int mode) {
    int32_t sp = 0;
    return dsmTransaction(ctx_, &sp, mode, nullptr, nullptr);
  }
  int32_t trid() {
    int32_t t = 0;
    dsmTransactionInfo(ctx_, &t, nullptr, nullptr, nullptr);
    return t;
  }

  // Runs `o`; what comes back.
  DBKEY exec(const Op& o) {
    dsmContext* c = ctx_;
    if (o.k == K::remove) {
      return dbObjectDelete(c, kT2, o.obj, 0, o.id, o.otype, 0, nullptr);
    }
    rlTXElock(c, TXE_SHARE, 6);
    DBKEY got = 0;
    auto takenBlock = [&](QP q) {
      if (!q) return DBKEY{0};
      const DBKEY d = bmBuf(c, q)->bt_dbkey;
      bmReleaseBuffer(c, q);
      return d;
    };
    switch (o.k) {
      case K::create: {
        objListEntry own{};
        own.serialNumber = static_cast<uint64_t>(bkObjSerialNum(c));
        own.objectType = o.otype;
        own.objectId = o.id;
        got = takenBlock(bkGetFromFreeChain(c, bkAreaDescOf(c, kT2), &own, kAreaObj2, 0, OBJECTBLK, BK_TAKE_FIRST,
                                            BK_RMCOUNT_NONE));
        own.objDbkey = got;
        bkObjListAddEntry(c, kT2, kAreaObj2, &own);
        break;
      }
      case K::take:
        got = takenBlock(bkAcRemove1stEntry(c, o.area, o.obj, o.btype, FREECHN, BK_RMCOUNT_NONE, nullptr));
        break;
      case K::takeLock:
        got = takenBlock(bkAcRemove1stEntry(c, o.area, o.obj, IDXBLK, LOCKCHN, BK_RMCOUNT_NONE, nullptr));
        break;
      case K::ensure:
        bkAcEnsureFreeBlocks(c, o.area, o.obj, o.wanted, FREECHN);
        break;
      default: {
        const QP q = bmLocateBuffer2(c, o.area, o.block, BM_EXCL, nullptr, nullptr, nullptr);
        if (o.k == K::putFree) bkAcAddEntry(c, q, o.obj, FREECHN, 0);
        if (o.k == K::putRmFront) bkAcAddEntry(c, q, o.obj, RMCHN, 0);
        if (o.k == K::putRmEnd) bkAcAddToEnd(c, q, o.obj, RMCHN);
        if (o.k == K::putLockEnd) bkAcAddToEnd(c, q, o.obj, LOCKCHN);
        if (o.k == K::removeIfFirst) bkAcRemoveIfFirst(c, q, o.obj);
        if (o.k == K::moveToEnd) bkAcMoveToEnd(c, q, o.obj);
        bmReleaseBuffer(c, q);
      }
    }
    rlTXEunlock(c);
    return got;
  }

  std::string base_;

 private:
  dsmContext* ctx_ = nullptr;
};

template <class M>
auto pickOf(std::mt19937& g, const M& m) {
  auto it = m.begin();
  std::advance(it, long(g() % m.size()));
  return it;
}

// The next operation, drawn against the model.
Op draw(std::mt19937& g, const Model& m) {
  const unsigned dice = unsigned(g() % 100);
  if (dice < 25) {
    // Type I.
    Op o{K::take, kT1, kAreaObj1};
    const unsigned d = unsigned(g() % 10);
    if (d < 4 || m.t1.loose.empty()) {
      if (d < 2 && !m.t1.ch[LOCKCHN].empty()) {
        o.k = K::takeLock;
        return o;
      }
      o.btype = g() % 2 ? RMBLK : IDXBLK;
      if (d == 3 && !m.t1.ch[RMCHN].empty()) {
        o.k = g() % 2 ? K::removeIfFirst : K::moveToEnd;
        o.block = g() % 3 ? m.t1.ch[RMCHN].front() : m.t1.ch[RMCHN][g() % m.t1.ch[RMCHN].size()];
      }
      return o;
    }
    const auto [b, t] = *pickOf(g, m.t1.loose);
    o.block = b;
    o.k = g() % 3 == 0 ? K::putFree : t == RMBLK ? (g() % 2 ? K::putRmFront : K::putRmEnd) : K::putLockEnd;
    return o;
  }
  Op o{K::create, kT2};
  std::set<uint16_t> ids;
  for (const auto& [ob, x] : m.objs) ids.insert(x.id);
  if (m.objs.size() < 2 || (dice < 32 && m.objs.size() < 6)) {
    // A number that is free, from a few: a run freed by an object of the
    // same number is passed over by its first cluster.
    do o.id = uint16_t(20 + g() % 8);
    while (ids.count(o.id));
    o.otype = g() % 2 ? 1 : 2;
    return o;
  }
  const Obj& x = pickOf(g, m.objs)->second;
  o.obj = x.ob;
  o.id = x.id;
  o.otype = x.type;
  if (dice < 37) {
    o.k = K::remove;
    return o;
  }
  const unsigned d = unsigned(g() % 20);
  if (d < 2) {
    o.k = K::ensure;
    o.wanted = 1 + int64_t(g() % 20);
    return o;
  }
  if (d < 4 && !x.ch[LOCKCHN].empty()) {
    o.k = K::takeLock;
    return o;
  }
  if (d < 7 && !x.ch[RMCHN].empty()) {
    o.k = g() % 2 ? K::removeIfFirst : K::moveToEnd;
    o.block = g() % 3 ? x.ch[RMCHN].front() : x.ch[RMCHN][g() % x.ch[RMCHN].size()];
    return o;
  }
  if (d < 13 || x.loose.empty()) {
    o.k = K::take;
    o.btype = g() % 2 ? RMBLK : IDXBLK;
    return o;
  }
  const auto [b, t] = *pickOf(g, x.loose);
  o.block = b;
  o.k = g() % 3 == 0 ? K::putFree : t == RMBLK ? (g() % 2 ? K::putRmFront : K::putRmEnd) : K::putLockEnd;
  return o;
}

// The plan's first transactions run and checked here, against the model:
// their ops drawn as they go, each result and each transaction's blocks
// compared. The states after each transaction.
struct Plan {
  std::vector<Txn> txns;
  std::vector<Model> after;
  Model start;
  const Model& at(long t) const { return t < 0 ? start : after[size_t(t)]; }
};

// Draws and runs `count` transactions on `d`, checked as they go.
void drawAndRun(Db& d, std::mt19937& g, Plan& p, int count, Model& m) {
  for (int t = 0; t < count && !::testing::Test::HasFailure(); ++t) {
    Txn x;
    x.rollback = g() % 3 == 0;
    ASSERT_EQ(d.txn(DSMTXN_START), 0);
    m.trid = d.trid();
    const int ops = 2 + int(g() % 9);
    for (int i = 0; i < ops; ++i) {
      Op o = draw(g, m);
      o.result = m.apply(o);
      const DBKEY got = d.exec(o);
      if (o.k != K::remove && o.k != K::ensure && got != o.result) {
        ADD_FAILURE() << "transaction " << p.txns.size() << " op " << i << ": " << show(o) << " got block "
                      << blockOf(o.area, got);
        return;
      }
      if (o.k == K::remove) {
        ASSERT_EQ(got, 0) << show(o);
      }
      x.ops.push_back(o);
    }
    ASSERT_EQ(d.txn(x.rollback ? DSMTXN_UNSAVE : DSMTXN_COMMIT), 0);
    m.end(x.rollback);
    EXPECT_EQ(listDamage, 0) << "a sound free-cluster list reported damaged in transaction " << p.txns.size();
    listDamage = 0;
    const std::string diff = differences(d.ctx(), m, false, true);
    EXPECT_EQ(diff, "") << "after transaction " << p.txns.size() << (x.rollback ? " (rolled back)" : "") << ":\n"
                        << [&] {
                             std::string s;
                             for (const Op& o : x.ops) s += "  " + show(o) + "\n";
                             return s;
                           }();
    p.txns.push_back(std::move(x));
    p.after.push_back(m);
  }
}

// The model of a new database: its Type I area's chains and mark as made.
Model startModel(Db& d) {
  Model m;
  Reader r(d.ctx());
  const OBJBLK o = Reader::body(kT1, r.block(kT1, kAreaObj1));
  m.t1.mark = o.hiWaterBlock;
  for (uint8_t c = 0; c < 3; ++c) {
    std::ostringstream ignore;
    for (DBKEY b : r.chain(kT1, o.chainFirst[c], c, 64, ignore)) m.t1.ch[c].push_back(b);
  }
  return m;
}

}  // namespace

// Rollback: after every transaction the blocks hold the model, with
// objects made, reused space and the free-cluster list under way.
TEST(SpaceModel, ChainsClustersAndTheFreeListHoldTheModelAfterEveryTransaction) {
  int deletes = 0, reused = 0, passedOver = 0, skipped = 0, rollbacks = 0;
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    daktest::ScratchDir dir;
    Db d(dir / "db");
    d.make();
    // 24 buffers: a new cluster goes straight to its extent; 64: it is
    // formatted in the pool.
    d.connect(seed == 2 ? 24 : 64);
    ASSERT_TRUE(d.ctx());
    std::mt19937 g(seed);
    Plan p;
    Model m = startModel(d);
    p.start = m;
    drawAndRun(d, g, p, 60, m);
    d.close();
    ASSERT_FALSE(HasFailure());
    reused += m.reused;
    passedOver += m.passedOver;
    skipped += m.skipped;
    for (const Txn& t : p.txns) {
      rollbacks += t.rollback;
      for (const Op& o : t.ops) deletes += o.k == K::remove;
    }
  }
  // The plans went where they should: objects deleted, clusters reused,
  // runs passed over by an object of their number and skipped whole while
  // their deleter lived, transactions rolled back.
  EXPECT_GT(deletes, 10);
  EXPECT_GT(reused, 10);
  EXPECT_GT(passedOver, 0);
  EXPECT_GT(skipped, 0);
  EXPECT_GT(rollbacks, 20);
}

namespace {

// ---- the power loss and the files saved around it (support/powerloss.h) ------------------

struct Run {
  daktest::ForkedEnd end;
  long lastEnded = -1;  // the last transaction whose end returned
  bool crashed = false;
  int32_t tries = 0;    // write tries counted (a run without a crash)
};

// The plan's transactions from `from` in a child over the database, its
// crash record set to crash at write try `at` (0: never; the tries are
// counted). Each block and object handed out must be the one the model
// said.
Run runChild(Db& d, const Plan& p, size_t from, int32_t at, int32_t buffers) {
  Run r;
  r.end = daktest::forkChild([&] {
    ::setenv("BKCRASHNUMBER", "2718604429", 1);
    daktest::powerLossOn();
    d.connect(buffers);
    bkCrashEntry& c = daktest::armCrashTry(d.ctx(), at);
    for (size_t t = from; t < p.txns.size(); ++t) {
      if (d.txn(DSMTXN_START) != 0) daktest::childExit(5);
      for (const Op& o : p.txns[t].ops) {
        const DBKEY got = d.exec(o);
        if (o.k != K::remove && o.k != K::ensure && got != o.result) {
          std::printf("\nFAILED %s got %lld\n", show(o).c_str(), static_cast<long long>(got));
          std::fflush(stdout);
          daktest::childExit(4);
        }
      }
      if (d.txn(p.txns[t].rollback ? DSMTXN_UNSAVE : DSMTXN_COMMIT) != 0) daktest::childExit(6);
      std::printf("\nENDED %zu\n", t);
      std::fflush(stdout);
    }
    std::printf("\nTRIES %d\n", c.tries);
    std::fflush(stdout);
    d.close();
  });
  std::istringstream in(r.end.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ENDED ", 0) == 0) r.lastEnded = std::stol(line.substr(6));
    if (line.rfind("TRIES ", 0) == 0) r.tries = std::stoi(line.substr(6));
    if (line == "CRASHED") r.crashed = true;
  }
  return r;
}

// The recovered database holds the state after the last transaction
// whose end returned, or after the next one. The open that recovers runs
// in a child, so that a recovery that ends the process is a failure seen
// here.
void expectRecovered(Db& d, const Plan& p, size_t base, long lastEnded, const std::string& out) {
  const long ended = lastEnded < 0 ? long(base) - 1 : lastEnded;
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    d.connect(0);
    if (!d.ctx()) daktest::childExit(3);
    Reader r(d.ctx());
    const int64_t mark2 = Reader::body(kT2, r.block(kT2, kAreaObj2)).hiWaterBlock;
    const int64_t mark1 = Reader::body(kT1, r.block(kT1, kAreaObj1)).hiWaterBlock;
    std::string why;
    for (long t : {ended, ended + 1}) {
      if (t >= long(p.after.size())) break;
      const std::string diff = differences(d.ctx(), withOrphans(p.at(t), mark2, mark1), true, true);
      if (diff.empty()) {
        why.clear();
        std::printf("\nRECOVERED AS %ld\n", t);
        break;
      }
      why += "as after transaction " + std::to_string(t) + ":\n" + diff;
    }
    if (!why.empty()) std::printf("\nDIFFERS\n%s", why.c_str());
    std::fflush(stdout);
    d.close();
  });
  if (end.status == 0 && end.out.find("\nRECOVERED AS ") != std::string::npos) return;
  ADD_FAILURE() << "after recovery (status " << end.status << "), the last transaction ended " << lastEnded << "\n"
                << end.out.substr(end.out.size() > 4000 ? end.out.size() - 4000 : 0) << "\nthe crashed run:\n"
                << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
}

// A plan of `baseTxns` transactions run and checked, the database closed
// and kept; then `moreTxns` more run and checked as the reference; then
// those crashed at `points` write tries spread over all of theirs (0:
// every one), each crash recovered and checked against the model.
void crashSweep(uint32_t seed, int baseTxns, int moreTxns, int points, int32_t buffers) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  daktest::ScratchDir dir;
  const std::string live = dir / "live", saved = dir / "saved";
  fs::create_directories(live);
  Db d(live + "/db");
  d.make();
  d.connect(buffers);
  ASSERT_TRUE(d.ctx());
  std::mt19937 g(seed);
  Plan p;
  Model m = startModel(d);
  p.start = m;
  drawAndRun(d, g, p, baseTxns, m);
  d.close();
  ASSERT_FALSE(::testing::Test::HasFailure());
  daktest::saveFiles(live, saved);
  d.connect(buffers);
  drawAndRun(d, g, p, moreTxns, m);
  d.close();
  ASSERT_FALSE(::testing::Test::HasFailure());

  daktest::restoreFiles(saved, live);
  const Run whole = runChild(d, p, size_t(baseTxns), 0, buffers);
  ASSERT_EQ(whole.end.status, 0) << whole.end.out;
  ASSERT_FALSE(whole.crashed);
  ASSERT_GT(whole.tries, 10) << whole.end.out;
  expectRecovered(d, p, size_t(baseTxns), long(p.txns.size()) - 1, whole.end.out);
  std::vector<int32_t> at;
  if (points == 0) {
    for (int32_t k = 2; k <= whole.tries; ++k) at.push_back(k);
  } else {
    for (int i = 0; i < points; ++i) at.push_back(2 + int32_t(int64_t(whole.tries - 2) * i / (points - 1)));
  }
  int crashes = 0;
  for (const int32_t k : at) {
    if (::testing::Test::HasFailure()) return;
    SCOPED_TRACE("crash at write try " + std::to_string(k));
    daktest::restoreFiles(saved, live);
    const Run r = runChild(d, p, size_t(baseTxns), k, buffers);
    ASSERT_EQ(r.end.status, 0) << r.end.out;
    crashes += r.crashed;
    expectRecovered(d, p, size_t(baseTxns), r.lastEnded, r.end.out);
  }
  EXPECT_GT(crashes, int(at.size()) / 2);
}

}  // namespace

// Crashes: at write tries spread over a plan's transactions, in a pool
// that formats new clusters in place and in one too small for that.
TEST(SpaceModel, ACrashAnywhereRecoversTheCommittedChainsAndClusters) {
  crashSweep(7, 12, 12, 12, 64);
  if (!HasFailure()) crashSweep(8, 12, 12, 12, 24);
}

// The long form: every write try, more seeds (label soak).
TEST(SpaceModelSoak, DISABLED_EveryWriteTry) {
  for (uint32_t seed = 40; seed < 46 && !HasFailure(); ++seed) crashSweep(seed, 10 + int(seed % 3) * 10, 20, 0, seed % 2 ? 24 : 64);
}

}  // namespace spacemodel_test
