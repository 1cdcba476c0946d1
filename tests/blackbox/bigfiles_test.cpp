// Extents past 4 GiB on a real file system, kept sparse so that they cost
// a few megabytes of disk: a data area whose variable extent is stretched
// past 2^32 bytes with its high-water mark moved up to there, and a
// before-image ring with a cluster linked in past 2^32 bytes. Rows, notes,
// a kill and the recovery that follows must put every block at the offset
// its number gives; Python reads the bytes there, and the file's data
// regions (SEEK_DATA) show that nothing landed at an offset cut to 32 bits.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>

#include "support/child.h"
#include "support/oracle.h"

using daktest::Child;
using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace bigfiles_test {

namespace {

const std::string kProbe = std::string(DAK_TEST_BINARY_DIR) + "/smprobe";
const std::string kFixture = std::string(DAK_TEST_BINARY_DIR) + "/dbfixture";
constexpr int64_t kFourGiB = int64_t{1} << 32;
constexpr int kDataBlock = 4096;  // the structure create's default
constexpr int kLogBlock = 8192;   // the before-image block of a new database
constexpr int kClusterBlocks = 128;  // the 1 MB clusters of truncate bi -bi 1024

// A database of Type II data area 7 (64 rows a block, clusters of 8) in a
// variable extent, its schema copied from the empty seed: its path.
std::string makeBase(const InstallTree& t, const std::string& name) {
  const std::string base = t.work() + "/" + name;
  std::ofstream(base + ".st") << "b .\nd \"Schema Area\" .\nd \"Data\":7,64;8 .\n";
  RunResult r = t.dbutil({"dakstrct", "create", base, base + ".st"});
  EXPECT_EQ(r.status, 0) << all(r);
  r = t.dbutil({"dakcopy", t.duz() + "/empty", base});
  EXPECT_EQ(r.status, 0) << all(r);
  return base;
}

// Python: the data regions of a file as "start-end" pairs in KiB.
const char kRegions[] =
    "import os\n"
    "def regions(path):\n"
    "    fd = os.open(path, os.O_RDONLY)\n"
    "    out, at, end = [], 0, os.fstat(fd).st_size\n"
    "    while at < end:\n"
    "        try: at = os.lseek(fd, at, os.SEEK_DATA)\n"
    "        except OSError: break\n"
    "        hole = os.lseek(fd, at, os.SEEK_HOLE)\n"
    "        out.append((at, hole)); at = hole\n"
    "    os.close(fd)\n"
    "    return out\n"
    "def below_or_past(path, low, high):\n"
    "    return all(e <= low or s >= high for s, e in regions(path))\n";

// Stretches the area's extent to `size` bytes (sparse) and moves the area
// object block's high-water mark to `mark`, its Type II checksum redone,
// as an area that has grown that far leaves it.
void stretchDataArea(const std::string& extent, int64_t size, int64_t mark) {
  const std::string out = daktest::python(
      "import os, struct, sys\n"
      "path, size, mark, bs = sys.stdin.read().split()\n"
      "size, mark, bs = int(size), int(mark), int(bs)\n"
      "os.truncate(path, size)\n"
      "with open(path, 'r+b') as f:\n"
      "    f.seek(2 * bs); b = bytearray(f.read(bs))\n"
      "    body = struct.unpack_from('=H', b, 18)[0]\n"
      "    struct.pack_into('=q', b, body + 0x68, mark)\n"
      "    struct.pack_into('=H', b, 16, 0)\n"
      "    n = bs // 32 * 32\n"
      "    s = sum(struct.unpack_from('=%dH' % (n // 2), b, 0)) & 0xffff\n"
      "    struct.pack_into('=H', b, 16, -s & 0xffff)\n"
      "    f.seek(2 * bs); f.write(b)\n"
      "print('ok')\n",
      extent + " " + std::to_string(size) + " " + std::to_string(mark) + " " + std::to_string(kDataBlock));
  ASSERT_EQ(out, "ok\n");
}

// A probe over the database that changes `count` times 4 bytes at offset
// 200 of block `block` of area 7 in one transaction, commits, and is
// killed while it holds the database; the last value written is `count`.
void changeCommitAndKill(const InstallTree& t, const std::string& name, int64_t block, int count) {
  std::string script = "usedir " + t.work() + "\ncreate d\ndbinit d\ncallback d\nprivate d " + name +
                       " single\nconnect d 0x3\ntxn d 1\n";
  char line[96];
  for (int i = 1; i <= count; ++i) {
    std::snprintf(line, sizeof line, "setbytes d 7 %lld 200 %08x\n", static_cast<long long>(block), i);
    script += line;
  }
  script += "txn d 65\nhold\n";
  Child p;
  ASSERT_TRUE(p.start({kProbe}, {{"PATH", "/usr/bin:/bin"}}, t.work()));
  p.feedStdin(script);
  ASSERT_TRUE(p.waitForOutput("holding", daktest::kHangMs));
  p.kill(SIGKILL);
  const RunResult r = p.wait();
  ASSERT_EQ(r.signal, SIGKILL) << all(r);
}

// The 4 bytes at offset 200 of data block `block` of the extent, in hex.
std::string bytesAt(const std::string& extent, int64_t block) {
  return daktest::python(
      "import sys\n"
      "path, block, bs = sys.stdin.read().split()\n"
      "f = open(path, 'rb'); f.seek(int(block) * int(bs) + 200); print(f.read(4).hex())\n",
      extent + " " + std::to_string(block) + " " + std::to_string(kDataBlock));
}

// Rows go to clusters taken at the high-water mark, which sits just below
// 4 GiB: the first new cluster starts at byte 2^32 exactly. The full open
// counts the stretched file's blocks into the area; every block written
// carries its own 64-bit dbkey at the offset its number gives; no byte
// landed below 4 GiB past the first megabyte. A committed change to a
// block there, its process killed, is redone by the next full open.
TEST(BigFiles, DataBlocksPastFourGiBLandAtTheirOffsetsAndAreRecovered) {
  InstallTree t;
  const std::string base = makeBase(t, "big");
  const std::string extent = base + "_7.d1";
  const int64_t firstPast = kFourGiB / kDataBlock;  // 1048576
  stretchDataArea(extent, kFourGiB + (int64_t{4} << 20), firstPast - 1);

  std::ofstream(base + ".desc") << "table item 3 7 S\nfield 2 id integer mandatory\nfield 3 name character\n"
                                   "index 10 byid unique primary\ncomponent id\n";
  {
    std::ofstream rows(base + ".rows");
    for (int i = 1; i <= 300; ++i) rows << "item " << i << " \"row " << i << " of the stretched area\"\n";
  }
  const RunResult f = daktest::run({kFixture, base, base + ".desc", base + ".rows"},
                                   {{"DAKMSGS", std::string(DAK_TEST_BINARY_DIR) + "/../dakmsgs"},
                                    {"PATH", "/usr/bin:/bin"}, {"HOME", t.work()}});
  ASSERT_EQ(f.status, 0) << all(f);

  const std::string check = daktest::python(
      std::string(kRegions) +
          "import struct, sys\n"
          "path, bs, first = sys.stdin.read().split()\n"
          "bs, first = int(bs), int(first)\n"
          "size = os.path.getsize(path)\n"
          "f = open(path, 'rb'); f.seek(2 * bs); o = f.read(bs)\n"
          "body = struct.unpack_from('=H', o, 18)[0]\n"
          "total, mark = struct.unpack_from('=qq', o, body + 0x60)\n"
          "print('total', total == size // bs - 1)\n"
          "print('grown', mark >= first + 15)\n"
          "bad = []\n"
          "for n in range(first, mark + 1):\n"
          "    f.seek(n * bs); h = f.read(64)\n"
          "    if h[4] == 0 or struct.unpack_from('=q', h, 32)[0] != n << 6 or struct.unpack_from('=i', h, 0)[0] != n << 6:\n"
          "        bad.append(n)\n"
          "print('blocks', bad)\n"
          "print('regions', below_or_past(path, 1 << 20, first * bs))\n",
      extent + " " + std::to_string(kDataBlock) + " " + std::to_string(firstPast));
  EXPECT_EQ(check, "total True\ngrown True\nblocks []\nregions True\n");

  const int64_t block = firstPast + 5;
  changeCommitAndKill(t, "big", block, 40);
  const RunResult rec = t.dbutil({base, "-C", "truncate", "bi"});
  EXPECT_EQ(rec.status, 0) << all(rec);
  EXPECT_NE(rec.out.find("(7161)"), std::string::npos) << all(rec);
  EXPECT_EQ(bytesAt(extent, block), "00000028\n");
}

// A before-image ring past 4 GiB. The file is stretched (sparse) and its
// last cluster linked in after the current one, the clusters below it left
// out of the ring, as a crash inside the ring's extension leaves them: the
// next full open links them in after the current cluster, the highest
// first, so that a transaction whose notes fill the current cluster goes
// on at log block 524288, whose first byte is 8192 bytes past 4 GiB in the
// file. Killed after its commit, the next full open reads its notes back
// from there and redoes them; below 4 GiB nothing is written but the ring
// as it was (its first 5 MB) and the first block of each cluster linked in.
TEST(BigFiles, LogNotesPastFourGiBAreWrittenThereAndRedone) {
  InstallTree t;
  const std::string base = makeBase(t, "ring");
  // Clusters of 1 MB, so that the open links in 4096 of them, not 32768.
  RunResult r = t.dbutil({base, "-C", "truncate", "bi", "-bi", "1024"});
  ASSERT_EQ(r.status, 0) << all(r);
  // A clean close keeps the log, its ring laid out by the full open.
  r = t.dbutil({base, "-C", "bigrow", "1"});
  ASSERT_EQ(r.status, 0) << all(r);
  const int64_t far = (kFourGiB / kLogBlock) & ~int64_t{kClusterBlocks - 1};  // 524288
  const int64_t top = far + kClusterBlocks;
  const std::string link = daktest::python(
      "import os, struct, sys\n"
      "path, bs, cl, top = sys.stdin.read().split()\n"
      "bs, cl, top = int(bs), int(cl), int(top)\n"
      "f = open(path, 'r+b')\n"
      "def block(n):\n"
      "    f.seek((n + 1) * bs); return bytearray(f.read(bs))\n"
      "def put(n, b):\n"
      "    f.seek((n + 1) * bs); f.write(b)\n"
      "nxt = struct.unpack_from('=q', block(0), 24)[0]\n"
      // The cluster after the current one has never been used: its blocks,
      // renumbered, make the top one.
      "for i in range(cl):\n"
      "    b = block(nxt + i); struct.pack_into('=q', b, 0, top + i); put(top + i, b)\n"
      "def relink(n, at, v):\n"
      "    b = block(n); struct.pack_into('=q', b, at, v); put(n, b)\n"
      "relink(0, 24, top); relink(top, 24, nxt); relink(top, 32, 0); relink(nxt, 32, top)\n"
      "f.close()\n"
      "print(os.path.getsize(path) == (top + cl + 1) * bs)\n",
      base + ".b1 " + std::to_string(kLogBlock) + " " + std::to_string(kClusterBlocks) + " " +
          std::to_string(top));
  ASSERT_EQ(link, "True\n");

  // About 110 bytes of notes a change: 12000 fill more than one cluster.
  const int64_t block = 7;
  changeCommitAndKill(t, "ring", block, 12000);
  const std::string written = daktest::python(
      std::string(kRegions) +
          "import struct, sys\n"
          "path, bs, far = sys.stdin.read().split()\n"
          "bs, far = int(bs), int(far)\n"
          "f = open(path, 'rb'); f.seek((far + 1) * bs); h = f.read(24)\n"
          "print(struct.unpack_from('=q', h, 0)[0] == far, struct.unpack_from('=i', h, 8)[0] > 0)\n"
          "stray = [(s, e) for s, e in regions(path) if e > 8 << 20 and s < (far + 1) * bs and\n"
          "         not ((s // bs - 1) % 128 == 0 and e - s == bs)]\n"
          "print(stray)\n",
      base + ".b1 " + std::to_string(kLogBlock) + " " + std::to_string(far));
  EXPECT_EQ(written, "True True\n[]\n");

  r = t.dbutil({base, "-C", "truncate", "bi"});
  EXPECT_EQ(r.status, 0) << all(r);
  // Redo ends inside the far cluster.
  const size_t at = r.out.find("Physical redo phase completed at before-image block ");
  ASSERT_NE(at, std::string::npos) << all(r);
  const int64_t end = std::stoll(r.out.substr(at + std::string("Physical redo phase completed at before-image block ").size()));
  EXPECT_GE(end, far);
  EXPECT_LT(end, far + kClusterBlocks);
  EXPECT_EQ(bytesAt(base + "_7.d1", block), "00002ee0\n");
}

}  // namespace

}  // namespace bigfiles_test
