// Refused I/O calls swept: for each of a few workloads (dakstrct create,
// dakcopy of the empty seed, truncate bi, truncate bi to a cluster size
// whose four clusters the log's file does not hold yet (the one workload
// that reserves space: whether the file can take them is tried before the
// log is cut), bigrow, a probe run of committed,
// rolled back and live transactions, the recovery of a crashed database)
// and each kind of refusal (a write failing with EIO or ENOSPC, a write cut
// short, a flush failing, a truncation failing, a preallocation refused for
// want of room, by a failing disk or as not supported),
// the calls of that kind are counted on a file system that refuses nothing,
// then the Nth is refused, once and from then on (support/refuseio.cpp).
// Every run ends, without a signal; a refusal it met is said, naming the
// file; afterwards, with nothing refused, the command works again, or the
// database opens (recovering when it must) and holds exactly the rows of
// every commit that returned (the one in flight whole or absent), none of
// a rollback or of the transaction left live. The suite refuses the first,
// a middle and the last call of each kind (of the larger truncation only
// its preallocations: its other calls are those of truncate bi); the soak
// (RefusalSweepSoak) every one.
#include "blackbox/crashsweep.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <set>

namespace refusalsweep_test {
namespace {

using namespace crashsweep;
using daktest::all;
using daktest::has;

enum class Load { kCreate, kCopy, kTruncateBi, kTruncateBiLarger, kBigrow, kProbe, kRecovery };

const char* loadName(Load l) {
  switch (l) {
    case Load::kCreate: return "create";
    case Load::kCopy: return "copy";
    case Load::kTruncateBi: return "truncate bi";
    case Load::kTruncateBiLarger: return "truncate bi -bi 1024";
    case Load::kBigrow: return "bigrow";
    case Load::kProbe: return "probe";
    case Load::kRecovery: return "recovery";
  }
  return "";
}

// A kind of refusal.
struct Kind {
  const char* call;
  const char* err;
  bool shortWrite;
};

constexpr Kind kKinds[] = {
    {"pwrite", "EIO", false},     {"pwrite", "ENOSPC", false}, {"pwrite", "EIO", true},
    {"fdatasync", "EIO", false},  {"fsync", "EIO", false},     {"ftruncate", "EIO", false},
    {"fallocate", "ENOSPC", false}, {"fallocate", "EIO", false},     {"fallocate", "EOPNOTSUPP", false},
};

// One step of the probe's run: its script lines, and the rows once it
// committed (none: rolled back or left live).
struct Step {
  std::string lines;
  bool commits;
  Rows after;
};

std::string n(int x) { return std::to_string(x); }

std::string createLines(int id, int k, int v) {
  const std::string r = "r" + n(id);
  return "row " + r + " " + n(kTable) + " " + n(id) + " " + n(k) + " " + n(v) + "\nrowcreate c " + r +
         "\nkey c a " + n(kById) + " " + n(id) + "\nkeyadd c a " + n(kTable) + " " + r + "\nkey c b " + n(kByK) +
         " " + n(k) + "\nkeyadd c b " + n(kTable) + " " + r + "\n";
}

// Seeded committed transactions, with a rolled-back one among them and a
// live one at the end.
std::vector<Step> probeSteps(const Rows& start) {
  const std::vector<Txn> t = workload(7, 6, start, 1000);
  std::vector<Step> s;
  for (size_t i = 0; i < t.size(); ++i) {
    s.push_back({t[i].lines, true, t[i].after});
    if (i == 2) {
      std::string rb = "txn c 1\n";
      for (int id = 5000; id < 5040; ++id) rb += createLines(id, id % 7, id);
      s.push_back({rb + "txn c 82 0\n", false, {}});
    }
  }
  std::string live = "txn c 1\n";
  for (int id = 6000; id < 6005; ++id) live += createLines(id, 1, id);
  s.push_back({live, false, {}});
  return s;
}

std::string probeScript(const std::string& dir, const std::vector<Step>& steps, const std::string& crash) {
  std::string s = "usedir " + dir + "\ncreate c\ndbinit c\ncallback c\nprivate c db single\n";
  if (!crash.empty()) s += "powerloss drop\n";
  s += "connect c 0x3\n";
  if (!crash.empty()) s += "crashmode c " + crash + "\n";
  for (const Step& st : steps) s += st.lines;
  return s + "disconnect c\ndelete c\n";
}

// What the probe's output shows: the commits that returned 0 before the
// first call that failed, and whether a transaction was open then.
struct Returned {
  int commits = 0;
  bool inFlight = false;
};

Returned returned(const std::string& out) {
  Returned r;
  for (const daktest::ProbeCall& c : daktest::probeCalls(out)) {
    const std::string& call = c.text;
    const std::string& status = c.result;
    if (status.empty()) continue;  // a line the process left unfinished
    const bool ok = status == "0" || status.rfind("0 ", 0) == 0;
    if (call.rfind("crashmode", 0) == 0 || call.rfind("powerloss", 0) == 0) continue;
    if (!ok) {
      // A failed commit may have reached the log or not; any other failed
      // call leaves its transaction unfinished.
      if (call.rfind("txn c 65", 0) == 0) r.inFlight = true;
      if (call.rfind("connect", 0) == 0 && r.commits == 0) r.inFlight = false;
      return r;
    }
    if (call == "txn c 1") r.inFlight = true;
    if (call == "txn c 65") {
      ++r.commits;
      r.inFlight = false;
    }
    if (call.rfind("txn c 82", 0) == 0) r.inFlight = false;
  }
  return r;
}

// The rows after the `k`th commit of the steps, and after the next one.
const Rows& rowsAfter(const std::vector<Step>& steps, const Rows& start, int k) {
  const Rows* rows = &start;
  int c = 0;
  for (const Step& s : steps) {
    if (!s.commits) continue;
    if (c++ == k) break;
    rows = &s.after;
  }
  return *rows;
}

class Sweep {
 public:
  Sweep() : base_(makeBase(t_)), steps_(probeSteps(base_.rows)) {}

  // Saved copies of the base's directory: the base itself, and the base
  // after a probe run that crashed at `crashAt` (its commits returned).
  void saveStates() {
    save("base");
    const Outcome o = [&] {
      Outcome x;
      x.run = daktest::run({kProbe}, probeEnv({}), probeScript(base_.dir, steps_, crashAt_), daktest::kHangMs);
      const Returned r = returned(x.run.out);
      x.committed = r.commits;
      x.inFlight = r.inFlight;
      return x;
    }();
    ASSERT_TRUE(has(o.run.out, "Forced crash")) << tail(o.run.out);
    crashed_ = {o.committed, o.inFlight};
    save("crashed");
    restore("base");
  }

  // How many calls of `kind` the workload makes on a file system that
  // refuses nothing.
  int count(Load l, const Kind& k) {
    const std::string log = t_.work() + "/calls.log";
    fs::remove(log);
    std::map<std::string, std::string> extra = {{"DAKTEST_REFUSE_LOG", log}, {"DAKTEST_REFUSE_FROM", "1000000"}};
    const RunResult r = runLoad(l, k, extra);
    EXPECT_FALSE(r.timedOut);
    std::istringstream in(daktest::fileBytes(log));
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

  // Refuses the `from`th call of `kind` (once, or from then on) and checks
  // the run and what it leaves.
  void refuse(Load l, const Kind& k, int from, bool once) {
    SCOPED_TRACE(std::string(loadName(l)) + ": " + k.call + " " + k.err + (k.shortWrite ? " cut short" : "") +
                 ", call " + n(from) + (once ? " once" : " and every later one"));
    const std::string mark = t_.work() + "/refused.met";
    fs::remove(mark);
    std::map<std::string, std::string> extra = {{"DAKTEST_REFUSE_MARK", mark}, {"DAKTEST_REFUSE_FROM", n(from)}};
    if (once) extra["DAKTEST_REFUSE_TIMES"] = "1";
    if (k.shortWrite) extra["DAKTEST_REFUSE_SHORT"] = "1";
    const RunResult r = runLoad(l, k, extra);
    ASSERT_FALSE(r.timedOut) << tail(all(r));
    ASSERT_EQ(r.signal, 0) << tail(all(r));
    EXPECT_FALSE(has(all(r), "Sanitizer")) << tail(all(r));
    ++runs_;
    // The file refused, as the message names it: a lock file is made under
    // a hidden name, said by its own.
    std::string refused;
    {
      std::istringstream in(daktest::fileBytes(mark));
      for (std::string word, path; in >> word && std::getline(in >> std::ws, path);)
        if (word == k.call) {
          refused = fs::path(path.substr(0, path.find(" (deleted)"))).filename().string();
          break;
        }
    }
    if (refused.rfind(".lk.", 0) == 0) refused = "db.lk";
    // A write the engine completed by retrying needs no word; a failed
    // flush, or a run that fails, names the file.
    const bool flush = std::string(k.call) == "fdatasync" || std::string(k.call) == "fsync";
    if (!refused.empty()) {
      ++met_;
      if (flush || r.status != 0) {
        EXPECT_TRUE(has(all(r), refused)) << "the refusal of " << refused << " is not said\n" << tail(all(r));
      }
    }
    afterwards(l, r);
  }

  // Every case of the sweep: each kind's calls counted, then those that
  // `pick` chooses refused; `swept` says which kinds of a load are.
  template <typename Pick, typename Swept>
  void run(const std::vector<Load>& loads, Pick pick, Swept swept) {
    saveStates();
    ASSERT_FALSE(::testing::Test::HasFailure());
    for (Load l : loads)
      for (const Kind& k : kKinds) {
        if (!swept(l, k)) continue;
        const int calls = count(l, k);
        // The larger truncation exists for its preallocations: it must make
        // some, or the sweep refuses none.
        if (l == Load::kTruncateBiLarger && std::string(k.call) == "fallocate") {
          EXPECT_GT(calls, 0);
        }
        if (calls == 0) continue;
        for (int from : pick(calls)) {
          refuse(l, k, from, true);
          if (!k.shortWrite) refuse(l, k, from, false);
          if (::testing::Test::HasFailure()) return;
        }
      }
    EXPECT_GT(met_, 0);
    std::cout << runs_ << " runs, " << met_ << " refusals met\n";
  }

 private:
  std::map<std::string, std::string> refusalEnv(const Kind& k, const std::map<std::string, std::string>& extra) {
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    std::map<std::string, std::string> e = {{"LD_PRELOAD", DAK_REFUSEIO_LIB},
                                            {"ASAN_OPTIONS", asan},
                                            {"DAKTEST_REFUSE_CALL", k.call},
                                            {"DAKTEST_REFUSE_ERRNO", k.err}};
    for (const auto& [key, v] : extra) e[key] = v;
    return e;
  }

  std::map<std::string, std::string> probeEnv(const std::map<std::string, std::string>& refusal) {
    std::map<std::string, std::string> e = {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}, {"BKCRASHNUMBER", "2718604429"}};
    for (const auto& [key, v] : refusal) e[key] = v;
    return e;
  }

  RunResult dakutil(const std::string& dir, std::vector<std::string> args,
                    const std::map<std::string, std::string>& extra = {}, const std::string& input = "") {
    args.insert(args.begin(), t_.exe());
    return daktest::run(args, t_.env(extra), input, daktest::kHangMs, dir);
  }

  // A fresh directory holding only the structure file of a new database.
  std::string freshDir() {
    const std::string dir = t_.work() + "/fresh";
    fs::remove_all(dir);
    fs::create_directories(dir);
    writeText(dir + "/db.st", "b .\nd \"Schema Area\" .\nd \"Data\":7 .\n");
    return dir;
  }

  const std::vector<std::string> kCreate = {"dakstrct", "create", "db", "db.st", "-blocksize", "4096"};

  RunResult runLoad(Load l, const Kind& k, const std::map<std::string, std::string>& extra) {
    const auto e = refusalEnv(k, extra);
    switch (l) {
      case Load::kCreate:
        return dakutil(freshDir(), kCreate, e);
      case Load::kCopy: {
        const std::string dir = freshDir();
        EXPECT_EQ(dakutil(dir, kCreate).status, 0);
        return dakutil(dir, {"dakcopy", t_.path("empty"), "db"}, e);
      }
      case Load::kTruncateBi:
      case Load::kTruncateBiLarger:
      case Load::kBigrow: {
        restore("base");
        std::vector<std::string> args = {"db", "-C", "truncate", "bi"};
        if (l == Load::kBigrow) args = {"db", "-C", "bigrow", "2"};
        if (l == Load::kTruncateBiLarger) args.insert(args.end(), {"-bi", "1024"});
        return dakutil(base_.dir, args, e);
      }
      case Load::kProbe: {
        restore("base");
        RunResult r = daktest::run({kProbe}, probeEnv(e), probeScript(base_.dir, steps_, ""), daktest::kHangMs);
        const Returned got = returned(r.out);
        probe_ = {got.commits, got.inFlight};
        return r;
      }
      case Load::kRecovery:
        restore("crashed");
        probe_ = crashed_;
        return dakutil(base_.dir, {"db", "-C", "truncate", "bi"}, e);
    }
    return {};
  }

  // What the run leaves, with nothing refused: the command works again, or
  // the database opens and holds what was committed.
  void afterwards(Load l, const RunResult& r) {
    switch (l) {
      case Load::kCreate: {
        const std::string dir = t_.work() + "/fresh";
        if (r.status != 0) {
          // A create that failed leaves nothing a later run takes for a
          // database; the fatal road leaves its lock file, naming a process
          // that is gone, which the next create takes over.
          for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            EXPECT_TRUE(name == "db.st" || name == "db.lg" || name.rfind("daktrace.", 0) == 0 ||
                        (name == "db.lk" && r.status == 2))
                << "left by the failed create: " << name << "\n" << tail(all(r));
          }
          const RunResult again = dakutil(dir, kCreate);
          ASSERT_EQ(again.status, 0) << all(again);
        }
        const RunResult copy = dakutil(dir, {"dakcopy", t_.path("empty"), "db"});
        EXPECT_EQ(copy.status, 0) << all(copy);
        return;
      }
      case Load::kCopy: {
        const std::string dir = t_.work() + "/fresh";
        if (r.status != 0) {
          // A copy that failed before its master block was written leaves
          // the target void, which the next copy takes without asking; one
          // that failed after it asks.
          const RunResult again = dakutil(dir, {"dakcopy", t_.path("empty"), "db"}, {}, "y\n");
          ASSERT_EQ(again.status, 0) << all(again);
        }
        const RunResult open = dakutil(dir, {"db", "-C", "truncate", "bi"});
        EXPECT_EQ(open.status, 0) << all(open);
        return;
      }
      default:
        break;
    }
    const RunResult open = dakutil(base_.dir, {"db", "-C", "truncate", "bi"});
    ASSERT_EQ(open.status, 0) << all(open) << "\nthe refused run:\n" << tail(all(r));
    const Walk w = walkIndexes(base_.dir, base_.desc);
    EXPECT_EQ(w.fault, "");
    if (l == Load::kTruncateBi || l == Load::kTruncateBiLarger || l == Load::kBigrow) {
      EXPECT_EQ(w.rows, base_.rows) << dump(w.rows);
      return;
    }
    const Rows& committed = rowsAfter(steps_, base_.rows, probe_.commits);
    if (w.rows == committed) return;
    if (probe_.inFlight && w.rows == rowsAfter(steps_, base_.rows, probe_.commits + 1)) return;
    ADD_FAILURE() << "rows afterwards: " << dump(w.rows) << "\ncommitted: " << dump(committed)
                  << "\ncommits returned: " << probe_.commits << (probe_.inFlight ? " (one in flight)" : "")
                  << "\nthe refused run:\n" << tail(all(r));
  }

  void save(const std::string& name) {
    const std::string to = t_.work() + "/state." + name;
    fs::remove_all(to);
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(base_.dir))
      if (e.path().extension() != ".lk") fs::copy_file(e.path(), to + "/" + e.path().filename().string());
  }

  // The structure file names its extents by absolute path: each state comes
  // back in the base's own directory.
  void restore(const std::string& name) {
    fs::remove_all(base_.dir);
    fs::create_directories(base_.dir);
    for (const auto& e : fs::directory_iterator(t_.work() + "/state." + name))
      fs::copy_file(e.path(), base_.dir + "/" + e.path().filename().string());
  }

  InstallTree t_;
  Base base_;
  std::vector<Step> steps_;
  const std::string crashAt_ = "-5";  // the fifth transaction end: after three commits and a rollback
  Returned crashed_, probe_;
  int runs_ = 0, met_ = 0;
};

const std::vector<Load> kLoads = {Load::kCreate, Load::kCopy,  Load::kTruncateBi, Load::kTruncateBiLarger,
                                  Load::kBigrow, Load::kProbe, Load::kRecovery};

// The first, a middle and the last call of each kind.
TEST(RefusalSweep, FirstMiddleAndLastCallOfEachKind) {
  Sweep s;
  s.run(
      kLoads,
      [](int calls) {
        std::set<int> picked = {1, (calls + 1) / 2, calls};
        return std::vector<int>(picked.begin(), picked.end());
      },
      [](Load l, const Kind& k) { return l != Load::kTruncateBiLarger || std::string(k.call) == "fallocate"; });
}

// Every call of each kind.
TEST(RefusalSweepSoak, DISABLED_EveryCallOfEachKind) {
  Sweep s;
  s.run(
      kLoads,
      [](int calls) {
        std::vector<int> all(size_t(calls), 0);
        for (int i = 0; i < calls; ++i) all[size_t(i)] = i + 1;
        return all;
      },
      [](Load, const Kind&) { return true; });
}

// The double-write file that a clean close cannot empty (its truncation or
// its flush refused): the close has flushed every block it protects, so
// its images are what the blocks hold; the next open writes them back and
// removes it, the rows as committed. The command that met the refusal
// says it and does not end with status 0. A probe run commits rows first,
// its close's truncation of the file refused, so that the file the command
// starts from holds images of the blocks the rows are in.
TEST(RefusalSweep, ADoubleWriteFileTheCloseCannotEmptyFailsTheCommandAndMendsNothingWrongly) {
  const std::string kCalls[] = {"ftruncate", "fdatasync"};
  for (const std::string& call : kCalls) {
    SCOPED_TRACE(call + " of db.dw");
    InstallTree t;
    const Base b = makeBase(t);
    const std::vector<Txn> txns = workload(11, 5, b.rows, 1000);
    const std::string dw = b.dir + "/db.dw", log = t.work() + "/calls.log", mark = t.work() + "/met";
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    std::map<std::string, std::string> refusal = {{"LD_PRELOAD", DAK_REFUSEIO_LIB},
                                                  {"ASAN_OPTIONS", asan},
                                                  {"DAKTEST_REFUSE_CALL", call},
                                                  {"DAKTEST_REFUSE_PATH", "/db.dw"}};
    const auto truncateBi = [&](std::map<std::string, std::string> extra) {
      return daktest::run({t.exe(), "db", "-C", "truncate", "bi"}, t.env(extra), "", daktest::kHangMs, b.dir);
    };
    std::string script = "usedir " + b.dir + "\ncreate c\ndbinit c\ncallback c\nprivate c db single\nconnect c 0x3\n";
    for (const Txn& x : txns) script += x.lines;
    script += "disconnect c\ndelete c\n";
    // The probe's own close refuses the truncation only: its session's
    // flushes of the file must pass for its commits to return.
    auto env = refusal;
    env["DAKTEST_REFUSE_CALL"] = "ftruncate";
    env["DAKTEST_REFUSE_MARK"] = mark;
    env["PATH"] = "/usr/bin:/bin";
    env["TZ"] = "UTC";
    const RunResult p = daktest::run({kProbe}, env, script, daktest::kHangMs);
    ASSERT_TRUE(fs::exists(mark)) << tail(all(p));
    int committed = 0;
    for (const daktest::ProbeCall& c : daktest::probeCalls(p.out)) {
      if (c.text == "txn c 65" && c.result.rfind("0", 0) == 0) ++committed;
      if (c.text == "disconnect c") {
        EXPECT_NE(c.result.rfind("0", 0), 0u) << tail(all(p));
      }
    }
    ASSERT_EQ(committed, int(txns.size())) << tail(all(p));
    ASSERT_TRUE(fs::exists(dw) && fs::file_size(dw) > 0) << tail(all(p));

    // The file's last such call in the command is its close's emptying:
    // counted on a file system that refuses nothing, from the same files.
    const std::string saved = t.work() + "/saved";
    fs::create_directories(saved);
    for (const auto& e : fs::directory_iterator(b.dir)) fs::copy_file(e.path(), saved / e.path().filename());
    auto counting = refusal;
    counting["DAKTEST_REFUSE_LOG"] = log;
    counting["DAKTEST_REFUSE_FROM"] = "1000000";
    ASSERT_EQ(truncateBi(counting).status, 0);
    int calls = 0;
    {
      std::istringstream in(daktest::fileBytes(log));
      for (std::string line; std::getline(in, line);) ++calls;
    }
    ASSERT_GT(calls, 0);
    fs::remove_all(b.dir);
    fs::create_directories(b.dir);
    for (const auto& e : fs::directory_iterator(saved)) fs::copy_file(e.path(), b.dir / e.path().filename());

    fs::remove(mark);
    env = refusal;
    env["DAKTEST_REFUSE_MARK"] = mark;
    env["DAKTEST_REFUSE_FROM"] = std::to_string(calls);
    const RunResult r = truncateBi(env);
    ASSERT_TRUE(fs::exists(mark)) << all(r);
    EXPECT_EQ(r.signal, 0) << all(r);
    EXPECT_NE(r.status, 0) << all(r);
    EXPECT_TRUE(has(all(r), "(17720)")) << all(r);
    EXPECT_TRUE(has(all(r), "(17722)") && has(all(r), dw)) << all(r);
    EXPECT_TRUE(fs::exists(dw));

    const RunResult again = truncateBi({});
    EXPECT_EQ(again.status, 0) << all(again);
    EXPECT_FALSE(fs::exists(dw));
    const Walk w = walkIndexes(b.dir, b.desc);
    EXPECT_EQ(w.fault, "");
    EXPECT_EQ(w.rows, txns.back().after) << dump(w.rows) << "\n" << tail(w.raw);
  }
}

// A create that dies in its close, once the files it made are removed, can
// leave its lock file, naming a process that is gone: here the run is
// killed inside the close and its other files are then taken away, as
// the fatal road of a close takes them (a create writes no double-write
// file whose refused flush would end its own disconnect). Every command
// that opens the database afterwards takes that lock for stale: it goes on
// (and what it makes opens) or refuses with a message of its own, never as
// a database in use, and no half-made database is left for a later run.
TEST(RefusalSweep, ALockFileLeftByACreateThatDiedInItsCloseIsStaleToEveryCommand) {
  struct Case {
    std::vector<std::string> args;
    bool makes;  // the command makes the database
  };
  const Case cases[] = {
      {{"db", "-C", "holder"}, false},      {{"db", "-C", "busy"}, false},
      {{"db", "-C", "describe"}, false},    {{"db", "-C", "truncate", "bi"}, false},
      {{"db", "-C", "bigrow", "1"}, false}, {{"dakstrct", "builddb", "db", "db.st"}, false},
      {{"dakstrct", "create", "db", "db.st", "-blocksize", "4096"}, true},
      {{"dakstrct", "rbcreate", "db", "db.st", "-blocksize", "4096"}, true},
      {{"dakcopy", "", "db"}, true},
  };
  InstallTree t;
  const std::string dir = t.work() + "/db";
  const auto dakutil = [&](std::vector<std::string> args, const std::map<std::string, std::string>& extra = {},
                           const std::string& input = "") {
    for (std::string& a : args)
      if (a.empty()) a = t.path("empty");
    args.insert(args.begin(), t.exe());
    return daktest::run(args, t.env(extra), input, daktest::kHangMs, dir);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    fs::remove_all(dir);
    fs::create_directories(dir);
    writeText(dir + "/db.st", "b .\nd \"Schema Area\" .\nd \"Data\":7 .\n");
    {
      daktest::Child dying;
      ASSERT_TRUE(dying.start({t.exe(), "dakstrct", "create", "db", "db.st", "-blocksize", "4096"},
                              t.env({{"DAKTESTCLOSEHOLD", "1"}}), dir));
      ASSERT_TRUE(dying.waitForOutput("held close", daktest::kHangMs));
      dying.kill(SIGKILL);
      const RunResult died = dying.wait();
      ASSERT_EQ(died.signal, SIGKILL) << all(died);
      ASSERT_TRUE(fs::exists(dir + "/db.lk")) << all(died);
      for (const std::string& name : daktest::namesIn(dir))
        if (name != "db.st" && name != "db.lk") fs::remove(dir + "/" + name);
    }

    const RunResult r = dakutil(c.args);
    ASSERT_FALSE(r.timedOut) << all(r);
    EXPECT_EQ(r.signal, 0) << all(r);
    EXPECT_FALSE(has(all(r), "(263)") || has(all(r), "(276)")) << "the dead create's lock taken for live\n"
                                                                  << all(r);
    if (c.makes) {
      EXPECT_EQ(r.status, 0) << all(r);
    } else {
      EXPECT_NE(r.status, 0) << all(r);
      EXPECT_TRUE(has(all(r), "(")) << "refused without a message\n" << all(r);
      EXPECT_FALSE(fs::exists(dir + "/db.db")) << all(r);
    }
    // Whatever the command left, the seed copies into it and it opens.
    const RunResult copy = dakutil({"dakcopy", "", "db"}, {}, "y\n");
    EXPECT_EQ(copy.status, 0) << all(copy);
    const RunResult open = dakutil({"db", "-C", "truncate", "bi"});
    EXPECT_EQ(open.status, 0) << all(open);
  }
}

}  // namespace
}  // namespace refusalsweep_test
