// A recovery cut short, then run again with a shorter cluster age limit
// (-G): the second recovery may start redo at a later cluster than the
// first did, since every change of the clusters it passes over reached the
// disk before the crash. That holds only while recovery never puts an
// older image of a block on disk than the one it found there. The
// database has a Type II data area of 8-block clusters and runs on the
// smallest pool, so that each new data cluster is made with most of its
// blocks written straight to disk; rows of about a kilobyte fill several
// such clusters, many small commits follow, and the run dies at its last
// transaction's end with every write landed. A probe then recovers it with
// the default age limit (every cluster recent: redo starts at the oldest)
// and dies at a counted write try; the installed executable recovers what
// is left with -G 0. The checks: the rows are the committed ones in both
// indexes, and the second recovery succeeds.
//
// Redo of a cluster make (RL_BKMAKE) formats the cluster's blocks again
// whatever the disk holds, and in this pool writes them straight to disk,
// older than the images there; cut short before the notes after the make
// are redone and written, the first recovery leaves such a block at update
// counter 0. A second recovery whose redo started past the make stopped
// with 873 (or, had no later note named the block, would have lost its
// rows): the first recovery's start, recorded before its redo, is where
// the second starts at the latest.
#include "blackbox/crashsweep.h"
#include "support/oracle.h"

// A named namespace: the unity build compiles this file with the other
// sweeps, whose helpers have the same names.
namespace agelimit {

using namespace crashsweep;

std::string n(long long x) { return std::to_string(x); }

// -B 10 as the probe sets it (the context tag 26).
const std::string kTinyPool = "setlong c 26 10\n";

const std::map<std::string, std::string> kEnv = {
    {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}, {"BKCRASHNUMBER", "2718604429"}};

std::string create(int id, int k, int v, int fillers) {
  const std::string r = "r" + n(id);
  std::string s = "row " + r + " " + n(kTable) + " " + n(id) + " " + n(k) + " " + n(v);
  for (int f = 0; f < fillers; ++f) s += " " + n(100000000LL + id * 1000LL + f);
  return s + "\nrowcreate c " + r + "\nkey c a " + n(kById) + " " + n(id) + "\nkeyadd c a " + n(kTable) + " " +
         r + "\nkey c b " + n(kByK) + " " + n(k) + "\nkeyadd c b " + n(kTable) + " " + r + "\n";
}

std::string update(int id, int v) { return "rowput r" + n(id) + " 4 " + n(v) + "\nrowupdate c r" + n(id) + "\n"; }

// The redo floor the master block records (block 1 of the schema area's
// first extent, fields at 332 and 340), read with Python's struct: "block
// counter", "0 0" when none is recorded.
std::string floorOf(const std::string& dir) {
  return daktest::python(
      "import struct\n"
      "d = open('" + dir + "/db.d1', 'rb').read()\n"
      "for bs in (1024, 2048, 4096, 8192):\n"
      "    b = d[bs:2 * bs]\n"
      "    if len(b) == bs and b[4] == 1:\n"
      "        print(*struct.unpack_from('<qi', b, 332))\n"
      "        break\n");
}

void copyDir(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from))
    if (e.path().extension() != ".lk") fs::copy_file(e.path(), to + "/" + e.path().filename().string());
}

TEST(AgeLimit, ARecoveryCutShortThenRunWithAShorterAgeLimitKeepsEveryCommit) {
  InstallTree t;
  const Base b = makeBase(t, "b .", "d \"Data\":7,64;8 .");
  ASSERT_FALSE(HasFailure());
  // 16 KB log clusters of four blocks: the commits below fill many.
  const RunResult cut = daktest::run({t.exe(), "db", "-C", "truncate", "bi", "-bi", "16", "-biblocksize", "4"},
                                     t.env(), "", daktest::kHangMs, b.dir);
  ASSERT_EQ(cut.status, 0) << all(cut);

  // The workload: forty large rows in four commits (new data clusters),
  // then small updates of them, one a commit; the last one's end crashes.
  std::vector<Txn> txns;
  Rows rows = b.rows;
  for (int c = 0; c < 4; ++c) {
    std::string s;
    for (int id = 100 + 10 * c; id < 110 + 10 * c; ++id) {
      s += create(id, id % 7, id, 150);
      rows[id] = {id % 7, id};
    }
    txns.push_back({"txn c 1\n" + s + "txn c 65\n", rows});
  }
  for (int i = 0; i < 120; ++i) {
    const int id = 100 + i % 40;
    rows[id].second = 1000 + i;
    txns.push_back({"txn c 1\n" + update(id, 1000 + i) + "txn c 65\n", rows});
  }
  const Outcome o = runWorkload(b.dir, txns, "", "-" + n(long(txns.size())), "2718604429", kTinyPool);
  ASSERT_TRUE(o.crashed) << tail(o.run.out);
  ASSERT_EQ(o.failedCall, "") << tail(o.run.out);
  const Rows committed = o.committed == 0 ? b.rows : txns[size_t(o.committed) - 1].after;
  const std::string crashed = t.work() + "/crashed";
  copyDir(b.dir, crashed);

  // Recovered at once by the installed executable with -G 0, the crashed
  // database keeps every commit, its redo starting past the first clusters.
  {
    copyDir(crashed, b.dir);
    const std::string lg = b.dir + "/db.lg";
    const std::string before = daktest::fileBytes(lg);
    const RunResult r = daktest::run({t.exe(), "db", "-C", "truncate", "bi", "-G", "0"}, t.env(), "", daktest::kHangMs, b.dir);
    ASSERT_EQ(r.status, 0) << all(r);
    const std::string said = daktest::fileBytes(lg).substr(before.size());
    EXPECT_EQ(said.find("(12423)"), std::string::npos) << said;  // no age limit
    EXPECT_TRUE(inOrder(said, {"(5326)", "(7161)", "(7163)", "(5331)", "(12095)"})) << said;
    const Walk w = walkIndexes(b.dir, b.desc);
    EXPECT_EQ(w.fault, "");
    ASSERT_EQ(w.rows, committed);
  }
  int cutShort = 0, floorsLeft = 0;
  bool finished = false;
  for (int at = 2; at < 4000; at += 3) {
    SCOPED_TRACE("recovery cut at write try " + n(at));
    copyDir(crashed, b.dir);
    const std::string script = "usedir " + b.dir + "\ncreate c\ndbinit c\ncallback c\nprivate c db single\n" +
                               kTinyPool + "crashopen " + n(at) + "\nconnect c 0x3\ndisconnect c\ndelete c\n";
    const RunResult first = daktest::run({kProbe}, kEnv, script, daktest::kHangMs);
    ASSERT_EQ(first.status, 0) << tail(all(first));
    if (first.out.find("Forced crash before") == std::string::npos) {  // it finished: every try was cut
      finished = true;
      break;
    }
    ++cutShort;
    // Cut short inside its redo or after, the recovery left where its redo
    // began; a recovery that went no further than its open left none.
    const std::string floor = floorOf(b.dir);
    if (floor != "0 0\n") ++floorsLeft;
    const RunResult second =
        daktest::run({t.exe(), "db", "-C", "truncate", "bi", "-G", "0"}, t.env(), "", daktest::kHangMs, b.dir);
    ASSERT_EQ(second.status, 0) << all(second) << "\nfirst recovery:\n" << tail(first.out);
    const Walk w = walkIndexes(b.dir, b.desc);
    EXPECT_EQ(w.fault, "");
    ASSERT_EQ(w.rows, committed) << "rows " << dump(w.rows) << "\ncommitted " << dump(committed) << "\n"
                                 << all(second);
    // The second recovery's close wrote everything: the floor is gone.
    EXPECT_EQ(floorOf(b.dir), "0 0\n");
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(cutShort, 10);
  EXPECT_GT(floorsLeft, 5);
}

}  // namespace agelimit
