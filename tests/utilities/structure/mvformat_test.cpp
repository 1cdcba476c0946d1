// Extent formatting against a reader written in Python's struct from the
// block tables alone: the first master block field by field, the blocks of
// a Type I area, the first cluster of a Type II area with its checksums
// recomputed, empty blocks, and the log kinds; and the batches mvefmt
// writes, counted through the I/O table's write slot.
#include <algorithm>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/fma.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/exthdr_format.h"
#include "engine/storage/objblk_format.h"
#include "support/oracle.h"
#include "sttest.h"
#include "utilities/structure/mvfile.h"
#include "utilities/structure/mvformat.h"

using namespace sttest;

namespace {

// The reader: one line per file "path bs area rb c n kind flags first
// enabled active"; prints "ok" or the first difference per file.
const char* kReader = R"PY(
import struct, sys
def data_block(area, b, rb, c, bs, n, flags, enabled, active):
    blk = bytearray(bs)
    t2 = c > 1
    r = c - 1 if t2 else (3 if area == 6 else 2)
    dbkey = b << rb
    hlen = (80 if (b + 1) % c == 0 else 76 if b % c == 0 else 64) if t2 else 16
    def hdr(t, ch, inc):
        blk[4] = t; blk[5] = ch; struct.pack_into('=H', blk, 6, inc)
    if b > r:
        hdr(7, 127, 0)
    elif b == 1 and area == 6:
        hdr(1, 127, 1)
        struct.pack_into('=H', blk, 16, bs + 150)
        struct.pack_into('=H', blk, 28, 2 if flags & 0x400 else 0x10)
        # Marked unfinished until its create (or rbcreate) closes it.
        struct.pack_into('=H', blk, 34, 2)
        if flags & 0x400: struct.pack_into('=i', blk, 636, -1)
        blk[138] = 19
        struct.pack_into('=I', blk, 620, 3 << rb)
        struct.pack_into('=HH', blk, 228, 8192, 8192)
        struct.pack_into('=H', blk, 132, 8)
        struct.pack_into('=Q', blk, 252, active)
        struct.pack_into('=Q', blk, 260, enabled)
        struct.pack_into('=HH', blk, 680, bin(enabled).count('1'), bin(active).count('1'))
    elif b == 1:
        hdr(9, 127, 1)
    elif b == 2:
        hdr(12, 127, 1)
        struct.pack_into('=qq', blk, hlen + 0x60, n, r)
        if t2:
            struct.pack_into('=q', blk, hlen + 0x08, 7 << rb)
            struct.pack_into('=q', blk, hlen + 0x70, c - 7)
            struct.pack_into('=q', blk, hlen + 0x2c, (c - 1) << rb)
            struct.pack_into('=H', blk, hlen + 0x46, 8)
    elif b == 3 and not t2:
        hdr(6, 127, 1)
    elif b == 3:
        hdr(16, 127, 1)
        struct.pack_into('=I', blk, hlen + 0x10, 1)
        struct.pack_into('=q', blk, hlen + 0x14, 1 << rb)
        struct.pack_into('=q', blk, hlen + 0x24, 1 << rb)
        struct.pack_into('=q', blk, hlen + 0x1c, c << rb)
    elif b == 4:
        hdr(17, 127, 1)
    elif b == 5:
        hdr(15, 127, 1)
    elif b == 6:
        hdr(14, 127, 1)
        struct.pack_into('=I', blk, hlen + 0x10, 1)
        struct.pack_into('=I', blk, hlen + 0x24, 8)
        struct.pack_into('=q', blk, hlen + 0x1c, 2 << rb)
    else:
        hdr(4, 0, 1)
        nxt = dbkey + (1 << rb) if b < c - 1 else 0
        struct.pack_into('=q', blk, 40, nxt)
        struct.pack_into('=I', blk, 8, nxt if nxt < 2**31 else 0x80000000)
    struct.pack_into('=I', blk, 0, dbkey if dbkey < 2**31 else 0x80000000)
    if t2:
        struct.pack_into('=q', blk, 32, dbkey)
        struct.pack_into('=H', blk, 22, 8)
        struct.pack_into('=H', blk, 18, hlen)
        if b != 1: struct.pack_into('=q', blk, 24, 2 << rb)
    return blk
def log_block(kind, bs):
    blk = bytearray(bs)
    if kind == 0x200: struct.pack_into('=I', blk, 8, 7)
    else:
        struct.pack_into('=I', blk, 12, 7)
        if kind == 0x100: struct.pack_into('=I', blk, 120, 2)
    return blk
def check(line):
    p, bs, area, rb, c, n, kind, flags, first, enabled, active = line.split()
    bs, area, rb, c, n, kind, flags, first, enabled, active = map(int, (bs, area, rb, c, n, kind, flags, first, enabled, active))
    raw = open(p, 'rb').read()
    if len(raw) != (n + 1) * bs: return 'size %d' % len(raw)
    ver, typ = struct.unpack_from('=HH', raw, 16)
    if ver != bs + 150 or typ != kind: return 'header %d %d' % (ver, typ)
    if raw[40:bs] != bytes(bs - 40): return 'header tail'
    for i in range(1, n + 1):
        got = raw[i * bs:(i + 1) * bs]
        if kind != 0x40:
            want = log_block(kind, bs)
        else:
            b = (first >> rb) + i - 1
            want = data_block(area, b, rb, c, bs, n, flags, enabled, active)
            if c > 1:
                words = struct.unpack('=%dH' % (bs // 2), got)
                if sum(words) % 65536 != 0: return 'block %d checksum' % i
                got = got[:16] + b'\0\0' + got[18:]
        if got != bytes(want):
            at = next(k for k in range(bs) if got[k] != want[k])
            return 'block %d byte %d: %d not %d' % (i, at, got[at], want[at])
    return 'ok'
for line in sys.stdin.read().split('\n'):
    if line.strip(): print(check(line))
)PY";

struct Layout {
  int32_t blockSize;
  int32_t area;
  uint16_t recbits;
  uint16_t cluster;
  int64_t n;
  uint16_t kind;
  int flags;
  int64_t first;  // first dbkey; 0: block 1
};

std::vector<Layout> layouts() {
  std::vector<Layout> out;
  for (int32_t bs : {1024, 2048, 4096, 8192}) {
    const uint16_t rb = bs == 8192 ? 6 : 5;
    out.push_back({bs, 6, rb, 1, 40, DBMDB, 0, 0});             // schema area, void
    out.push_back({bs, 6, rb, 1, 20, DBMDB, MVFMT_RBCREATE, 0});  // rbcreate
    out.push_back({bs, 7, 3, 1, 20, DBMDB, 0, 0});              // Type I data area
    out.push_back({bs, 8, 6, 8, 24, DBMDB, 0, 0});              // Type II, clusters of 8
    out.push_back({bs, 9, 4, 64, 130, DBMDB, 0, 0});            // Type II, clusters of 64
    out.push_back({bs, 8, 6, 8, 20, DBMDB, 0, int64_t{25} << 6});  // a second extent
    out.push_back({bs, 3, 0, 1, 33, DBMBI, 0, 0});
    out.push_back({bs, 30, 0, 1, 33, DBMAI, 0, 0});
    out.push_back({bs, 4, 0, 1, 19, DBMTL, 0, 0});
  }
  // Dbkeys past 31 bits: bk_dbkey takes 0x80000000.
  out.push_back({4096, 10, 8, 512, 40, DBMDB, 0, (int64_t{1} << 32) + (int64_t{600} << 8)});
  return out;
}

EXTHDR headerOf(int32_t blockSize, uint16_t kind) {
  EXTHDR h{};
  h.dbVersion = static_cast<uint16_t>(blockSize + 150);
  h.extentType = kind;
  h.creationDate[0] = h.creationDate[1] = 1700000000;
  return h;
}

TEST(MvFormat, BlocksMatchTheTables) {
  Scratch s;
  uint64_t enabled = 0, active = 0;
  ASSERT_EQ(fmaFeatureGetFBM(nullptr, FMA_FBM_NEW_ENABLED, 8, &enabled, FMA_FBM_NEW_ACTIVE, 8,
                             &active, 0),
            0);
  std::ostringstream lines;
  int made = 0;
  for (const Layout& l : layouts()) {
    const std::string path = s.path("x" + std::to_string(made++));
    mvFile* f = mvCreateFile(nullptr, path.c_str(), MVFILE_WRITE);
    ASSERT_NE(f, nullptr);
    const EXTHDR h = headerOf(l.blockSize, l.kind);
    const int64_t first = l.first ? l.first : int64_t{1} << l.recbits;
    const int64_t next = mvefmt(nullptr, f, path.c_str(), &h, l.area, first, 0, l.n, l.blockSize,
                                l.flags, l.recbits, l.cluster);
    mvCloseFile(nullptr, &f);
    EXPECT_EQ(next, first + (l.n << l.recbits)) << path;
    lines << path << ' ' << l.blockSize << ' ' << l.area << ' ' << l.recbits << ' ' << l.cluster
          << ' ' << l.n << ' ' << l.kind << ' ' << l.flags << ' ' << first << ' ' << enabled << ' '
          << active << '\n';
  }
  const std::string verdict = daktest::python(kReader, lines.str());
  std::istringstream in(verdict);
  std::string line;
  int i = 0;
  while (std::getline(in, line)) {
    EXPECT_EQ(line, "ok") << "layout " << i;
    ++i;
  }
  EXPECT_EQ(i, made) << verdict;
}

// Counts the blocks of every buffered write and passes it on.
std::vector<int> writes;
int countingWrite(dsmContext* ctx, iotbl* io, bkIoCounters* c, int64_t at, void* buf, int count,
                  int shift) {
  writes.push_back(count);
  return bkioWriteBuffered(ctx, io, c, at, buf, count, shift);
}

// Each 8 MB written starts the file's write-back: -1 among the batches.
int countingWriteback(int) {
  writes.push_back(-1);
  return 0;
}

// n batches of `size` blocks.
std::vector<int> batches(int n, int size) { return std::vector<int>(size_t(n), size); }
std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(MvFormat, WritesGoOutIn64KBatches) {
  struct Case {
    int32_t blockSize;
    int64_t n;
    std::vector<int> batches;  // after the header's single block
  };
  const Case cases[] = {
      {4096, 100, {16, 16, 16, 16, 16, 16, 4}},
      {1024, 64, {64}},
      {8192, 17, {8, 8, 1}},
      {2048, 0, {}},
      // 8 MB is 2048 blocks of 4 KB: 128 batches, then the write-back.
      {4096, 2100, batches(128, 16) + std::vector<int>{-1} + batches(3, 16) + std::vector<int>{4}},
      {8192, 2048, batches(128, 8) + std::vector<int>{-1} + batches(128, 8) + std::vector<int>{-1}},
  };
  Scratch s;
  for (const Case& c : cases) {
    writes.clear();
    bkioFunctions.writeBuffered = countingWrite;
    bkioFunctions.writeback = countingWriteback;
    const std::string path = s.path("w" + std::to_string(c.blockSize));
    std::filesystem::remove(path);  // a block size seen before: made anew
    mvFile* f = mvCreateFile(nullptr, path.c_str(), MVFILE_WRITE);
    ASSERT_NE(f, nullptr);
    const EXTHDR h = headerOf(c.blockSize, DBMDB);
    const int64_t next =
        mvefmt(nullptr, f, path.c_str(), &h, 7, 32, 0, c.n, c.blockSize, 0, 5, 1);
    mvCloseFile(nullptr, &f);
    bkioFunctionsReset();
    EXPECT_EQ(next, 32 + (c.n << 5));
    std::vector<int> want = {1};
    want.insert(want.end(), c.batches.begin(), c.batches.end());
    EXPECT_EQ(writes, want) << c.blockSize << " x " << c.n;
    EXPECT_EQ(std::filesystem::file_size(path), uint64_t(c.n + 1) * uint64_t(c.blockSize));
  }
}

// A write that moves nothing: the file goes and the result is -1 (9423).
int failingWrite(dsmContext*, iotbl*, bkIoCounters*, int64_t at, void*, int, int) {
  if (at == 0) return 1;  // the header passes
  errno = EINVAL;  // given up at once
  return -1;
}

TEST(MvFormat, AFailedBatchRemovesTheFile) {
  Scratch s;
  daktest::useBuiltMessagesWithHistory();
  daktest::MsgMark mark;
  const std::string path = s.path("fails");
  bkioFunctions.writeBuffered = failingWrite;
  mvFile* f = mvCreateFile(nullptr, path.c_str(), MVFILE_WRITE);
  ASSERT_NE(f, nullptr);
  const EXTHDR h = headerOf(4096, DBMDB);
  int64_t next = 0;
  {
    daktest::Captured out;
    next = mvefmt(nullptr, f, path.c_str(), &h, 7, 32, 0, 40, 4096, 0, 5, 1);
  }
  mvCloseFile(nullptr, &f);
  bkioFunctionsReset();
  EXPECT_EQ(next, -1);
  EXPECT_FALSE(std::filesystem::exists(path));
  const std::vector<int> seen = mark.numbers();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 9423);
}

// A device given as an extent is the administrator's, not a file the run
// made: a failed batch leaves its node where it is (a node of the null
// device stands in for a disk's). Removed, the disk's name was gone from
// /dev until the system made it again.
TEST(MvFormat, AFailedBatchLeavesADeviceInPlace) {
  Scratch s;
  const std::string path = s.path("device");
  if (::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
    GTEST_SKIP() << "no device node can be made here";
  daktest::useBuiltMessagesWithHistory();
  daktest::MsgMark mark;
  bkioFunctions.writeBuffered = failingWrite;
  mvFile* f = mvOpenFile(nullptr, path.c_str(), MVFILE_WRITE);
  ASSERT_NE(f, nullptr);
  const EXTHDR h = headerOf(4096, DBMDB);
  int64_t next = 0;
  {
    daktest::Captured out;
    next = mvefmt(nullptr, f, path.c_str(), &h, 7, 32, 0, 40, 4096, 0, 5, 1);
  }
  mvCloseFile(nullptr, &f);
  bkioFunctionsReset();
  EXPECT_EQ(next, -1);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << "the device node was removed";
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  const std::vector<int> seen = mark.numbers();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 9423);
}

// The files hold their fields least significant byte first, as every
// reader of the database's files takes them (the engine's, and the
// independent reader of the documented layouts, which refuses a host of the
// other order): the tables' reader run with every field read explicitly
// little-endian, whatever this host's order.
TEST(MvFormat, BlocksAreLittleEndian) {
  Scratch s;
  uint64_t enabled = 0, active = 0;
  ASSERT_EQ(fmaFeatureGetFBM(nullptr, FMA_FBM_NEW_ENABLED, 8, &enabled, FMA_FBM_NEW_ACTIVE, 8,
                             &active, 0),
            0);
  std::string reader = kReader;
  for (size_t at = 0; (at = reader.find("'=", at)) != std::string::npos; ++at) reader[at + 1] = '<';
  ASSERT_EQ(reader.find("'="), std::string::npos);
  std::ostringstream lines;
  int made = 0;
  for (const Layout& l : layouts()) {
    const std::string path = s.path("le" + std::to_string(made++));
    mvFile* f = mvCreateFile(nullptr, path.c_str(), MVFILE_WRITE);
    ASSERT_NE(f, nullptr);
    const EXTHDR h = headerOf(l.blockSize, l.kind);
    const int64_t first = l.first ? l.first : int64_t{1} << l.recbits;
    ASSERT_GE(mvefmt(nullptr, f, path.c_str(), &h, l.area, first, 0, l.n, l.blockSize, l.flags,
                     l.recbits, l.cluster),
              0);
    mvCloseFile(nullptr, &f);
    lines << path << ' ' << l.blockSize << ' ' << l.area << ' ' << l.recbits << ' ' << l.cluster
          << ' ' << l.n << ' ' << l.kind << ' ' << l.flags << ' ' << first << ' ' << enabled << ' '
          << active << '\n';
  }
  std::istringstream in(daktest::python(reader.c_str(), lines.str()));
  std::string line;
  int i = 0;
  for (; std::getline(in, line); ++i) EXPECT_EQ(line, "ok") << "layout " << i;
  EXPECT_EQ(i, made);
}

// A data area's first cluster as the engine lays it out when it makes an
// area (bkFormatAreaBlocks) and as an extent's format lays it: the same
// bytes, block by block, but for the fields the two leave differently by
// design (the area block's own header, block 3 of a Type I area, which the
// engine does not make; the Type II checksum, recomputed over the rest).
TEST(MvFormat, AFirstClusterIsTheEnginesOwn) {
  struct Case {
    int32_t blockSize;
    uint16_t recbits, cluster;
  };
  for (const Case& c : {Case{1024, 5, 1}, Case{4096, 6, 1}, Case{4096, 6, 8}, Case{8192, 4, 64},
                        Case{2048, 8, 512}}) {
    SCOPED_TRACE(std::to_string(c.blockSize) + "/" + std::to_string(c.cluster));
    const bool type2 = c.cluster > 1;
    const int64_t blocks = type2 ? c.cluster - 1 : 2;
    const int64_t total = 1000;
    std::vector<uint8_t> engine(size_t(blocks * c.blockSize), 0);
    ASSERT_EQ(bkFormatAreaBlocks(engine.data(), blocks, c.blockSize, c.recbits, c.cluster,
                                 type2 ? 2 : 1, total),
              0);
    std::vector<uint8_t> mine(size_t(c.blockSize));
    for (int64_t b = 2; b <= blocks; ++b) {
      SCOPED_TRACE(b);
      mvFormatBlock(7, b << c.recbits, c.recbits, c.cluster, mine.data(), c.blockSize, total, 0);
      const uint8_t* theirs = engine.data() + (b - 1) * c.blockSize;
      for (int32_t at = 0; at < c.blockSize; ++at) {
        if (type2 && (at == 16 || at == 17)) continue;  // the checksum
        ASSERT_EQ(int{mine[size_t(at)]}, int{theirs[at]}) << "byte " << at;
      }
      if (type2) {
        EXPECT_EQ(bkBlockSum(mine.data(), c.blockSize), 0);
      }
    }
  }
}

TEST(MvFormat, ObjectBlockKeepsItsTotalWhenAsked) {
  std::vector<uint8_t> block(4096, 0xee);
  std::memset(block.data(), 0, 16);
  const int64_t old = 12345;
  std::memcpy(block.data() + 16 + 0x60, &old, 8);
  mvFormatBlock(7, 2 << 5, 5, 1, block.data(), 4096, 99, MVFMT_KEEP_TOTAL);
  int64_t total = 0, hiwater = 0;
  std::memcpy(&total, block.data() + 16 + 0x60, 8);
  std::memcpy(&hiwater, block.data() + 16 + 0x68, 8);
  EXPECT_EQ(total, old);
  EXPECT_EQ(hiwater, 2);
  mvFormatBlock(7, 2 << 5, 5, 1, block.data(), 4096, 99, 0);
  std::memcpy(&total, block.data() + 16 + 0x60, 8);
  EXPECT_EQ(total, 99);
  EXPECT_EQ(block[4000], 0);  // cleared
}

}  // namespace

namespace {

// A create's read makes every extent it names: sizes against a model of
// the sizing rules, the area object block's total over all the area's
// extents, every block's dbkey following on from the previous extent.
TEST(MvFormat, ACreateMakesEveryExtentItsSize) {
  const char* model = R"PY(
import sys, struct
bs = int(sys.argv[1]) if len(sys.argv) > 1 else 0
for line in sys.stdin.read().split('\n'):
    if not line.strip(): continue
    bs, kind, fixed, size, cluster = line.split()
    bs, fixed, size, cluster = int(bs), int(fixed), int(size), int(cluster)
    if fixed: n = size * 1024 // bs - 1
    elif kind == 'd': n = (max(32768 // bs, cluster) + 15) // 16 * 16 - 1
    elif kind == 'b': n = 32768 // bs - 1
    else: n = 131072 // bs - 1
    print((n + 1) * bs)
)PY";
  for (uint16_t bs : {1024, 4096, 8192}) {
    SCOPED_TRACE(bs);
    Scratch s;
    mvstSettings = {};
    const std::string text =
        "b @ f 128\nb @\nd @\nd \"A\":7 @ f 256\nd \"A\":7 @\n"
        "d \"B\":8,64;8 @ f 512\nd \"B\":8,64;8 @ f 512\nd \"B\":8,64;8 @\n"
        "a @\nt @ f 512\n";
    // The reader keeps the description's own order within each group:
    // before-image first, then the schema area, then the rest.
    const Read r = readSt(s, text, MVRD_CREATE, 0, bs);
    ASSERT_EQ(r.rc, 10) << r.text;
    std::ostringstream in;
    for (const mvStExtent& e : r.records) {
      const int kind = e.flags & MVST_KIND_MASK;
      const char k = kind == MVST_KIND_DATA ? 'd' : kind == MVST_KIND_BI ? 'b'
                     : kind == MVST_KIND_TL ? 't' : 'a';
      in << bs << ' ' << k << ' ' << ((e.flags & MVST_FIXED) ? 1 : 0) << ' ' << e.size << ' '
         << (e.clusterSize == kMvStUnset ? 1 : e.clusterSize) << '\n';
    }
    std::istringstream want(daktest::python(model, in.str()));
    int64_t blocks7 = 0, blocks8 = 0;
    for (const mvStExtent& e : r.records) {
      std::string line;
      ASSERT_TRUE(std::getline(want, line));
      EXPECT_EQ(std::to_string(std::filesystem::file_size(e.path)), line) << e.path;
      EXPECT_EQ(int64_t(std::filesystem::file_size(e.path)) / bs - 1,
                mvExtentFormatBlocks(&e, bs));
      if (e.areaNumber == 7) blocks7 += mvExtentFormatBlocks(&e, bs);
      if (e.areaNumber == 8) blocks8 += mvExtentFormatBlocks(&e, bs);
    }
    // Object block totals: Type I at 16 + 0x60, Type II after its 64-byte
    // header, whose checksum still holds.
    auto objectBlock = [&](const std::string& path) {
      std::vector<uint8_t> b(bs);
      const int fd = ::open(path.c_str(), O_RDONLY);
      EXPECT_EQ(::pread(fd, b.data(), bs, 2 * bs), bs);
      ::close(fd);
      return b;
    };
    const auto o7 = objectBlock(s.path("sales_7.d1"));
    const auto o8 = objectBlock(s.path("sales_8.d1"));
    int64_t t7 = 0, t8 = 0;
    std::memcpy(&t7, o7.data() + 16 + 0x60, 8);
    std::memcpy(&t8, o8.data() + 64 + 0x60, 8);
    EXPECT_EQ(t7, blocks7);
    EXPECT_EQ(t8, blocks8);
    uint32_t sum = 0;
    for (int i = 0; i < bs; i += 2) sum += uint32_t(o8[i]) | uint32_t(o8[i + 1]) << 8;
    EXPECT_EQ(sum % 65536, 0u);
    // The second extent of area 8 goes on from the first one's last dbkey.
    std::vector<uint8_t> first(8);
    const int fd = ::open(s.path("sales_8.d2").c_str(), O_RDONLY);
    ASSERT_EQ(::pread(fd, first.data(), 8, bs), 8);
    ::close(fd);
    int32_t dbkey = 0;
    std::memcpy(&dbkey, first.data(), 4);
    EXPECT_EQ(dbkey, int32_t((512 * 1024 / bs) << 6));
    // The master block sits in block 1 of the schema area, void.
    std::vector<uint8_t> mb(bs);
    const int fm = ::open(s.path("sales.d1").c_str(), O_RDONLY);
    ASSERT_EQ(::pread(fm, mb.data(), bs, bs), bs);
    ::close(fm);
    EXPECT_EQ(mb[4], 1);
    EXPECT_EQ(mb[28], 0x10);
  }
}

// The total a create's later extents add to their area's object block is
// the one the engine's reader of that block takes, and the one a reader of
// the documented layout takes least significant byte first; a Type II
// block's checksum still holds.
TEST(MvFormat, AnAreasTotalIsReadAsTheEngineReadsIt) {
  const char* reader = R"PY(
import sys, struct
for line in sys.stdin.read().split('\n'):
    if not line.strip(): continue
    path, bs, t2 = line.split()
    bs, t2 = int(bs), int(t2)
    blk = open(path, 'rb').read()[2 * bs:3 * bs]
    hlen = struct.unpack_from('<H', blk, 18)[0] if t2 else 16
    ok = (not t2) or sum(struct.unpack('<%dH' % (bs // 2), blk)) % 65536 == 0
    print(struct.unpack_from('<q', blk, hlen + 96)[0] if ok else 'checksum')
)PY";
  for (uint16_t bs : {1024, 8192}) {
    SCOPED_TRACE(bs);
    Scratch s;
    mvstSettings = {};
    const Read r = readSt(s,
                          "b @\nd @\nd \"B\":8,64;8 @ f 512\nd \"A\":7 @ f 256\n"
                          "d \"B\":8,64;8 @ f 1024\nd \"A\":7 @\nd \"B\":8,64;8 @\n",
                          MVRD_CREATE, 0, bs);
    ASSERT_EQ(r.rc, 7) << r.text;
    std::map<uint32_t, int64_t> want;
    for (const mvStExtent& e : r.records)
      if (e.areaNumber >= 7) want[e.areaNumber] += mvExtentFormatBlocks(&e, bs);
    std::ostringstream in;
    for (const auto& [area, blocks] : want) {
      const std::string path = s.path("sales_" + std::to_string(area) + ".d1");
      in << path << ' ' << bs << ' ' << (area == 8 ? 1 : 0) << '\n';
      std::vector<uint8_t> block(bs);
      const int fd = ::open(path.c_str(), O_RDONLY);
      ASSERT_EQ(::pread(fd, block.data(), bs, 2 * bs), bs);
      ::close(fd);
      const int32_t at = bkObjectBlockBodyRead(nullptr, block.data(), bs, area == 8);
      ASSERT_GT(at, 0) << area;
      OBJBLK o{};
      std::memcpy(&o, block.data() + at, sizeof o);
      EXPECT_EQ(o.totalBlocks, blocks) << area;
    }
    std::istringstream out(daktest::python(reader, in.str()));
    for (const auto& [area, blocks] : want) {
      std::string line;
      ASSERT_TRUE(std::getline(out, line));
      EXPECT_EQ(line, std::to_string(blocks)) << area;
    }
  }
}

// An area's extents named apart from each other in the description (another
// area's between them) number their blocks on from the area's own last
// block: each block of an area carries the dbkey of its place in the area.
// The later extent went on from the dbkey of whichever extent came before
// it in the list, another area's.
TEST(MvFormat, AnAreasExtentsGoOnFromItsOwnBlocksWhateverLiesBetween) {
  const uint16_t bs = 4096;
  Scratch s;
  mvstSettings = {};
  const std::string text =
      "b @\nd @\nd \"A\":7,32 @ f 64\nd \"B\":8,64 @ f 128\nd \"A\":7,32 @ f 64\n"
      "d \"C\":9,64;8 @ f 512\nd \"B\":8,64 @\nd \"A\":7,32 @ f 128\nd \"C\":9,64;8 @\n";
  const Read r = readSt(s, text, MVRD_CREATE, 0, bs);
  ASSERT_EQ(r.rc, 9) << r.text;
  std::map<uint32_t, int64_t> placed;  // blocks of each area so far
  int checked = 0;
  for (const mvStExtent& e : r.records) {
    if ((e.flags & MVST_KIND_MASK) != MVST_KIND_DATA) continue;
    SCOPED_TRACE(e.path);
    const int fd = ::open(e.path, O_RDONLY);
    ASSERT_GE(fd, 0);
    const int64_t blocks = int64_t(std::filesystem::file_size(e.path)) / bs;
    for (int64_t b = 1; b < blocks; ++b) {
      uint32_t dbkey = 0;
      ASSERT_EQ(::pread(fd, &dbkey, 4, b * bs), 4);
      ASSERT_EQ(dbkey, uint32_t((placed[e.areaNumber] + b) << e.recordBits)) << "block " << b;
      ++checked;
    }
    ::close(fd);
    placed[e.areaNumber] += blocks - 1;
  }
  EXPECT_EQ(placed.size(), 4u);
  EXPECT_GT(checked, 0);
}

// New database files: read and write for owner and group, less the umask.
TEST(MvFormat, NewFilesTakeTheDatabaseMode) {
  Scratch s;
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{027}, mode_t{077}}) {
    const mode_t old = ::umask(mask);
    const std::string path = s.path("m" + std::to_string(mask));
    mvFile* f = mvCreateFile(nullptr, path.c_str(), MVFILE_WRITE);
    ::umask(old);
    ASSERT_NE(f, nullptr);
    mvCloseFile(nullptr, &f);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660 & ~mask) << std::oct << mask;
  }
}

}  // namespace

// Every new extent is flushed to disk before the database names it; an
// extent that cannot be flushed counts as not made, and when it is a vital
// one every file of the run goes. The flushes wait until every extent is
// written, each extent's write-back having been started once it was done.
TEST(MvFormat, EveryExtentIsFlushedBeforeItCounts) {
  static int flushes = 0;
  static int failAt = 0;  // the flush that fails (0: none)
  static std::string events;  // w: a write, h: a write-back started, s: a flush
  struct Reset {
    ~Reset() { bkioFunctionsReset(); }
  } reset;
  bkioFunctions.sync = [](int) {
    events += 's';
    ++flushes;
    if (flushes == failAt) {
      errno = EIO;
      return -1;
    }
    return 0;
  };
  bkioFunctions.writeBuffered = [](dsmContext* ctx, iotbl* io, bkIoCounters* counters,
                                   int64_t at, void* buffer, int count, int shift) {
    events += 'w';
    return bkioWriteBuffered(ctx, io, counters, at, buffer, count, shift);
  };
  bkioFunctions.writeback = [](int) {
    events += 'h';
    return 0;
  };
  const std::string text = "b @\nd @\nd \"A\":7 @ f 256\na @\n";
  struct Case {
    int failAt;
    int rc;              // extents made
    int flushes;         // flushes asked for
    bool filesLeft;
    std::vector<int> messages;
  } cases[] = {{0, 4, 4, true, {}},
               {2, 0, 2, false, {17031, 8374}},  // the schema area's first extent
               {3, 2, 3, true, {17031}}};        // a data area's: the read stops there
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failAt);
    Scratch s;
    mvstSettings = {};
    flushes = 0;
    failAt = c.failAt;
    events.clear();
    const Read r = readSt(s, text, MVRD_CREATE, 0, 4096);
    EXPECT_EQ(r.rc, c.rc) << r.text;
    EXPECT_EQ(flushes, c.flushes);
    EXPECT_EQ(std::count(events.begin(), events.end(), 'h'), 4) << events;
    EXPECT_LT(events.find_last_of('w'), events.find('s')) << events;
    EXPECT_EQ(events.find_first_not_of('s', events.find('s')), std::string::npos) << events;
    for (const char* file : {"sales.b1", "sales.d1", "sales_7.d1", "sales.a1"})
      EXPECT_EQ(std::filesystem::exists(s.path(file)), c.filesLeft) << file;
    std::vector<int> seen;
    for (int n : r.messages)
      if (n == 17031 || n == 8374) seen.push_back(n);
    EXPECT_EQ(seen, c.messages) << r.text;
  }
}
