// Recovery cut short and run again. A probe leaves two transactions live
// at a crash whose log holds all their notes: one of another slot with
// creates (which split index blocks that committed rows left nearly
// full), an update that grows a row, one that shrinks one, a key change
// and a delete; and one that
// changed rows, set a save point, changed more, rolled back to it and
// changed again. Under committed transactions of a seeded workload. A
// second probe then opens that database with every slot's crash record
// armed before the open (crashopen), so that recovery itself, or the close
// after it, dies at a chosen counted write try with its unsynced writes
// lost or torn (whole blocks, or in sweeps of their own the newest data
// block's write torn inside the block at a 512-byte sector boundary); the
// installed executable recovers what is left. The
// checks: the rows are exactly the committed transactions' (the test's
// own model), both indexes name the same rows in key order, and another
// open finds nothing to recover.
#include "blackbox/crashsweep.h"

#include <chrono>
#include <iostream>

// A named namespace: the unity build compiles this file with the other
// sweeps, whose helpers have the same names.
namespace rerecover {

using namespace crashsweep;

std::string n(long long x) { return std::to_string(x); }

// Script lines for row changes in context `c`, and the model they keep.
struct Writer {
  std::string c;
  std::string lines;
  Rows* rows;
  void create(int id, int k, int v) {
    const std::string r = "r" + n(id);
    lines += "row " + r + " " + n(kTable) + " " + n(id) + " " + n(k) + " " + n(v) + "\nrowcreate " + c + " " + r +
             "\nkey " + c + " a" + n(id) + " " + n(kById) + " " + n(id) + "\nkeyadd " + c + " a" + n(id) + " " +
             n(kTable) + " " + r + "\nkey " + c + " b" + n(id) + " " + n(kByK) + " " + n(k) + "\nkeyadd " + c +
             " b" + n(id) + " " + n(kTable) + " " + r + "\n";
    (*rows)[id] = {k, v};
  }
  void setV(int id, int v) {
    lines += "rowput r" + n(id) + " 4 " + n(v) + "\nrowupdate " + c + " r" + n(id) + "\n";
    (*rows)[id].second = v;
  }
  void setK(int id, int k) {
    const std::string r = "r" + n(id), old = n((*rows)[id].first);
    lines += "key " + c + " x" + n(id) + " " + n(kByK) + " " + old + "\nkeydel " + c + " x" + n(id) + " " +
             n(kTable) + " " + r + "\nrowput " + r + " 3 " + n(k) + "\nrowupdate " + c + " " + r + "\nkey " + c +
             " y" + n(id) + " " + n(kByK) + " " + n(k) + "\nkeyadd " + c + " y" + n(id) + " " + n(kTable) + " " +
             r + "\n";
    (*rows)[id].first = k;
  }
  void erase(int id) {
    const std::string r = "r" + n(id);
    lines += "key " + c + " da" + n(id) + " " + n(kById) + " " + n(id) + "\nkeydel " + c + " da" + n(id) + " " +
             n(kTable) + " " + r + "\nkey " + c + " db" + n(id) + " " + n(kByK) + " " + n((*rows)[id].first) +
             "\nkeydel " + c + " db" + n(id) + " " + n(kTable) + " " + r + "\nrowdelete " + c + " " + n(kTable) +
             " " + r + "\n";
    rows->erase(id);
  }
};

std::string openScript(const std::string& dir, const std::string& users) {
  return "usedir " + dir + "\ncreate c\ndbinit c\ncallback c\nprivate c db " + users + "\n";
}

const std::map<std::string, std::string> kEnv = {
    {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}, {"BKCRASHNUMBER", "2718604429"}};

bool crashedIn(const std::string& out) {
  return out.find("Forced crash before") != std::string::npos;
}

// The routine a counted crash came before: the first word of the crash
// message's arguments, on the line after its format.
std::string crashPoint(const std::string& out) {
  const size_t at = out.find("Forced crash before %s");
  const size_t line = at == std::string::npos ? at : out.find('\n', at);
  if (line == std::string::npos) return "";
  std::istringstream w(out.substr(line + 1 + (out[line + 1] == '"' ? 1 : 0)));
  std::string point;
  w >> point;
  return point;
}

// The first failed call of a probe run (a crashmode refusal included).
std::string failedCall(const std::string& out) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t arrow = line.find(" -> ");
    const std::string status = line.rfind("  -> ", 0) == 0 ? line.substr(5)
                               : arrow != std::string::npos && line[0] != ' ' ? line.substr(arrow + 4)
                                                                              : "0";
    if (!(status.rfind("0", 0) == 0 && (status.size() == 1 || status[1] == ' '))) return line;
  }
  return "";
}

struct Crashed {
  InstallTree t;
  Base b;
  Rows committed;     // the model: what the committed transactions left
  std::string saved;  // the crashed database's files
};

// The crashed database: committed work, then the two live transactions
// and the crash at the second one's end, its notes forced to the log.
void makeCrashed(Crashed* s, uint32_t seed, int clusterKb, int filler, int creates) {
  s->b = makeBase(s->t);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string dir = copyOf(s->t, s->b, "crashed");
  if (clusterKb > 0) {
    // Small clusters: the backout closes and opens several.
    const RunResult t = daktest::run({s->t.exe(), "db", "-C", "truncate", "bi", "-bi", n(clusterKb), "-biblocksize", "4"},
                                     s->t.env(), "", daktest::kHangMs, dir);
    ASSERT_EQ(t.status, 0) << all(t);
  }
  Rows rows = s->b.rows;
  std::string script = openScript(dir, "4") + "powerloss drop\nconnect c 0x3\n";
  Writer c{"c", "", &rows};
  c.lines = "txn c 1\n";
  for (int id = 1000; id < 1012; ++id) c.create(id, id % 7, id);
  // Committed rows that leave the index blocks nearly full, so that the
  // live creates split them.
  for (int id = 4000; id < 4000 + filler; ++id) c.create(id, id % 40, id);
  // A clean close puts that first work on disk: recovery redoes only what
  // follows.
  c.lines += "txn c 65\ndisconnect c\nconnect c 0x3\ncopy c d 3\nconnect d 0x3\n";
  script += c.lines;
  const std::vector<Txn> txns = workload(seed, 4, rows, 1100);
  for (const Txn& t : txns) script += t.lines;
  rows = txns.back().after;
  s->committed = rows;
  // The other slot's live transaction.
  Rows live = rows;
  Writer d{"d", "txn d 1\n", &live};
  std::mt19937 g(seed);
  for (int id = 2000; id < 2000 + creates; ++id) d.create(id, int(g() % 40), int(g() % 100000));
  d.setV(1000, 2000000000);  // grows the row
  d.setV(1001, 1);           // shrinks it
  d.setK(1002, 39);
  d.erase(1003);
  script += d.lines;
  // This slot's: changes, a save point, more, a rollback to it, more.
  Writer e{"c", "txn c 1\n", &live};
  e.create(3000, 5, 5);
  e.setV(1005, 1999999999);
  e.lines += "txn c 129 2\n";
  e.erase(1006);
  for (int id = 3001; id < 3001 + creates / 4; ++id) e.create(id, id % 40, id);
  e.setV(1007, 7);
  e.lines += "txn c 82 2\n";
  e.erase(1008);
  e.setK(1009, 0);
  e.lines += "crashmode c -1\ntxn c 65\n";
  script += e.lines + "disconnect d\ndisconnect c\n";
  const RunResult r = daktest::run({kProbe}, kEnv, script, daktest::kHangMs);
  ASSERT_EQ(r.status, 0) << all(r);
  ASSERT_NE(r.out.find("Forced crash before end of transaction"), std::string::npos) << tail(r.out);
  // Every call before the crash succeeded.
  const std::string upTo = r.out.substr(0, r.out.find("crashmode c -1"));
  ASSERT_EQ(failedCall(upTo), "") << tail(upTo);
  s->saved = s->t.work() + "/crashed-saved";
  fs::remove_all(s->saved);
  fs::create_directories(s->saved);
  // Not the lock file: it names the crashed process, whose id another
  // process may have by the time a try restores it (the open would then
  // rightly find the database in use). Every open makes its own.
  for (const auto& f : fs::directory_iterator(dir))
    if (f.path().extension() != ".lk") fs::copy_file(f.path(), s->saved + "/" + f.path().filename().string());
}

void restore(const Crashed& s) {
  fs::remove_all(s.b.dir);
  fs::create_directories(s.b.dir);
  for (const auto& f : fs::directory_iterator(s.saved))
    fs::copy_file(f.path(), s.b.dir + "/" + f.path().filename().string());
}

// An open (with its recovery) and a close by a probe whose crash records
// are armed at try `at` (0: none): whether a crash ended it.
bool recoverIn(const Crashed& s, const std::string& loss, int at, std::string* out) {
  std::string script = openScript(s.b.dir, "single") + "powerloss " + loss + "\n";
  if (at > 0) script += "crashopen " + n(at) + "\n";
  script += "connect c 0x3\ndisconnect c\ndelete c\n";
  const RunResult r = daktest::run({kProbe}, kEnv, script, daktest::kHangMs);
  *out = all(r);
  EXPECT_EQ(r.status, 0) << tail(*out);
  const bool crashed = crashedIn(r.out);
  if (!crashed) {
    EXPECT_EQ(failedCall(r.out), "") << tail(*out);
  }
  return crashed;
}

// The executable's open recovers what is left; the next open finds
// nothing to do; the rows are the committed ones in both indexes.
void check(const Crashed& s, const std::string& tag, const std::string& history) {
  const std::string lg = s.b.dir + "/db.lg";
  const RunResult r = daktest::run({s.t.exe(), "db", "-C", "truncate", "bi"}, s.t.env(), "", daktest::kHangMs, s.b.dir);
  ASSERT_EQ(r.status, 0) << tag << ": " << all(r) << "\n" << history;
  const std::string mid = daktest::fileBytes(lg);
  const RunResult again = daktest::run({s.t.exe(), "db", "-C", "truncate", "bi"}, s.t.env(), "", daktest::kHangMs, s.b.dir);
  EXPECT_EQ(again.status, 0) << tag << ": " << all(again);
  const std::string second = daktest::fileBytes(lg).substr(mid.size());
  for (const char* m : {"(5326)", "(7161)", "(7163)", "(7162)"})
    EXPECT_EQ(second.find(m), std::string::npos) << tag << ": " << m << " at the second open: " << second;
  const Walk w = walkIndexes(s.b.dir, s.b.desc);
  EXPECT_EQ(w.fault, "") << tag;
  EXPECT_EQ(w.rows, s.committed) << tag << ": rows " << dump(w.rows) << "\ncommitted " << dump(s.committed) << "\n"
                                 << history;
}

constexpr const char* kLosses[] = {"drop", "torn", "last"};

// Loss `l` of try `at`: kLosses[l], or with `tear` ("split": the newest
// data block's write, "splitlog": the newest log block's) that write torn
// inside the block, at its middle (l = 0), after its first sector (1), or
// at a sector boundary drawn from the try (2).
std::string lossOf(int l, int at, const std::string& tear) {
  if (tear.empty()) return kLosses[l];
  return l == 0 ? tear : l == 1 ? tear + " first" : tear + " " + n(at);
}

struct SweepSize {
  int clusterKb;  // the log's cluster size (0: as the seed has it)
  int filler;     // committed rows that leave the index blocks nearly full
  int creates;    // rows the live transaction of the other slot creates
  int stride;     // crash tries 2, 2 + stride, ...
  bool everyLoss; // each try under every loss, else one loss a try in turn
  int lastTry;    // a recovery that still crashes past this try never ends
  const char* tear = "";  // the power loss tears the newest data or log block inside
};

// One recovery cut short at try `at` under loss `l`, the next one cut
// short too at a try that moves with `at`, then the checks. False on a
// failure; *ended when the open and close had no try `at`.
bool crashAt(const Crashed& s, int at, int l, bool* ended, const std::string& split) {
  const std::string tag = "recovery crashed at try " + n(at) + " " + lossOf(l, at, split);
  SCOPED_TRACE(tag);
  restore(s);
  std::string out;
  if (!recoverIn(s, lossOf(l, at, split), at, &out)) {
    *ended = true;
    return !::testing::Test::HasFailure();
  }
  std::string history = "first recovery:\n" + tail(out);
  const int second = 2 + at % 11;
  std::string out2;
  const bool crashed = recoverIn(s, lossOf((l + 1) % 3, at, split), second, &out2);
  history += "\nsecond recovery (try " + n(second) + (crashed ? ", crashed" : "") + "):\n" + tail(out2);
  check(s, tag, history);
  return !::testing::Test::HasFailure();
}

void sweep(const SweepSize& size, uint32_t seed) {
  Crashed s;
  makeCrashed(&s, seed, size.clusterKb, size.filler, size.creates);
  ASSERT_FALSE(::testing::Test::HasFailure());
  // Recovery not cut short leaves the committed rows: the model and the
  // crashed database agree before any sweep.
  restore(s);
  check(s, "recovery without a crash", "");
  if (::testing::Test::HasFailure()) return;
  int runs = 0, last = 0;
  bool ended = false;
  for (int at = 2; !ended; at += size.stride) {
    if (at > size.lastTry) {
      ADD_FAILURE() << "still crashing at try " << at;
      break;
    }
    for (int l = 0; l < 3 && !ended; ++l) {
      if (!size.everyLoss && l != (at / size.stride) % 3) continue;
      if (!crashAt(s, at, l, &ended, size.tear)) return;
      if (!ended) {
        ++runs;
        last = at;
      }
    }
  }
  EXPECT_GT(runs, 0);
  ::testing::Test::RecordProperty("runs", std::to_string(runs));
  std::cout << runs << " recoveries crashed (tries 2 to " << last << "), each recovered\n";
}


uint32_t seedOf(uint32_t fallback) {
  const char* v = std::getenv("CRASHSWEEP_SEED");
  return v && *v ? uint32_t(std::strtoul(v, nullptr, 10)) : fallback;
}

// A recovery that dies as it opens a new cluster of the log (its first
// block on disk marked as being opened, the counter not yet written) left
// the next open thinking the log held nothing to redo: committed changes
// whose blocks the lost cache held went missing, and the live
// transactions' changes on disk stayed. Each such point of the backout,
// its unsynced writes lost.
TEST(RecoveryCrashSweep, ARecoveryCutShortAtAClusterOpenIsRedone) {
  Crashed s;
  makeCrashed(&s, seedOf(20261216), 16, 0, 40);
  ASSERT_FALSE(::testing::Test::HasFailure());
  int opens = 0;
  for (int at = 2; opens < 3 && at < 400; ++at) {
    const std::string tag = "recovery crashed at try " + n(at);
    SCOPED_TRACE(tag);
    restore(s);
    std::string out;
    if (!recoverIn(s, "drop", at, &out)) break;
    if (crashPoint(out) != "rlclopn") continue;
    ++opens;
    check(s, tag + " (rlclopn)", "recovery:\n" + tail(out));
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(opens, 0) << "no cluster open inside recovery";
}

// 16 KB clusters of 4 KB blocks: the backout closes and opens clusters,
// where a recovery cut short is most fragile. Every other try, one loss a
// try in turn, keeps it quick; the soak takes every try.
TEST(RecoveryCrashSweep, ARecoveryCutShortAtEveryTryRecoversAgain) {
  sweep({16, 420, 40, 2, false, 2000}, seedOf(20261216));
}

// A disk that writes 512-byte sectors: the recovery cut short leaves the
// newest data block it wrote (a redone or undone block) new in its first
// sectors, the header with its update counter among them, and old in the
// rest; the next recovery must still leave exactly the committed rows.
TEST(RecoveryCrashSweep, ARecoveryCutShortWithABlockTornInsideRecoversAgain) {
  SweepSize size{16, 420, 40, 19, true, 2000};
  size.tear = "split";
  sweep(size, seedOf(20261216));
}

// The same with the newest log block's write torn: its used bytes new, the
// notes past the tear zeros or an earlier use's. The recovery after must
// end the log at the last whole note and cut the block there, tail and
// all, so that the reopened log reads on.
TEST(RecoveryCrashSweep, ARecoveryCutShortWithALogBlockTornInsideRecoversAgain) {
  SweepSize size{16, 420, 40, 19, true, 2000};
  size.tear = "splitlog";
  sweep(size, seedOf(20261216));
}

// The long soak (label soak, outside CI): every loss at every try, over
// small clusters and over the seed's own, with a larger live transaction.
TEST(RecoveryCrashSweepSoak, DISABLED_EveryLossAtEveryTry) {
  const uint32_t seed = seedOf(uint32_t(std::chrono::system_clock::now().time_since_epoch().count()));
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  std::cout << "recovery crash sweep soak seed " << seed << "\n";
  sweep({16, 420, 40, 1, true, 20000}, seed);
  if (::testing::Test::HasFailure()) return;
  sweep({0, 250, 300, 1, true, 20000}, seed);
}

TEST(RecoveryCrashSweepSoak, DISABLED_EveryTryWithABlockTornInside) {
  const uint32_t seed = seedOf(uint32_t(std::chrono::system_clock::now().time_since_epoch().count()));
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  std::cout << "recovery crash sweep soak (blocks torn inside) seed " << seed << "\n";
  SweepSize size{16, 420, 40, 1, false, 20000};
  size.tear = "split";
  sweep(size, seed);
  if (::testing::Test::HasFailure()) return;
  size.tear = "splitlog";
  sweep(size, seed);
}

}  // namespace rerecover
