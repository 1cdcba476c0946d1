// The crash sweep under the smallest buffer pool the start-up parameters
// accept (-B 10: twelve buffers, the master block fixed among them) and
// the fewest before-image buffers (-bibufs 3), over a log of 16 KB
// clusters: nearly every block access steals a victim and writes it if
// changed, the log's three buffers are written as soon as they fill, and a
// cluster closes (a checkpoint with most of the pool changed) every few
// transactions. The workload has rows of about a kilobyte, transactions
// that change more blocks than the pool holds, one of them rolled back,
// a mass delete and enough keys to split index blocks. It dies at
// write tries in turn (every 19th for 16 s in the normal run, every one
// in the soak, some thousand in all) with the unsynced writes dropped, torn, or all
// but the newest dropped (a disk that wrote the newest first), or all but
// the newest data block's write, torn inside the block at a 512-byte
// sector boundary (its header new, its end old): a block
// written before the log held its notes leaves a change that recovery
// can neither redo nor undo, and the rows or the indexes then differ from
// the model of the returned commits. Besides the walks of both indexes,
// every row the run created or changed is read by its rowid: a row that
// no index reaches, or one whose filler fields are not its own, is a
// change the indexes alone would not show.
#include "blackbox/crashsweep.h"

#include <cstdlib>
#include <iostream>
#include <limits>
#include <regex>

namespace {

using namespace crashsweep;

// -B and -bibufs as the probe sets them: the context tags 26 and 22.
const std::string kTinyPool = "setlong c 26 10\nsetlong c 22 3\n";

std::string n(int x) { return std::to_string(x); }

// The filler field `f` of a large row `id`.
long long filler(int id, int f) { return 100000000LL + id * 1000LL + f; }

// Script lines that create row `id` with the filler fields that make it
// about a kilobyte, and its two keys.
std::string create(int id, int k, int v, int fillers) {
  const std::string r = "r" + n(id);
  std::string s = "row " + r + " " + n(kTable) + " " + n(id) + " " + n(k) + " " + n(v);
  for (int f = 0; f < fillers; ++f) s += " " + std::to_string(filler(id, f));
  return s + "\nrowcreate c " + r + "\nkey c a " + n(kById) + " " + n(id) + "\nkeyadd c a " + n(kTable) + " " +
         r + "\nkey c b " + n(kByK) + " " + n(k) + "\nkeyadd c b " + n(kTable) + " " + r + "\n";
}

std::string update(int id, int v) { return "rowput r" + n(id) + " 4 " + n(v) + "\nrowupdate c r" + n(id) + "\n"; }

std::string remove(int id, int k) {
  const std::string r = "r" + n(id);
  return "key c a " + n(kById) + " " + n(id) + "\nkeydel c a " + n(kTable) + " " + r + "\nkey c b " + n(kByK) +
         " " + n(k) + "\nkeydel c b " + n(kTable) + " " + r + "\nrowdelete c " + n(kTable) + " " + r + "\n";
}

// The workload and, after each transaction, the rows it leaves: the model.
std::vector<Txn> tinyWorkload(uint32_t seed, const Rows& start) {
  std::mt19937 g(seed);
  std::vector<Txn> out;
  Rows rows = start;
  const auto commit = [&](std::string lines) { out.push_back({"txn c 1\n" + lines + "txn c 65\n", rows}); };
  // 1. Sixty large rows in one transaction: some twenty data blocks.
  std::string s;
  for (int id = 100; id < 160; ++id) {
    const int k = int(g() % 50), v = int(g() % 1000);
    s += create(id, k, v, 150);
    rows[id] = {k, v};
  }
  commit(s);
  // 2. Every one of them changed in one transaction.
  s.clear();
  for (int id = 100; id < 160; ++id) {
    rows[id].second = int(g() % 1000);
    s += update(id, rows[id].second);
  }
  commit(s);
  // 3. More rows, changes and deletions, all rolled back; an empty
  // transaction after it is the commit that says the rollback returned.
  s.clear();
  for (int id = 160; id < 190; ++id) s += create(id, int(g() % 50), 7, 150);
  for (int id = 100; id < 130; ++id) s += update(id, 5000 + id);
  for (int id = 130; id < 145; ++id) s += remove(id, rows[id].first);
  out.push_back({"txn c 1\n" + s + "txn c 82 0\ntxn c 1\ntxn c 65\n", rows});
  // 4. Half of the large rows deleted: their blocks go back to the chains.
  s.clear();
  for (int id = 100; id < 160; id += 2) {
    s += remove(id, rows[id].first);
    rows.erase(id);
  }
  commit(s);
  // 5. Six hundred small rows over three transactions: index blocks split.
  for (int t = 0; t < 3; ++t) {
    s.clear();
    for (int id = 1000 + 200 * t; id < 1200 + 200 * t; ++id) {
      const int k = int(g() % 400), v = int(g() % 1000);
      s += create(id, k, v, 0);
      rows[id] = {k, v};
    }
    commit(s);
  }
  // 6. Small mixed transactions over rows of their own.
  for (Txn& t : workload(seed + 1, 6, rows, 5000)) {
    rows = t.after;
    out.push_back(std::move(t));
  }
  return out;
}

// Every rowid the crashed run created or changed is read by its rowid
// after recovery: found exactly when index 10 reaches it, with the fields
// the walk read, and its filler fields (if any) those of its own id.
std::string rowStoreFault(const std::string& dir, const std::string& desc, const std::string& crashedRun,
                          int* readRows = nullptr) {
  std::set<long long> touched;
  static const std::regex rowid("-> 0 rowid=([0-9]+)");
  for (auto it = std::sregex_iterator(crashedRun.begin(), crashedRun.end(), rowid); it != std::sregex_iterator(); ++it)
    touched.insert(std::stoll((*it)[1]));
  std::string script = daktest::probeOpen(dir, "db", {{kCore, "core"}, {desc, "user"}}) + "ixwalk c " + n(kById) + "\n";
  for (long long r : touched) script += "rowget c " + n(kTable) + " " + std::to_string(r) + "\n";
  script += daktest::probeClose();
  std::string raw;
  const auto calls = daktest::runProbe(script, &raw);
  std::map<long long, std::vector<std::string>> indexed;  // rowid -> id, k, v
  bool walked = false;
  std::string fault;
  for (const auto& c : calls) {
    if (c.text.rfind("ixwalk", 0) == 0) {
      walked = c.result.rfind("0 ", 0) == 0;
      for (const auto& r : c.rows)
        if (r.size() >= 4) indexed[std::stoll(r[0])] = {r[1], r[2], r[3]};
    }
    if (c.text.rfind("rowget", 0) != 0) continue;
    const long long r = std::stoll(c.text.substr(c.text.rfind(' ') + 1));
    const bool found = c.result.rfind("0 fields=", 0) == 0;
    const auto in = indexed.find(r);
    if (found != (in != indexed.end())) {
      fault += "rowid " + std::to_string(r) + (found ? " holds a row no index reaches: " : " is in the index but not readable: ") + c.result + "\n";
      continue;
    }
    if (!found) continue;
    if (readRows) ++*readRows;
    std::vector<std::string> fields;
    std::stringstream list(c.result.substr(9));
    for (std::string f; std::getline(list, f, ',');) fields.push_back(f);
    if (fields.size() < 3 || std::vector<std::string>(fields.begin(), fields.begin() + 3) != in->second) {
      fault += "rowid " + std::to_string(r) + " reads " + c.result + " but the index walk read another row\n";
      continue;
    }
    const int id = std::stoi(fields[0]);
    for (size_t f = 3; f < fields.size(); ++f)
      if (fields[f] != std::to_string(filler(id, int(f - 3)))) {
        fault += "rowid " + std::to_string(r) + " of id " + fields[0] + " has a filler field not its own\n";
        break;
      }
  }
  if (!walked) fault += "no walk of index " + n(kById) + "\n";
  if (!fault.empty()) fault += tail(raw);
  return fault;
}

uint32_t tinySeed(uint32_t fallback) {
  const char* s = std::getenv("TINYPOOL_SEED");
  return s && *s ? uint32_t(std::strtoul(s, nullptr, 10)) : fallback;
}

struct TinySweepSize {
  int firstTry, stride, maxRuns;  // the sweep ends at its last try or after maxRuns crashes
};

// How the runs are started and what their crash loses: with reliable
// writes, unsynced writes dropped, torn, or all but the newest dropped;
// without (-r: tag 23), any subset of them kept (seeded by the try), or
// torn. With `split`, all dropped but the newest data block's write, torn
// inside the block (in turn at its middle, after its first sector, or at
// a sector boundary drawn from the try).
struct TinySweepMode {
  bool unreliable = false;
  bool split = false;
};

std::string lossAt(const TinySweepMode& mode, int n) {
  if (mode.split) return n % 3 == 0 ? "split" : n % 3 == 1 ? "split first" : "split " + std::to_string(n);
  if (mode.unreliable) return n % 2 ? "torn" : "subset " + std::to_string(n);
  return n % 3 == 0 ? "drop" : n % 3 == 1 ? "torn" : "last";
}

void tinySweep(const TinySweepSize& size, uint32_t seed, const TinySweepMode& mode = {}) {
  InstallTree t;
  Base b = makeBase(t);
  ASSERT_FALSE(::testing::Test::HasFailure());
  // Small clusters: a checkpoint every few transactions.
  const RunResult cut = daktest::run({t.exe(), "db", "-C", "truncate", "bi", "-bi", "16"}, t.env(), "", daktest::kHangMs, b.dir);
  ASSERT_EQ(cut.status, 0) << all(cut);
  const std::vector<Txn> txns = tinyWorkload(seed, b.rows);
  const std::string params = kTinyPool + (mode.unreliable ? "setlong c 23 1\n" : "");
  // Without a crash the workload runs whole in the tiny pool, the
  // rollback included, and the close is clean.
  {
    const std::string dir = copyOf(t, b, "plain");
    const Outcome o = runWorkload(dir, txns, "drop", "", "2718604429", params);
    ASSERT_EQ(o.run.status, 0) << all(o.run);
    ASSERT_EQ(o.failedCall, "") << tail(o.run.out);
    ASSERT_EQ(o.committed, int(txns.size())) << tail(o.run.out);
    const Walk w = walkIndexes(dir, b.desc);
    EXPECT_EQ(w.fault, "");
    EXPECT_EQ(w.rows, txns.back().after) << dump(w.rows);
    int read = 0;
    EXPECT_EQ(rowStoreFault(dir, b.desc, o.run.out, &read), "");
    EXPECT_EQ(read, int(w.rows.size() - b.rows.size()));  // every row the workload left
  }
  int runs = 0, warned = 0;
  std::set<std::string> points;
  std::set<std::string> losses;
  for (int n = size.firstTry; runs < size.maxRuns; n += size.stride) {
    SCOPED_TRACE("crash at try " + std::to_string(n));
    const std::string dir = copyOf(t, b, "try");
    const std::string loss = lossAt(mode, n);
    const Outcome o = runWorkload(dir, txns, loss, std::to_string(n), "2718604429", params);
    ASSERT_EQ(o.run.status, 0) << all(o.run);
    EXPECT_EQ(o.failedCall, "") << tail(o.run.out);
    if (!o.crashed) break;  // past the last write try
    points.insert(o.point);
    losses.insert(loss.substr(0, loss.find(' ')));
    ++runs;
    bool said = false;
    recoverAndCheck(t, dir, b, txns, o, "truncate bi", true, mode.unreliable, &said);
    warned += said;
    EXPECT_EQ(rowStoreFault(dir, b.desc, o.run.out), "");
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(runs, 10);
  EXPECT_EQ(losses.size(), mode.split ? 1u : mode.unreliable ? 2u : 3u);
  // Most crashes come once the database is marked open: their recovery
  // says that the run was without reliable writes.
  if (mode.unreliable) {
    EXPECT_GT(warned, runs / 2);
  }
  // A torn block needs a data block's write unflushed at the crash: one
  // before the next block's write in place, or before that block's image
  // goes to the double-write file first.
  if (mode.split) {
    EXPECT_TRUE(points.count("bkWrite") || points.count("bkdwWrite"));
    EXPECT_TRUE(points.count("rlbiflsh"));
  } else {
    for (const char* p : {"bkWrite", "rlbiflsh"}) EXPECT_TRUE(points.count(p)) << p;
  }
  // Without reliable writes the cluster's open is a barrier of its own.
  if (mode.unreliable) {
    EXPECT_TRUE(points.count("rlclopn"));
  }
  std::string seen;
  for (const auto& p : points) seen += p + " ";
  std::cout << runs << " crashes (" << warned << " recovered with 517) at: " << seen << "\n";
}

TEST(TinyPoolSweep, CrashesAtWriteTriesUnderTheSmallestPoolRecoverEveryCommit) {
  tinySweep({2, 19, 12}, tinySeed(20261216));
}

// Without reliable writes a commit does not wait for a flush, so a power
// loss may take the last commits; but the log is still flushed before a
// data block it leads, at every checkpoint and at the cluster's open, and
// a block rewritten over its partial image is on disk before the next: the
// next open recovers (saying that the run was without reliable writes),
// every transaction is whole or absent, and nothing is half-written. The
// tries taken (from 11, every 13th) meet every kind of point the run
// crosses, the cluster's open among them.
TEST(TinyPoolSweep, WithoutReliableWritesACrashLosesAtMostTheLastCommitsWhole) {
  tinySweep({11, 13, 12}, tinySeed(20261217), {true});
}

// A disk that writes 512-byte sectors: at the power loss the newest data
// block written (nearly every try here writes a victim) is new in its
// first sectors, the header with its update counter among them, and old in
// the rest. Every returned commit must still read whole.
TEST(TinyPoolSweep, ADataBlockTornInsideByThePowerLossRecoversEveryCommit) {
  tinySweep({2, 23, 12}, tinySeed(20261216), {false, true});
}

// The long form (label soak): every write try.
TEST(TinyPoolSweepSoak, DISABLED_EveryWriteTry) {
  tinySweep({2, 1, std::numeric_limits<int>::max()}, tinySeed(20261216));
}

TEST(TinyPoolSweepSoak, DISABLED_EveryWriteTryWithoutReliableWrites) {
  tinySweep({2, 1, std::numeric_limits<int>::max()}, tinySeed(20261217), {true});
}

TEST(TinyPoolSweepSoak, DISABLED_EveryThirdWriteTryWithADataBlockTornInside) {
  tinySweep({2, 3, std::numeric_limits<int>::max()}, tinySeed(20261216), {false, true});
}

}  // namespace
