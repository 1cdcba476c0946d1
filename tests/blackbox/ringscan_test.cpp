// biscan over a before-image log whose cluster ring is damaged in one link.
// The ring of a sound log is read from the file by this test itself (the
// header fields at their format offsets) and must be what biscan lists,
// with status 0. A link that leads outside the file's clusters, or a ring
// that never comes back to its first cluster, must be reported with its
// number and status 2, the check word or not: the list shown is then not
// the log. A link that passes over one cluster is what a crash while that
// cluster was being linked in leaves, which the next open links in again;
// biscan lists the ring it finds, and after that open the whole one.
// The display word's listing (sizes, clusters, blocks) is compared with the
// file's bytes decoded apart, by Python's struct.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "blackbox/probekill.h"
#include "support/child.h"
#include "support/oracle.h"
#include "support/testdb.h"

using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace ringscan_test {

namespace {

using daktest::has;

const std::string kProbe = std::string(DAK_TEST_BINARY_DIR) + "/smprobe";

// Cluster header fields (block header, then the cluster's links).
constexpr size_t kNext = 24, kPrev = 32;

uint64_t get64(const std::string& s, size_t at) {
  uint64_t v;
  std::memcpy(&v, s.data() + at, 8);
  return v;
}
void put64(std::string& s, size_t at, uint64_t v) { std::memcpy(s.data() + at, &v, 8); }
uint16_t get16(const std::string& s, size_t at) {
  uint16_t v;
  std::memcpy(&v, s.data() + at, 2);
  return v;
}

struct Line {
  long long blk, nxt, prv;
  bool operator==(const Line&) const = default;
};

// The clusters biscan listed, in its order.
std::vector<Line> listed(const std::string& text) {
  std::vector<Line> out;
  static const std::regex line(R"(Cluster: \d+ Blk:(\d+) Nxt:(\d+) Prv:(\d+))");
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
    out.push_back({std::stoll((*it)[1]), std::stoll((*it)[2]), std::stoll((*it)[3])});
  return out;
}

// The log's geometry, from the file and biscan's heading.
struct Log {
  long long blockSize = 0, clusterBlocks = 0, clusters = 0;
  // File offset of log block `b`: the extent's header block comes first.
  size_t at(long long b) const { return size_t((b + 1) * blockSize); }
};

// The ring read from the file: from block 0's next link around to it
// again, or empty when the walk leaves the file's clusters or does not
// close within them.
std::vector<Line> ringOf(const std::string& bytes, const Log& log) {
  std::vector<Line> out;
  const uint64_t start = get64(bytes, log.at(0) + kNext);
  uint64_t b = start;
  for (long long n = 0; n < log.clusters; ++n) {
    if (b % uint64_t(log.clusterBlocks) != 0 || b / uint64_t(log.clusterBlocks) >= uint64_t(log.clusters))
      return {};
    const uint64_t next = get64(bytes, log.at(static_cast<long long>(b)) + kNext);
    out.push_back({static_cast<long long>(b), static_cast<long long>(next),
                   static_cast<long long>(get64(bytes, log.at(static_cast<long long>(b)) + kPrev))});
    b = next;
    if (b == start) return out;
  }
  return {};
}

}  // namespace

TEST(RingScan, ADamagedLinkIsReportedNotListedAsTheLog) {
  InstallTree t;
  const std::string base = t.work() + "/db";
  const RunResult made = daktest::run({kProbe}, {{"PATH", "/usr/bin:/bin"}},
                                      "usedir " + t.work() + "\nmkdb db\n");
  ASSERT_TRUE(has(made.out, "mkdb db -> 0")) << all(made);
  // Four clusters from the first open, two more: a ring of six.
  const RunResult grown = t.dbutil({base, "-C", "bigrow", "2"});
  ASSERT_EQ(grown.status, 0) << all(grown);

  const RunResult sound = t.dbutil({base, "-C", "biscan"});
  ASSERT_EQ(sound.status, 0) << all(sound);
  std::smatch m;
  const std::string heading = all(sound);
  ASSERT_TRUE(std::regex_search(heading, m, std::regex(R"(Before-image block size: (\d+) bytes)")));
  Log log;
  log.blockSize = std::stoll(m[1]);
  ASSERT_TRUE(std::regex_search(heading, m, std::regex(R"(cluster size: \d+ kb \((\d+) bytes\))")));
  log.clusterBlocks = std::stoll(m[1]) / log.blockSize;
  const std::string clean = daktest::fileBytes(base + ".b1");
  log.clusters = static_cast<long long>(clean.size() / size_t(log.blockSize) - 1) / log.clusterBlocks;
  ASSERT_EQ(log.clusters, 6);
  const std::vector<Line> ring = ringOf(clean, log);
  ASSERT_EQ(ring.size(), 6u);
  EXPECT_EQ(listed(heading), ring) << heading;

  // Damage to one link of the ring, by the ring's order: the link of
  // cluster `from` (-1: block 0's) is set to `to` of the ring.
  const long long cb = log.clusterBlocks;
  const long long past = log.clusters * cb;
  struct Case {
    const char* name;
    int from;                                     // ring position whose next link changes (-1: block 0)
    std::function<long long(const std::vector<Line>&)> to;
    const char* number;                           // "" when not damage biscan is to report
  };
  const Case cases[] = {
      {"a cluster linked to itself", 2, [](const auto& r) { return r[2].blk; }, "(17068)"},
      {"a link back to a cluster before it", 4, [](const auto& r) { return r[1].blk; }, "(17068)"},
      {"a link into the middle of a cluster", 1, [](const auto& r) { return r[3].blk + 1; }, "(17067)"},
      {"a link past the file's last cluster", 3, [&](const auto&) { return past; }, "(17067)"},
      {"a link far past the file", 0, [](const auto&) { return 1LL << 40; }, "(17067)"},
      {"block 0's link into the middle of a cluster", -1,
       [&](const auto& r) { return r[2].blk + cb - 1; }, "(17067)"},
      {"a link that passes over one cluster", 1, [](const auto& r) { return r[3].blk; }, ""},
  };
  for (const Case& c : cases) {
    for (const char* word : {"", "check"}) {
      SCOPED_TRACE(std::string(c.name) + (*word ? " (check)" : ""));
      // The extent's header block as the last open stamped it, the log's
      // blocks as they were.
      std::string bytes = daktest::fileBytes(base + ".b1").substr(0, log.at(0)) + clean.substr(log.at(0));
      const long long holder = c.from < 0 ? 0 : ring[size_t(c.from)].blk;
      put64(bytes, log.at(holder) + kNext, static_cast<uint64_t>(c.to(ring)));
      std::ofstream(base + ".b1", std::ios::binary | std::ios::trunc) << bytes;
      std::vector<std::string> args = {base, "-C", "biscan"};
      if (*word) args.push_back(word);
      const RunResult r = t.dbutil(args);
      const std::string said = all(r);
      if (*c.number) {
        EXPECT_EQ(r.status, 2) << said;
        EXPECT_TRUE(has(said, c.number)) << said;
      } else {
        // The ring as it now lies in the file, one cluster short.
        EXPECT_EQ(r.status, 0) << said;
        const std::vector<Line> now = ringOf(bytes, log);
        EXPECT_EQ(now.size(), ring.size() - 1);
        EXPECT_EQ(listed(said), now) << said;
      }
      // The open stamps the extent's header block; the log is only read.
      EXPECT_EQ(daktest::fileBytes(base + ".b1").substr(log.at(0)), bytes.substr(log.at(0)));
    }
  }
  // The open after such a crash links the cluster in again: bigrow 0
  // opens the log through the ring's repair, and the whole ring is back.
  const RunResult reopened = t.dbutil({base, "-C", "bigrow", "0"});
  EXPECT_EQ(reopened.status, 0) << all(reopened);
  const RunResult after = t.dbutil({base, "-C", "biscan"});
  EXPECT_EQ(after.status, 0) << all(after);
  EXPECT_EQ(listed(all(after)).size(), 6u) << all(after);
  EXPECT_EQ(ringOf(daktest::fileBytes(base + ".b1"), log).size(), 6u);
}

namespace {

// The blocks biscan check listed, in its order: the block's place in its
// cluster, the number its header carries and its used bytes.
using Listed = std::tuple<long long, long long, int>;
std::vector<Listed> listedBlocks(const std::string& text) {
  std::vector<Listed> out;
  static const std::regex line(R"(RBlk:(\d+) Blk:(\d+) Ctr:-?\d+ Ver:-?\d+ hlen:\d+ Used:(\d+))");
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
    out.push_back({std::stoll((*it)[1]), std::stoll((*it)[2]), std::stoi((*it)[3])});
  return out;
}

}  // namespace

// The check word lists every block of the ring that is not full and no
// full one (in the database's log). Rows loaded through the log leave notes that run on into the
// next block, and a block holding such a note is full to its last byte:
// the file is read here by the format's offsets for the blocks to expect.
TEST(RingScan, CheckListsEveryBlockThatIsNotFullAndNoFullOne) {
  InstallTree t;
  const std::string dir = t.work() + "/full";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/db.st") << "b .\nd \"Schema Area\":6,32 .\nd \"Rows\":8,64;8 .\nd \"Keys\":9,32;64 .\n";
  std::ofstream(dir + "/acct.desc") << "table acct 3 8 S\nfield 2 id integer mandatory\nfield 3 name character\n"
                                       "index 10 byid unique primary area=9\ncomponent id\n";
  std::string rows;
  for (int id = 1; id <= 150; ++id)
    rows += "acct " + std::to_string(id) + " \"name " + std::string(size_t(id % 90), 'y') + "\"\n";
  std::ofstream(dir + "/acct.rows") << rows;
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{t.exe(), "dakstrct", "create", "db", "db.st", "-blocksize", "4096"},
        {t.exe(), "dakcopy", t.path("empty"), "db"},
        {std::string(DAK_TEST_BINARY_DIR) + "/dbfixture", dir + "/db", dir + "/acct.desc", dir + "/acct.rows"}}) {
    const RunResult r = daktest::run(argv, t.env(), "", daktest::kHangMs, dir);
    ASSERT_EQ(r.status, 0) << argv[1] << all(r);
  }
  const size_t logged = daktest::fileBytes(dir + "/db.lg").size();
  const RunResult r = t.dbutil({dir + "/db", "-C", "biscan", "check"});
  ASSERT_EQ(r.status, 0) << all(r);
  const std::string said = all(r);
  // The block lines go to the database's log only.
  const std::string lines = daktest::fileBytes(dir + "/db.lg").substr(logged);
  std::smatch m;
  Log log;
  ASSERT_TRUE(std::regex_search(said, m, std::regex(R"(Before-image block size: (\d+) bytes)")));
  log.blockSize = std::stoll(m[1]);
  ASSERT_TRUE(std::regex_search(said, m, std::regex(R"(cluster size: \d+ kb \((\d+) bytes\))")));
  log.clusterBlocks = std::stoll(m[1]) / log.blockSize;
  const std::string bytes = daktest::fileBytes(dir + "/db.b1");
  log.clusters = static_cast<long long>(bytes.size() / size_t(log.blockSize) - 1) / log.clusterBlocks;
  const std::vector<Line> ring = ringOf(bytes, log);
  ASSERT_FALSE(ring.empty());
  std::vector<Listed> expect;
  int full = 0;
  for (const Line& c : ring) {
    for (long long b = c.blk; b < c.blk + log.clusterBlocks; ++b) {
      const int used = get16(bytes, log.at(b) + 18);
      if (used < log.blockSize) expect.push_back({b - c.blk, static_cast<long long>(get64(bytes, log.at(b))), used});
      full += used == log.blockSize;
    }
  }
  ASSERT_GT(full, 0) << "no block of the log is full: the case is not reached";
  ASSERT_FALSE(expect.empty());
  EXPECT_EQ(listedBlocks(lines), expect) << lines;
}

namespace {

// biscan display as the log file's bytes give it, decoded by Python's
// struct apart from the program: the sizes from the master block (block 1
// of the schema extent) and the log file's length, then the ring from
// block 0's link, every block of each cluster (with check only those not
// full), each field taken as wide and as signed as the line shows it. A
// link that does not lead to a cluster's first block, or a ring that does
// not close within the file's clusters, ends the listing with "damaged".
std::string displayOf(const std::string& base, int dbBlockSize, bool check) {
  return daktest::python(
      "import struct, sys\n"
      "bi, schema, dbbs, check = sys.stdin.read().split()\n"
      "m = open(schema, 'rb').read()[int(dbbs):int(dbbs) + 688]\n"
      "bs = struct.unpack_from('=H', m, 228)[0]\n"
      "cl = struct.unpack_from('=H', m, 132)[0] * 16384\n"
      "b = open(bi, 'rb').read()\n"
      "length = max(len(b) // bs - 1, 0)\n"
      "print('Before-image Block Size: %d' % bs)\n"
      "print('Before-Image Cluster Size: %d kb (%d bytes)' % (cl // 1024, cl))\n"
      "print('Before-image File size: %d kb' % (length * (bs // 1024)))\n"
      "per = cl // bs\n"
      "clusters = length // per\n"
      "at = lambda n: (n + 1) * bs\n"
      "if clusters:\n"
      "  start = struct.unpack_from('=q', b, at(0) + 24)[0]\n"
      "  c, closed = start, False\n"
      "  for n in range(1, clusters + 1):\n"
      "    if c < 0 or c >= clusters * per or c % per:\n"
      "      break\n"
      "    blk, ctr = struct.unpack_from('=qi', b, at(c))\n"
      "    nxt, prv = struct.unpack_from('=qq', b, at(c) + 24)\n"
      "    tm = struct.unpack_from('=I', b, at(c) + 48)[0]\n"
      "    print('Cluster: %d Blk:%d Nxt:%d Prv:%d Time:%d Ctr:%d' % (n, blk, nxt, prv, tm, ctr))\n"
      "    for r in range(per):\n"
      "      f = struct.unpack_from('=qiihhi', b, at(c + r))\n"
      "      if check == '1' and struct.unpack_from('=H', b, at(c + r) + 18)[0] >= bs:\n"
      "        continue\n"
      "      print('    RBlk:%d Blk:%d Ctr:%d Ver:%d hlen:%d Used:%d New:%d' % ((r,) + f))\n"
      "    c = nxt\n"
      "    if c == start:\n"
      "      closed = True\n"
      "      break\n"
      "  if not closed:\n"
      "    print('damaged')\n",
      base + ".b1 " + daktest::extentPath(base, 6, 1) + " " + std::to_string(dbBlockSize) + " " +
          (check ? "1" : "0"));
}

// The listing lines of biscan display's standard output, in its order.
std::string shownDisplay(const std::string& out) {
  std::string shown;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    for (const char* head : {"Before-image Block Size: ", "Before-Image Cluster Size: ",
                             "Before-image File size: ", "Cluster: ", "    RBlk:"})
      if (line.rfind(head, 0) == 0) shown += line + "\n";
  return shown;
}

// A database of 4096-byte blocks from the seed, in `dir`; with `rows`, 150
// rows loaded through the log (notes running on into the next block leave
// full blocks).
void makeLoadedDb(InstallTree& t, const std::string& dir, bool rows) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/db.st") << "b .\nd \"Schema Area\":6,32 .\nd \"Rows\":8,64;8 .\nd \"Keys\":9,32;64 .\n";
  std::ofstream(dir + "/acct.desc") << "table acct 3 8 S\nfield 2 id integer mandatory\nfield 3 name character\n"
                                       "index 10 byid unique primary area=9\ncomponent id\n";
  std::string text;
  for (int id = 1; id <= 150; ++id)
    text += "acct " + std::to_string(id) + " \"name " + std::string(size_t(id % 90), 'y') + "\"\n";
  std::ofstream(dir + "/acct.rows") << text;
  std::vector<std::vector<std::string>> steps = {
      {t.exe(), "dakstrct", "create", "db", "db.st", "-blocksize", "4096"},
      {t.exe(), "dakcopy", t.path("empty"), "db"}};
  if (rows)
    steps.push_back({std::string(DAK_TEST_BINARY_DIR) + "/dbfixture", dir + "/db", dir + "/acct.desc",
                     dir + "/acct.rows"});
  for (const std::vector<std::string>& argv : steps) {
    const RunResult r = daktest::run(argv, t.env(), "", daktest::kHangMs, dir);
    ASSERT_EQ(r.status, 0) << argv[1] << all(r);
  }
}

}  // namespace

// display lists the sizes, every cluster of the ring and every block of each
// (with check, the blocks not full) on standard output, as the file holds
// them; the numbered lines and the log-only block lines are check's alone.
TEST(RingScan, DisplayListsTheLogAsItsBytesHoldIt) {
  struct Case {
    const char* name;
    bool rows;      // rows loaded through the log first
    bool check;     // "check" given beside "display"
  };
  const Case cases[] = {
      {"a log the seed's copy left empty", false, false},
      {"a log after loading rows", true, false},
      {"a log after loading rows, with check", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallTree t;
    const std::string dir = t.work() + "/d";
    makeLoadedDb(t, dir, c.rows);
    if (HasFatalFailure()) return;
    const std::string base = dir + "/db";
    const size_t logged = daktest::fileBytes(base + ".lg").size();
    std::vector<std::string> args = {base, "-C", "biscan", "display"};
    if (c.check) args.push_back("check");
    const RunResult r = t.dbutil(args);
    ASSERT_EQ(r.status, 0) << all(r);
    const std::string expect = displayOf(base, 4096, c.check);
    EXPECT_EQ(shownDisplay(r.out), expect) << all(r);
    EXPECT_FALSE(has(expect, "damaged"));
    const std::string said = all(r) + daktest::fileBytes(base + ".lg").substr(logged);
    for (const char* numbered : {"(12268)", "(12269)", "(4714)", "File Size:"})
      EXPECT_FALSE(has(said, numbered)) << numbered << ": " << said;
    if (c.rows) {
      const std::string all = displayOf(base, 4096, false);
      EXPECT_TRUE(has(all, "    RBlk:")) << all;
      if (c.check) {
        EXPECT_LT(expect.size(), all.size()) << "no block is full: check filters nothing";
        EXPECT_TRUE(has(expect, "    RBlk:")) << expect;
      }
    }
  }
}

// A damaged link ends display as it ends the plain scan: the clusters up to
// the damage as the file holds them, the link's number and status 2, never
// a read past the file or a walk without end.
TEST(RingScan, DisplayOverADamagedLinkStopsAtItWithStatus2) {
  InstallTree t;
  const std::string dir = t.work() + "/d";
  makeLoadedDb(t, dir, true);
  if (HasFatalFailure()) return;
  const std::string base = dir + "/db";
  // Grown to a ring of several clusters, whose order the file gives.
  const RunResult grown = t.dbutil({base, "-C", "bigrow", "3"});
  ASSERT_EQ(grown.status, 0) << all(grown);
  const std::string clean = daktest::fileBytes(base + ".b1");
  const std::string sound = displayOf(base, 4096, false);
  ASSERT_FALSE(has(sound, "damaged")) << sound;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(sound, m, std::regex(R"(Block Size: (\d+)\n.*\((\d+) bytes\))")));
  Log log;
  log.blockSize = std::stoll(m[1]);
  log.clusterBlocks = std::stoll(m[2]) / log.blockSize;
  log.clusters = static_cast<long long>(clean.size() / size_t(log.blockSize) - 1) / log.clusterBlocks;
  const std::vector<Line> ring = ringOf(clean, log);
  ASSERT_GE(ring.size(), 5u);
  struct Case {
    const char* name;
    size_t from;       // ring position whose next link changes
    long long to;
    const char* number;
  };
  const Case cases[] = {
      {"a link back to a cluster before it", 3, ring[1].blk, "(17068)"},
      {"a link into the middle of a cluster", 1, ring[2].blk + 1, "(17067)"},
      {"a link far past the file", 2, 1LL << 40, "(17067)"},
      {"a negative link", 2, -log.clusterBlocks, "(17067)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = daktest::fileBytes(base + ".b1").substr(0, log.at(0)) + clean.substr(log.at(0));
    put64(bytes, log.at(ring[c.from].blk) + kNext, static_cast<uint64_t>(c.to));
    std::ofstream(base + ".b1", std::ios::binary | std::ios::trunc) << bytes;
    const RunResult r = t.dbutil({base, "-C", "biscan", "display"});
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_TRUE(has(all(r), c.number)) << all(r);
    std::string expect = displayOf(base, 4096, false);
    ASSERT_TRUE(has(expect, "damaged\n")) << expect;
    expect.erase(expect.find("damaged\n"));
    EXPECT_EQ(shownDisplay(r.out), expect) << all(r);
  }
}

// A process killed inside a transaction, its log written (a checkpoint):
// display reads the log it left as the file holds it, live and not yet
// recovered, and changes no byte of it; the open that recovers is another
// command's.
TEST(RingScan, DisplayListsTheLogAKilledProcessLeft) {
  InstallTree t;
  RunResult killed;
  ASSERT_NO_FATAL_FAILURE(daktest::killInsideATransaction(
      kProbe, t.work(), "mkdb db\ncreate d\ndbinit d\ncallback d\nprivate d db single\n", &killed));
  const std::string base = t.work() + "/db";
  const std::string before = daktest::fileBytes(base + ".b1");
  const RunResult r = t.dbutil({base, "-C", "biscan", "display"});
  ASSERT_EQ(r.status, 0) << all(r);
  const std::string expect = displayOf(base, 1024, false);
  EXPECT_EQ(shownDisplay(r.out), expect) << all(r);
  EXPECT_TRUE(has(expect, "Cluster: 1 ")) << expect;
  // The killed transaction's notes are in a cluster with a counter.
  EXPECT_TRUE(std::regex_search(expect, std::regex(R"(Cluster: \d+ Blk:\d+ Nxt:\d+ Prv:\d+ Time:\d+ Ctr:[1-9])")))
      << expect;
  // The open stamps the extent's header block; the log's blocks are only read.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(expect, m, std::regex(R"(Block Size: (\d+))")));
  const size_t header = std::stoul(m[1]);
  EXPECT_EQ(daktest::fileBytes(base + ".b1").substr(header), before.substr(header));
}

}  // namespace ringscan_test
