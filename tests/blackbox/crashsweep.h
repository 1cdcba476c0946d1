// The crash sweep's machinery, shared by the sweep that CI runs and the
// long soak: a copied seed with a fixture table of two indexes; a probe
// that runs a seeded workload of creates, updates, deletes and key changes,
// printing each commit as it returns, and dies at a chosen crash point with
// its unsynced writes lost; the installed executable's recovery; and a
// checker that walks both indexes against the test's model of the rows.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "blackbox/proberows.h"
#include "support/child.h"
#include "support/testdb.h"

namespace crashsweep {

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;

inline const std::string kCore = std::string(DAK_TEST_SOURCE_DIR) + "/../tools/seed/core-metaschema.txt";
inline const std::string kFixture = std::string(DAK_TEST_BINARY_DIR) + "/dbfixture";
inline const std::string kProbe = std::string(DAK_TEST_BINARY_DIR) + "/smprobe";

constexpr int kTable = 3, kById = 10, kByK = 11;
inline const char kDescription[] =
    "table acct 3 7 S\n"
    "field 2 id integer mandatory\n"
    "field 3 k integer\n"
    "field 4 v integer\n"
    "index 10 byid unique primary\n"
    "component id\n"
    "index 11 byk\n"
    "component k\n";

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

inline std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

// A row's values: id -> (k, v).
using Rows = std::map<int, std::pair<int, int>>;

// The base database: a copy of the 4096-byte seed with area 7, the fixture
// table and its starting rows. Its directory is copied for every run.
struct Base {
  std::string dir, desc;
  Rows rows;
};

// `biLine` is the structure file's line of the before-image area,
// `dataLine` that of area 7, which holds the table.
// The empty database "db" of 4096-byte blocks in `dir` (made), its log
// and data areas described by `biLine` and `dataLine`.
inline void makeEmptyDb(const InstallTree& t, const std::string& dir, const std::string& biLine = "b .",
                        const std::string& dataLine = "d \"Data\":7 .") {
  fs::create_directories(dir);
  writeText(dir + "/db.st", biLine + "\nd \"Schema Area\" .\n" + dataLine + "\n");
  RunResult r = daktest::run({t.exe(), "dakstrct", "create", "db", "db.st", "-blocksize", "4096"},
                             t.env(), "", daktest::kHangMs, dir);
  EXPECT_EQ(r.status, 0) << all(r);
  r = daktest::run({t.exe(), "dakcopy", t.path("empty"), "db"}, t.env(), "", daktest::kHangMs, dir);
  EXPECT_EQ(r.status, 0) << all(r);
}

// `dir` is where it is made (the work folder's "base" when empty).
inline Base makeBase(const InstallTree& t, const std::string& biLine = "b .",
                     const std::string& dataLine = "d \"Data\":7 .", const std::string& dir = "") {
  Base b;
  b.dir = dir.empty() ? t.work() + "/base" : dir;
  makeEmptyDb(t, b.dir, biLine, dataLine);
  b.desc = t.work() + "/acct.desc";
  writeText(b.desc, kDescription);
  std::string rows;
  for (int id = 1; id <= 6; ++id) {
    b.rows[id] = {id % 3, id * 10};
    rows += "acct " + std::to_string(id) + " " + std::to_string(id % 3) + " " + std::to_string(id * 10) + "\n";
  }
  writeText(t.work() + "/acct.rows", rows);
  RunResult r = daktest::run({kFixture, b.dir + "/db", b.desc, t.work() + "/acct.rows"},
                   {{"DAKMSGS", std::string(DAK_TEST_BINARY_DIR) + "/../dakmsgs"}, {"PATH", "/usr/bin:/bin"},
                    {"HOME", t.work()}});
  EXPECT_EQ(r.status, 0) << all(r);
  return b;
}

// The structure file names its extents by absolute path: each run gets the
// base's first state back in the base's own directory, from a saved copy.
inline std::string copyOf(const InstallTree& t, const Base& b, const std::string&) {
  const std::string saved = t.work() + "/saved";
  if (!fs::exists(saved)) {
    fs::create_directories(saved);
    for (const auto& e : fs::directory_iterator(b.dir))
      if (e.path().extension() != ".lk") fs::copy_file(e.path(), saved + "/" + e.path().filename().string());
  }
  fs::remove_all(b.dir);
  fs::create_directories(b.dir);
  for (const auto& e : fs::directory_iterator(saved))
    fs::copy_file(e.path(), b.dir + "/" + e.path().filename().string());
  return b.dir;
}

// One transaction of the workload: its script lines and the rows after it.
struct Txn {
  std::string lines;
  Rows after;
};

// A seeded workload over `start`: `count` transactions of one to three
// operations on rows it created (ids from `firstId`), each committed.
inline std::vector<Txn> workload(uint32_t seed, int count, const Rows& start, int firstId) {
  std::mt19937 g(seed);
  std::vector<Txn> out;
  Rows rows = start;
  std::set<int> mine;
  int next = firstId;
  const auto n = [](int x) { return std::to_string(x); };
  for (int i = 0; i < count; ++i) {
    Txn t;
    t.lines = "txn c 1\n";
    const int ops = 1 + int(g() % 3);
    for (int o = 0; o < ops; ++o) {
      const int kind = mine.empty() ? 0 : int(g() % 4);
      if (kind == 0) {  // create
        const int id = next++, k = int(g() % 40), v = int(g() % 1000);
        const std::string r = "r" + n(id);
        t.lines += "row " + r + " " + n(kTable) + " " + n(id) + " " + n(k) + " " + n(v) + "\nrowcreate c " + r +
                   "\nkey c a " + n(kById) + " " + n(id) + "\nkeyadd c a " + n(kTable) + " " + r + "\nkey c b " +
                   n(kByK) + " " + n(k) + "\nkeyadd c b " + n(kTable) + " " + r + "\n";
        rows[id] = {k, v};
        mine.insert(id);
        continue;
      }
      auto it = mine.begin();
      std::advance(it, g() % mine.size());
      const int id = *it;
      const std::string r = "r" + n(id);
      auto& [k, v] = rows[id];
      if (kind == 1) {  // update a field outside the keys
        v = int(g() % 1000);
        t.lines += "rowput " + r + " 4 " + n(v) + "\nrowupdate c " + r + "\n";
      } else if (kind == 2) {  // key change
        const int nk = int(g() % 40);
        t.lines += "key c b " + n(kByK) + " " + n(k) + "\nkeydel c b " + n(kTable) + " " + r + "\nrowput " + r +
                   " 3 " + n(nk) + "\nrowupdate c " + r + "\nkey c b " + n(kByK) + " " + n(nk) + "\nkeyadd c b " +
                   n(kTable) + " " + r + "\n";
        k = nk;
      } else {  // delete
        t.lines += "key c a " + n(kById) + " " + n(id) + "\nkeydel c a " + n(kTable) + " " + r + "\nkey c b " +
                   n(kByK) + " " + n(k) + "\nkeydel c b " + n(kTable) + " " + r + "\nrowdelete c " + n(kTable) +
                   " " + r + "\n";
        rows.erase(id);
        mine.erase(id);
      }
    }
    t.lines += "txn c 65\n";
    t.after = rows;
    out.push_back(std::move(t));
  }
  return out;
}

// What a probe run showed: transactions whose commit returned, and whether
// one had started without its commit returning.
struct Outcome {
  RunResult run;
  int committed = 0;
  bool inFlight = false;
  bool crashed = false;     // a crash hook ended it
  std::string point;        // the routine a counted crash came before
  std::string failedCall;   // a call that failed before the crash
};

// Runs the workload in a probe over `dir`: open, power-loss model,
// crash mode, the transactions, a clean disconnect. `mode` as the crash
// records take it (0: no crash). `params` are script lines that set the
// start-up parameters before the open (setlong C TAG VALUE). `connect` is
// the open's mode; `wrap` goes before the probe's path in its command line
// (a file-size limit).
inline Outcome runWorkload(const std::string& dir, const std::vector<Txn>& txns, const std::string& loss,
                           const std::string& mode, const std::string& accessCode = "2718604429",
                           const std::string& params = "", const std::string& connect = "0x3",
                           const std::vector<std::string>& wrap = {}) {
  std::string s = "usedir " + dir + "\ncreate c\ndbinit c\ncallback c\nprivate c db single\n" + params;
  if (!loss.empty()) s += "powerloss " + loss + "\n";
  s += "connect c " + connect + "\n";
  if (!mode.empty()) s += "crashmode c " + mode + "\n";
  for (const Txn& t : txns) s += t.lines;
  s += "disconnect c\ndelete c\n";
  Outcome o;
  std::vector<std::string> argv = wrap;
  argv.push_back(kProbe);
  o.run = daktest::run(argv, {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}, {"BKCRASHNUMBER", accessCode}}, s,
                       daktest::kHangMs);
  std::istringstream in(o.run.out);
  bool open = false;
  std::string pendingCall;
  bool expectPoint = false;
  for (std::string line; std::getline(in, line);) {
    // The crash message's arguments follow its format on the next line:
    // `" ROUTINE FILE TRIES`.
    if (expectPoint) {
      expectPoint = false;
      std::istringstream w(line.substr(line.rfind('"', 0) == 0 ? 1 : 0));
      w >> o.point;
    }
    if (line.find("Forced crash before end of transaction") != std::string::npos) {
      o.crashed = true;
      o.point = "transaction end";
    } else if (line.find("Forced crash before %s") != std::string::npos) {
      o.crashed = true;
      expectPoint = true;
    } else if (line.find("going down seed") != std::string::npos) {
      o.crashed = true;
      o.point = "random";
    }
    // A call prints "<call> -> <status>", or its line, the messages and
    // notes it caused, then "  -> <status>".
    std::string call, status;
    if (line.rfind("  -> ", 0) == 0) {
      call = pendingCall;
      status = line.substr(5);
    } else if (!line.empty() && line[0] != ' ') {
      const size_t arrow = line.find(" -> ");
      if (arrow == std::string::npos) {
        pendingCall = line;
        continue;
      }
      call = line.substr(0, arrow);
      status = line.substr(arrow + 4);
    } else {
      continue;
    }
    const bool ok = status.rfind("0", 0) == 0 && (status.size() == 1 || status[1] == ' ');
    if (!ok && o.failedCall.empty() && call.rfind("crashmode", 0) != 0) o.failedCall = line;
    if (call == "txn c 1" && ok) open = true;
    if (call == "txn c 65" && ok) {
      open = false;
      ++o.committed;
    }
  }
  o.inFlight = open;
  return o;
}

// The rows both indexes give, by id, and any disagreement between them.
struct Walk {
  Rows rows;
  std::string fault;
  std::string raw;  // the probe's output, the open's messages with it
};

inline Walk walkIndexes(const std::string& dir, const std::string& desc) {
  std::string script = daktest::probeOpen(dir, "db", {{kCore, "core"}, {desc, "user"}});
  script += "ixwalk c " + std::to_string(kById) + "\nixwalk c " + std::to_string(kByK) + "\n";
  script += daktest::probeClose();
  std::string raw;
  const auto calls = daktest::runProbe(script, &raw);
  Walk w;
  w.raw = raw;
  // A field that is not a number (the unknown value, a damaged row) is a
  // fault of the walk, not an exception that ends the test.
  auto num = [&](const std::string& f) {
    try {
      size_t used = 0;
      const int v = std::stoi(f, &used);
      if (used == f.size()) return v;
    } catch (const std::exception&) {
    }
    w.fault += "a field that is not a number: " + f + "\n";
    return -1;
  };
  std::map<std::string, std::vector<std::vector<std::string>>> by;
  for (const auto& c : calls)
    if (c.text.rfind("ixwalk", 0) == 0) {
      if (c.result.rfind("0 ", 0) != 0) w.fault += c.text + " -> " + c.result + "\n" + tail(raw);
      by[c.text] = c.rows;
    }
  if (by.size() != 2) {
    w.fault += "walks missing:\n" + raw;
    return w;
  }
  std::set<std::vector<std::string>> a, b;
  for (const auto& r : by["ixwalk c 10"]) a.insert(r);
  for (const auto& r : by["ixwalk c 11"]) b.insert(r);
  if (a != b || a.size() != by["ixwalk c 10"].size() || b.size() != by["ixwalk c 11"].size())
    w.fault += "the two indexes disagree\n" + raw;
  // The second index walks in key order.
  int last = -1;
  for (const auto& r : by["ixwalk c 11"]) {
    if (r.size() < 4) continue;
    const int k = num(r[2]);
    if (k < last) w.fault += "index 11 out of order\n";
    last = k;
  }
  for (const auto& r : a) {
    if (r.size() < 4) {
      w.fault += "short row\n";
      continue;
    }
    const int id = num(r[1]);
    if (w.rows.count(id)) w.fault += "id " + r[1] + " twice\n";
    w.rows[id] = {num(r[2]), num(r[3])};
  }
  if (w.fault.find("not a number") != std::string::npos) w.fault += tail(raw);
  return w;
}

// Whether every one of `ids` is in `text`, in that order.
inline bool inOrder(const std::string& text, const std::vector<std::string>& ids) {
  size_t at = 0;
  for (const std::string& id : ids) {
    const size_t f = text.find(id, at);
    if (f == std::string::npos) return false;
    at = f + id.size();
  }
  return true;
}

inline std::string dump(const Rows& r) {
  std::string s;
  for (const auto& [id, kv] : r)
    s += std::to_string(id) + ":" + std::to_string(kv.first) + "/" + std::to_string(kv.second) + " ";
  return s;
}

// Recovery by the installed executable, then the checks: the recovery
// messages, a second open without recovery, the rows against the model
// (every commit that returned, the one in flight whole or absent). With
// `earlyClean`, a crash before any commit returned may find the database
// still closed on disk (the open writes and forces the log before it
// marks the master block open), and then no recovery is due; so may a
// crash in the close, once every commit returned. With
// `unreliable` (a run without reliable writes, whose commits do not wait
// for a flush) the rows may be those after any earlier commit, or the
// base's: the last commits may be lost, but never a part of one; a
// recovery that says the run was without reliable writes says both
// messages before its redo, and `*warned` tells whether it did (a crash
// before the master block on disk said the database open has nothing to
// say).
inline void recoverAndCheck(const InstallTree& t, const std::string& dir, const Base& b,
                            const std::vector<Txn>& txns, const Outcome& o, const std::string& command,
                            bool earlyClean = false, bool unreliable = false, bool* warned = nullptr,
                            int* tornEnds = nullptr) {
  const std::string lg = dir + "/db.lg";
  const std::string before = daktest::fileBytes(lg);
  std::vector<std::string> words = {t.exe(), "db", "-C"};
  std::istringstream cw(command);
  for (std::string w; cw >> w;) words.push_back(w);
  const RunResult r = daktest::run(words, t.env(), "", daktest::kHangMs, dir);
  ASSERT_EQ(r.status, 0) << all(r) << "\nprobe:\n" << tail(o.run.out);
  const std::string added = daktest::fileBytes(lg).substr(before.size());
  // A crash in the close, once every commit returned, may find the
  // database closed on disk too: the close flushes the data and the log
  // before the master block says closed, and writes more after it (the
  // extents' headers, the double-write file's removal). The rows are
  // checked all the same.
  const size_t closing = o.run.out.rfind("\ndisconnect c\n");
  const bool inClose = size_t(o.committed) == txns.size() && closing != std::string::npos &&
                       o.run.out.find("Forced crash", closing) != std::string::npos;
  const bool closedOnDisk =
      ((earlyClean && o.committed == 0) || inClose) && added.find("(5326)") == std::string::npos;
  if (!closedOnDisk) {
    EXPECT_TRUE(inOrder(added, {"(5326)", "(7161)"}))
        << added << "\ncrash point " << o.point << ", commits returned " << o.committed << "\nprobe:\n"
        << tail(o.run.out);
  }
  if (unreliable && added.find("(517)") != std::string::npos) {
    EXPECT_TRUE(inOrder(added, {"(517)", "(518)", "(5326)", "(7161)"})) << added;
    if (warned) *warned = true;
  }
  // The log ended before a note its torn last block broke.
  for (const char* torn : {"(17727)", "(17728)"}) {
    if (tornEnds && added.find(torn) != std::string::npos) {
      ++*tornEnds;
      EXPECT_TRUE(inOrder(added, {"(5326)", torn, "(7161)"})) << added;
    }
  }
  const bool backout = added.find("(7163)") != std::string::npos || added.find("(7162)") != std::string::npos;
  if (backout) {
    EXPECT_TRUE(inOrder(added, {"(7163)", "(5331)", "(7162)", "(11231)", "(12095)"})) << added;
  }
  // A transaction left live on disk means backout; one wholly absent needs none.
  const std::string mid = daktest::fileBytes(lg);
  const RunResult again = daktest::run({t.exe(), "db", "-C", "truncate", "bi"}, t.env(), "", daktest::kHangMs, dir);
  EXPECT_EQ(again.status, 0) << all(again);
  const std::string second = daktest::fileBytes(lg).substr(mid.size());
  for (const char* n : {"(5326)", "(7161)", "(7163)", "(7162)"})
    EXPECT_EQ(second.find(n), std::string::npos) << n << " at the second open: " << second;
  const Walk w = walkIndexes(dir, b.desc);
  EXPECT_EQ(w.fault, "");
  const Rows& committed = o.committed == 0 ? b.rows : txns[size_t(o.committed) - 1].after;
  if (w.rows == committed) return;
  if (o.inFlight && size_t(o.committed) < txns.size() && w.rows == txns[size_t(o.committed)].after) return;
  if (unreliable) {
    if (w.rows == b.rows) return;
    for (size_t i = 0; i < size_t(o.committed) && i < txns.size(); ++i)
      if (w.rows == txns[i].after) return;
  }
  ADD_FAILURE() << "rows after recovery: " << dump(w.rows) << "\ncommitted: " << dump(committed)
                << "\ncommits returned: " << o.committed << (o.inFlight ? " (one in flight)" : "")
                << "\nprobe:\n" << o.run.out.substr(o.run.out.size() > 4000 ? o.run.out.size() - 4000 : 0);
}

}  // namespace crashsweep
