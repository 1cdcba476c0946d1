// The crash sweep of rows that span blocks: a workload of committed
// transactions creates rows whose text field makes them one to four
// 4096-byte blocks long, grows small rows past a block and shrinks large
// ones under it, changes their keys and deletes them, over a log of 16 KB
// clusters that a transaction or two fills, so that the log switches
// clusters and grows its ring while the rows' fragments are written. The
// workload dies at each counted write try in turn (block writes, log
// writes and flushes, a cluster's open, the master block) with the unsynced
// writes dropped, torn, or all but the newest dropped (or, in sweeps of
// their own, all but the newest data block's write, torn inside the block
// at a 512-byte sector boundary); the installed
// executable then recovers the database, and the checker finds every row
// of every returned commit whole (its text letter for letter) through both
// indexes, nothing of an uncommitted transaction, no row that no index
// reaches, and a second open with nothing left to recover. Half of the
// recoveries are bigrow's, whose growth after a crash in a cluster's open
// must leave a ring the next open reads. Sampled for CI; every try under
// WideRowSweepSoak (label soak).
#include "blackbox/crashsweep.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <regex>

// A named namespace: the unity build compiles this file with the other
// sweeps, whose helpers have the same names.
namespace widerows {

using namespace crashsweep;

constexpr int kPad = 5;  // the text field
const char kBigDescription[] =
    "table acct 3 7 S\n"
    "field 2 id integer mandatory\n"
    "field 3 k integer\n"
    "field 4 v integer\n"
    "field 5 pad character\n"
    "index 10 byid unique primary\n"
    "component id\n"
    "index 11 byk\n"
    "component k\n";

std::string n(long long x) { return std::to_string(x); }

// A row: its key, value and text length; the text is `letters(len, v)`,
// as the probe's rowtext makes it.
struct Big {
  int k = 0, v = 0, len = 0;
  bool operator==(const Big&) const = default;
};
using BigRows = std::map<int, Big>;

std::string letters(int len, int seed) {
  std::string s(size_t(len), 'a');
  for (int i = 0; i < len; ++i) s[size_t(i)] = char('a' + (seed + i) % 26);
  return s;
}

std::string dumpBig(const BigRows& rows) {
  std::string s;
  for (const auto& [id, b] : rows) s += n(id) + ":" + n(b.k) + "/" + n(b.v) + "/" + n(b.len) + " ";
  return s;
}

// The base: the seed copy with the table and six rows of it (crashsweep's
// base, with the text field), its log cut to 16 KB clusters.
struct BigBase {
  Base b;
  BigRows rows;
};

BigBase makeBigBase(const InstallTree& t) {
  BigBase bb;
  Base& b = bb.b;
  b.dir = t.work() + "/base";
  makeEmptyDb(t, b.dir);
  b.desc = t.work() + "/acct.desc";
  writeText(b.desc, kBigDescription);
  std::string rows;
  for (int id = 1; id <= 6; ++id) {
    const Big row{id % 3, id * 10, id * 7};
    bb.rows[id] = row;
    b.rows[id] = {row.k, row.v};
    rows += "acct " + n(id) + " " + n(row.k) + " " + n(row.v) + " " + daktest::probeQuoted(letters(row.len, row.v)) +
            "\n";
  }
  writeText(t.work() + "/acct.rows", rows);
  RunResult r = daktest::run({kFixture, b.dir + "/db", b.desc, t.work() + "/acct.rows"},
                   {{"DAKMSGS", std::string(DAK_TEST_BINARY_DIR) + "/../dakmsgs"}, {"PATH", "/usr/bin:/bin"},
                    {"HOME", t.work()}});
  EXPECT_EQ(r.status, 0) << all(r);
  r = daktest::run({t.exe(), "db", "-C", "truncate", "bi", "-bi", "16"}, t.env(), "", daktest::kHangMs, b.dir);
  EXPECT_EQ(r.status, 0) << all(r);
  return bb;
}

// A text length: under a block, or one to four blocks' worth.
int smallLen(std::mt19937& g) { return 20 + int(g() % 1500); }
int largeLen(std::mt19937& g) { return 4200 + int(g() % 12000); }

// The workload: the script of each transaction and the rows after it.
struct BigTxns {
  std::vector<Txn> txns;        // lines only: the model is `after`
  std::vector<BigRows> after;
};

BigTxns bigWorkload(uint32_t seed, int count, const BigRows& start, int firstId) {
  std::mt19937 g(seed);
  BigTxns out;
  BigRows rows = start;
  std::set<int> mine;
  int next = firstId;
  for (int i = 0; i < count; ++i) {
    std::string s = "txn c 1\n";
    const int ops = 1 + int(g() % 3);
    for (int o = 0; o < ops; ++o) {
      const int kind = mine.empty() ? 0 : int(g() % 6);
      if (kind == 0 || kind == 1) {  // create, large or small
        const int id = next++;
        const Big row{int(g() % 40), int(g() % 1000), kind == 0 ? largeLen(g) : smallLen(g)};
        const std::string r = "r" + n(id);
        s += "row " + r + " " + n(kTable) + " " + n(id) + " " + n(row.k) + " " + n(row.v) + " ?\nrowtext " + r + " " +
             n(kPad) + " " + n(row.len) + " " + n(row.v) + "\nrowcreate c " + r + "\nkey c a " + n(kById) + " " +
             n(id) + "\nkeyadd c a " + n(kTable) + " " + r + "\nkey c b " + n(kByK) + " " + n(row.k) +
             "\nkeyadd c b " + n(kTable) + " " + r + "\n";
        rows[id] = row;
        mine.insert(id);
        continue;
      }
      auto it = mine.begin();
      std::advance(it, g() % mine.size());
      const int id = *it;
      const std::string r = "r" + n(id);
      Big& row = rows[id];
      if (kind == 2 || kind == 3) {  // a new text: a small row grown past a block, a large one shrunk
        row.v = int(g() % 1000);
        row.len = row.len < 4096 ? largeLen(g) : smallLen(g);
        s += "rowput " + r + " 4 " + n(row.v) + "\nrowtext " + r + " " + n(kPad) + " " + n(row.len) + " " + n(row.v) +
             "\nrowupdate c " + r + "\n";
      } else if (kind == 4) {  // key change, the text kept
        const int nk = int(g() % 40);
        s += "key c b " + n(kByK) + " " + n(row.k) + "\nkeydel c b " + n(kTable) + " " + r + "\nrowput " + r +
             " 3 " + n(nk) + "\nrowupdate c " + r + "\nkey c b " + n(kByK) + " " + n(nk) + "\nkeyadd c b " +
             n(kTable) + " " + r + "\n";
        row.k = nk;
      } else {  // delete
        s += "key c a " + n(kById) + " " + n(id) + "\nkeydel c a " + n(kTable) + " " + r + "\nkey c b " + n(kByK) +
             " " + n(row.k) + "\nkeydel c b " + n(kTable) + " " + r + "\nrowdelete c " + n(kTable) + " " + r + "\n";
        rows.erase(id);
        mine.erase(id);
      }
    }
    s += "txn c 65\n";
    out.txns.push_back({s, {}});
    out.after.push_back(rows);
  }
  return out;
}

// The rows both indexes give, with their texts, any disagreement between
// them, and any rowid of `touched` that holds a row no index reaches (or
// that index 10 reaches but cannot be read).
struct BigWalk {
  BigRows rows;
  std::string fault;
};

BigWalk walkBig(const std::string& dir, const std::string& desc, const std::set<long long>& touched) {
  std::string script = daktest::probeOpen(dir, "db", {{kCore, "core"}, {desc, "user"}});
  script += "ixwalk c " + n(kById) + "\nixwalk c " + n(kByK) + "\n";
  for (long long r : touched) script += "rowget c " + n(kTable) + " " + n(r) + "\n";
  script += daktest::probeClose();
  std::string raw;
  const auto calls = daktest::runProbe(script, &raw);
  BigWalk w;
  std::map<std::string, std::vector<std::vector<std::string>>> by;
  for (const auto& c : calls)
    if (c.text.rfind("ixwalk", 0) == 0) {
      if (c.result.rfind("0 ", 0) != 0) w.fault += c.text + " -> " + c.result + "\n";
      by[c.text] = c.rows;
    }
  if (by.size() != 2) {
    w.fault += "walks missing\n" + tail(raw);
    return w;
  }
  std::set<std::vector<std::string>> a(by["ixwalk c 10"].begin(), by["ixwalk c 10"].end()),
      b(by["ixwalk c 11"].begin(), by["ixwalk c 11"].end());
  if (a != b || a.size() != by["ixwalk c 10"].size()) w.fault += "the two indexes disagree\n";
  std::set<long long> indexed;
  for (const auto& r : by["ixwalk c 10"]) {
    if (r.size() != 5 || r[4].size() < 2 || r[4].front() != '"' || r[4].back() != '"') {
      w.fault += "a row of another shape: " + (r.empty() ? std::string() : r[0]) + "\n";
      continue;
    }
    indexed.insert(std::stoll(r[0]));
    const int id = std::stoi(r[1]);
    Big row{std::stoi(r[2]), std::stoi(r[3]), int(r[4].size()) - 2};
    if (r[4].compare(1, size_t(row.len), letters(row.len, row.v)) != 0)
      w.fault += "row " + r[1] + " has a text not its own, " + n(row.len) + " letters beginning " +
                 r[4].substr(0, 40) + "\n";
    if (w.rows.count(id)) w.fault += "id " + r[1] + " twice\n";
    w.rows[id] = row;
  }
  for (const auto& c : calls) {
    if (c.text.rfind("rowget", 0) != 0) continue;
    const long long r = std::stoll(c.text.substr(c.text.rfind(' ') + 1));
    const bool found = c.result.rfind("0 fields=", 0) == 0;
    if (found != (indexed.count(r) > 0))
      w.fault += "rowid " + n(r) + (found ? " holds a row no index reaches: " : " is indexed but reads ") +
                 c.result + "\n";
  }
  if (!w.fault.empty()) w.fault += tail(raw);
  return w;
}

// The rowids a probe run created.
std::set<long long> createdRowids(const std::string& out) {
  std::set<long long> s;
  static const std::regex rowid("rowcreate c r[0-9]+ -> 0 rowid=([0-9]+)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), rowid); it != std::sregex_iterator(); ++it)
    s.insert(std::stoll((*it)[1]));
  return s;
}

// Recovery by the installed executable (`command`), a second open that
// finds nothing to recover, and the rows: those after the last returned
// commit, or after the one in flight.
void recoverAndCheckBig(const InstallTree& t, const std::string& dir, const BigBase& bb, const BigTxns& w,
                        const Outcome& o, const std::string& command) {
  const std::string lg = dir + "/db.lg";
  std::vector<std::string> words = {t.exe(), "db", "-C"};
  std::istringstream cw(command);
  for (std::string x; cw >> x;) words.push_back(x);
  const RunResult r = daktest::run(words, t.env(), "", daktest::kHangMs, dir);
  ASSERT_EQ(r.status, 0) << all(r) << "\nprobe:\n" << tail(o.run.out);
  const std::string mid = daktest::fileBytes(lg);
  const RunResult again = daktest::run({t.exe(), "db", "-C", "truncate", "bi"}, t.env(), "", daktest::kHangMs, dir);
  EXPECT_EQ(again.status, 0) << all(again);
  const std::string second = daktest::fileBytes(lg).substr(mid.size());
  for (const char* m : {"(5326)", "(7161)", "(7163)", "(7162)"})
    EXPECT_EQ(second.find(m), std::string::npos) << m << " at the second open: " << second;
  // Every rowid the run created: a row there is one an index reaches.
  const BigWalk walk = walkBig(dir, bb.b.desc, createdRowids(o.run.out));
  EXPECT_EQ(walk.fault, "");
  const BigRows& committed = o.committed == 0 ? bb.rows : w.after[size_t(o.committed) - 1];
  if (walk.rows == committed) return;
  if (o.inFlight && size_t(o.committed) < w.after.size() && walk.rows == w.after[size_t(o.committed)]) return;
  ADD_FAILURE() << "rows after recovery: " << dumpBig(walk.rows) << "\ncommitted: " << dumpBig(committed)
                << "\ncommits returned: " << o.committed << (o.inFlight ? " (one in flight)" : "") << "\nprobe:\n"
                << tail(o.run.out);
}

// Crash at every try up to `dense`, then at every `stride`th, within the
// time box of `seconds` (once every kind of point was hit).
struct BigSweepSize {
  int transactions, dense, stride, seconds;
};

uint32_t seedOf(uint32_t fallback) {
  const char* s = std::getenv("WIDEROWS_SEED");
  return s && *s ? uint32_t(std::strtoul(s, nullptr, 10)) : fallback;
}

// The power loss of try `tr`: whole blocks dropped, torn or the newest
// alone landed, in turn; with `split` the newest data block's write torn
// inside the block, in turn at its middle, after its first sector, or at
// a sector boundary drawn from `tr`.
std::string lossAt(int tr, bool split) {
  if (split) return tr % 3 == 0 ? "split" : tr % 3 == 1 ? "split first" : "split " + n(tr);
  return tr % 3 == 0 ? "drop" : tr % 3 == 1 ? "torn" : "last";
}

void bigSweep(const BigSweepSize& size, uint32_t seed, bool split = false) {
  InstallTree t;
  const BigBase bb = makeBigBase(t);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const BigTxns w = bigWorkload(seed, size.transactions, bb.rows, 1000);
  // Without a crash the workload commits whole and the close is clean;
  // its rows span blocks and its log switches clusters.
  {
    const std::string dir = copyOf(t, bb.b, "plain");
    const Outcome o = runWorkload(dir, w.txns, "drop", "");
    ASSERT_EQ(o.run.status, 0) << all(o.run);
    ASSERT_EQ(o.failedCall, "") << tail(o.run.out);
    ASSERT_EQ(o.committed, size.transactions) << tail(o.run.out);
    const BigWalk walk = walkBig(dir, bb.b.desc, createdRowids(o.run.out));
    EXPECT_EQ(walk.fault, "");
    EXPECT_EQ(walk.rows, w.after.back()) << dumpBig(walk.rows);
    // The log's first open made four clusters; the workload's switches
    // found them busy and grew the ring.
    const RunResult scan = daktest::run({t.exe(), "db", "-C", "biscan"}, t.env(), "", daktest::kHangMs, dir);
    ASSERT_EQ(scan.status, 0) << all(scan);
    size_t clusters = 0;
    for (size_t at = scan.out.find("Cluster: "); at != std::string::npos; at = scan.out.find("Cluster: ", at + 1))
      ++clusters;
    EXPECT_GT(clusters, 4u) << all(scan);
  }
  std::set<std::string> points;
  std::set<std::string> losses;
  const auto begin = std::chrono::steady_clock::now();
  const char* const kinds[] = {"bkWrite", "rlbiflsh", "rlclopn"};
  auto everyKindHit = [&] {
    for (const char* p : kinds)
      if (!points.count(p)) return false;
    return true;
  };
  int runs = 0;
  // One crash at try `tr` with `loss`, recovered by `command` and checked;
  // the point it came before ("" when the run went past its last try).
  auto crashAt = [&](int tr, const std::string& loss, const std::string& command) -> std::string {
    SCOPED_TRACE("crash at try " + n(tr) + ", loss " + loss + ", recovered by " + command);
    const std::string dir = copyOf(t, bb.b, "try");
    const Outcome o = runWorkload(dir, w.txns, loss, n(tr));
    EXPECT_EQ(o.run.status, 0) << all(o.run);
    EXPECT_EQ(o.failedCall, "") << tail(o.run.out);
    if (!o.crashed || ::testing::Test::HasFailure()) return "";
    points.insert(o.point);
    losses.insert(loss.substr(0, loss.find(' ')));
    ++runs;
    recoverAndCheckBig(t, dir, bb, w, o, command);
    return o.point;
  };
  std::set<int> tried;
  for (int tr = 2;; tr += tr < size.dense ? 1 : size.stride) {
    if (std::chrono::steady_clock::now() - begin > std::chrono::seconds(size.seconds) && everyKindHit()) break;
    const std::string loss = lossAt(tr, split);
    const std::string point = crashAt(tr, loss, tr % 2 ? "truncate bi" : "bigrow 1");
    tried.insert(tr);
    if (point.empty() || ::testing::Test::HasFailure()) break;
    // The flush just before a cluster's counter is written: the new
    // cluster's header saying it is opening lands, the older close time of
    // the cluster before it does not, and the recovered log goes on in
    // that cluster. The ring grown then must still read.
    if (!split && point == "rlclopn" && !tried.count(tr - 1)) {
      crashAt(tr - 1, "last", "bigrow 1");
      tried.insert(tr - 1);
      if (::testing::Test::HasFailure()) return;
    }
  }
  if (::testing::Test::HasFailure()) return;
  EXPECT_GT(runs, 5);
  EXPECT_EQ(losses.size(), split ? 1u : 3u);
  for (const char* p : kinds) EXPECT_TRUE(points.count(p)) << p;
  std::string seen;
  for (const auto& p : points) seen += p + " ";
  ::testing::Test::RecordProperty("points", seen);
  std::cout << runs << " crashes at: " << seen << "\n";
  // Transaction ends, with the transaction's notes forced.
  for (int m : {-1, -(size.transactions / 2), -size.transactions}) {
    SCOPED_TRACE("crash at transaction end " + n(-m));
    const std::string dir = copyOf(t, bb.b, "end");
    const Outcome o = runWorkload(dir, w.txns, split ? "split" : "drop", n(m));
    ASSERT_EQ(o.run.status, 0) << all(o.run);
    ASSERT_TRUE(o.crashed) << tail(o.run.out);
    recoverAndCheckBig(t, dir, bb, w, o, "truncate bi");
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(WideRowSweep, CrashesWhileRowsSpanningBlocksAreWrittenRecoverEveryCommitWhole) {
  bigSweep({10, 0, 19, 8}, seedOf(20261218));
}

// A disk that writes 512-byte sectors: the newest data block written
// before the power loss (a fragment of a row spanning blocks, an index
// block) keeps its first sectors new and the rest old. Every returned
// commit must still read whole, its text letter for letter.
TEST(WideRowSweep, ABlockTornInsideByThePowerLossRecoversEveryRowWhole) {
  bigSweep({10, 30, 31, 8}, seedOf(20261218), true);
}

TEST(WideRowSweepSoak, DISABLED_EveryOtherWriteTryWithABlockTornInside) {
  constexpr int kAll = std::numeric_limits<int>::max();
  bigSweep({24, 0, 2, kAll}, seedOf(20261218), true);
}

TEST(WideRowSweepSoak, DISABLED_EveryWriteTry) {
  constexpr int kAll = std::numeric_limits<int>::max();
  bigSweep({24, kAll, 1, kAll}, seedOf(20261218));
}

}  // namespace widerows
