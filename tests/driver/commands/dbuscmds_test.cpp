// The commands over a database, called on a database on disk that the
// test-database writer makes and a context connected to it: biscan walks
// the ring the open made (four clusters, each header's links checked
// against the ring the walk saw), bigrow adds clusters that biscan then
// finds, truncate bi truncates (message 123, the master block truncated),
// the lock-file tests of a held and a free database, the description
// report's lines, biscan's display word (every block, or with check the
// blocks not full), and the refusals (no count, a -biencryption choice
// truncate bi cannot carry out).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "driver/commands/dbuscmds.h"
#include "driver/commands/utlctx.h"
#include "driver/dbctl.h"
#include "engine/api/dsmcontext.h"
#include "engine/api/fma.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/datetime.h"
#include "runtime/fileio.h"
#include "runtime/msg/msg.h"
#include "runtime/procglobals.h"
#include "support/child.h"
#include "support/failio.h"
#include "support/forked.h"
#include "support/packed.h"
#include "support/testdb.h"

namespace dak {
namespace {

constexpr uint32_t kFullOpen = 0x3;

using Seen = daktest::SeenMessage;

class Db : public daktest::ObjectDbSession {
 public:
  explicit Db(uint32_t flags = kFullOpen)
      : ObjectDbSession(1024, daktest::typeOneAreas(), flags) {}
  int count(int number) const {
    int n = 0;
    for (const Seen& s : seen) n += s.number == number;
    return n;
  }
  // The cluster lines (message 4714) since `from`.
  std::vector<std::string> clusters(size_t from = 0) const {
    std::vector<std::string> out;
    for (size_t i = from; i < seen.size(); ++i)
      if (seen[i].number == 4714 && !seen[i].texts.empty()) out.push_back(seen[i].texts[0]);
    return out;
  }
};

// The cluster lines form one ring: numbered from 1, each line's Nxt is the
// next line's Blk and its Prv the previous one's, the last leads back to the
// first. The blocks in ring order.
std::vector<long long> ringOf(const std::vector<std::string>& lines) {
  const std::regex re("Cluster: (\\d+) Blk:(\\d+) Nxt:(\\d+) Prv:(\\d+) Time:\\d+ Ctr:-?\\d+");
  std::vector<long long> blk, nxt, prv;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(lines[i], m, re)) << lines[i];
    if (m.empty()) return {};
    EXPECT_EQ(std::stoll(m[1]), static_cast<long long>(i + 1)) << lines[i];
    blk.push_back(std::stoll(m[2]));
    nxt.push_back(std::stoll(m[3]));
    prv.push_back(std::stoll(m[4]));
  }
  const size_t n = blk.size();
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(nxt[i], blk[(i + 1) % n]) << lines[i];
    EXPECT_EQ(prv[i], blk[(i + n - 1) % n]) << lines[i];
  }
  EXPECT_EQ(std::set<long long>(blk.begin(), blk.end()).size(), n) << "a cluster seen twice";
  return blk;
}

TEST(BiCommands, ScanWalksTheRingAndGrowAddsToIt) {
  Db d;
  ASSERT_TRUE(d.ok());
  dbutlctx u;
  ASSERT_EQ(dbusBiScan(d.ctx(), &u), 0);
  EXPECT_EQ(d.count(12269), 1);
  EXPECT_EQ(d.count(12268), 1);
  const std::vector<long long> four = ringOf(d.clusters());
  EXPECT_EQ(four.size(), 4u);

  const size_t mark = d.seen.size();
  u.number = 2;
  ASSERT_EQ(dbusBiGrow(d.ctx(), &u), 0);
  EXPECT_EQ(d.count(6600), 1);
  ASSERT_EQ(dbusBiScan(d.ctx(), &u), 0);
  const std::vector<long long> six = ringOf(d.clusters(mark));
  ASSERT_EQ(six.size(), 6u);
  // The old clusters keep their order; the two new ones lie past the old
  // end of the file.
  std::vector<long long> old, added;
  for (long long b : six) (std::count(four.begin(), four.end(), b) ? old : added).push_back(b);
  EXPECT_EQ(old.size(), 4u);
  ASSERT_EQ(added.size(), 2u);
  for (long long b : added) EXPECT_GT(b, *std::max_element(four.begin(), four.end()));
}

TEST(BiCommands, Refusals) {
  Db d;
  ASSERT_TRUE(d.ok());
  dbutlctx u;
  EXPECT_EQ(dbusBiGrow(d.ctx(), &u), 2) << "no count given";
  EXPECT_EQ(d.count(6588), 1);
  EXPECT_EQ(d.count(6600), 0);
}

namespace {

// The block lines of a scan since `from` whose format starts with `head`:
// their seven fields (relative block, block, counter, version, header
// size, used bytes, new).
std::vector<std::vector<int64_t>> blockLines(const std::vector<Seen>& seen, size_t from,
                                             const std::string& head) {
  std::vector<std::vector<int64_t>> out;
  for (size_t i = from; i < seen.size(); ++i)
    if (seen[i].format.rfind(head, 0) == 0) out.push_back(seen[i].ints);
  return out;
}

}  // namespace

// display shows the sizes as plain lines and every block of every cluster
// on the terminal, in place of the numbered lines; with check only the
// blocks that are not full, the very blocks check alone logs.
TEST(BiCommands, ScanDisplayShowsEveryBlockAndWithCheckTheBlocksNotFull) {
  Db d;
  ASSERT_TRUE(d.ok());
  dbutlctx u;
  u.biscanDisplay = 1;
  ASSERT_EQ(dbusBiScan(d.ctx(), &u), 0);
  EXPECT_EQ(d.count(12269) + d.count(12268) + d.count(4714), 0) << "the numbered lines are check's";
  int64_t blockSize = 0, clusterBytes = 0;
  std::vector<std::string> lines;
  for (const Seen& s : d.seen) {
    if (s.format == "Before-image Block Size: %l" && s.ints.size() == 1) blockSize = s.ints[0];
    if (s.format == "Before-Image Cluster Size: %l kb (%l bytes)" && s.ints.size() == 2) {
      EXPECT_EQ(s.ints[0], s.ints[1] / 1024);
      clusterBytes = s.ints[1];
    }
    if (s.format == "%s" && !s.texts.empty() && s.texts[0].rfind("Cluster: ", 0) == 0)
      lines.push_back(s.texts[0]);
  }
  EXPECT_EQ(blockSize, 1024);
  ASSERT_GT(clusterBytes, 0);
  const int64_t perCluster = clusterBytes / blockSize;
  const std::vector<long long> ring = ringOf(lines);
  EXPECT_EQ(ring.size(), 4u);
  const auto all = blockLines(d.seen, 0, "    RBlk:");
  ASSERT_EQ(all.size(), ring.size() * static_cast<size_t>(perCluster));
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i].size(), 7u);
    EXPECT_EQ(all[i][0], static_cast<int64_t>(i) % perCluster) << "each cluster's blocks in order";
  }
  EXPECT_TRUE(blockLines(d.seen, 0, "%L").empty()) << "display writes no log-only line";

  size_t mark = d.seen.size();
  u.biscanDisplay = 0;
  u.biscanCheck = 1;
  ASSERT_EQ(dbusBiScan(d.ctx(), &u), 0);
  const auto logged = blockLines(d.seen, mark, "%L    RBlk:");
  mark = d.seen.size();
  u.biscanDisplay = 1;
  ASSERT_EQ(dbusBiScan(d.ctx(), &u), 0);
  const auto shown = blockLines(d.seen, mark, "    RBlk:");
  EXPECT_TRUE(blockLines(d.seen, mark, "%L").empty());
  ASSERT_FALSE(shown.empty());
  for (const auto& b : shown) EXPECT_LT(b[5], blockSize) << "a full block was shown";
  EXPECT_EQ(shown, logged);
}

// A growth the file cannot take a single cluster of (no room left on the
// disk) fails the command.
TEST(BiCommands, GrowthTheFileCannotTakeFails) {
  const daktest::ForkedEnd end = daktest::forkChild([] {
    Db d;
    CHILD_CHECK(d.ok());
    std::error_code ec;
    const auto size = std::filesystem::file_size(d.base() + ".b1", ec);
    CHILD_CHECK(!ec && size > 0);
    dbutlctx u;
    u.number = 2;
    daktest::failPwritesFrom(static_cast<off_t>(size), false, ENOSPC);
    const int rc = dbusBiGrow(d.ctx(), &u);
    utIoReset();
    std::printf("bigrow answered %d\n", rc);
    CHILD_CHECK(rc != 0);
    CHILD_CHECK(d.count(6600) == 1);
  });
  EXPECT_EQ(end.status, 0) << end.out;
}

TEST(BiCommands, ScanCheckLogsOnlyBlocksNotFull) {
  Db d;
  ASSERT_TRUE(d.ok());
  dbutlctx u;
  u.biscanCheck = 1;
  ASSERT_EQ(dbusBiScan(d.ctx(), &u), 0);
  int details = 0;
  for (const Seen& s : d.seen) {
    if (s.format.rfind("%L    RBlk:", 0) != 0) continue;
    ++details;
    ASSERT_EQ(s.ints.size(), 7u);
    EXPECT_LT(s.ints[5], 1024) << "a full block was listed";
    EXPECT_GE(s.ints[0], 0);
    EXPECT_LT(s.ints[0], 16) << "relative block inside its cluster";
  }
  // A fresh log: its blocks are empty or partly used, so some are listed.
  EXPECT_GT(details, 0);
}

TEST(BiCommands, TruncateBiTruncatesAndSaysSo) {
  Db d;
  ASSERT_TRUE(d.ok());
  d.ctx()->pdbcontext->pdbpub->agetime = 0;  // no wait for the clusters to age
  dbutlctx u;
  ASSERT_EQ(dbusTruncateBi(d.ctx(), &u), 0);
  EXPECT_EQ(d.count(123), 1);
  const MSTRBLK* mb = d.ctx()->pdbcontext->pmstrblk;
  ASSERT_NE(mb, nullptr);
  EXPECT_EQ(daktest::byValue(mb->mb_bistate), BITRUNC);
}

// The log's truncation refused (here a context whose database is not open,
// with no master block to mark truncated) fails the command.
TEST(BiCommands, TruncateBiTheLogRefusesFails) {
  dsmContext* c = nullptr;
  ASSERT_EQ(dsmContextCreate(&c), 0);
  ASSERT_EQ(dbContextInit(c), 0);
  dbutlctx u;
  const int rc = dbusTruncateBi(c, &u);
  dbContextDelete(c);
  dsmContextDelete(c);
  EXPECT_EQ(rc, -1);
}

// With encryption enabled and active, truncate bi weighs the
// -biencryption choice against the log's state before it touches the log:
// the state the log already has is refused with its own message, and a
// change with the key store's, since this build cannot open one.
TEST(BiCommands, TruncateBiWeighsTheEncryptionChoiceFirst) {
  struct Case {
    bool biOn;      // the log encrypted now
    uint16_t bits;  // 0x4 -biencryption enable, 0x8 disable
    int says;
  } cases[] = {
      {true, 0x4, 15203}, {true, 0x8, 15745}, {false, 0x8, 15541}, {false, 0x4, 15745}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.biOn) + " " + std::to_string(c.bits));
    Db d;
    ASSERT_TRUE(d.ok());
    MSTRBLK* mb = d.ctx()->pdbcontext->pmstrblk;
    const uint64_t bit = uint64_t{1} << FMA_ENCRYPTION;
    mb->mb_fmaDBContent = mb->mb_fmaDBContent | bit;
    mb->mb_fmaDBEnabled = mb->mb_fmaDBEnabled | bit;
    mb->mb_biEncId[0] = c.biOn ? 'k' : '\0';
    dbctl block;
    block.encryptionBits = c.bits;
    void* const saved = p_dbctl;
    p_dbctl = &block;
    dbutlctx u;
    const int rc = dbusTruncateBi(d.ctx(), &u);
    p_dbctl = saved;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(d.count(c.says), 1);
    EXPECT_EQ(d.count(123), 0) << "truncated after a refusal";
  }
}

TEST(LockTests, HolderAndBusyOfHeldDatabases) {
  // What a second context on the database answers while the first holds it.
  auto ask = [](const std::string& base, int (*fn)(dsmContext*, dbutlctx*)) {
    dsmContext* c = nullptr;
    EXPECT_EQ(dsmContextCreate(&c), 0);
    EXPECT_EQ(dbContextInit(c), 0);
    c->pdbcontext->pdbname = base.c_str();
    dbutlctx u;
    u.opened = 1;
    const int rc = fn(c, &u);
    EXPECT_EQ(u.opened, 0);
    c->pdbcontext->pdbname = nullptr;
    dbContextDelete(c);
    dsmContextDelete(c);
    return rc;
  };
  struct Case {
    uint32_t openFlags;
    int holder, busy;
  } cases[] = {
      {kFullOpen | 0x4, 14, 6},  // single-user
      {kFullOpen, 16, 64},       // multi-user, as created (mode 5): being started
  };
  for (const Case& c : cases) {
    Db held(c.openFlags);
    ASSERT_TRUE(held.ok());
    const std::string lock = held.base() + ".lk";
    ASSERT_TRUE(std::filesystem::exists(lock));
    EXPECT_EQ(ask(held.base(), &dbusHolder), c.holder) << c.openFlags;
    EXPECT_EQ(ask(held.base(), &dbusBusy), c.busy) << c.openFlags;
    EXPECT_TRUE(std::filesystem::exists(lock)) << "the holder's lock file stays";
  }
}

TEST(Describe, ReportsTheMasterBlock) {
  Db d(0x8000 | 0x10);
  ASSERT_TRUE(d.ok());
  dbutlctx u;
  ASSERT_EQ(dbusDbDescribe(d.ctx(), &u), 0);
  std::vector<std::string> formats;
  for (const Seen& s : d.seen) formats.push_back(s.format);
  auto at = [&](const std::string& f) {
    return std::find(formats.begin(), formats.end(), f) - formats.begin();
  };
  // The headings in their order, and the feature rows of a new database.
  const std::vector<std::string> order = {
      "Vellamar Database Description", "Database Name               : %s",
      "Before Imaging information", "Backup Information",
      "  Last Full Backup Date     : *** Not yet backed up ***", "Database Features",
      "   ID   Feature                            Active  Details"};
  for (size_t i = 0; i + 1 < order.size(); ++i) EXPECT_LT(at(order[i]), at(order[i + 1])) << order[i];
  // Feature rows come laid out in their columns: the id right-aligned in
  // four, the name in 32, the active flag in 6.
  std::vector<int64_t> ids;
  for (const Seen& s : d.seen) {
    if (s.format != "%s" || s.texts.size() != 1) continue;
    const std::string& row = s.texts[0];
    if (row.size() < 47 || row.compare(0, 2, "  ") != 0 || row.find('%') != std::string::npos) continue;
    ids.push_back(std::stoll(row.substr(2, 4)));
    EXPECT_EQ(row.substr(6, 2), "  ") << row;
    const std::string active = row.substr(43, 6);
    EXPECT_TRUE(active == "Yes   " || active == "No    ") << row;
  }
  EXPECT_EQ(ids, (std::vector<int64_t>{9, 10, 11}));
  for (const Seen& s : d.seen) {
    if (s.format == "Database Name               : %s") {
      EXPECT_EQ(s.texts.at(0), std::filesystem::absolute(d.base()).lexically_normal().string());
    }
  }
}

// Each figure of the report comes from its own field: the master block's
// dates and sizes set to values that differ from one another, each line
// shows its own.
TEST(Describe, EachLineShowsItsOwnField) {
  Db d(0x8000 | 0x10);
  ASSERT_TRUE(d.ok());
  MSTRBLK* mb = d.ctx()->pdbcontext->pmstrblk;
  ASSERT_NE(mb, nullptr);
  const MSTRBLK saved = *mb;
  mb->mb_crdate = 1000000000;
  mb->mb_oprdate = 1100000000;
  mb->mb_oppdate = 1200000000;
  mb->mb_timestamp = 1300000000;
  mb->mb_biopen = 1400000000;
  mb->mb_fbdate = 1500000000;
  mb->mb_maxcluster = 8;
  mb->mb_biblksize = 16384;
  mb->mb_rlclsize = 32;
  dbutlctx u;
  const int rc = dbusDbDescribe(d.ctx(), &u);
  *mb = saved;
  ASSERT_EQ(rc, 0);
  auto when = [](time_t t) {
    char buf[64] = {};
    dbut_uttime(&t, buf);
    return std::string(buf);
  };
  const std::vector<std::pair<std::string, std::string>> dates = {
      {"Create Date                 : %s", when(1000000000)},
      {"Last Open Date              : %s", when(1100000000)},
      {"Prior Open Date             : %s", when(1200000000)},
      {"Schema Change Date          : %s", when(1300000000)},
      {"  Last Open Date            : %s", when(1400000000)},
      {"  Last Full Backup Date     : %s", when(1500000000)}};
  const std::vector<std::pair<std::string, int64_t>> sizes = {
      {"Largest Cluster             : %i", 8},
      {"  Block Size                : %i", 16384},
      {"  Cluster Size (16K Units)  : %i", 32}};
  // Each line shown once, with the value of its own field.
  auto once = [&](const std::string& format, const std::function<bool(const Seen&)>& holds) {
    int lines = 0;
    for (const Seen& s : d.seen) {
      if (s.format != format) continue;
      ++lines;
      EXPECT_TRUE(holds(s)) << format << " shows " << (s.texts.empty() ? "" : s.texts[0])
                            << (s.ints.empty() ? "" : std::to_string(s.ints[0]));
    }
    EXPECT_EQ(lines, 1) << format;
  };
  for (const auto& e : dates) once(e.first, [&](const Seen& s) { return s.texts.at(0) == e.second; });
  for (const auto& e : sizes) once(e.first, [&](const Seen& s) { return s.ints.at(0) == e.second; });
}

// Writes a log of numbered lines, some `size` bytes, to `path`: its text.
std::string writeLog(const std::string& path, size_t size = 8000) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) text += "line " + std::to_string(i) + " of the log\n";
  std::ofstream(path, std::ios::binary) << text;
  return text;
}

// The lines a cut of `text` keeps: the whole lines of its last 3 KB.
std::string keptLines(const std::string& text) {
  const std::string last = text.substr(text.size() - 3072);
  return last.substr(last.find('\n'));
}

// Whether a message seen from `from` on reported a failed write of `log` (4775).
bool failedWriteReported(const Db& d, size_t from, const std::string& log) {
  for (size_t i = from; i < d.seen.size(); ++i)
    if (d.seen[i].number == 4775 && !d.seen[i].texts.empty() && d.seen[i].texts[0] == log) return true;
  return false;
}

// The log cut to its last lines: when the kept lines cannot be written
// back, the tool says so and fails, the file is not cut, and the kept lines
// are still in it whole. A log shorter than twice them first gets a copy
// of them past its end; when that write fails, the log is left as it was.
TEST(Daklog, AFailedWriteOfTheKeptLinesFailsAndLosesNoneOfThem) {
  struct Case {
    const char* what;
    bool halfFirst;
    size_t size;
  } cases[] = {{"failed", false, 8000},
               {"short, then failed", true, 8000},
               {"the copy failed", false, 4000},
               {"the copy short, then failed", true, 4000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Db d(0x8000 | 0x10);
    ASSERT_TRUE(d.ok());
    const std::string log = d.base() + "cut.lg";
    const std::string text = writeLog(log, c.size);
    dbutlctx u;
    u.operand3.set(log);
    const size_t from = d.seen.size();
    daktest::failPwritesFrom(0, c.halfFirst, EIO);
    const int rc = dbusDaklog(d.ctx(), &u);
    utIoReset();
    EXPECT_NE(rc, 0);
    EXPECT_TRUE(failedWriteReported(d, from, log));
    const std::string after = daktest::fileBytes(log);
    EXPECT_NE(after.find(keptLines(text)), std::string::npos) << "the kept lines were lost";
    EXPECT_GE(after.size(), text.size()) << "cut although the kept lines were not written";
    if (c.size < 2 * 3072) {
      EXPECT_EQ(after, text) << "the copy that failed was not taken back";
    }
  }
}

// The kept lines written but the cut, or the close after it, failing (as a
// file system that finds it lost written data answers): the tool fails and
// says so, and the kept lines are in the file whole. A cut that fails puts
// back what the kept lines were written over: the log is left as it was,
// not with them at its head and a torn remnant of the old lines after.
TEST(Daklog, AFailedCutOrCloseFailsAndKeepsTheLines) {
  struct Case {
    const char* what;
    long call;
    bool cut;  // whether the file is cut all the same
  } cases[] = {{"the cut fails", __NR_ftruncate, false}, {"the close fails", __NR_close, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Db d(0x8000 | 0x10);
    ASSERT_TRUE(d.ok());
    const std::string log = d.base() + "cut.lg";
    const std::string text = writeLog(log);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      dbutlctx u;
      u.operand3.set(log);
      // The log is the next descriptor the tool opens.
      const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ::close(next);
      if (next < 0 || !daktest::failCallsOn(next, c.call, EIO)) {
        std::printf("set-up failed\n");
        return;
      }
      const size_t from = d.seen.size();
      const int rc = dbusDaklog(d.ctx(), &u);
      std::printf("rc %d reported %d\n", rc, failedWriteReported(d, from, log) ? 1 : 0);
    });
    EXPECT_EQ(end.status, 0) << end.out;
    EXPECT_EQ(end.out, "rc 2 reported 1\n");
    const std::string after = daktest::fileBytes(log);
    const std::string kept = keptLines(text);
    EXPECT_NE(after.find(kept), std::string::npos) << "the kept lines were lost";
    if (c.cut) {
      EXPECT_EQ(after.substr(0, kept.size()), kept) << "the kept lines were lost";
    } else {
      EXPECT_EQ(after.compare(0, text.size(), text), 0) << "a cut that failed left the log changed";
    }
    EXPECT_EQ(after.size() < text.size(), c.cut);
  }
}

}  // namespace
}  // namespace dak
