// Fuzz target: arbitrary cluster headers and in-memory-state notes. The
// before-image log is three clusters of 16 KiB (1 KiB blocks); the input's
// first three bytes choose the newest cluster, the oldest one and the block
// the log ends in, and the rest fills the first two blocks of each cluster
// (cluster headers, links and counters included). The backward reader walks
// the ring from the end, the forward reader from the oldest cluster; the
// reuse tests read every header; every in-memory note either reader hands
// over goes through the verifier, the replay of the transaction table and
// of the ready-to-commit table, and the check against the live table.
// Each input ends with notes read, a refusal or findings as codes, or the
// verifier's messages: never a crash, never a byte read outside a block or
// a note. Block numbers and the format version are stored into each block
// first: a block carrying another block's number, or a negative version (an
// enciphered block), ends the process by design (the block layer's checks).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbiwrite.h"
#include "engine/log/rlcluster.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/mstrblk_format.h"
#include "bifuzzlog.h"
#include "fuzzsupport.h"

namespace {

using namespace dak;

constexpr int32_t kBlock = 1024;
constexpr int32_t kPer = 16;
constexpr int32_t kClusters = 3;
constexpr int32_t kBlocks = kPer * kClusters;

using Log = dakfuzz::BiLog;

// Crash protection on (the reuse tests answer only then), the tables the
// snapshot notes load into.
void prepare(Log& l) {
  l.pub.integ = 1;
  l.pub.users = 8;
}

Log& log() {
  static Log l("dakfuzzcl", kBlocks, prepare);
  if (!tmTable(l.ctx) && (tmalc(l.ctx, 64) != 0 || tmrcmalc(l.ctx) != 0)) std::abort();
  return l;
}

// Every in-memory note goes through the verifier, the replays and the
// check; the other notes through the header checks.
void snapshot(dsmContext* ctx, const uint8_t* p, int32_t len) {
  const size_t fixed = p[0];
  if (fixed < RL_HDR_SIZE || fixed > size_t(len)) return;
  std::vector<uint8_t> note(p, p + fixed);
  note.resize(RL_INMEM_LEN > fixed ? RL_INMEM_LEN : fixed, 0);  // a short note is read no further than it goes
  std::vector<uint8_t> data(p + fixed, p + len);
  const uint32_t dlen = static_cast<uint32_t>(data.size());
  const uint8_t code = note[RLN_CODE];
  int errors = 0;
  if (code == RL_INMEM || code == RL_AIEXT_CODE || code == RL_RCTAB_CODE) {
    rlLogNoteVerify(ctx, note.data(), nullptr, dlen, data.data(), &errors);
  } else if (code < RL_ROWS) {
    rlNoteVerify(ctx, note.data(), nullptr, dlen, data.data(), &errors);
  }
  if (code == RL_INMEM) {
    dakfuzz::check(rlmemVerify(ctx, note.data(), dlen, data.data(), 1) <= 0);
    dakfuzz::check(rlmemLoad(ctx, note.data(), dlen, data.data()) <= 0);
    dakfuzz::check(rlmemVerify(ctx, note.data(), dlen, data.data(), 0) <= 0);
  } else if (code == RL_RCTAB_CODE) {
    dakfuzz::check(rlrctLoad(ctx, note.data(), dlen, data.data()) <= 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Log& l = log();
  if (size < 3) return 0;
  const uint64_t newest = uint64_t(data[0] % kClusters) * kPer;
  const uint64_t oldest = uint64_t(data[1] % kClusters) * kPer;
  const uint64_t endBlock = newest + data[2] % 2;
  data += 3;
  size -= 3;
  std::vector<uint8_t> image(size_t(kBlocks) * kBlock, 0);
  for (size_t chunk = 0; chunk < size_t(2 * kClusters) && chunk * kBlock < size; ++chunk) {
    const size_t n = std::min<size_t>(kBlock, size - chunk * kBlock);
    const size_t block = (chunk / 2) * kPer + chunk % 2;
    std::memcpy(image.data() + block * kBlock, data + chunk * kBlock, n);
  }
  for (size_t n = 0; n < size_t(kBlocks); ++n) {
    rlPutBlockNum(image.data() + n * kBlock, n);
    std::memcpy(image.data() + n * kBlock + RLBH_VERSION, &RLBI_VERSION, 4);
  }
  const int fd = ::open(l.path.c_str(), O_WRONLY);
  if (fd < 0) return 0;
  const bool whole = ::pwrite(fd, image.data(), image.size(), kBlock) == ssize_t(image.size());
  ::close(fd);
  if (!whole) return 0;
  // No ring buffer holds any of the blocks: every one comes from the file.
  bictl* bi = rlBiCtl(l.ctx);
  bi->rlsize = kBlocks;
  bi->rlcurr = newest;
  bi->left = oldest;
  bi->curBlk = endBlock;
  for (rlbuf* b = bi->qall; b; b = b->qnext) b->bk.bt_dbkey = -1;
  // The reuse tests over every header (the second reads the next link).
  for (int32_t c = 0; c < kClusters; ++c) {
    std::vector<uint8_t> h(image.begin() + c * kPer * kBlock, image.begin() + (c * kPer + 1) * kBlock);
    dakfuzz::check(rltest1(l.ctx, h.data()) >= 0);
    dakfuzz::check(rltest2(l.ctx, h.data()) >= 0);
    dakfuzz::check(rltest3(l.ctx, h.data()) >= 0);
  }
  uint16_t used;
  std::memcpy(&used, image.data() + endBlock * kBlock + RLBH_USED, 2);
  rlBiCursor c;
  rlinitp(l.ctx, &c, bi->curBlk, used);
  c.flags = RLCUR_PRIVATE;
  std::vector<uint8_t> note;
  for (int i = 0; i < 2000; ++i) {
    const int rc = rlBiReadPrev(l.ctx, &c, &note);
    dakfuzz::check(rc <= 1);
    if (rc != 1) break;
    snapshot(l.ctx, note.data(), static_cast<int32_t>(note.size()));
  }
  rlReader r;
  rlinitn(l.ctx, &r, oldest, nullptr);
  for (int i = 0; i < 2000; ++i) {
    const uint8_t* p = nullptr;
    const int rc = rlBiReadNext(l.ctx, &r, &p);
    dakfuzz::check(rc <= 1);
    if (rc != 1) break;
    note.assign(p, p + r.len);
    snapshot(l.ctx, note.data(), r.len);
  }
  return 0;
}
