// Test support for the buffer pool: a pool over one data area whose extent
// holds blocks that carry their own dbkeys, a few user slots to act as, and
// a recorder that takes the pool's waits, wake-ups and steal sleeps
// (bmWaits) so that a test sees them in order and can act for the user
// that is "asleep".
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/log/rlbi.h"
#include "engine/log/rlbiwrite.h"
#include "engine/storage/bmflush.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"
#include "storagetest.h"

namespace bmtest {

struct Event {
  char kind;  // 'w' wait, 'k' wake
  int user;
  int code;
  bool operator==(const Event& o) const { return kind == o.kind && user == o.user && code == o.code; }
};

struct Recorder {
  std::vector<Event> events;
  std::vector<int> sleeps;
  // Runs for each wait, as the sleeping user's context; it must remove the
  // cause of the wait (a real sleeper returns only once woken).
  std::function<void(dak::dsmContext*)> onWait;
  std::function<void(dak::dsmContext*)> onSleep;
};

inline Recorder& rec() {
  static Recorder r;
  return r;
}

inline void recWait(dak::dsmContext* ctx) {
  rec().events.push_back({'w', ctx->pusrctl->uc_usrnum, ctx->pusrctl->uc_wait});
  if (rec().onWait) rec().onWait(ctx);
}
inline void recWake(dak::dsmContext*, dak::usrctl* u, int code) {
  rec().events.push_back({'k', u->uc_usrnum, code});
}
inline void recSleep(dak::dsmContext* ctx, int seconds) {
  rec().sleeps.push_back(seconds);
  if (rec().onSleep) rec().onSleep(ctx);
}

struct Options {
  int32_t bufNum = 8;      // -B (the primary chain gets two more)
  int32_t buf2Num = 0;     // -B2
  int64_t blocks = 64;     // data blocks of the area
  uint32_t shift = 10;     // block size 1 << shift
  int16_t noLRU = 0;
  int32_t hash = 13;
  int32_t areaNumber = 7;
  uint16_t version = 1;    // 1 Type I, 2 Type II
  uint8_t altPool = 0;     // the area belongs to the alternate pool
  uint16_t masterIncr = 1; // the database's backup counter
  int32_t bpmax = 0;       // -Bpmax
  bool build = true;       // build the pool in the constructor
  int32_t areaSlots = 100; // slots of the area table
};

// The targets of the log forces the pool asked for, in order.
inline std::vector<int64_t>& forces() {
  static std::vector<int64_t> v;
  return v;
}
inline void recordForce(dak::dsmContext*, int64_t counter) { forces().push_back(counter); }

constexpr uint16_t kRecbits = 5;
inline int64_t dbk(int64_t block) { return block << kRecbits; }

class Pool {
 public:
  explicit Pool(const Options& o = {}) : opt(o) {
    rec() = Recorder{};
    forces().clear();
    dak::rlbiflshTrace = recordForce;
    dak::bmWaits.usrWait = recWait;
    dak::bmWaits.usrWake = recWake;
    dak::bmWaits.stealSleep = recSleep;
    users[0] = &env.slot;
    for (int i = 1; i < 4; ++i) {
      extra[i].uc_usrnum = static_cast<int16_t>(i);
      users[i] = &extra[i];
    }
    env.pub.blockSize = static_cast<int16_t>(1 << o.shift);
    env.pub.bufNum = o.bufNum;
    env.pub.buf2Num = o.buf2Num;
    env.pub.hshPrim = o.hash;
    env.pub.noLRU = o.noLRU;
    env.pub.privBufNum = o.bpmax;
    std::memcpy(master.mb_hdr + 6, &o.masterIncr, 2);
    env.db.pmstrblk = &master;
    env.db.pdbname = "pooltest";
    area = makeArea(o.areaNumber, o.blocks);
    if (o.build) {
      EXPECT_EQ(dak::bmbufo(env.ctx), 0);
    }
  }
  ~Pool() {
    dak::rlbiflshTrace = nullptr;
    dak::rlBiFree(env.ctx);
    dak::bmPoolFree(env.ctx);
    dak::bmWaitsReset();
    dak::bkioFunctionsReset();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A data area with one extent of `blocks` blocks, block n carrying dbkey
  // n << recbits (and in a Type II area the 64-bit form and a header size).
  dak::bkAreaDesc* makeArea(int32_t number, int64_t blocks, uint16_t recbits = kRecbits) {
    const int32_t bs = 1 << opt.shift;
    const std::string p = env.path("area" + std::to_string(number) + ".d");
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0660);
    std::vector<uint8_t> block(static_cast<size_t>(bs));
    for (int64_t n = 1; n <= blocks; ++n) {
      std::fill(block.begin(), block.end(), static_cast<uint8_t>(n));
      std::memset(block.data(), 0, 64);
      dak::bkSetBlockDbkey(block.data(), n << recbits, opt.version > 1);
      if (opt.version > 1) {
        const uint16_t hs = 64;
        std::memcpy(block.data() + 18, &hs, 2);
        block[4] = dak::RMBLK;
        dak::bkSetChecksum(block.data(), bs);
      }
      EXPECT_EQ(::pwrite(fd, block.data(), block.size(), n * bs), bs);
    }
    ::close(fd);
    if (!env.db.pbkAreas) {
      EXPECT_EQ(dak::bkAreaTableCreate(env.ctx, opt.areaSlots), 0);
    }
    dak::bkExtentRecord r = sttest::extent(dak::BKETYPE_DATA, 0, p);
    dak::bkAreaDesc* a = dak::bkLoadFileTable(env.ctx, 1, &r);
    a->areaNumber = static_cast<uint32_t>(number);
    a->areaType = dak::DSMAREA_TYPE_DATA;
    a->recbits = recbits;
    a->version = opt.version;
    a->altBufferPool = opt.altPool;
    sttest::sizeExtents(a, opt.shift, {blocks});
    a->endDbkey = (blocks + 1) << recbits;
    EXPECT_EQ(dak::bkAreaTablePut(env.ctx, a), 0);
    return a;
  }

  dak::dsmContext* as(int user) {
    env.ctx->pusrctl = users[user];
    return env.ctx;
  }
  dak::bmpool* pool() { return dak::bmPoolOf(env.ctx); }
  dak::bktbl* buf(dak::QP q) { return dak::bmBuf(env.ctx, q); }

  // Locks block n of the test area for `user` with `action`.
  dak::QP lock(int user, int64_t n, int action, int32_t areaNumber = 0) {
    return dak::bmLocateBuffer2(as(user), areaNumber ? areaNumber : opt.areaNumber, dbk(n), action,
                                nullptr, nullptr, nullptr);
  }
  void release(int user, dak::QP q) { dak::bmReleaseBuffer(as(user), q); }
  dak::QP resident(int64_t n, int32_t areaNumber = 0) {
    return dak::bmFindBufferFromCache(env.ctx, areaNumber ? areaNumber : opt.areaNumber, dbk(n));
  }

  Options opt;
  sttest::Env env;
  dak::usrctl extra[4]{};
  dak::usrctl* users[4]{};
  dak::MSTRBLK master{};
  dak::bkAreaDesc* area = nullptr;
};

}  // namespace bmtest
