// Tests of the file-system operations: the portable error table (checked
// against Python's errno module), directory creation and removal, renames,
// copies (including a copy whose write fails) and path validation.
#include "runtime/fsops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "runtime/fileio.h"
#include "support/oracle.h"
#include "runtime/fiochild.h"

namespace dak {
namespace {

TEST(PortableErrors, TableMatchesErrnoNames) {
  // The table's order as errno names; Python resolves the numbers.
  const char* names[kPerrRows] = {
      nullptr,  "EPERM",  "ENOENT", "EINTR",   "EIO",    "EBADF",  "EAGAIN",
      "ENOMEM", "EACCES", "EFAULT", "EEXIST",  "ENODEV", "ENOTDIR", "EISDIR",
      "ENFILE", "EMFILE", "EFBIG",  "ENOSPC",  "ENOTEMPTY"};
  std::string script = "import errno\nfor n in [";
  for (int i = 1; i < kPerrRows; ++i) script += std::string("'") + names[i] + "',";
  script += "]:\n    print(getattr(errno, n))\n";
  std::istringstream out(daktest::python(script));
  EXPECT_EQ(perrtbl[0].err, 0);
  EXPECT_EQ(utMapOsError(0), 0);
  for (int i = 1; i < kPerrRows; ++i) {
    int e = 0;
    ASSERT_TRUE(out >> e) << names[i];
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(perrtbl[i].err, e);
    EXPECT_EQ(perrtbl[i].code, i);
    utSetOsError(e);
    EXPECT_EQ(utGetOsError(), i);
    EXPECT_EQ(utGetRealOsError(), e);
  }
  utSetOsError(ELOOP);
  EXPECT_EQ(utGetOsError(), kPerrUnknown);
  utForceUnknownError();
  EXPECT_EQ(utGetRealOsError(), 2);
  errno = EXDEV;
  EXPECT_EQ(GetLastError(), EXDEV);
}

class FsOps : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dakfs.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    daktest::useBuiltMessages();
    utSetOsError(0);
  }
  void TearDown() override {
    utIoReset();
    const std::string cmd = "chmod -R u+rwx '" + dir_ + "' && rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string p(const std::string& rel) const { return dir_ + "/" + rel; }
  void write(const std::string& rel, const std::string& content) const {
    const int fd = ::open(p(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  std::string read(const std::string& rel) const {
    std::string s;
    const int fd = ::open(p(rel).c_str(), O_RDONLY);
    if (fd < 0) return "<missing>";
    char b[4096];
    ssize_t n;
    while ((n = ::read(fd, b, sizeof b)) > 0) s.append(b, static_cast<size_t>(n));
    ::close(fd);
    return s;
  }
  bool exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat(p(rel).c_str(), &st) == 0;
  }

  std::string dir_;
};

TEST_F(FsOps, CreateAndDeleteDirectories) {
  EXPECT_EQ(utCreateDir(p("d").c_str()), 0);
  EXPECT_EQ(utCreateDir(p("d").c_str()), 0) << "an existing directory is fine";
  write("f", "x");
  EXPECT_NE(utCreateDir(p("f").c_str()), 0);
  EXPECT_EQ(utGetOsError(), 10);
  EXPECT_NE(utCreateDir(p("no/d").c_str()), 0);
  EXPECT_EQ(utGetOsError(), 2);
  write("d/inner", "y");
  EXPECT_NE(utDeleteDir(p("d").c_str()), 0);
  EXPECT_EQ(utGetOsError(), 18);
  EXPECT_NE(utDeleteFile(p("none").c_str()), 0);
  EXPECT_EQ(utGetOsError(), 2);
  EXPECT_EQ(utDeleteFile(p("d/inner").c_str()), 0);
  EXPECT_EQ(utDeleteDir(p("d").c_str()), 0);
}

TEST_F(FsOps, RecursiveDeleteLeavesLinkTargetsAlone) {
  ASSERT_EQ(::mkdir(p("keep").c_str(), 0755), 0);
  write("keep/precious", "p");
  ASSERT_EQ(::mkdir(p("tree").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(p("tree/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(p("tree/a/b").c_str(), 0755), 0);
  write("tree/a/b/f", "1");
  write("tree/g", "2");
  ASSERT_EQ(::symlink(p("keep").c_str(), p("tree/a/link").c_str()), 0);
  EXPECT_EQ(utRecurseDel(p("tree").c_str()), 0);
  EXPECT_FALSE(exists("tree"));
  EXPECT_EQ(read("keep/precious"), "p");
  EXPECT_NE(utRecurseDel(p("missing").c_str()), 0);
  EXPECT_EQ(utGetOsError(), 2);
  write("plain", "x");
  EXPECT_NE(utRecurseDel(p("plain").c_str()), 0);
  EXPECT_EQ(utGetOsError(), 12);
}

TEST_F(FsOps, Rename) {
  write("a", "A");
  write("b", "B");
  EXPECT_NE(utRename(p("a").c_str(), p("b").c_str()), 0);
  EXPECT_EQ(utGetOsError(), 10);
  EXPECT_EQ(read("a"), "A");
  EXPECT_EQ(read("b"), "B");
  EXPECT_EQ(utRename(p("a").c_str(), p("c").c_str()), 0);
  EXPECT_FALSE(exists("a"));
  EXPECT_EQ(read("c"), "A");
  ASSERT_EQ(::mkdir(p("d").c_str(), 0755), 0);
  write("d/x", "X");
  EXPECT_EQ(utRename(p("d").c_str(), p("e").c_str()), 0);
  EXPECT_EQ(read("e/x"), "X");
}

TEST_F(FsOps, CopyAndAppend) {
  std::string big;
  for (int i = 0; i < 3000; ++i) big += static_cast<char>('a' + i % 26);
  write("src", big);
  EXPECT_EQ(utCopyFile(p("src").c_str(), p("dst").c_str(), 0), 0);
  EXPECT_EQ(read("dst"), big);
  EXPECT_EQ(utCopyFile(p("src").c_str(), p("dst").c_str(), 1), 0);
  EXPECT_EQ(read("dst"), big + big);
  EXPECT_EQ(utCopyFile(p("src").c_str(), p("fresh").c_str(), 1), 0);
  EXPECT_EQ(read("fresh"), big);
  ASSERT_EQ(::mkdir(p("dir").c_str(), 0755), 0);
  EXPECT_NE(utCopyFile(p("dir").c_str(), p("x").c_str(), 0), 0);
  EXPECT_EQ(utGetOsError(), 13);
  EXPECT_NE(utCopyFile(p("none").c_str(), p("x").c_str(), 0), 0);
  EXPECT_EQ(utGetOsError(), 2);
  EXPECT_FALSE(exists("x"));
}

ssize_t noSpace(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}
int shortCalls = 0;
ssize_t shortWrites(int fd, const void* b, size_t n) {
  ++shortCalls;
  return ::write(fd, b, n > 7 ? 7 : n);
}

TEST_F(FsOps, CopyThatFailsReportsFailure) {
  write("src", std::string(2000, 'z'));
  utIo.write = noSpace;
  EXPECT_NE(utCopyFile(p("src").c_str(), p("dst").c_str(), 0), 0);
  EXPECT_EQ(utGetOsError(), 17);
  EXPECT_FALSE(exists("dst")) << "a destination this call created goes";
  // An existing destination of an append is kept.
  write("old", "keep");
  EXPECT_NE(utCopyFile(p("src").c_str(), p("old").c_str(), 1), 0);
  EXPECT_EQ(read("old"), "keep");
  // Short writes are continued where they stopped: the copy is whole.
  std::string varied;
  for (int i = 0; i < 2000; ++i) varied += static_cast<char>('a' + i % 23);
  write("src", varied);
  utIo.write = shortWrites;
  EXPECT_EQ(utCopyFile(p("src").c_str(), p("dst").c_str(), 0), 0);
  EXPECT_EQ(read("dst"), varied);
  EXPECT_GT(shortCalls, 200);
}

TEST_F(FsOps, ValidatePathAndBuildNames) {
  write("f", "");
  int max = 0;
  EXPECT_EQ(utValidatePath(dir_.c_str(), &max), 0);
  EXPECT_EQ(max, 4096);
  EXPECT_EQ(utValidatePath(p("f").c_str(), &max), -2);
  EXPECT_EQ(utValidatePath(p("none").c_str(), &max), -3);
  EXPECT_EQ(utValidatePath(std::string(4097, 'x').c_str(), &max), -1);

  char buf[8];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(utpathdll(buf, sizeof buf, "name", ".lg", nullptr), buf);
  EXPECT_STREQ(buf, "name.lg");
  // Too long: fatal message 332, nothing written past the buffer.
  const auto end = daktest::forkChild([] {
    char guard[12];
    std::memset(guard, '#', sizeof guard);
    utpathdll(guard, 8, "names", ".lg", nullptr);
    std::_Exit(guard[8] == '#' ? 0 : 7);
  });
  EXPECT_EQ(end.status, 2);
  EXPECT_NE(end.out.find("A buffer of 8 bytes cannot hold the name names"), std::string::npos)
      << end.out;

  EXPECT_STREQ(utWhatWindowSys(), "TTY");
  EXPECT_STREQ(utDisplayType(1), "GUI");
  EXPECT_STREQ(utDisplayType(0), "TTY");
}

// One file under two names (another spelling, a hard link) is the same file;
// two files, or a missing one, are not.
TEST_F(FsOps, SameFile) {
  write("a", "same bytes");
  write("b", "same bytes");
  ASSERT_EQ(::link(p("a").c_str(), p("hard").c_str()), 0);
  EXPECT_TRUE(utSameFile(p("a").c_str(), (dir_ + "/./a").c_str()));
  EXPECT_TRUE(utSameFile(p("a").c_str(), p("hard").c_str()));
  EXPECT_FALSE(utSameFile(p("a").c_str(), p("b").c_str()));
  EXPECT_FALSE(utSameFile(p("a").c_str(), p("none").c_str()));
  EXPECT_FALSE(utSameFile(nullptr, p("a").c_str()));
}

// An inode number is only unique within its file system: the roots of two
// mounted file systems often share one (the process and system tables'
// are both 1 on Linux), and are still two files.
TEST(FsOpsMounts, TheSameInodeOnAnotherDeviceIsAnotherFile) {
  const char* roots[] = {"/proc", "/sys", "/dev", "/dev/pts", "/dev/shm", "/run"};
  bool compared = false;
  for (const char* a : roots) {
    for (const char* b : roots) {
      struct stat sa {}, sb {};
      if (a == b || ::stat(a, &sa) != 0 || ::stat(b, &sb) != 0) continue;
      if (sa.st_ino != sb.st_ino || sa.st_dev == sb.st_dev) continue;
      EXPECT_FALSE(utSameFile(a, b)) << a << " and " << b;
      compared = true;
    }
  }
  if (!compared) GTEST_SKIP() << "no two mount points here share an inode number";
}

int copyReadCalls = 0;
ssize_t copyReadFailsSecond(int fd, void* b, size_t n) {
  if (++copyReadCalls == 2) {
    errno = EIO;
    return -1;
  }
  return ::read(fd, b, n);
}

// A source that cannot be read to its end is no copy: the call fails with
// the read's error, the destination it made goes, and an appended-to one
// is left as long as it was.
TEST_F(FsOps, CopyWhoseReadFailsReportsFailure) {
  write("src", std::string(3000, 'r'));
  copyReadCalls = 0;
  utIo.read = copyReadFailsSecond;
  EXPECT_NE(utCopyFile(p("src").c_str(), p("dst").c_str(), 0), 0);
  EXPECT_EQ(utGetOsError(), 4);
  EXPECT_FALSE(exists("dst"));
  write("old", "keep");
  copyReadCalls = 0;
  EXPECT_NE(utCopyFile(p("src").c_str(), p("old").c_str(), 1), 0);
  EXPECT_EQ(utGetOsError(), 4);
  utIoReset();
  EXPECT_EQ(read("old"), "keep");
}

// A close that fails after the bytes were written: the descriptor is gone
// all the same, so the file it named is what the failure road mends.
int closeFails(int fd) {
  ::close(fd);
  errno = EIO;
  return -1;
}

// A copy whose closing of the destination fails is no copy either: a
// destination it made goes, and one appended to is cut back to its length
// before the append, though the descriptor the bytes went through is closed.
TEST_F(FsOps, CopyWhoseCloseFailsReportsFailureAndLeavesNoPart) {
  const std::string body(3000, 'c');
  write("src", body);
  write("old", "keep");
  utIo.close = closeFails;
  EXPECT_NE(utCopyFile(p("src").c_str(), p("dst").c_str(), 0), 0);
  EXPECT_EQ(utGetOsError(), 4);
  EXPECT_NE(utCopyFile(p("src").c_str(), p("old").c_str(), 1), 0);
  EXPECT_EQ(utGetOsError(), 4);
  EXPECT_NE(utCopyFile(p("src").c_str(), p("new").c_str(), 1), 0);
  utIoReset();
  EXPECT_FALSE(exists("dst"));
  EXPECT_FALSE(exists("new"));
  EXPECT_TRUE(read("old") == "keep") << read("old").size() << " bytes";
  // The same appends with a sound close keep what they wrote.
  EXPECT_EQ(utCopyFile(p("src").c_str(), p("old").c_str(), 1), 0);
  EXPECT_EQ(read("old"), "keep" + body);
}

// A copy reads only a regular file reached without a link: a link at the
// source's name (to a file or a folder) and a named pipe are refused at
// once, and nothing is made at the destination. An existing destination is
// left as it was by any failure of a copy over it, and a copy that works
// keeps its permissions.
TEST_F(FsOps, CopyReadsOnlyARegularFileAndKeepsTheDestinationOnFailure) {
  write("secret", "not to be copied");
  ASSERT_EQ(::symlink(p("secret").c_str(), p("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0600), 0);
  for (const char* source : {"link", "fifo"}) {
    SCOPED_TRACE(source);
    for (const int append : {0, 1}) {
      EXPECT_NE(utCopyFile(p(source).c_str(), p("x").c_str(), append), 0);
      EXPECT_NE(utGetOsError(), 0);
      EXPECT_FALSE(exists("x"));
    }
  }
  write("src", std::string(3000, 's'));
  write("dst", "keep");
  ASSERT_EQ(::chmod(p("dst").c_str(), 0640), 0);
  utIo.write = noSpace;
  EXPECT_NE(utCopyFile(p("src").c_str(), p("dst").c_str(), 0), 0);
  EXPECT_EQ(utGetOsError(), 17);
  utIoReset();
  copyReadCalls = 0;
  utIo.read = copyReadFailsSecond;
  EXPECT_NE(utCopyFile(p("src").c_str(), p("dst").c_str(), 0), 0);
  EXPECT_EQ(utGetOsError(), 4);
  utIoReset();
  EXPECT_EQ(read("dst"), "keep");
  EXPECT_EQ(std::system(("test $(ls -A '" + dir_ + "' | wc -l) -eq 5").c_str()), 0)
      << "no new file is left beside the destination";
  EXPECT_EQ(utCopyFile(p("src").c_str(), p("dst").c_str(), 0), 0);
  EXPECT_EQ(read("dst"), std::string(3000, 's'));
  struct stat st {};
  ASSERT_EQ(::stat(p("dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A rename whose old name cannot be removed (its folder is closed to the
// renaming user, the new name's is open) fails with the removal's error and
// leaves the file under its old name alone: the new name made before is
// taken back.
TEST_F(FsOps, RenameWhoseOldNameCannotGoFails) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(p("closed").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(p("open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(p("open").c_str(), 0777), 0);
  write("closed/f", "F");
  const bool root = ::geteuid() == 0;
  // The file is the renaming user's own, as a hard link to it asks.
  if (root) {
    ASSERT_EQ(::chown(p("closed/f").c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod(p("closed").c_str(), 0555), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    if (utRename(p("closed/f").c_str(), p("open/g").c_str()) == 0) ::_exit(1);
    ::_exit(utGetOsError() == 8 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: success said with the old name still there; 2: not the removal's EACCES";
  EXPECT_EQ(read("closed/f"), "F");
  EXPECT_FALSE(exists("open/g")) << "the file is left under both names";
  struct stat st {};
  ASSERT_EQ(::stat(p("closed/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

}  // namespace
}  // namespace dak
