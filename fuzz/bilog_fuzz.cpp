// Fuzz target: arbitrary bytes as the blocks of a before-image log on disk
// (1 KiB blocks from block 0; the input's last block is the log's end, its
// used-bytes field the reading position; the cluster's later blocks are
// zeros). The backward reader walks the log to its start through the BI
// area's file, the forward reader walks it from the cluster's start to its
// end, and every note either hands over goes through the note-header and
// block-replace verifiers. Each input ends with notes read, a refusal (the
// reader's finding as a code) or the verifiers' messages: never a crash and
// never a byte read outside a block. Block numbers are stored into each
// block first: a block carrying another block's number ends the process by
// design (the block layer's check).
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
#include "engine/log/rlnote.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkrepl.h"
#include "engine/storage/mstrblk_format.h"
#include "bifuzzlog.h"
#include "fuzzsupport.h"

namespace {

using namespace dak;

constexpr int32_t kBlock = 1024;
constexpr int32_t kBlocks = 16;  // one cluster of 16 KiB

using Log = dakfuzz::BiLog;

Log& log() {
  static Log l("dakfuzzbi", kBlocks);
  return l;
}

void verify(dsmContext* ctx, const std::vector<uint8_t>& read) {
  // The reader hands over the note and its data; the note's own first byte
  // says where its data begins.
  const size_t fixed = read.empty() ? 0 : read[0];
  if (fixed < RL_HDR_SIZE || fixed > read.size()) return;
  std::vector<uint8_t> note(read.begin(), read.begin() + static_cast<long>(fixed));
  std::vector<uint8_t> data(read.begin() + static_cast<long>(fixed), read.end());
  int errors = 0;
  rlNoteVerify(ctx, note.data(), nullptr, static_cast<uint32_t>(data.size()), data.data(), &errors);
  dakfuzz::check(errors >= 0);
  bkNoteVerify(ctx, note.data(), nullptr, static_cast<uint32_t>(data.size()), data.data(), &errors);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Log& l = log();
  const size_t blocks = size / kBlock;
  if (blocks < 1 || blocks > size_t(kBlocks)) return 0;
  // The whole cluster, so that nothing of an earlier input is read.
  std::vector<uint8_t> image(size_t(kBlocks) * kBlock, 0);
  std::memcpy(image.data(), data, blocks * kBlock);
  for (size_t n = 0; n < size_t(kBlocks); ++n) rlPutBlockNum(image.data() + n * kBlock, n);
  const int fd = ::open(l.path.c_str(), O_WRONLY);
  if (fd < 0) return 0;
  const bool whole = ::pwrite(fd, image.data(), image.size(), kBlock) == ssize_t(image.size());
  ::close(fd);
  if (!whole) return 0;
  // The log ends in the input's last block; no ring buffer holds any of
  // them, so every block comes from the file.
  bictl* bi = rlBiCtl(l.ctx);
  bi->curBlk = blocks - 1;
  bi->outBuf->bk.bt_dbkey = -1;
  bi->readBuf->bk.bt_dbkey = -1;
  uint16_t used;
  std::memcpy(&used, image.data() + (blocks - 1) * kBlock + RLBH_USED, 2);
  rlBiCursor c;
  rlinitp(l.ctx, &c, bi->curBlk, used);
  c.flags = RLCUR_PRIVATE;
  std::vector<uint8_t> note;
  std::vector<std::vector<uint8_t>> backward;
  int backRc = 1;
  for (int i = 0; i < 2000; ++i) {
    backRc = rlBiReadPrev(l.ctx, &c, &note);
    dakfuzz::check(backRc <= 1);
    if (backRc != 1) break;
    dakfuzz::check(note.size() + 4 >= RL_MIN_TOTAL && note.size() + 4 <= RL_MAX_TOTAL);
    backward.push_back(note);
    verify(l.ctx, note);
  }
  // Forward from the cluster's start. A note comes back 8-aligned with its
  // length inside the framing limits, and is copied before the next read.
  rlReader r;
  rlinitn(l.ctx, &r, 0, nullptr);
  std::vector<std::vector<uint8_t>> forward;
  int foreRc = 1;
  for (int i = 0; i < 2000; ++i) {
    const uint8_t* p = nullptr;
    foreRc = rlBiReadNext(l.ctx, &r, &p);
    dakfuzz::check(foreRc <= 1);
    if (foreRc != 1) break;
    dakfuzz::check(p != nullptr && reinterpret_cast<uintptr_t>(p) % 8 == 0);
    dakfuzz::check(r.len + 4 >= int32_t(RL_HDR_SIZE + 4) && r.len + 4 <= int32_t(RL_MAX_TOTAL));
    note.assign(p, p + r.len);
    forward.push_back(note);
    verify(l.ctx, note);
  }
  // A log both readers walk whole, without a finding, the forward reader's
  // last note ending where the backward reader began, holds one series of
  // notes: the forward reader's is the backward reader's in reverse. (A
  // block of an earlier use of the cluster ends the log for the forward
  // reader; the backward reader, given a later end, steps over it.)
  const bool sameEnd = !forward.empty() && r.posBlock == bi->curBlk && r.posOffset + 1 == int32_t(used);
  if (backRc == 0 && foreRc == 0 && sameEnd) {
    dakfuzz::check(forward.size() == backward.size());
    dakfuzz::check(std::equal(forward.begin(), forward.end(), backward.rbegin()));
  }
  return 0;
}
