// Replacement files: the target changes only on commit, and an abandoned
// replacement leaves nothing behind.
#include "runtime/replacefile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "runtime/fileio.h"
#include "support/failio.h"
#include "support/forked.h"

namespace dak {
namespace {

namespace fs = std::filesystem;

class Replacement : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dakrepXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    target = dir + "/data.bin";
    std::ofstream(target) << "old";
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string contents() const {
    std::ifstream f(target, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  std::string dir, target;
};

TEST_F(Replacement, CommitPutsTheNewFileInPlace) {
  utReplacement r;
  ASSERT_TRUE(r.create(target, 0640));
  EXPECT_EQ(fs::path(r.path()).parent_path(), fs::path(dir));
  ASSERT_EQ(::write(r.fd(), "new", 3), 3);
  EXPECT_EQ(contents(), "old");  // nothing changes before the commit
  EXPECT_EQ(r.commit(), 0);
  EXPECT_EQ(contents(), "new");
  EXPECT_EQ(entries(), 1u);
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0600, 0600u);
  EXPECT_EQ(st.st_mode & 0007, 0u);
}

// Only a regular file (or a link to one) is replaced: a named pipe or a
// device in the target's place, or behind a link there, or a link that
// cannot be followed, is refused before anything is made, and stays what it
// was (a folder is refused by the commit's rename, above). A missing
// target, or a link to nothing, is made.
TEST_F(Replacement, OnlyARegularFileIsReplaced) {
  const std::string fifo = dir + "/pipe", toDev = dir + "/null", toFifo = dir + "/topipe",
                    loop = dir + "/loop", toFile = dir + "/tofile", dangling = dir + "/dangling";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, toFifo);
  fs::create_symlink("/dev/null", toDev);
  fs::create_symlink(loop, loop);
  fs::create_symlink(target, toFile);
  fs::create_symlink(dir + "/nothing", dangling);
  struct Case {
    std::string path;
    int err;  // 0: made
  } cases[] = {
      {fifo, UT_ENOTREG},   {toFifo, UT_ENOTREG}, {toDev, UT_ENOTREG}, {loop, ELOOP},
      {toFile, 0},          {dangling, 0},        {dir + "/new", 0},
  };
  for (const Case& c : cases) {
    const auto before = fs::symlink_status(c.path).type();
    const size_t n = entries();
    utReplacement r;
    errno = 0;
    const bool made = r.create(c.path, 0600);
    EXPECT_EQ(made, c.err == 0) << c.path;
    if (!made) {
      EXPECT_EQ(errno, c.err) << c.path;
      EXPECT_EQ(entries(), n) << c.path << ": a new file was left";
      EXPECT_EQ(fs::symlink_status(c.path).type(), before) << c.path;
      continue;
    }
    ASSERT_EQ(::write(r.fd(), "new", 3), 3);
    EXPECT_EQ(r.commit(), 0) << c.path;
    std::ifstream f(c.path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "new") << c.path;
  }
  EXPECT_EQ(fs::status(fs::path("/dev/null")).type(), fs::file_type::character);
}

TEST_F(Replacement, AbandonedOrFailedReplacementLeavesTheTarget) {
  {
    utReplacement r;
    ASSERT_TRUE(r.create(target, 0600));
    ASSERT_EQ(::write(r.fd(), "x", 1), 1);
  }
  EXPECT_EQ(contents(), "old");
  EXPECT_EQ(entries(), 1u);
  // A rename that cannot happen: the target became a non-empty directory.
  utReplacement r;
  ASSERT_TRUE(r.create(target, 0600));
  fs::remove(target);
  fs::create_directories(target + "/sub");
  EXPECT_NE(r.commit(), 0);
  EXPECT_TRUE(fs::is_directory(target));
}

// A new file that the system cannot confirm on disk, by its sync or its
// close, must not replace the target: the commit answers the error, the
// target keeps its bytes and the new file goes.
TEST_F(Replacement, ACommitWhoseSyncOrCloseFailsLeavesTheTarget) {
  {
    utReplacement r;
    ASSERT_TRUE(r.create(target, 0600));
    ASSERT_EQ(::write(r.fd(), "new", 3), 3);
    // A pipe in the new file's descriptor: its sync is refused, its close is not.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::dup2(p[1], r.fd()), r.fd());
    ::close(p[0]);
    ::close(p[1]);
    EXPECT_EQ(r.commit(), EINVAL);
    EXPECT_EQ(contents(), "old");
  }
  EXPECT_EQ(entries(), 1u);

  const daktest::ForkedEnd end = daktest::forkChild([&] {
    utReplacement r;
    if (!r.create(target, 0600) || ::write(r.fd(), "new", 3) != 3 || !daktest::failCallsOn(r.fd(), __NR_close, EIO)) {
      std::printf("set-up failed\n");
      return;
    }
    std::printf("commit %d\n", r.commit());
  });
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_EQ(end.out, "commit " + std::to_string(EIO) + "\n");
  EXPECT_EQ(contents(), "old");
  EXPECT_EQ(entries(), 1u);
}

// A replacement of a name that nothing had makes a new file: a file that
// another process made at the name after the create's check (planted here
// before the commit's rename) is kept, the commit refuses with EEXIST from
// the rename, and the new file goes. An existing target is still replaced
// (above), and so is one removed meanwhile.
TEST_F(Replacement, ANewFileDoesNotReplaceOneMadeMeanwhile) {
  const std::string fresh = dir + "/fresh";
  {
    utReplacement r;
    ASSERT_TRUE(r.create(fresh, 0600));
    ASSERT_EQ(::write(r.fd(), "new", 3), 3);
    std::ofstream(fresh) << "theirs";
    EXPECT_EQ(r.commit(), EEXIST);
    ASSERT_NE(r.failedCall(), nullptr);
    EXPECT_STREQ(r.failedCall(), "rename");
  }
  std::ifstream f(fresh, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "theirs");
  EXPECT_EQ(entries(), 2u);  // the target and theirs, no new file left

  utReplacement again;
  ASSERT_TRUE(again.create(target, 0600));
  ASSERT_EQ(::write(again.fd(), "new", 3), 3);
  fs::remove(target);
  EXPECT_EQ(again.commit(), 0);
  EXPECT_EQ(contents(), "new");
  EXPECT_EQ(entries(), 2u);
}

// The exit road runs no destructor: abandoning removes the new file of each
// replacement not yet committed, and leaves a committed one and the targets.
TEST_F(Replacement, AbandoningAtExitRemovesOnlyUncommittedFiles) {
  const std::string second = dir + "/second.bin";
  std::ofstream(second) << "old2";
  std::string abandoned;
  {
    utReplacement done, open1, open2;
    ASSERT_TRUE(done.create(dir + "/done.bin", 0600));
    ASSERT_TRUE(open1.create(target, 0600));
    ASSERT_TRUE(open2.create(second, 0600));
    ASSERT_EQ(::write(open1.fd(), "x", 1), 1);
    ASSERT_EQ(done.commit(), 0);
    EXPECT_EQ(entries(), 5u);  // data, second, done and the two new files
    utAbandonReplacements();
    EXPECT_FALSE(fs::exists(open1.path()));
    EXPECT_FALSE(fs::exists(open2.path()));
    EXPECT_EQ(contents(), "old");
    EXPECT_TRUE(fs::exists(dir + "/done.bin"));
    EXPECT_EQ(entries(), 3u);
    // A file made at the same name afterwards is someone else's: the
    // abandoned replacement's destructor leaves it.
    abandoned = open1.path();
    std::ofstream(abandoned) << "another";
  }
  EXPECT_TRUE(fs::exists(abandoned));
  EXPECT_EQ(entries(), 4u);
}

TEST_F(Replacement, LongNamesAndRelativeTargets) {
  const std::string longTarget = dir + "/" + std::string(250, 'n');
  utReplacement r;
  ASSERT_TRUE(r.create(longTarget, 0600));
  EXPECT_EQ(r.commit(), 0);
  EXPECT_TRUE(fs::exists(longTarget));
  const fs::path cwd = fs::current_path();
  fs::current_path(dir);
  utReplacement rel;
  ASSERT_TRUE(rel.create("plain.bin", 0600));
  EXPECT_EQ(rel.commit(), 0);
  fs::current_path(cwd);
  EXPECT_TRUE(fs::exists(dir + "/plain.bin"));
  EXPECT_EQ(entries(), 3u);
}

// The id of a process that has ended and been reaped: no process now.
pid_t deadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Sets the modification time of `path` itself (a link's own) `ago` seconds back.
void age(const std::string& path, time_t ago) {
  const timespec t[2] = {{std::time(nullptr) - ago, 0}, {std::time(nullptr) - ago, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A process killed before its rename leaves its new file; the next
// replacement of the same target removes it, and only it: nothing of a
// live process, of this process, of another target, under a look-alike
// name, nor a file too fresh to be sure of, a symbolic link (nor what it
// points to), a directory or a FIFO at such a name.
TEST_F(Replacement, ANewReplacementRemovesOnlyLeftoversOfDeadMakersOfItsTarget) {
  const std::string dead = std::to_string(deadPid());
  ASSERT_TRUE(::kill(std::stoi(dead), 0) != 0 && errno == ESRCH);
  const std::string live = std::to_string(::getppid());
  const std::string me = std::to_string(::getpid());
  const std::string outside = dir + "/outside/kept.txt";
  fs::create_directories(dir + "/outside");
  std::ofstream(outside) << "precious";
  enum Kind { File, Link, Folder, Fifo };
  const struct {
    std::string name;
    Kind kind;
    time_t ago;
    bool removed;
  } cases[] = {
      {".data.bin." + dead + ".0.tmp", File, 3600, true},
      {".data.bin." + dead + ".17.tmp", File, 61, true},
      {".data.bin." + dead + ".1.tmp", File, 5, false},  // too fresh
      {".data.bin." + live + ".0.tmp", File, 3600, false},
      {".data.bin." + me + ".3.tmp", File, 3600, false},
      {".other.bin." + dead + ".0.tmp", File, 3600, false},
      {".data.bi." + dead + ".0.tmp", File, 3600, false},
      {".data.bin.x." + dead + ".0.tmp", File, 3600, false},
      {"data.bin." + dead + ".0.tmp", File, 3600, false},
      {".data.bin." + dead + ".0.tmp~", File, 3600, false},
      {".data.bin." + dead + ".0.tm", File, 3600, false},
      {".data.bin." + dead + ".tmp", File, 3600, false},
      {".data.bin." + dead + ".0.1.tmp", File, 3600, false},
      {".data.bin.0" + dead + ".0.tmp", File, 3600, false},
      {".data.bin." + dead + ".00.tmp", File, 3600, false},
      {".data.bin.-" + dead + ".0.tmp", File, 3600, false},
      {".data.bin.0.0.tmp", File, 3600, false},
      {".data.bin.99999999999.0.tmp", File, 3600, false},
      {".data.bin." + dead + ".4.tmp", Link, 3600, false},
      {".data.bin." + dead + ".5.tmp", Folder, 3600, false},
      {".data.bin." + dead + ".6.tmp", Fifo, 3600, false},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.name;
    switch (c.kind) {
      case File: std::ofstream(path) << "left"; break;
      case Link: ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0); break;
      case Folder: fs::create_directories(path + "/inside"); break;
      case Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    }
    age(path, c.ago);
  }
  age(outside, 3600);
  utReplacement r;
  ASSERT_TRUE(r.create(target, 0600));
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(dir + "/" + c.name)), !c.removed) << c.name;
  }
  EXPECT_TRUE(fs::is_symlink(dir + "/.data.bin." + dead + ".4.tmp"));
  EXPECT_TRUE(fs::exists(dir + "/.data.bin." + dead + ".5.tmp/inside"));
  std::ifstream f(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "precious");
  ASSERT_EQ(::write(r.fd(), "new", 3), 3);
  EXPECT_EQ(r.commit(), 0);
  EXPECT_EQ(contents(), "new");
}

// The target's name cut to 64 bytes and a target named without a folder:
// their leftovers go all the same.
TEST_F(Replacement, LeftoversOfLongAndRelativeTargetsGo) {
  const std::string dead = std::to_string(deadPid());
  const std::string longName = std::string(250, 'n');
  const std::string longLeft = dir + "/." + longName.substr(0, 64) + "." + dead + ".0.tmp";
  const std::string relLeft = dir + "/.plain.bin." + dead + ".0.tmp";
  for (const std::string& p : {longLeft, relLeft}) {
    std::ofstream(p) << "left";
    age(p, 3600);
  }
  utReplacement r;
  ASSERT_TRUE(r.create(dir + "/" + longName, 0600));
  EXPECT_FALSE(fs::exists(longLeft));
  EXPECT_TRUE(fs::exists(relLeft));
  const fs::path cwd = fs::current_path();
  fs::current_path(dir);
  utReplacement rel;
  const bool made = rel.create("plain.bin", 0600);
  fs::current_path(cwd);
  ASSERT_TRUE(made);
  EXPECT_FALSE(fs::exists(relLeft));
}


// A new file's name already taken (this process's own file, kept by
// whoever made it) is not an error: the next free name is used, and the
// file at the taken name stays as it is.
TEST_F(Replacement, ATakenNewFileNameIsPassedOver) {
  const std::string taken = dir + "/.data.bin." + std::to_string(::getpid()) + ".0.tmp";
  std::ofstream(taken) << "taken";
  utReplacement r;
  ASSERT_TRUE(r.create(target, 0600));
  EXPECT_NE(r.path(), taken);
  ASSERT_EQ(::write(r.fd(), "new", 3), 3);
  EXPECT_EQ(r.commit(), 0);
  EXPECT_EQ(contents(), "new");
  std::ifstream f(taken);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "taken");
}

// A committed replacement owns nothing any more: when it goes after a newer
// replacement of the same target took the same new-file name, that newer
// one's file stays and its commit still puts it in place.
TEST_F(Replacement, ACommittedReplacementLeavesTheNextOnesFile) {
  auto first = std::make_unique<utReplacement>();
  ASSERT_TRUE(first->create(target, 0600));
  ASSERT_EQ(::write(first->fd(), "one", 3), 3);
  ASSERT_EQ(first->commit(), 0);
  utReplacement second;
  ASSERT_TRUE(second.create(target, 0600));
  ASSERT_EQ(second.path(), first->path());  // the name is free again
  ASSERT_EQ(::write(second.fd(), "two", 3), 3);
  first.reset();
  EXPECT_TRUE(fs::exists(second.path()));
  EXPECT_EQ(second.commit(), 0);
  EXPECT_EQ(contents(), "two");
}

// The roads of a file system without the refusing rename: a link and an
// unlink, or (without links either) a look and a rename. On each: a new
// name is made with the new file's bytes and the new file's own name goes;
// a name made meanwhile is never replaced (EEXIST) and the new file is still
// whole at its own name until the replacement goes; a failing last step
// leaves the name absent and the new file whole. A link whose unlink fails
// leaves the target made and the new file's name as a second name of it.
namespace {
int refuseNoReplace(const char*, const char*) {
  errno = EINVAL;
  return -1;
}
int noLinks(const char*, const char*) {
  errno = EPERM;
  return -1;
}
int failingIo(const char*, const char*) {
  errno = EIO;
  return -1;
}
int failingUnlink(const char*) {
  errno = EIO;
  return -1;
}
std::string readAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
}  // namespace

TEST_F(Replacement, TheFallbackRenamesNeverReplaceAndNeverLoseAFile) {
  struct Road {
    const char* name;
    void (*take)();      // onto this road
    void (*failLast)();  // its last step fails
  };
  const Road roads[] = {
      {"link and unlink", [] { utRenameIo.renameNoReplace = refuseNoReplace; },
       [] { utRenameIo.link = failingIo; }},
      {"look and rename",
       [] {
         utRenameIo.renameNoReplace = refuseNoReplace;
         utRenameIo.link = noLinks;
       },
       [] { utRenameIo.rename = failingIo; }},
  };
  enum What { kFree, kMadeMeanwhile, kLastStepFails };
  for (const Road& road : roads) {
    for (const What what : {kFree, kMadeMeanwhile, kLastStepFails}) {
      SCOPED_TRACE(std::string(road.name) + " case " + std::to_string(what));
      const std::string fresh = dir + "/fresh";
      fs::remove(fresh);
      std::string newFile;
      {
        utReplacement r;
        ASSERT_TRUE(r.create(fresh, 0600));
        newFile = r.path();
        ASSERT_EQ(::write(r.fd(), "new", 3), 3);
        road.take();
        if (what == kMadeMeanwhile) std::ofstream(fresh) << "theirs";
        if (what == kLastStepFails) road.failLast();
        const int rc = r.commit();
        utRenameIoReset();
        switch (what) {
          case kFree:
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(readAll(fresh), "new");
            EXPECT_FALSE(fs::exists(newFile));
            break;
          case kMadeMeanwhile:
            EXPECT_EQ(rc, EEXIST);
            EXPECT_EQ(readAll(fresh), "theirs");
            EXPECT_EQ(readAll(newFile), "new");
            break;
          case kLastStepFails:
            EXPECT_EQ(rc, EIO);
            EXPECT_FALSE(fs::exists(fresh));
            EXPECT_EQ(readAll(newFile), "new");
            break;
        }
        if (rc != 0) {
          ASSERT_NE(r.failedCall(), nullptr);
          EXPECT_STREQ(r.failedCall(), "rename");
        }
      }
      // Gone with its replacement; the target and what is at the name stay.
      EXPECT_FALSE(fs::exists(newFile));
      EXPECT_EQ(contents(), "old");
      EXPECT_EQ(entries(), what == kLastStepFails ? 1u : 2u);
    }
  }
  // The link made, its unlink failing: the target is whole and the commit
  // done; the new file's name is a second name of it.
  const std::string fresh = dir + "/linked";
  utReplacement r;
  ASSERT_TRUE(r.create(fresh, 0600));
  ASSERT_EQ(::write(r.fd(), "new", 3), 3);
  const std::string newFile = r.path();
  utRenameIo.renameNoReplace = refuseNoReplace;
  utRenameIo.unlink = failingUnlink;
  const int rc = r.commit();
  utRenameIoReset();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(readAll(fresh), "new");
  EXPECT_EQ(readAll(newFile), "new");
  EXPECT_EQ(fs::hard_link_count(fresh), 2u);
}

// A flush that fails only on folders: the file's own flush passes.
int failFolderSync(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

// The rename is durable only once its folder is on disk: a folder flush
// that fails is the commit's failure, with the new file already in place
// (so the caller says so rather than that nothing changed). Both kinds of
// rename: over an existing target and to a name nothing had.
TEST_F(Replacement, AFailedFolderFlushAfterTheRenameIsReported) {
  for (const std::string& name : {target, dir + "/fresh"}) {
    SCOPED_TRACE(name);
    utReplacement r;
    ASSERT_TRUE(r.create(name, 0600));
    ASSERT_EQ(::write(r.fd(), "new", 3), 3);
    utIo.fsync = failFolderSync;
    const int rc = r.commit();
    utIoReset();
    EXPECT_EQ(rc, EIO);
    ASSERT_NE(r.failedCall(), nullptr);
    EXPECT_STREQ(r.failedCall(), "folder fsync");
    EXPECT_TRUE(r.inPlace());
    EXPECT_EQ(readAll(name), "new");
  }
  EXPECT_EQ(entries(), 2u);
  // A commit that works says the file is in place and names no call.
  utReplacement r;
  ASSERT_TRUE(r.create(target, 0600));
  ASSERT_EQ(::write(r.fd(), "newer", 5), 5);
  EXPECT_EQ(r.commit(), 0);
  EXPECT_EQ(r.failedCall(), nullptr);
  EXPECT_TRUE(r.inPlace());
  EXPECT_EQ(contents(), "newer");
}

}  // namespace
}  // namespace dak
