// Test support for space bookkeeping: the log fixture (logtest.h: a buffer
// pool with crash protection on and a before-image log) plus two formatted
// data areas in scratch extent files: area 6, Type I, whose block 1 is the
// master block and block 2 the area object block; and area 8, Type II,
// whose first cluster holds the area's own blocks (object block, cluster
// list, maps, object list, free chain). Each extent has its header block
// and `blocks` data blocks; blocks past the formatted ones are empty, as
// the extension writer leaves them.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/log/logtest.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bmflush.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/exthdr_format.h"
#include "engine/storage/mstrblk_format.h"

namespace spacefixture {

constexpr int32_t kType1 = 6;  // the schema area
constexpr int32_t kType2 = 8;

struct Options {
  uint32_t shift = 13;         // block size 1 << shift
  uint16_t clusterSize = 8;    // of the Type II area
  int64_t blocks = 64;         // data blocks of each extent
  uint16_t recbits1 = 5;       // Type I
  uint16_t recbits2 = 6;       // Type II
  int32_t buffers = 64;        // -B
  int32_t biClusterBlocks = 64;  // of 8192-byte BI blocks
};

class Space {
 public:
  explicit Space(const Options& o = Options())
      : opt(o), lp(poolOptions(o), 8192, o.biClusterBlocks, 3) {
    env().db.dbType = 0;
    // The pool fixture's own area is not formatted: it leaves the table.
    dak::bkAreaTable* t = env().db.pbkAreas;
    dak::bkFreeFileTable(t->areas[7]);
    t->areas[7] = nullptr;
    makeStructure();
    a1 = makeArea(kType1, 1, 1, o.recbits1);
    a2 = makeArea(kType2, 2, o.clusterSize, o.recbits2);
    dak::bmLockDownMasterBlock(ctx());
  }
  ~Space() = default;
  Space(const Space&) = delete;
  Space& operator=(const Space&) = delete;

  sttest::Env& env() { return lp.p.env; }
  dak::dsmContext* ctx() { return lp.p.as(0); }
  dak::dsmContext* as(int user) { return lp.p.as(user); }
  int32_t blockSize() const { return int32_t{1} << opt.shift; }
  dak::bkAreaDesc* area(int32_t n) { return n == kType1 ? a1 : a2; }
  dak::DBKEY dbkey(int32_t areaNumber, int64_t block) {
    return block << area(areaNumber)->recbits;
  }

  // Locks block `n` of an area; null pointer-out when not wanted.
  dak::QP lock(int32_t areaNumber, int64_t n, int action, uint8_t** block = nullptr) {
    return dak::bmLocateBuffer2(ctx(), areaNumber, dbkey(areaNumber, n), action, block, nullptr,
                                nullptr);
  }
  void release(dak::QP q) { dak::bmReleaseBuffer(ctx(), q); }

  // A copy of block `n` as the pool holds it.
  std::vector<uint8_t> image(int32_t areaNumber, int64_t n) {
    uint8_t* b = nullptr;
    const dak::QP q = lock(areaNumber, n, dak::BM_SHARE, &b);
    std::vector<uint8_t> v(b, b + blockSize());
    release(q);
    return v;
  }

  // The extent file of an area.
  std::string path(int32_t areaNumber) const {
    return lp.p.env.path("space" + std::to_string(areaNumber) + ".d1");
  }

  // A transaction for the user in slot `user` (the table made on first use).
  int32_t begin(int user = 0) {
    if (!dak::tmTable(as(user))) {
      EXPECT_EQ(dak::tmalc(as(user), 16), 0);
    }
    EXPECT_EQ(dak::tmstrt(as(user)), 0);
    return as(user)->pusrctl->uc_task;
  }
  void commit(int user = 0) { EXPECT_EQ(dak::tmend(as(user), dak::TM_COMMIT, nullptr, 0), 0); }

  // Sets the big-endian area and dbkey fields of a note's header.
  static void address(uint8_t* note, int32_t areaNumber, dak::DBKEY dbkey) {
    for (int i = 0; i < 4; ++i) note[dak::RLN_AREA + i] = static_cast<uint8_t>(areaNumber >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) note[dak::RLN_DBKEY + i] = static_cast<uint8_t>(dbkey >> (56 - 8 * i));
  }

  // Runs the dispatch table's do and undo on copies of `before`: the image
  // after do, after undo of that, and after do again on the old image.
  struct RoundTrip {
    std::vector<uint8_t> after, undone, redone;
  };
  RoundTrip roundTrip(uint8_t* note, const std::vector<uint8_t>& before, uint32_t dlen = 0,
                      const uint8_t* data = nullptr) {
    const dak::rldisp& row = dak::prldisp[dak::rlNoteCode(note)];
    RoundTrip r{before, {}, before};
    row.doFn(ctx(), note, r.after.data(), dlen, data);
    r.undone = r.after;
    row.undoFn(ctx(), note, r.undone.data(), dlen, data);
    row.doFn(ctx(), note, r.redone.data(), dlen, data);
    return r;
  }

  Options opt;
  logtest::LogPool lp;
  dak::bkAreaDesc* a1 = nullptr;
  dak::bkAreaDesc* a2 = nullptr;
  std::string structure;  // the structure file (area 1)

 private:
  static bmtest::Options poolOptions(const Options& o) {
    bmtest::Options p;
    p.shift = o.shift;
    p.blocks = 4;
    p.bufNum = o.buffers;
    p.areaNumber = 7;
    return p;
  }

  // The structure file: its header block is the model of every extent's.
  void makeStructure() {
    const std::string p = lp.p.env.path("space.db");
    std::vector<uint8_t> file(static_cast<size_t>(blockSize()) * 2, 0);
    dak::EXTHDR h{};
    h.dbVersion = 150;
    h.extentType = dak::DBMSTR;
    h.creationDate[0] = 1700000000;
    h.lastOpenDate[0] = 1700000100;
    std::memcpy(file.data(), &h, sizeof h);
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0660);
    EXPECT_EQ(::pwrite(fd, file.data(), file.size(), 0), static_cast<ssize_t>(file.size()));
    ::close(fd);
    dak::bkExtentRecord r = sttest::extent(dak::BKETYPE_DATA, 0, p);
    dak::bkAreaDesc* a = dak::bkLoadFileTable(env().ctx, 1, &r);
    a->areaNumber = dak::DSMAREA_CONTROL;
    a->areaType = 0;  // not one of the data areas the block count sums
    a->recbits = 5;
    a->version = 1;
    sttest::sizeExtents(a, opt.shift, {1});
    EXPECT_EQ(dak::bkAreaTablePut(env().ctx, a), 0);
    structure = p;
  }

  dak::bkAreaDesc* makeArea(int32_t number, uint16_t version, uint16_t cluster, uint16_t recbits) {
    const int32_t bs = blockSize();
    const std::string p = path(number);
    std::vector<uint8_t> file(static_cast<size_t>(bs) * static_cast<size_t>(opt.blocks + 1), 0);
    dak::EXTHDR h{};
    h.dbVersion = 150;
    h.extentType = dak::DBMDB;
    std::memcpy(file.data(), &h, sizeof h);
    EXPECT_EQ(dak::bkFormatAreaBlocks(file.data() + bs, opt.blocks, bs, recbits, cluster, version,
                                      opt.blocks),
              0);
    for (int64_t n = (version > 1 ? cluster : 3); n <= opt.blocks; ++n) {
      uint8_t* b = file.data() + n * bs;
      b[4] = dak::EMPTYBLK;
      b[5] = dak::NOCHN;
      // Readable by their dbkey (the extension writer leaves it 0: such
      // blocks are only ever made in the pool, never read).
      dak::bkSetBlockDbkey(b, n << recbits, version > 1);
      if (version > 1) dak::bkSetChecksum(b, bs);
    }
    if (number == dak::DSMAREA_SCHEMA) {
      // Block 1 of the schema area is the master block.
      dak::MSTRBLK& m = lp.p.master;
      std::memset(m.mb_hdr, 0, sizeof m.mb_hdr);
      const int32_t d = int32_t{1} << recbits;
      std::memcpy(m.mb_hdr, &d, 4);
      m.mb_hdr[4] = dak::MASTERBLK;
      m.mb_hdr[5] = dak::NOCHN;
      std::memset(file.data() + bs, 0, static_cast<size_t>(bs));
      std::memcpy(file.data() + bs, &m, sizeof m);
    }
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0660);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, file.data(), file.size(), 0), static_cast<ssize_t>(file.size()));
    ::close(fd);
    dak::bkExtentRecord r = sttest::extent(dak::BKETYPE_DATA, 0, p);
    dak::bkAreaDesc* a = dak::bkLoadFileTable(env().ctx, 1, &r);
    a->areaNumber = static_cast<uint32_t>(number);
    a->areaType = dak::DSMAREA_TYPE_DATA;
    a->recbits = recbits;
    a->version = version;
    a->clusterSize = cluster;
    sttest::sizeExtents(a, opt.shift, {opt.blocks});
    a->endDbkey = (opt.blocks + 1) << recbits;
    a->hiWaterBlock = version > 1 ? cluster - 1 : 2;
    if (version > 1) {
      a->freeChainFirst = dak::BK_FIRST_FREE_BLOCK << recbits;
      a->freeChainCount = cluster - dak::BK_FIRST_FREE_BLOCK;
    }
    EXPECT_EQ(dak::bkAreaTablePut(env().ctx, a), 0);
    return a;
  }
};

// Native-order stores into a block image at `p`.
inline void set16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void set32(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }
inline void set64(uint8_t* p, int64_t v) { std::memcpy(p, &v, 8); }

}  // namespace spacefixture
