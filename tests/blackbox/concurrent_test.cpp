// Two commands at once on one database, as a script started twice or two
// overlapping scheduled runs give: the second, started while the first is
// stopped part way, is refused with a message and a non-zero status, and
// the first finishes as it would have alone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/insyscall.h"

namespace fs = std::filesystem;
using daktest::all;
using daktest::Child;
using daktest::has;
using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace concurrent_test {
namespace {

const char* kDescription = "b .\nd \"Schema Area\" .\nd \"Data\":7,32 .\n";

// Writes `text` into the FIFO `path` once a reader opens it: false when
// none did within the hang limit.
bool feedFifo(const std::string& path, const std::string& text) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(daktest::kHangMs);
  int fd = -1;
  while (fd < 0 && std::chrono::steady_clock::now() < limit) {
    fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (fd < 0) return false;
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return whole;
}

// Waits until `path` exists: false when it did not within the hang limit.
bool waitForFile(const std::string& path) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(daktest::kHangMs);
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A database whose log is well past the 3 KB daklog keeps: made in `dir`,
// seeded, 300 lines added to its log; `log` the log as it stands.
// The database `dir`/db made from its description and seeded from the
// installed empty database.
void makeDb(const InstallTree& t, const std::string& dir) {
  fs::create_directories(dir);
  std::ofstream(dir + "/db.st") << kDescription;
  ASSERT_EQ(t.dbutilIn(dir, {"dakstrct", "create", "db", "db.st"}).status, 0);
  ASSERT_EQ(t.dbutilIn(dir, {"dakcopy", t.path("empty"), "db", "-silent"}).status, 0);
}

// A database whose log is filled with numbered lines up to `size` bytes;
// `last` is the last of them.
void makeLoggedDb(const InstallTree& t, const std::string& dir, uintmax_t size, std::string* log,
                  std::string* last) {
  ASSERT_NO_FATAL_FAILURE(makeDb(t, dir));
  {
    std::ofstream lg(dir + "/db.lg", std::ios::app);
    for (int i = 0; fs::file_size(dir + "/db.lg") < size; ++i) {
      *last = "line " + std::to_string(i) + " of the log before the cut\n";
      lg << *last << std::flush;
    }
  }
  *log = daktest::fileBytes(dir + "/db.lg");
  ASSERT_GE(log->size(), size);
}

// Starts daklog over `dir`/db, held between writing the lines it keeps
// over the log's head and cutting the file to them.
bool startHeldDaklog(const InstallTree& t, const std::string& dir, Child* c) {
  return c->start({t.exe(), "daklog", "db"}, t.env({{"DAKTESTLOGCUTHOLD", "1"}}), dir) &&
         c->waitForOutput("held logcut", daktest::kHangMs);
}

// Every line of the log ends whole: no piece of one line runs into the next.
void expectWholeLines(const std::string& log) {
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the log ends inside a line";
    const std::string line = log.substr(at, end - at);
    // A logged line starts with its date and holds one process tag.
    if (!line.empty() && line[0] == '[') {
      EXPECT_EQ(daktest::occurrences(line, " P-"), 1u) << "a line runs into another: " << line;
    }
    at = end + 1;
  }
}

}  // namespace

// A second daklog while the first is between writing the lines it keeps
// and cutting the file read the log with those lines at its head, wrote
// its own and cut the file; the first then cut it again to its own length,
// through the middle of a line of the second's. Both ended 0.
TEST(Concurrent, ASecondDaklogWhileTheFirstCutsIsRefused) {
  InstallTree t;
  const std::string dir = t.work() + "/db";
  std::string before;
  std::string last;
  ASSERT_NO_FATAL_FAILURE(makeLoggedDb(t, dir, 8000, &before, &last));
  Child first;
  ASSERT_TRUE(startHeldDaklog(t, dir, &first));
  const std::string held = daktest::fileBytes(dir + "/db.lg");
  for (const std::vector<std::string>& second :
       {std::vector<std::string>{"daklog", "db"}, {"daklog", "db", "-online"}, {"daklog", "./db"}}) {
    SCOPED_TRACE(second.back());
    const RunResult r = t.dbutilIn(dir, second);
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_TRUE(has(all(r), "Another daklog is truncating the log file")) << all(r);
    EXPECT_TRUE(has(all(r), "(12866)")) << all(r);
    EXPECT_TRUE(daktest::fileBytes(dir + "/db.lg") == held) << "the refused run changed the log";
  }
  first.closeStdin();
  const RunResult a = first.wait();
  EXPECT_EQ(a.status, 0) << all(a);
  const std::string after = daktest::fileBytes(dir + "/db.lg");
  EXPECT_LT(after.size(), 4000u);
  expectWholeLines(after);
  // The old log's last line is kept, once.
  EXPECT_EQ(daktest::occurrences(after, last), 1u) << after;
  // Nobody else logged: neither the start mark nor the date line the run
  // logged before it is kept.
  EXPECT_EQ(daktest::occurrences(after, "dakutil log start"), 0u) << after;
  EXPECT_EQ(daktest::occurrences(after, "\n" + std::string(16, ' ')), 0u) << after;
}

// A command that opens the database while daklog is between writing the
// lines it keeps and cutting the file logs its session after the old end:
// the cut took those lines away, so the log no longer showed that the
// session ran.
TEST(Concurrent, LinesLoggedWhileDaklogCutsAreKept) {
  // A long log, and one shorter than twice the lines kept, for which the
  // cut first appends a copy of them: that copy is not another's line.
  for (const uintmax_t size : {8000u, 4500u}) {
    SCOPED_TRACE(size);
    InstallTree t;
    const std::string dir = t.work() + "/db";
    std::string before, last;
    ASSERT_NO_FATAL_FAILURE(makeLoggedDb(t, dir, size, &before, &last));
    Child first;
    ASSERT_TRUE(startHeldDaklog(t, dir, &first));
    const RunResult r = t.dbutilIn(dir, {"db", "-C", "truncate", "bi"});
    ASSERT_EQ(r.status, 0) << all(r);
    first.closeStdin();
    const RunResult a = first.wait();
    EXPECT_EQ(a.status, 0) << all(a);
    const std::string after = daktest::fileBytes(dir + "/db.lg");
    EXPECT_LT(after.size(), 6000u);
    expectWholeLines(after);
    for (const char* line : {"Truncate bi session begin", "(123)", "Truncate bi session end"})
      EXPECT_EQ(daktest::occurrences(after, line), 1u) << line << "\n" << after;
    EXPECT_EQ(daktest::occurrences(after, last), 1u) << after;
    // The cut's own start mark is not kept; its end mark follows the rest.
    EXPECT_EQ(daktest::occurrences(after, "dakutil log start"), 0u) << after;
    EXPECT_EQ(daktest::occurrences(after, "dakutil log end"), 1u) << after;
    EXPECT_LT(after.find("Truncate bi session end"), after.find("dakutil log end")) << after;
    // The kept lines, then only logged lines: nothing of the run's own copy
    // of the kept lines, not even a byte of it.
    const std::string tail = before.substr(before.size() - 3072);
    const std::string kept = tail.substr(tail.find('\n'));
    ASSERT_EQ(after.rfind(kept, 0), 0u) << after;
    const std::string rest = after.substr(kept.size());
    const bool logged = rest.rfind("\n" + std::string(16, ' '), 0) == 0 || rest.rfind("[", 0) == 0;
    EXPECT_TRUE(logged) << rest;
    EXPECT_EQ(rest.find("\n\n\n"), std::string::npos) << rest;
  }
}

// A command that logs while daklog is between its last read of what others
// logged and its cut: the appends took no part in the log's lock, so the
// line landed after the read and the cut took it away (the session's lines
// were gone, with both commands ended 0). Now the append waits for the cut
// and follows it.
TEST(Concurrent, ALineLoggedBetweenDaklogsLastReadAndItsCutIsKept) {
  InstallTree t;
  const std::string dir = t.work() + "/db";
  std::string before, last;
  ASSERT_NO_FATAL_FAILURE(makeLoggedDb(t, dir, 8000, &before, &last));
  Child first;
  ASSERT_TRUE(first.start({t.exe(), "daklog", "db"}, t.env({{"DAKTESTLOGCUTHOLD", "2"}}), dir) &&
              first.waitForOutput("held logcut", daktest::kHangMs));
  // The writer's wait long enough that only the cut's end lets it go on.
  Child writer;
  ASSERT_TRUE(writer.start({t.exe(), "db", "-C", "truncate", "bi"},
                           t.env({{"DAKTESTLOGWAITMS", std::to_string(daktest::kHangMs)}}), dir));
  const std::string proc = "/proc/" + std::to_string(writer.pid());
  // Waiting for the lock (a pause between tries) or, unordered, done.
  ASSERT_TRUE(daktest::waitInSyscallOrGone(proc, SYS_clock_nanosleep, daktest::kHangMs));
  const bool waited = !daktest::processGone(proc);
  first.closeStdin();
  const RunResult a = first.wait();
  EXPECT_EQ(a.status, 0) << all(a);
  const RunResult w = writer.wait();
  EXPECT_EQ(w.status, 0) << all(w);
  EXPECT_TRUE(waited) << "the writer did not wait for the cut";
  const std::string after = daktest::fileBytes(dir + "/db.lg");
  EXPECT_LT(after.size(), 6000u);
  expectWholeLines(after);
  for (const char* line : {"Truncate bi session begin", "(123)", "Truncate bi session end"})
    EXPECT_EQ(daktest::occurrences(after, line), 1u) << line << "\n" << after;
  EXPECT_EQ(daktest::occurrences(after, last), 1u) << after;
  EXPECT_EQ(daktest::occurrences(after, "dakutil log end"), 1u) << after;
  // The old log's kept lines stand first, as found.
  const std::string tail = before.substr(before.size() - 3072);
  EXPECT_EQ(after.rfind(tail.substr(tail.find('\n')), 0), 0u) << after;
}

// A terminate signal while daklog is between writing the kept lines over
// the log's head and cutting the file: the run ended there, leaving the
// kept lines at the front, the old log's rest after them with a line torn
// at their end, and the kept lines again at the old end. The cut now ends
// first, then the signal ends the run (status 2): the log holds the kept
// lines once, every line whole. At each of the seam's two points.
TEST(Concurrent, ATerminateSignalDuringTheCutWaitsForItsEnd) {
  for (const char* at : {"1", "2"}) {
    SCOPED_TRACE(std::string("hold ") + at);
    InstallTree t;
    const std::string dir = t.work() + "/db";
    std::string before, last;
    ASSERT_NO_FATAL_FAILURE(makeLoggedDb(t, dir, 8000, &before, &last));
    Child cut;
    ASSERT_TRUE(cut.start({t.exe(), "daklog", "db"}, t.env({{"DAKTESTLOGCUTHOLD", at}}), dir) &&
                cut.waitForOutput("held logcut", daktest::kHangMs));
    ASSERT_TRUE(cut.kill(SIGTERM));
    // The handler has had time to end the run, were it let in.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cut.closeStdin();
    const RunResult r = cut.wait();
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_TRUE(has(all(r), "(298)")) << all(r);
    const std::string after = daktest::fileBytes(dir + "/db.lg");
    const std::string tail = before.substr(before.size() - 3072);
    const std::string kept = tail.substr(tail.find('\n'));
    EXPECT_EQ(after.rfind(kept, 0), 0u) << after;
    EXPECT_EQ(daktest::occurrences(after, last), 1u) << after;
    EXPECT_LT(after.size(), 6000u);
    expectWholeLines(after);
    EXPECT_FALSE(fs::exists(dir + "/db.lk"));
  }
}

// An append holds the log's shared lock for the length of its write: a
// daklog that finds it held waits for the write rather than calling the
// writer another daklog (17715), and refuses with 17705, the log
// unchanged, when the holder does not let go within the bound.
TEST(Concurrent, DaklogWaitsForAnAppendInProgress) {
  InstallTree t;
  const std::string dir = t.work() + "/db";
  std::string before, last;
  ASSERT_NO_FATAL_FAILURE(makeLoggedDb(t, dir, 8000, &before, &last));
  const int fd = ::open((dir + "/db.lg").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  {
    // A holder that stays: refused once the bound has passed.
    const RunResult r = t.dbutilIn(dir, {"daklog", "db"}, {{"DAKTESTLOGWAITMS", "300"}});
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_TRUE(has(all(r), "(17705)")) << all(r);
    EXPECT_TRUE(has(all(r), "(12866)")) << all(r);
    EXPECT_FALSE(has(all(r), "(17715)")) << all(r);
    EXPECT_TRUE(daktest::fileBytes(dir + "/db.lg") == before) << "the refused run changed the log";
  }
  // A holder that lets go while daklog waits: the cut goes on (its bound
  // the hang bound, so that it is still waiting when the holder lets go).
  Child cut;
  ASSERT_TRUE(cut.start({t.exe(), "daklog", "db"},
                        t.env({{"DAKTESTLOGWAITMS", std::to_string(daktest::kHangMs)}}), dir));
  ASSERT_TRUE(daktest::waitInSyscallOrGone("/proc/" + std::to_string(cut.pid()), SYS_clock_nanosleep,
                                           daktest::kHangMs));
  ::flock(fd, LOCK_UN);
  ::close(fd);
  const RunResult a = cut.wait();
  EXPECT_EQ(a.status, 0) << all(a);
  const std::string after = daktest::fileBytes(dir + "/db.lg");
  EXPECT_LT(after.size(), 4000u);
  EXPECT_EQ(daktest::occurrences(after, last), 1u) << after;
}

// daklog's own lines (its start mark) go to the log while it holds the
// cut's lock: they take no part in the lock, or they would wait the whole
// bound for the run's own cut and then write unordered. The bound is set
// past the hang bound, so that such a wait ends the run as hung.
TEST(Concurrent, DaklogsOwnLinesDoNotWaitForItsCut) {
  InstallTree t;
  const std::string dir = t.work() + "/db";
  std::string before, last;
  ASSERT_NO_FATAL_FAILURE(makeLoggedDb(t, dir, 8000, &before, &last));
  const RunResult r =
      t.dbutilIn(dir, {"daklog", "db"}, {{"DAKTESTLOGWAITMS", std::to_string(2 * daktest::kHangMs)}});
  EXPECT_FALSE(r.timedOut) << "daklog waited for its own cut";
  EXPECT_EQ(r.status, 0) << all(r);
  const std::string after = daktest::fileBytes(dir + "/db.lg");
  EXPECT_LT(after.size(), 4000u);
  EXPECT_EQ(daktest::occurrences(after, last), 1u) << after;
  EXPECT_EQ(daktest::occurrences(after, "dakutil log end"), 1u) << after;
}

// A run whose lock file was taken away while it ran (an administrator's
// removal, another opener's mistake) and replaced by another process's:
// the run's close removed the lock file at the name, the other's. Only the
// file this process made and holds is removed.
TEST(Concurrent, TheCloseLeavesALockFileItDoesNotHoldAlone) {
  InstallTree t;
  const std::string dir = t.work() + "/db";
  ASSERT_NO_FATAL_FAILURE(makeDb(t, dir));
  Child holder;
  ASSERT_TRUE(holder.start({t.exe(), "db", "-C", "truncate", "bi"}, t.env({{"DAKTESTHOLD", "1"}}), dir));
  ASSERT_TRUE(holder.waitForOutput("held", daktest::kHangMs));
  const std::string lk = dir + "/db.lk";
  ASSERT_TRUE(fs::exists(lk));
  const std::string theirs = daktest::fileBytes(lk);
  ASSERT_FALSE(theirs.empty());
  fs::remove(lk);
  std::ofstream(lk, std::ios::binary) << theirs;
  holder.closeStdin();
  const RunResult r = holder.wait();
  EXPECT_EQ(r.status, 0) << all(r);
  ASSERT_TRUE(fs::exists(lk)) << "the close removed a lock file it did not hold";
  EXPECT_TRUE(daktest::fileBytes(lk) == theirs);
}

namespace {

// Starts `dakstrct builddb db st.fifo` in `dir`, its description read
// through the FIFO `fifo`, and holds it in the description's second open:
// the structure file made, not whole, and the run's mark held.
void startHeldBuilddb(const InstallTree& t, const std::string& dir, const std::string& fifo, Child* first) {
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(first->start({t.exe(), "dakstrct", "builddb", "db", "st.fifo"}, t.env(), dir));
  ASSERT_TRUE(feedFifo(fifo, kDescription)) << "the first read never came";
  ASSERT_TRUE(waitForFile(dir + "/db.db"));
  ASSERT_TRUE(daktest::waitInSyscall("/proc/" + std::to_string(first->pid()), SYS_openat, daktest::kHangMs));
  ASSERT_TRUE(fs::exists(dir + "/db.builddb"));
}

}  // namespace

// builddb reads its description twice: once for the first extent's name,
// once to make the database. Given through a pipe (a FIFO here, as a shell's
// process substitution gives one) the second read waits for its writer
// with the mark and the new structure file already made and no lock file
// yet. A second builddb of that database then took the live run's mark for
// one a killed run left (17731), removed its structure file and made its
// own, and both ended 0.
TEST(Concurrent, ASecondBuilddbWhileTheFirstRunsIsRefused) {
  InstallTree t;
  const std::string dir = t.work() + "/db";
  ASSERT_NO_FATAL_FAILURE(makeDb(t, dir));
  ASSERT_EQ(t.dbutilIn(dir, {"db", "-C", "truncate", "bi"}).status, 0);
  // The second run under each spelling of the database's name.
  for (const std::string& second : std::vector<std::string>{"db", "./db", dir + "/db"}) {
    SCOPED_TRACE(second);
    fs::remove(dir + "/db.db");
    const std::string fifo = dir + "/st.fifo";
    Child first;
    ASSERT_NO_FATAL_FAILURE(startHeldBuilddb(t, dir, fifo, &first));

    const RunResult r = t.dbutilIn(dir, {"dakstrct", "builddb", second, "db.st"});
    EXPECT_NE(r.status, 0) << all(r);
    EXPECT_TRUE(has(all(r), "(17714)")) << all(r);
    EXPECT_FALSE(has(all(r), "(17731)")) << all(r);
    EXPECT_TRUE(fs::exists(dir + "/db.db")) << "the first run's structure file was removed";

    ASSERT_TRUE(feedFifo(fifo, kDescription));
    const RunResult a = first.wait();
    EXPECT_EQ(a.status, 0) << all(a);
    EXPECT_TRUE(has(all(a), "(12861)")) << all(a);
    EXPECT_FALSE(fs::exists(dir + "/db.builddb"));
    const RunResult d = t.dbutilIn(dir, {"db", "-C", "describe"});
    EXPECT_EQ(d.status, 0) << all(d);
    const RunResult s = t.dbutilIn(dir, {"db", "-C", "truncate", "bi"});
    EXPECT_EQ(s.status, 0) << all(s);
  }
}

// Commands run on a database while a builddb makes its structure file (its
// mark held, the structure file there but not whole): the commands that
// read the master block before the lock file (truncate bi, bigrow, biscan,
// a copy from it) failed on the short read (3543) instead of the mark's
// refusal (17730) that describe, holder and busy gave. Each now gives the
// mark's refusal and nothing of the read.
TEST(Concurrent, CommandsOnADatabaseBeingRebuiltAreRefusedByTheRebuild) {
  InstallTree t;
  const std::string dir = t.work() + "/db";
  ASSERT_NO_FATAL_FAILURE(makeDb(t, dir));
  ASSERT_EQ(t.dbutilIn(dir, {"db", "-C", "truncate", "bi"}).status, 0);
  fs::remove(dir + "/db.db");
  const std::string fifo = dir + "/st.fifo";
  Child first;
  ASSERT_NO_FATAL_FAILURE(startHeldBuilddb(t, dir, fifo, &first));
  const std::vector<std::vector<std::string>> commands = {
      {"db", "-C", "truncate", "bi"}, {"db", "-C", "bigrow", "1"}, {"db", "-C", "biscan"},
      {"db", "-C", "describe"},       {"db", "-C", "holder"},      {"db", "-C", "busy"},
      {"dakcopy", "db", "other", "-silent"},
  };
  for (const auto& argv : commands) {
    SCOPED_TRACE(argv[argv.size() > 2 ? 2 : 1]);
    const RunResult r = t.dbutilIn(dir, argv);
    EXPECT_NE(r.status, 0) << all(r);
    EXPECT_TRUE(has(all(r), "(17730)")) << all(r);
    EXPECT_FALSE(has(all(r), "(3543)")) << all(r);
  }
  EXPECT_FALSE(fs::exists(dir + "/db.lk")) << "a refused command left a lock file";
  ASSERT_TRUE(feedFifo(fifo, kDescription));
  const RunResult a = first.wait();
  EXPECT_EQ(a.status, 0) << all(a);
  const RunResult s = t.dbutilIn(dir, {"db", "-C", "truncate", "bi"});
  EXPECT_EQ(s.status, 0) << all(s);
}

// holder and busy run while a create makes the database (its structure file
// made, its description not read yet, no lock file): they answered 0, not
// in use, though every other command was refused meanwhile. They now
// answer as for a database open single-user (14 and 6) and say that it is
// being created, without making a lock file the create's open would find.
// The commands that open it failed on the short structure file (3543); they
// too now say that it is being created. Once the create has ended holder
// and busy answer 0 again.
TEST(Concurrent, HolderAndBusyAnswerInUseWhileADatabaseIsCreated) {
  InstallTree t;
  const std::string dir = t.work() + "/db";
  fs::create_directories(dir);
  const std::string fifo = dir + "/st.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Child first;
  ASSERT_TRUE(first.start({t.exe(), "dakstrct", "create", "tgt", "st.fifo"}, t.env(), dir));
  ASSERT_TRUE(waitForFile(dir + "/tgt.db"));
  ASSERT_TRUE(daktest::waitInSyscall("/proc/" + std::to_string(first.pid()), SYS_openat, daktest::kHangMs));
  struct Case {
    const char* command;
    int status;
  };
  for (const Case& c : {Case{"holder", 14}, Case{"busy", 6}}) {
    SCOPED_TRACE(c.command);
    const RunResult r = t.dbutilIn(dir, {"tgt", "-C", c.command});
    EXPECT_EQ(r.status, c.status) << all(r);
    EXPECT_TRUE(has(all(r), "(17717)")) << all(r);
    EXPECT_FALSE(fs::exists(dir + "/tgt.lk")) << "the test left a lock file under the create";
  }
  const std::vector<std::vector<std::string>> opens = {
      {"tgt", "-C", "truncate", "bi"}, {"tgt", "-C", "describe"}, {"tgt", "-C", "biscan"},
      {"dakcopy", "tgt", "other", "-silent"}};
  for (const auto& argv : opens) {
    SCOPED_TRACE(argv[argv.size() > 2 ? 2 : 1]);
    const RunResult r = t.dbutilIn(dir, argv);
    EXPECT_NE(r.status, 0) << all(r);
    EXPECT_TRUE(has(all(r), "(17717)")) << all(r);
    EXPECT_FALSE(has(all(r), "(3543)")) << all(r);
    EXPECT_FALSE(fs::exists(dir + "/tgt.lk")) << "a refused command left a lock file";
  }
  ASSERT_TRUE(feedFifo(fifo, kDescription));
  const RunResult a = first.wait();
  EXPECT_EQ(a.status, 0) << all(a);
  EXPECT_TRUE(has(all(a), "(12862)")) << all(a);
  for (const char* command : {"holder", "busy"}) {
    const RunResult r = t.dbutilIn(dir, {"tgt", "-C", command});
    EXPECT_EQ(r.status, 0) << command << ": " << all(r);
    EXPECT_FALSE(has(all(r), "(17717)")) << all(r);
  }
}

// A builddb stopped between its checks and making the structure file while
// another run puts one there (a create or copy of the same database) leaves
// that file alone: refused (6917), its own mark removed, and once the file
// is gone a builddb makes the database again. The same when the other file
// comes after the run's own last look, as the run makes its file (6923).
TEST(Concurrent, ABuilddbLeavesAStructureFileMadeMeanwhileAlone) {
  InstallTree t;
  const std::string dir = t.work() + "/db";
  ASSERT_NO_FATAL_FAILURE(makeDb(t, dir));
  struct Hold {
    const char* variable;
    const char* said;
    const char* message;
  } holds[] = {{"DAKTESTCREATEHOLD", "held create", "(6917)"},
               {"DAKTESTCREATEMAKEHOLD", "held make", "(6923)"}};
  for (const Hold& h : holds) {
    SCOPED_TRACE(h.variable);
    ASSERT_EQ(t.dbutilIn(dir, {"db", "-C", "truncate", "bi"}).status, 0);
    fs::remove(dir + "/db.db");
    Child first;
    ASSERT_TRUE(first.start({t.exe(), "dakstrct", "builddb", "db", "db.st"},
                            t.env({{h.variable, "1"}}), dir));
    ASSERT_TRUE(first.waitForOutput(h.said, daktest::kHangMs));
    ASSERT_FALSE(fs::exists(dir + "/db.db"));
    const std::string theirs(4096, 'T');
    std::ofstream(dir + "/db.db", std::ios::binary) << theirs;
    first.closeStdin();
    const RunResult a = first.wait();
    EXPECT_NE(a.status, 0) << all(a);
    EXPECT_TRUE(has(all(a), h.message)) << all(a);
    ASSERT_TRUE(fs::exists(dir + "/db.db")) << "the other run's structure file was removed";
    EXPECT_TRUE(daktest::fileBytes(dir + "/db.db") == theirs) << "the other run's structure file changed";
    EXPECT_FALSE(fs::exists(dir + "/db.builddb"));
    fs::remove(dir + "/db.db");
    const RunResult again = t.dbutilIn(dir, {"dakstrct", "builddb", "db", "db.st"});
    EXPECT_EQ(again.status, 0) << all(again);
    const RunResult d = t.dbutilIn(dir, {"db", "-C", "describe"});
    EXPECT_EQ(d.status, 0) << all(d);
  }
}


// A second conversion of a file while the first is part way read the old
// bytes as well and renamed its copy over the file; the first then renamed
// its own over that. Both reported the file converted, and one of the two
// conversions was lost. The second is refused under each name of the file.
TEST(Concurrent, ASecondConversionOfAFileWhileTheFirstRunsIsRefused) {
  InstallTree t;
  const std::string dir = t.work() + "/conv";
  fs::create_directories(dir);
  // Each byte to the next one.
  std::string table = "SOURCE iso8859-1\nDESTINATION ibm850\n";
  for (int r = 0; r < 16; ++r) {
    table += "r" + std::to_string(r);
    for (int c = 0; c < 16; ++c) table += " " + std::to_string((r * 16 + c + 1) % 256);
    table += "\n";
  }
  std::ofstream(dir + "/next.tbl") << table;
  std::string data;
  for (int i = 0; i < 40 * 256; ++i) data += static_cast<char>(i % 256);
  std::string once = data;
  for (char& b : once) b = static_cast<char>((static_cast<unsigned char>(b) + 1) % 256);
  fs::create_symlink("data.bin", dir + "/link.bin");
  for (const std::string& second : std::vector<std::string>{"data.bin", "./data.bin", "link.bin"}) {
    SCOPED_TRACE(second);
    std::ofstream(dir + "/data.bin", std::ios::binary | std::ios::trunc) << data;
    Child first;
    ASSERT_TRUE(first.start({t.exe(), "-C", "convfile", "data.bin", "convert", "using", "next.tbl"},
                            t.env({{"DAKTESTCONVHOLD", "1"}}), dir));
    ASSERT_TRUE(first.waitForOutput("held conv", daktest::kHangMs));
    const RunResult r = t.dbutilIn(dir, {"-C", "convfile", second, "convert", "using", "next.tbl"});
    EXPECT_NE(r.status, 0) << all(r);
    EXPECT_TRUE(has(all(r), "(17716)")) << all(r);
    EXPECT_FALSE(has(all(r), "(4772)")) << all(r);
    EXPECT_TRUE(daktest::fileBytes(dir + "/data.bin") == data) << "the refused run changed the file";
    first.closeStdin();
    const RunResult a = first.wait();
    EXPECT_EQ(a.status, 0) << all(a);
    EXPECT_TRUE(daktest::fileBytes(dir + "/data.bin") == once) << "not converted exactly once";
    // Run again once the first has ended, the conversion is done again.
    const RunResult again = t.dbutilIn(dir, {"-C", "convfile", second, "convert", "using", "next.tbl"});
    EXPECT_EQ(again.status, 0) << all(again);
  }
}


// A run that makes a database (create, or a copy making its absent target
// from the target's description), stopped between its checks and making
// the structure file, while a second run makes the same database whole:
// the first then truncated the second's structure file, failed on its
// extents and removed the structure file, and the second's database could
// no longer be opened. It now leaves the second's files as they are.
TEST(Concurrent, ARunMakingADatabaseLeavesOneMadeMeanwhileAlone) {
  InstallTree t;
  const std::string dir = t.work() + "/db";
  ASSERT_NO_FATAL_FAILURE(makeDb(t, dir));
  const std::vector<std::string> create = {"dakstrct", "create", "tgt", "tgt.st"};
  const std::vector<std::string> copy = {"dakcopy", "db", "tgt", "-silent"};
  struct Case {
    const char* what;
    std::vector<std::string> first, second;
  };
  const Case cases[] = {
      {"create, then create", create, create},
      {"copy, then create", copy, create},
      {"create, then copy", create, copy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : daktest::namesIn(dir))
      if (name.rfind("tgt", 0) == 0) fs::remove(dir + "/" + name);
    std::ofstream(dir + "/tgt.st") << kDescription;
    std::vector<std::string> argv{t.exe()};
    argv.insert(argv.end(), c.first.begin(), c.first.end());
    Child first;
    ASSERT_TRUE(first.start(argv, t.env({{"DAKTESTCREATEHOLD", "1"}}), dir));
    ASSERT_TRUE(first.waitForOutput("held create", daktest::kHangMs));
    const RunResult r = t.dbutilIn(dir, c.second);
    ASSERT_EQ(r.status, 0) << all(r);
    const auto made = daktest::databaseFiles(dir + "/tgt");
    ASSERT_TRUE(made.count("tgt.db")) << "no structure file";
    first.closeStdin();
    const RunResult a = first.wait();
    EXPECT_NE(a.status, 0) << all(a);
    EXPECT_TRUE(has(all(a), "(6917)")) << all(a);
    EXPECT_TRUE(daktest::databaseFiles(dir + "/tgt") == made) << "the second run's files changed";
    // The second run's database is whole: a new one takes the seed, and
    // either describes.
    if (c.second == create) {
      const RunResult seed = t.dbutilIn(dir, {"dakcopy", t.path("empty"), "tgt", "-silent"});
      EXPECT_EQ(seed.status, 0) << all(seed);
    }
    const RunResult d = t.dbutilIn(dir, {"tgt", "-C", "describe"});
    EXPECT_EQ(d.status, 0) << all(d);
  }
}

}  // namespace concurrent_test
