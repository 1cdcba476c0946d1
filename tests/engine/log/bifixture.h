// Test support: a before-image log over a scratch file. Makes the BI area
// (area 3, one extent of one cluster's blocks after its header block), gives
// the master block its BI block and cluster sizes, and starts an empty log
// in it with rlInit and rlBiStart. The file is the log as a reader finds
// it: block n at byte (n + 1) x block size.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/log/rlbi.h"
#include "engine/log/rlbiwrite.h"
#include "engine/log/rlnote.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkio.h"
#include "engine/storage/mstrblk_format.h"
#include "engine/storage/storagetest.h"

namespace bifixture {

struct Options {
  int32_t blockSize = 1024;
  int32_t clusterBlocks = 16;  // block size x blocks: a multiple of 16384
  int16_t buffers = 3;         // -bibufs
};

// The BI file's path, empty when the log could not be started.
inline std::string open(sttest::Env& env, dak::MSTRBLK& master, const Options& o = {}) {
  const std::string path = env.path("bi.b1");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0660);
  if (fd < 0 || ::ftruncate(fd, off_t(o.clusterBlocks + 1) * o.blockSize) != 0) return {};
  ::close(fd);
  if (!env.db.pbkAreas && dak::bkAreaTableCreate(env.ctx, 100) != 0) return {};
  dak::bkExtentRecord r = sttest::extent(dak::BKETYPE_BI, 0, path);
  dak::bkAreaDesc* a = dak::bkLoadFileTable(env.ctx, 1, &r);
  if (!a) return {};
  a->areaNumber = dak::DSMAREA_BI;
  a->areaType = dak::DSMAREA_TYPE_BI;
  uint32_t shift = 0;
  while ((1 << shift) < o.blockSize) ++shift;
  sttest::sizeExtents(a, shift, {o.clusterBlocks});
  a->extents[0].openMode = dak::BKOPEN_BOTH;
  if (dak::bkAreaTablePut(env.ctx, a) != 0) return {};
  env.pub.raw = 1;  // BI writes go through the synchronous descriptor
  env.pub.numBIBufs = o.buffers;
  master.mb_biblksize = static_cast<uint16_t>(o.blockSize);
  master.mb_rlclsize = static_cast<uint16_t>(int64_t(o.blockSize) * o.clusterBlocks / 16384);
  if (!env.db.pmstrblk) env.db.pmstrblk = &master;
  if (dak::rlInit(env.ctx, 3, 0) != 0 || dak::rlBiStart(env.ctx) != 0) return {};
  return path;
}

}  // namespace bifixture

namespace bifixture {

// Appends one comment note with `dlen` data bytes straight to the log; the
// note counter it got (what a change's write-ahead position would be).
inline uint64_t note(dak::dsmContext* ctx, uint32_t dlen = 0) {
  std::vector<uint8_t> n(dak::RL_HDR_SIZE), data(dlen, 0x5a);
  dak::rlInitNote(n.data(), static_cast<uint8_t>(dak::RL_HDR_SIZE), 82, dak::RL_LOGBI, 1);
  return dak::rlwrite(ctx, n.data(), dlen, data.data());
}

// Appends notes until the current cluster is at least `fill` full.
inline void fillTo(dak::dsmContext* ctx, double fill) {
  while (dak::rlGetClFill(ctx) < fill) note(ctx, 64);
}

}  // namespace bifixture
