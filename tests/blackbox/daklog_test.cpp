// The daklog tool through the installed executable: the database log cut to
// the lines of its last 3072 bytes (Python slices the expected bytes from
// the log as it was), the sizes at the edge, and the refusals that leave the
// log as it was: a lock file without -online, no log file, a log that is
// not a regular file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/child.h"
#include "support/oracle.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;

namespace {

std::string all(const RunResult& r) { return r.out + r.err; }

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A log of `size` bytes made of numbered lines (the last one cut short).
std::string logOf(size_t size) {
  std::string s;
  for (int n = 0; s.size() < size; ++n) s += "line " + std::to_string(n) + " of the log\n";
  s.resize(size);
  return s;
}

// What the tool keeps of `log`: its last 3072 bytes from their first line
// end on (Python's own slicing), hex-encoded.
std::string keptHex(const std::string& log) {
  return daktest::python(
      "import sys\n"
      "b = sys.stdin.buffer.read()\n"
      "t = b[-3072:]\n"
      "i = t.find(b'\\n')\n"
      "print((t[i:] if i >= 0 else b'').hex())\n",
      log);
}

}  // namespace

TEST(Daklog, KeepsTheLinesOfTheLastBytes) {
  InstallTree t;
  const std::string db = t.work() + "/demo";
  // A log far longer than the tail, one of exactly the tail, and one whose
  // last 3072 bytes hold no line end at all (nothing of it is kept).
  const std::string noNewline = "start\n" + std::string(4000, 'x');
  for (const std::string& log : {logOf(10000), logOf(3072), noNewline}) {
    writeAll(db + ".lg", log);
    RunResult r = t.dbutil({"daklog", db});
    ASSERT_EQ(r.status, 0) << log.size() << ": " << all(r);
    EXPECT_NE(r.out.find("The status of the log file for"), std::string::npos) << all(r);
    EXPECT_NE(r.out.find("is now:"), std::string::npos) << all(r);
    const std::string after = readAll(db + ".lg");
    std::string want = keptHex(log);
    while (!want.empty() && want.back() == '\n') want.pop_back();
    // The kept bytes come first; the tool's own end mark may follow them.
    const std::string got = daktest::hexOf(after);
    ASSERT_GE(got.size(), want.size()) << log.size();
    EXPECT_EQ(got.substr(0, want.size()), want) << log.size();
    const std::string rest = after.substr(want.size() / 2);
    EXPECT_TRUE(rest.empty() || rest.find("dakutil log end") != std::string::npos) << rest;
    // The status lines name the log, before and after the cut.
    const size_t first = r.out.find(db + ".lg");
    ASSERT_NE(first, std::string::npos) << all(r);
    EXPECT_NE(r.out.find(db + ".lg", first + 1), std::string::npos) << all(r);
  }
}

TEST(Daklog, RefusalsLeaveTheLogAsItWas) {
  InstallTree t;
  const std::string db = t.work() + "/demo";
  struct Case {
    const char* what;
    std::string log;          // the log's bytes ("" with noLog: none)
    bool noLog, lock, online, fifo;
    int status;
    const char* says;
  } cases[] = {
      {"short by one byte", logOf(3071), false, false, false, false, 1,
       "is less than 3072 bytes - truncation aborted."},
      {"empty", "", false, false, false, false, 1, "is less than 3072 bytes"},
      {"lock file", logOf(8000), false, true, false, false, 2, "This indicates one of"},
      {"no log", "", true, false, false, false, 2, "You do not have a log file -- "},
      {"not a regular file", "", true, false, false, true, 2, "You do not have a log file -- "},
  };
  for (const Case& c : cases) {
    fs::remove(db + ".lg");
    fs::remove(db + ".lk");
    if (!c.noLog) writeAll(db + ".lg", c.log);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo((db + ".lg").c_str(), 0600), 0);
    }
    if (c.lock) writeAll(db + ".lk", "held");
    std::vector<std::string> args{"daklog", db};
    if (c.online) args.push_back("-online");
    RunResult r = t.dbutil(args, {}, "", 10000);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << all(r);
    EXPECT_NE(all(r).find(c.says), std::string::npos) << c.what << ": " << all(r);
    EXPECT_NE(all(r).find("(12866)"), std::string::npos) << c.what << ": " << all(r);
    if (!c.noLog) {
      EXPECT_EQ(readAll(db + ".lg"), c.log) << c.what;
    }
    if (c.lock) {
      // All eight advice lines, the lock file named in the first and seventh.
      for (const char* line : {"The database is in use by another user.",
                               "The last session terminated abnormally.",
                               "To truncate the log file while the database",
                               "is running, use the daklog -online option.",
                               "If you are CERTAIN the database is not in use",
                               "and try again."})
        EXPECT_NE(all(r).find(line), std::string::npos) << line;
      EXPECT_NE(all(r).find("The file " + db + ".lk exists."), std::string::npos) << all(r);
      EXPECT_NE(all(r).find("simply remove the " + db + ".lk"), std::string::npos) << all(r);
    }
  }
  // -online goes on beside the lock file.
  fs::remove(db + ".lg");
  writeAll(db + ".lg", logOf(8000));
  writeAll(db + ".lk", "held");
  RunResult r = t.dbutil({"daklog", db, "-online"});
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_LT(fs::file_size(db + ".lg"), 8000u);
}
