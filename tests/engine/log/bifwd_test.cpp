// Forward reading of the before-image log: notes of every size class read
// back as an independent reader of the file (logtest.h, Python's struct)
// finds them and as the backward reader does, reversed; a reader placed at
// a backward cursor's position goes on from there; a reader of a pinned log
// keeps its block while another read takes the shared buffer, and reads
// ahead in runs that hand over what block reads give, and the held-block
// step redo takes before it gives what it gives; damaged
// length words, blocks and too-new versions end the process with their
// messages (a too-new version read backward as well).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/log/rlbiint.h"
#include "engine/log/rlbiopen.h"
#include "engine/log/rlcluster.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkio.h"
#include "logtest.h"
#include "support/forked.h"

using namespace dak;
using logtest::LogPool;

namespace {

struct Pos {
  uint64_t block;
  int32_t offset;
};

// Appends a comment note of `total` framed bytes (fixed length 32 unless
// `fixed` says otherwise); where its first byte went and its note and data.
Pos put(dsmContext* ctx, uint32_t total, std::vector<uint8_t>* framed = nullptr, uint8_t version = 1,
        uint32_t fixed = RL_HDR_SIZE) {
  const bictl* bi = rlBiCtl(ctx);
  Pos at{bi->curBlk, bi->curOfst};
  if (at.offset == bi->blockSize) at = Pos{at.block + 1, RLBI_HDR};
  std::vector<uint8_t> n(fixed), data(total - fixed - RL_FRAME_EXTRA);
  rlInitNote(n.data(), static_cast<uint8_t>(fixed), 82, RL_LOGBI, version);
  for (size_t i = RL_HDR_SIZE; i < n.size(); ++i) n[i] = static_cast<uint8_t>(i * 7);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + total);
  if (framed) {
    *framed = n;
    framed->insert(framed->end(), data.begin(), data.end());
  }
  rlwrite(ctx, n.data(), static_cast<uint32_t>(data.size()), data.data());
  return at;
}

// The bytes of the log file at `at`, and their overwrite.
std::vector<uint8_t> readFileAt(const std::string& file, size_t size, off_t at) {
  std::vector<uint8_t> v(size);
  const int fd = ::open(file.c_str(), O_RDONLY);
  const bool ok = fd >= 0 && ::pread(fd, v.data(), size, at) == ssize_t(size);
  if (fd >= 0) ::close(fd);
  EXPECT_TRUE(ok) << file << " at " << at;
  return v;
}
void writeFileAt(const std::string& file, const std::vector<uint8_t>& bytes, off_t at) {
  const int fd = ::open(file.c_str(), O_WRONLY);
  const bool ok = fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), at) == ssize_t(bytes.size());
  if (fd >= 0) ::close(fd);
  EXPECT_TRUE(ok) << file << " at " << at;
}

// A reader from the log's start finds the cluster's snapshot, then `first`
// (the note of `total` framed bytes at offset 236 of block 0), and the
// log's end just after it.
void expectLogEndsAfter(dsmContext* ctx, const std::vector<uint8_t>& first, int32_t total) {
  rlReader r;
  rlinitn(ctx, &r, 0, nullptr);
  const uint8_t* n = rlrdnxt(ctx, &r);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n[RLN_CODE], RL_INMEM);  // the cluster's snapshot, 128..235
  n = rlrdnxt(ctx, &r);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(n, n + r.len), first);
  const uint8_t* past = nullptr;
  EXPECT_EQ(rlBiReadNext(ctx, &r, &past), 0);
  EXPECT_EQ(past, nullptr);
  // The position is still just after the last whole note.
  EXPECT_EQ(r.posBlock, 0u);
  EXPECT_EQ(r.posOffset, 236 + total - 1);
}

// The log reopened after a torn block's end (as after redo, at the
// reader's position) takes new notes after the last whole one: the broken
// bytes and what lay past them are gone, and a reader from the start
// (`pinned` or not) finds the `whole` kept notes, then the two new ones
// (the second `more` bytes), and a clean end.
void expectReopenedLogReadsOn(dsmContext* ctx, const rlReader& ended, int whole, uint32_t more, bool pinned) {
  bictl* bi = rlBiCtl(ctx);
  rlclropn(ctx, ended.posBlock, ended.posOffset);
  std::vector<uint8_t> after;
  put(ctx, 200, &after);
  put(ctx, more);
  rlbiflsh(ctx, -1);
  for (rlbuf* b = bi->qall; b; b = b->qnext) b->bk.bt_dbkey = -1;
  rlReader again;
  rlinitn(ctx, &again, 0, nullptr);
  if (pinned) again.pinned = bi;
  const uint8_t* n = nullptr;
  int rc, read = 0;
  std::vector<uint8_t> firstNew;
  while ((rc = rlBiReadNext(ctx, &again, &n)) == 1) {
    if (n[RLN_CODE] == RL_INMEM) continue;
    if (++read == whole + 1) firstNew.assign(n, n + again.len);
  }
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read, whole + 2);
  EXPECT_EQ(firstNew, after);
  EXPECT_EQ(again.tornOffset, -1);
}

enum Shape { Inside, EndsBlock, SpansTwo, SpansThree, SpansMany };

Shape shapeOf(const logtest::Rec& r, int32_t blockSize) {
  const long long spans = r.endBlock - r.startBlock;
  if (spans == 0) return r.endOffset == blockSize - 1 ? EndsBlock : Inside;
  return spans == 1 ? SpansTwo : spans == 2 ? SpansThree : SpansMany;
}

std::vector<uint8_t> noteOf(const logtest::Rec& r) {
  std::vector<uint8_t> v = logtest::unhex(r.noteHex);
  const std::vector<uint8_t> d = logtest::unhex(r.dataHex);
  v.insert(v.end(), d.begin(), d.end());
  return v;
}

}  // namespace

TEST(BiForward, EverySizeClassReadsBackAsWrittenAndAsTheBackwardReaderSeesIt) {
  struct Step {
    uint32_t total, fixed;
    Shape shape;  // where the file's reader must find it
  };
  struct Log {
    int32_t blockSize;
    std::vector<Step> steps;
  };
  // 1 KiB blocks: block 0 holds the cluster's in-memory note at 128..235,
  // then notes from 236; later blocks hold notes from 24.
  const std::vector<Log> logs = {
      {1024,
       {{98, 32, Inside},       // 236..333: its note at 238, not 8-aligned
        {690, 40, EndsBlock},   // 334..1023: its note at 336, aligned
        {40, 36, Inside},       // block 1 from 24
        {1500, 32, SpansTwo},   // 64..1023, then block 2 24..563
        {459, 32, Inside},      // 564..1022: one byte left
        {200, 128, SpansTwo},   // its length word split over blocks 2 and 3
        {2000, 32, SpansThree}, // 223 of block 3 to 222 of block 5
        {801, 64, EndsBlock},   // the rest of block 5 exactly
        {1000, 32, EndsBlock},  // all of block 6
        {36, 32, Inside},       // block 7 24..59
        {965, 32, SpansTwo},    // 60 of block 7 to 24 of block 8: its closing length word split
        {36, 32, Inside}}},     // block 8 25..60
      // The largest note, over 4 KiB blocks, between two small ones.
      {4096, {{36, 32, Inside}, {30720, 32, SpansMany}, {64, 48, Inside}}},
  };
  for (const Log& l : logs) {
    SCOPED_TRACE(l.blockSize);
    LogPool lp({}, l.blockSize, 16);
    dsmContext* ctx = lp.p.as(0);
    std::vector<std::vector<uint8_t>> written;
    for (const Step& s : l.steps) {
      written.emplace_back();
      put(ctx, s.total, &written.back(), 1, s.fixed);
    }
    const logtest::ReadBack file = lp.readBack();  // forces the log to disk
    ASSERT_EQ(file.notes.size(), l.steps.size());
    for (size_t i = 0; i < l.steps.size(); ++i) {
      EXPECT_EQ(shapeOf(file.notes[i], l.blockSize), l.steps[i].shape) << i;
      ASSERT_EQ(noteOf(file.notes[i]), written[i]) << i;
    }
    // Backward, from the end.
    std::vector<std::vector<uint8_t>> backward;
    rlBiCursor c = rlBiEnd(ctx);
    std::vector<uint8_t> got;
    while (rlrdprv(ctx, &c, &got) == 1) backward.insert(backward.begin(), got);
    ASSERT_EQ(backward.size(), written.size() + 1);
    EXPECT_EQ(backward.front()[RLN_CODE], RL_INMEM);  // the cluster's snapshot comes first
    backward.erase(backward.begin());
    EXPECT_EQ(backward, written);
    // Forward, from the cluster's start (after its in-memory note).
    rlReader r;
    rlinitn(ctx, &r, 0, nullptr);
    const uint8_t* snapshot = rlrdnxt(ctx, &r);
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(snapshot[RLN_CODE], RL_INMEM);
    int inPlace = 0, copied = 0;
    for (size_t i = 0; i < written.size(); ++i) {
      const uint8_t* n = rlrdnxt(ctx, &r);
      ASSERT_NE(n, nullptr) << i;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(n) % 8, 0u) << i;
      ASSERT_EQ(std::vector<uint8_t>(n, n + r.len), written[i]) << i;
      EXPECT_EQ(r.posBlock, uint64_t(file.notes[i].endBlock)) << i;
      EXPECT_EQ(r.posOffset, file.notes[i].endOffset) << i;
      (r.where == RLRD_INBLOCK ? inPlace : copied) += 1;
    }
    EXPECT_EQ(rlrdnxt(ctx, &r), nullptr);
    EXPECT_EQ(r.eol, -1);
    EXPECT_EQ(rlrdnxt(ctx, &r), nullptr);  // and stays there
    const bictl* bi = rlBiCtl(ctx);
    EXPECT_EQ(r.posBlock, bi->lastblk);
    EXPECT_EQ(r.posOffset, bi->lastOfst);
    EXPECT_GT(copied, 0);
    if (l.blockSize == 1024) {
      EXPECT_GT(inPlace, 0);
    }
    // From every position the backward reader stops at, forward reading
    // gives the notes after it.
    rlBiCursor back = rlBiEnd(ctx);
    for (size_t k = 1; k <= written.size(); ++k) {
      ASSERT_EQ(rlrdprv(ctx, &back, &got), 1);
      rlReader from;
      rlinitnAt(ctx, &from, back.block, back.offset, nullptr);
      for (size_t i = written.size() - k; i < written.size(); ++i) {
        const uint8_t* n = rlrdnxt(ctx, &from);
        ASSERT_NE(n, nullptr) << k << " " << i;
        ASSERT_EQ(std::vector<uint8_t>(n, n + from.len), written[i]) << k << " " << i;
      }
      EXPECT_EQ(rlrdnxt(ctx, &from), nullptr) << k;
    }
  }
}

TEST(BiForward, TheHeldBlockStepGivesWhatThePinnedReaderGives) {
  // Redo asks rlrdnxtHeld first and the reader only when it answers null:
  // the same notes at the same positions as the reader alone, over notes
  // inside blocks, ending them and crossing them, at aligned and unaligned
  // addresses, with the note code read in place and without.
  struct Step {
    std::vector<uint8_t> note;
    uint64_t posBlock;
    int32_t posOffset, len;
    uint8_t where;
    bool operator==(const Step&) const = default;
  };
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "aligned copies");
    LogPool lp({}, 1024, 16);
    dsmContext* ctx = lp.p.as(0);
    const uint32_t sizes[] = {60, 300, 1200, 90, 2000, 41, 700, 45, 37, 36};
    for (size_t i = 0; i < 90; ++i) put(ctx, sizes[i % 10]);
    rlbiflsh(ctx, -1);
    bictl* bi = rlBiCtl(ctx);
    std::array<bool, 256> codes{};
    codes[82] = inPlace;  // put's note code
    std::vector<Step> seen[2];
    int held = 0;
    for (int way = 0; way < 2; ++way) {
      rlReader r;
      rlinitn(ctx, &r, 0, nullptr);
      r.pinned = bi;
      r.inPlace = codes.data();
      for (;;) {
        const uint8_t* n = way ? rlrdnxtHeld(&r) : nullptr;
        if (n) ++held;
        else n = rlrdnxt(ctx, &r);
        if (!n) break;
        seen[way].push_back({std::vector<uint8_t>(n, n + r.len), r.posBlock, r.posOffset, r.len, r.where});
      }
      EXPECT_EQ(r.eol, -1);
    }
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_GT(seen[0].size(), 90u);
    EXPECT_GT(held, 0);
    EXPECT_LT(held, int(seen[0].size()));
  }
}

TEST(BiForward, APinnedReaderKeepsItsBlockWhileAnotherReadTakesTheSharedBuffer) {
  // Redo pins the log and keeps the block it checked for the notes after
  // the first in it; its blocks come from its own run, while a read of
  // another block (redo reads each new cluster's header) takes the shared
  // buffer and moves the read count.
  LogPool lp({}, 1024, 16);
  dsmContext* ctx = lp.p.as(0);
  std::vector<std::vector<uint8_t>> written;
  for (uint32_t total : {60u, 70u, 80u, 90u, 1200u, 50u, 60u}) {  // 236..1023 of block 0, on into block 1
    written.emplace_back();
    put(ctx, total, &written.back());
  }
  rlbiflsh(ctx, -1);
  bictl* bi = rlBiCtl(ctx);
  for (rlbuf* b = bi->qall; b; b = b->qnext) b->bk.bt_dbkey = -1;  // every block comes from disk
  rlReader r;
  rlinitn(ctx, &r, 0, nullptr);
  r.pinned = bi;
  const uint8_t* n = rlrdnxt(ctx, &r);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n[RLN_CODE], RL_INMEM);
  n = rlrdnxt(ctx, &r);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(n, n + r.len), written[0]);
  // Block 0 came in with the blocks after it, in the reader's run; a read
  // of block 1 takes the shared buffer.
  ASSERT_TRUE(r.run && r.run->first == 0 && r.run->count > 1);
  const int64_t reads = bi->stats.reads;
  ASSERT_NE(rlbird(ctx, 1), nullptr);
  ASSERT_EQ(bi->readBuf->bk.bt_dbkey, 1);
  ASSERT_GT(bi->stats.reads, reads);
  for (size_t i = 1; i < written.size(); ++i) {
    n = rlrdnxt(ctx, &r);
    ASSERT_NE(n, nullptr) << i;
    ASSERT_EQ(std::vector<uint8_t>(n, n + r.len), written[i]) << i;
    if (i == 2) {
      // Again, from inside block 0.
      ASSERT_NE(rlbird(ctx, 2), nullptr);
    }
  }
  EXPECT_EQ(rlrdnxt(ctx, &r), nullptr);
  EXPECT_EQ(r.eol, -1);
}

// The log file's read slot, counting transfers by their block count and
// answering the transfers of more than one block as the case says.
enum class RunAnswer { Whole, Short, Failed };
RunAnswer gRunAnswer = RunAnswer::Whole;
int gSingleReads = 0, gRunReads = 0;
int countingRead(dsmContext* c, iotbl* io, bkIoCounters* k, int64_t off, void* buf, int n, int s) {
  if (n == 1) {
    ++gSingleReads;
    return bkioReadBuffered(c, io, k, off, buf, n, s);
  }
  ++gRunReads;
  if (gRunAnswer == RunAnswer::Failed) {
    errno = EIO;
    return -1;
  }
  const int got = bkioReadBuffered(c, io, k, off, buf, n, s);
  if (gRunAnswer == RunAnswer::Short && got == n) {
    std::memset(static_cast<uint8_t*>(buf) + (size_t(n - 1) << s), 0x5a, size_t{1} << s);
    return n - 1;
  }
  return got;
}

TEST(BiForward, APinnedReaderReadsAheadAndHandsOverWhatBlockReadsGive) {
  // A log over several clusters read by a pinned reader, whose blocks come
  // in runs up to its cluster's end, and by one that is not, block by
  // block: the same notes, those written. A run transfer that comes short
  // or fails is never used: the block is read alone.
  struct Case {
    const char* name;
    RunAnswer answer;
  };
  const std::vector<Case> cases = {
      {"whole runs", RunAnswer::Whole}, {"short runs", RunAnswer::Short}, {"failed runs", RunAnswer::Failed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogPool lp({}, 1024, 16);
    dsmContext* ctx = lp.p.as(0);
    std::vector<std::vector<uint8_t>> written;
    const uint32_t sizes[] = {60, 300, 1200, 90, 2000, 41, 700};
    for (size_t i = 0; i < 70; ++i) {  // about 40 KiB: three clusters of 16 KiB
      written.emplace_back();
      put(ctx, sizes[i % 7], &written.back());
    }
    rlbiflsh(ctx, -1);
    bictl* bi = rlBiCtl(ctx);
    ASSERT_GT(bi->rlcurr, 0u);  // the log went on past its first cluster
    bkExtentDesc* x = nullptr;
    ASSERT_EQ(bkGetAreaFtbl(ctx, DSMAREA_BI, &x), 0);
    iotbl* io = bkIOTableGet(ctx, x, "test");
    ASSERT_NE(io, nullptr);
    const bkioXfer was = io->readBuffered;
    io->readBuffered = countingRead;
    gRunAnswer = c.answer;
    std::vector<std::vector<uint8_t>> seen[2];
    int runs[2] = {0, 0}, singles[2] = {0, 0};
    for (int pinned = 0; pinned < 2; ++pinned) {
      for (rlbuf* b = bi->qall; b; b = b->qnext) b->bk.bt_dbkey = -1;  // every block comes from disk
      gSingleReads = gRunReads = 0;
      rlReader r;
      rlinitn(ctx, &r, 0, nullptr);
      if (pinned) r.pinned = bi;
      while (const uint8_t* n = rlrdnxt(ctx, &r)) {
        if (n[RLN_CODE] != RL_INMEM) seen[pinned].emplace_back(n, n + r.len);
      }
      EXPECT_EQ(r.eol, -1);
      runs[pinned] = gRunReads;
      singles[pinned] = gSingleReads;
    }
    io->readBuffered = was;
    EXPECT_EQ(seen[0], written);
    EXPECT_EQ(seen[1], written);
    EXPECT_EQ(runs[0], 0);
    EXPECT_GT(runs[1], 0);
    if (c.answer == RunAnswer::Whole) {
      // Most blocks came in a run: far fewer transfers than blocks read.
      EXPECT_LT(runs[1] + singles[1], singles[0] / 2);
    } else {
      // Every block the pinned reader used was read alone again.
      EXPECT_GE(singles[1], int(bi->curBlk) + 1 - runs[1]);
    }
  }
}

TEST(BiForward, ALogEndingInsideANoteEndsBeforeIt) {
  // The continuation of a spanning note never reached the disk (the block
  // after it carries the zeros of a block never written).
  LogPool lp({}, 1024, 16);
  dsmContext* ctx = lp.p.as(0);
  std::vector<uint8_t> first;
  put(ctx, 300, &first);
  put(ctx, 1500);  // from block 0 into block 1
  rlbiflsh(ctx, -1);
  bictl* bi = rlBiCtl(ctx);
  for (rlbuf* b = bi->qall; b; b = b->qnext) b->bk.bt_dbkey = -1;
  std::vector<uint8_t> zero(1024, 0);
  rlPutBlockNum(zero.data(), 1);  // the block layer checks the number
  writeFileAt(lp.file, zero, 2 * 1024);
  expectLogEndsAfter(ctx, first, 300);
}

TEST(BiForward, ALostRewriteOfAPartFilledBlockEndsTheLogThere) {
  // Block 0 reached the disk part-filled at one flush; at the next, its
  // rewrite was lost while the block after it, holding the rest of a note
  // begun in block 0, landed. The log ends after block 0's last whole note.
  LogPool lp({}, 1024, 16);
  dsmContext* ctx = lp.p.as(0);
  std::vector<uint8_t> first;
  put(ctx, 300, &first);
  rlbiflsh(ctx, -1);
  const std::vector<uint8_t> flushed = readFileAt(lp.file, 1024, 1024);
  put(ctx, 1500);  // from block 0 into block 1
  rlbiflsh(ctx, -1);
  bictl* bi = rlBiCtl(ctx);
  for (rlbuf* b = bi->qall; b; b = b->qnext) b->bk.bt_dbkey = -1;
  writeFileAt(lp.file, flushed, 1024);
  expectLogEndsAfter(ctx, first, 300);
  EXPECT_EQ(lp.p.env.pub.shutdownFlag, 0);
}

TEST(BiForward, DamageAndTooNewVersionsEndTheProcess) {
  // The log: the cluster's in-memory note at 128..235 of block 0, n0 at 236
  // (100 bytes), n1 from 336 of block 0 to 427 of block 1 (1092), n2 to
  // 1022 of block 1 (595), n3 with its length
  // word split over blocks 1 and 2 (300), then, in one case, a note of
  // version 2 of a code whose readers take version 1.
  struct Case {
    const char* name;
    std::function<void(int fd)> damage;  // on the file, every block on disk only
    bool newer;
    int code;            // what rlBiReadNext answers on reaching it
    const char* fatal;   // what rlrdnxt ends with
  };
  auto poke = [](int fd, long at, std::vector<uint8_t> bytes) {
    if (::pwrite(fd, bytes.data(), bytes.size(), 1024 + at) != ssize_t(bytes.size())) std::abort();
  };
  const std::vector<Case> cases = {
      {"length 31", [&](int fd) { poke(fd, 236, {0, 31}); }, false, -5111, "MSG 5111 |0|236|31\n"},
      // One short of a header and its two length words, matching words.
      {"length 35", [&](int fd) { poke(fd, 236, {0, 35}); poke(fd, 236 + 33, {0, 35}); }, false, -5111,
       "MSG 5111 |0|236|35\n"},
      {"length 30721", [&](int fd) { poke(fd, 236, {0x78, 0x01}); }, false, -5111, "MSG 5111 |0|236|30721\n"},
      {"split length 30721", [&](int fd) { poke(fd, 1024 + 1023, {0x78});
         poke(fd, 2048 + 24, {0x01});
       }, false,
       RLRD_BADLENGTH, "MSG 0 [%GInvalid note length %i] |30721\n"},
      {"suffix in a block", [&](int fd) { poke(fd, 236 + 98, {0, 99}); }, false, RLRD_BADSUFFIX,
       "MSG 0 [%G rlrdnxt: note prefix and suffix lengths don't match %i %i] |100|99\n"},
      {"suffix across blocks", [&](int fd) { poke(fd, 1024 + 426, {0x04, 0x43}); }, false, -7167,
       "MSG 7167 |1|1092|1091\n"},
      {"used past the block", [&](int fd) { poke(fd, 1024 + 18, {0xd0, 0x07}); }, false, -17264,
       "MSG 17264 |1|24|2000\n"},
      // The writer leaves a block only when full: used bytes of a
      // part-filled block that cut a note are damage, not the log's end.
      {"used cutting a note in its block", [&](int fd) { poke(fd, 18, {0x2c, 0x01}); }, false, -17264,
       "MSG 17264 |0|128|300\n"},
      {"used cutting a length word", [&](int fd) { poke(fd, 18, {0xed, 0x00}); }, false, -17264,
       "MSG 17264 |0|128|237\n"},
      {"used cutting a note's continuation", [&](int fd) { poke(fd, 2048 + 18, {0x2c, 0x01}); }, false,
       -17264, "MSG 17264 |2|24|300\n"},
      // Past its used bytes a block holds zeros: used bytes damaged down to
      // a note's end, with notes after them, are damage too.
      {"used at a note's end before others", [&](int fd) { poke(fd, 18, {0x50, 0x01}); }, false, -17264,
       "MSG 17264 |0|128|336\n"},
      // A fixed length that runs past the note, or does not hold its
      // header: redo would take the wrong bytes for the data.
      {"fixed length past the note", [&](int fd) { poke(fd, 238, {97}); }, false, -17266,
       "MSG 17266 |0|335|97|96\n"},
      {"fixed length short of the header", [&](int fd) { poke(fd, 238, {31}); }, false, -17266,
       "MSG 17266 |0|335|31|96\n"},
      {"version above the row's", [](int) {}, true, -11731, "MSG 11731 |rlrdnxt:|82|2|1\n"},
  };
  // Builds the log and damages it; the reader placed at its start.
  auto build = [&](LogPool& lp, const Case& c, rlReader* r) {
    dsmContext* ctx = lp.p.as(0);
    const Pos p0 = put(ctx, 100), p1 = put(ctx, 1092), p2 = put(ctx, 595), p3 = put(ctx, 300);
    if (p0.offset != 236 || p1.offset != 336 || p2.block != 1 || p2.offset != 428 || p3.offset != 1023) {
      std::abort();  // the layout the damage assumes
    }
    if (c.newer) put(ctx, 64, nullptr, 2);
    rlbiflsh(ctx, -1);
    bictl* bi = rlBiCtl(ctx);
    for (rlbuf* b = bi->qall; b; b = b->qnext) b->bk.bt_dbkey = -1;
    const int fd = ::open(lp.file.c_str(), O_WRONLY);
    if (fd < 0) std::abort();
    c.damage(fd);
    ::close(fd);
    rlinitn(ctx, r, 0, nullptr);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      LogPool lp({}, 1024, 16);
      rlReader r;
      build(lp, c, &r);
      const uint8_t* n = nullptr;
      int rc;
      int read = 0;
      while ((rc = rlBiReadNext(lp.p.as(0), &r, &n)) == 1) read += n[RLN_CODE] != RL_INMEM;
      EXPECT_EQ(rc, c.code);
      EXPECT_LT(read, c.newer ? 5 : 4);
      EXPECT_EQ(lp.p.env.pub.shutdownFlag, 0);
    }
    daktest::ForkedEnd end = daktest::forkChild([&] {
      LogPool lp({}, 1024, 16);
      rlReader r;
      build(lp, c, &r);
      lp.p.env.echo = true;
      while (rlrdnxt(lp.p.as(0), &r)) {
      }
      std::printf("SURVIVED\n");
    });
    EXPECT_EQ(end.status, 2) << end.out;
    EXPECT_NE(end.out.find(c.fatal), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("shutdown 2"), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos);
    if (c.newer) {
      EXPECT_NE(end.out.find("MSG 11730 |"), std::string::npos) << end.out;
    }
  }
}

TEST(BiForward, ATornLastBlockEndsTheLogBeforeItsFirstBrokenNote) {
  // A power loss tears the write of the log's last block (block 2) at its
  // second 512-byte sector: the first sector new, the rest what the disk
  // held, zeros or the bytes of an earlier use of the cluster. The notes:
  // n0 at 236 of block 0 (100), n1 to block 1 (1092), n2 to 1022 of block 1
  // (595), n3 from 1023 of block 1 into block 2, then those of `more`; or
  // with n2 of 596 ending block 1, n3 from 24 of block 2.
  struct Case {
    const char* name;
    uint32_t n2, n3;
    std::vector<uint32_t> more;
    std::vector<uint8_t> old;  // a sector's worth of what the disk held, repeated
    int32_t tornFrom;          // the first byte of block 2 the tear replaced
    int code;                  // what the reader answers at the end
    int whole;                 // the notes it hands over before (not the snapshot)
    Pos pos, torn;             // where the log then ends, and the note it ended before
    bool tail = false;         // the notes read whole, only the bytes past the used ones not zero
  };
  const std::vector<uint8_t> zeros{0};
  const std::vector<uint8_t> earlier{0x03, 0x00, 0x5a, 0x17};  // length words of 768, 23063
  const std::vector<Case> cases = {
      {"zeros through a note's suffix", 595, 300, {300}, zeros, 512, 0, 4, {2, 322}, {2, 323}},
      {"an earlier use's bytes through a note's suffix", 595, 300, {300}, earlier, 512, 0, 4, {2, 322}, {2, 323}},
      {"a zero length word at the tear", 595, 489, {300}, zeros, 512, 0, 4, {2, 511}, {2, 512}},
      {"a length word past the used bytes", 595, 489, {300}, earlier, 512, 0, 4, {2, 511}, {2, 512}},
      {"an earlier use's bytes past the used bytes", 595, 300, {300}, earlier, 700, 0, 5, {2, 622}, {2, 623}, true},
      {"a note begun in the full block before", 595, 700, {}, zeros, 512, 0, 3, {1, 1022}, {1, 1023}},
      {"the block's first note, after a full block", 596, 600, {}, zeros, 512, 0, 3, {1, 1023}, {2, 24}},
      // The same damage with a later block of the cluster's use after it is
      // the log's middle, no tear: it stays fatal.
      {"in the middle: zeros through a suffix", 595, 300, {300, 600}, zeros, 512, RLRD_BADSUFFIX, 4, {}, {}},
      {"in the middle: a zero length word", 595, 489, {300, 800}, zeros, 512, -5111, 4, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogPool lp({}, 1024, 16);
    dsmContext* ctx = lp.p.as(0);
    const Pos p0 = put(ctx, 100), p1 = put(ctx, 1092), p2 = put(ctx, c.n2), p3 = put(ctx, c.n3);
    ASSERT_TRUE(p0.offset == 236 && p1.offset == 336 && p2.block == 1 && p2.offset == 428);
    ASSERT_TRUE(c.n2 == 595 ? p3.block == 1 && p3.offset == 1023 : p3.block == 2 && p3.offset == 24);
    std::vector<std::vector<uint8_t>> notes(4);
    for (uint32_t m : c.more) {
      notes.emplace_back();
      put(ctx, m, &notes.back());
    }
    rlbiflsh(ctx, -1);
    bictl* bi = rlBiCtl(ctx);
    for (rlbuf* b = bi->qall; b; b = b->qnext) b->bk.bt_dbkey = -1;
    std::vector<uint8_t> tail(size_t(1024 - c.tornFrom));
    for (size_t i = 0; i < tail.size(); ++i) tail[i] = c.old[i % c.old.size()];
    writeFileAt(lp.file, tail, 3 * 1024 + c.tornFrom);  // block 2, after the file's first block

    rlReader r;
    rlinitn(ctx, &r, 0, nullptr);
    const uint8_t* n = nullptr;
    int rc, read = 0;
    while ((rc = rlBiReadNext(ctx, &r, &n)) == 1) read += n[RLN_CODE] != RL_INMEM;
    EXPECT_EQ(rc, c.code);
    EXPECT_EQ(read, c.whole);
    if (c.code != 0) continue;
    EXPECT_EQ(r.posBlock, c.pos.block);
    EXPECT_EQ(r.posOffset, c.pos.offset);
    EXPECT_EQ(r.tornBlock, c.torn.block);
    EXPECT_EQ(r.tornOffset, c.torn.offset);
    EXPECT_EQ(r.tornTail, c.tail);
    EXPECT_EQ(lp.p.env.pub.shutdownFlag, 0);

    // After a torn tail a short note keeps the reopened block part-filled:
    // what lay past the cut must have been cleared, or the block would end
    // the log as torn again.
    expectReopenedLogReadsOn(ctx, r, c.whole, c.tail ? 100 : 1500, false);
  }
}

// The tear rule ends the log only in its last block and only after a whole
// note of the same cluster use. A cluster's first note is its snapshot,
// forced before the open's counter makes the cluster part of the log, so
// no tear breaks it; a block of an older cluster was flushed at that
// cluster's close. Broken there, a note is damage and stays fatal.
TEST(BiForward, ABrokenNoteTheTearRuleDoesNotCoverIsDamage) {
  struct Case {
    const char* name;
    bool second;     // a second cluster opened after the first's notes
    uint64_t block;  // the broken length word's block and offset
    int32_t offset;
    int whole;  // the notes handed over before it (not the snapshots)
  };
  const std::vector<Case> cases = {
      {"the snapshot of the log's only cluster", false, 0, 128, 0},
      {"the snapshot of the newest cluster after another", true, 16, 128, 1},
      {"a note after the snapshot in the older cluster's last block", true, 0, 236, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogPool lp({}, 1024, 16);
    dsmContext* ctx = lp.p.as(0);
    bictl* bi = rlBiCtl(ctx);
    put(ctx, 100);
    if (c.second) {
      rlclcls(ctx, 0);
      rlclnxt(ctx);
      put(ctx, 100);
    }
    ASSERT_EQ(bi->rlcurr, c.second ? 16u : 0u);
    ASSERT_EQ(bi->curBlk, bi->rlcurr);  // each cluster's use is its first block
    rlbiflsh(ctx, -1);
    for (rlbuf* b = bi->qall; b; b = b->qnext) b->bk.bt_dbkey = -1;
    const off_t at = off_t((c.block + 1) * 1024 + c.offset);
    ASSERT_NE(readFileAt(lp.file, 2, at), std::vector<uint8_t>({0, 31}));
    writeFileAt(lp.file, {0, 31}, at);

    rlReader r;
    rlinitn(ctx, &r, 0, nullptr);
    const uint8_t* n = nullptr;
    int rc, read = 0;
    while ((rc = rlBiReadNext(ctx, &r, &n)) == 1) read += n[RLN_CODE] != RL_INMEM;
    EXPECT_EQ(rc, -5111);
    EXPECT_EQ(read, c.whole);
    EXPECT_EQ(r.tornOffset, -1);
  }
}

// With no position kept (a crash with nothing to redo) the log reopens at
// its end as found: the next note follows the last whole one at once.
TEST(BiForward, ALogReopenedAtItsEndAsFoundReadsOn) {
  LogPool lp({}, 1024, 16);
  dsmContext* ctx = lp.p.as(0);
  put(ctx, 100);
  put(ctx, 300);
  rlbiflsh(ctx, -1);
  for (rlbuf* b = rlBiCtl(ctx)->qall; b; b = b->qnext) b->bk.bt_dbkey = -1;
  rlReader asFound;  // block 0, offset 0: no kept position
  asFound.posBlock = 0;
  asFound.posOffset = 0;
  expectReopenedLogReadsOn(ctx, asFound, 2, 100, false);
}

TEST(BiRead, ATooNewVersionIsFatalBackwardToo) {
  LogPool lp({}, 1024, 16);
  dsmContext* ctx = lp.p.as(0);
  std::vector<uint8_t> older;
  put(ctx, 80, &older);
  put(ctx, 64, nullptr, 2);
  rlBiCursor c = rlBiEnd(ctx);
  std::vector<uint8_t> got;
  EXPECT_EQ(rlBiReadPrev(ctx, &c, &got), -11731);
  // The cursor is before the refused note: the one before it reads next.
  EXPECT_EQ(rlBiReadPrev(ctx, &c, &got), 1);
  EXPECT_EQ(got, older);

  daktest::ForkedEnd end = daktest::forkChild([] {
    LogPool child({}, 1024, 16);
    child.p.env.echo = true;
    dsmContext* cx = child.p.as(0);
    put(cx, 80);
    put(cx, 64, nullptr, 2);
    rlBiCursor e = rlBiEnd(cx);
    std::vector<uint8_t> n;
    rlrdprv(cx, &e, &n);
    std::printf("SURVIVED\n");
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_NE(end.out.find("MSG 11730 |0|379\n"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("MSG 11731 |rlrdprv:|82|2|1\n"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos);
}

// A note whose leading length word differs from its trailing one was
// damaged: read backward it is refused as unsound (3831), as the forward
// reader refuses it (7167), never handed over whole.
TEST(BiRead, DifferingLengthWordsAreRefusedBackward) {
  LogPool lp({}, 1024, 16);
  dsmContext* ctx = lp.p.as(0);
  put(ctx, 80);
  const Pos mid = put(ctx, 120);
  std::vector<uint8_t> last;
  put(ctx, 64, &last);
  ASSERT_EQ(mid.block, rlBiCtl(ctx)->curBlk);
  auto* b = const_cast<uint8_t*>(rlbird(ctx, mid.block));
  ASSERT_EQ(b[mid.offset] << 8 | b[mid.offset + 1], 120);
  b[mid.offset + 1] = 128;  // the leading word says 128, the trailing one 120
  rlBiCursor c = rlBiEnd(ctx);
  std::vector<uint8_t> got;
  ASSERT_EQ(rlBiReadPrev(ctx, &c, &got), 1);
  EXPECT_EQ(got, last);
  EXPECT_EQ(rlBiReadPrev(ctx, &c, &got), -3831);
}

TEST(BiForward, ATornLastBlockEndsAlikeForThePinnedReaderAndItsHeldBlockStep) {
  // Redo reads a pinned log through the held-block step first: a tear must
  // end it where the plain reader ends, at each place of the cluster the
  // torn block can lie (its first block, with the 128-byte header and the
  // snapshot, a middle block, its last block), and the log reopened there
  // reads on. The tear: zeros from byte 512 of the block.
  struct Case {
    const char* name;
    std::vector<uint32_t> sizes;  // after the snapshot; empty: fill to block 15
    uint64_t torn;                // the torn block
    int whole;                    // the notes before the end (not the snapshot)
    Pos pos, at;                  // where the log ends, and the note it ends before
  };
  const std::vector<Case> cases = {
      // n0 at 236 (100), n1 at 336 (300) across 512.
      {"the cluster's first block", {100, 300, 200}, 0, 1, {0, 335}, {0, 336}},
      {"a middle block, a note across the tear", {100, 1092, 595, 300, 300}, 2, 4, {2, 322}, {2, 323}},
      {"a block whose first note follows a full block", {100, 1092, 596, 600}, 2, 3, {1, 1023}, {2, 24}},
      // 200-byte notes up to 436 of block 15, then one of 400 across 512.
      {"the cluster's last block", {}, 15, 76, {15, 435}, {15, 436}},
  };
  for (const Case& c : cases) {
    for (int way = 0; way < 3; ++way) {
      const char* const kinds[] = {"plain reader", "pinned reader", "pinned reader and held-block step"};
      SCOPED_TRACE(std::string(c.name) + ", " + kinds[way]);
      LogPool lp({}, 1024, 16);
      dsmContext* ctx = lp.p.as(0);
      bictl* bi = rlBiCtl(ctx);
      if (c.sizes.empty()) {
        for (int i = 0; i < 200 && !(bi->curBlk == 15 && bi->curOfst > 300); ++i) put(ctx, 200);
        ASSERT_TRUE(bi->rlcurr == 0 && bi->curBlk == 15 && bi->curOfst == 436);
        put(ctx, 400);
      } else {
        for (uint32_t s : c.sizes) put(ctx, s);
      }
      rlbiflsh(ctx, -1);
      for (rlbuf* b = bi->qall; b; b = b->qnext) b->bk.bt_dbkey = -1;
      writeFileAt(lp.file, std::vector<uint8_t>(512, 0), off_t((c.torn + 1) * 1024 + 512));

      rlReader r;
      rlinitn(ctx, &r, 0, nullptr);
      if (way > 0) r.pinned = bi;
      const uint8_t* n = nullptr;
      int rc = 0, read = 0;
      for (;;) {
        n = way == 2 ? rlrdnxtHeld(&r) : nullptr;
        if (!n && (rc = rlBiReadNext(ctx, &r, &n)) != 1) break;
        read += n[RLN_CODE] != RL_INMEM;
      }
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(read, c.whole);
      EXPECT_EQ(r.posBlock, c.pos.block);
      EXPECT_EQ(r.posOffset, c.pos.offset);
      EXPECT_EQ(r.tornBlock, c.at.block);
      EXPECT_EQ(r.tornOffset, c.at.offset);
      EXPECT_EQ(r.eol, -1);
      EXPECT_EQ(rlrdnxtHeld(&r), nullptr);
      if (rc != 0) continue;

      expectReopenedLogReadsOn(ctx, r, c.whole, 300, true);
    }
  }
}
