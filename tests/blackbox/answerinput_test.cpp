// The forced-access question of -F read from a standard input that is no
// terminal: a device that never ends a line (`< /dev/zero`), or a pipe whose
// writer sends one long line and goes on living. An answer is read up to its
// line end or its 79th character, whichever comes first, and never further:
// a run that read on to a line end that never comes hangs for ever.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace answerinput_test {
namespace {

// Runs bin/_dbutil with `args` in the work directory, standard output and
// error into a file. Standard input is the file `device` when it is given,
// else a pipe that carries `bytes` and whose writing end stays open until
// the run ends, as a writer that is still there would leave it.
RunResult answerFrom(const InstallTree& t, const std::vector<std::string>& args, const std::string& device,
                     const std::string& bytes) {
  RunResult res;
  int p[2];
  if (::pipe(p) != 0) return res;
  const std::string outPath = t.work() + "/answer-out.txt";
  const daktest::ExecArgs ex({t.exe()}, t.env(), args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = device.empty() ? p[0] : ::open(device.c_str(), O_RDONLY);
    if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
    ::close(p[1]);
    if (::chdir(t.work().c_str()) != 0) ::_exit(126);
    ex.exec();
    ::_exit(127);
  }
  ::close(p[0]);
  if (pid < 0) {
    ::close(p[1]);
    return res;
  }
  // A pipe holds far more than these few bytes: the write never waits.
  if (!bytes.empty() && ::write(p[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    ADD_FAILURE() << "the answer could not be written";
  daktest::waitBounded(pid, &res);
  ::close(p[1]);
  res.out = daktest::fileBytes(outPath);
  fs::remove(outPath);
  return res;
}

}  // namespace

// Input that holds no line end within the 79 characters an answer may have
// is judged on those 79: endless NULs or letters are no (6264, status 2, the
// database as it was and its lock file gone), the letter and its blanks are
// yes (the letter first, or last as the 79th), without a wait for the line
// end.
TEST(AnswerInput, AnAnswerIsReadNoFurtherThanItsSeventyNinthCharacter) {
  InstallTree t;
  std::ofstream(t.work() + "/db.st") << "b .\nd \"Schema Area\" .\n";
  ASSERT_EQ(t.dbutil({"dakstrct", "create", "db", "db.st"}).status, 0);
  ASSERT_EQ(t.dbutil({"dakcopy", t.path("empty"), "db"}).status, 0);
  const std::string base = t.work() + "/db";
  const auto before = daktest::databaseFiles(base);
  const std::vector<std::string> args = {"db", "-F", "-C", "truncate", "bi"};

  struct Case {
    const char* what;
    std::string device;
    std::string bytes;
  };
  const std::vector<Case> refused = {
      {"/dev/zero", "/dev/zero", ""},
      {"the letter and endless text", "", "y" + std::string(4096, 'y')},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    const RunResult r = answerFrom(t, args, c.device, c.bytes);
    EXPECT_FALSE(r.timedOut) << "the run read on for ever";
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(daktest::has(r.out, "(6264)")) << r.out;
    EXPECT_TRUE(daktest::databaseFiles(base) == before) << "the database changed";
    EXPECT_FALSE(fs::exists(base + ".lk"));
  }

  // The letter first or as the 79th character, the line end never sent.
  for (const std::string& bytes : {"y" + std::string(78, ' '), std::string(78, ' ') + "y"}) {
    const RunResult yes = answerFrom(t, args, "", bytes);
    EXPECT_FALSE(yes.timedOut) << "the run read on for ever";
    EXPECT_EQ(yes.status, 0) << yes.out;
    EXPECT_TRUE(daktest::has(yes.out, "(123)")) << yes.out;
    EXPECT_FALSE(daktest::has(yes.out, "(6264)")) << yes.out;
  }
}

}  // namespace answerinput_test
