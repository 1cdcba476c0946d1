// The copy in-process, on the build's empty seed and a new database. Under
// a model of the system's page cache: a successful copy leaves no write
// without a flush after it, and a power loss after any prefix of its
// writes leaves a target that is either marked void (the next copy redoes
// it) or holds every block of the source. An interrupted copy returns -1
// with its target void, and a second copy completes it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/fma.h"
#include "engine/env/dbcontext.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bklkfile.h"
#include "engine/storage/lkfile_format.h"
#include "engine/log/pagecache.h"
#include "engine/storage/mstrblk_format.h"
#include "engine/storage/objblk_format.h"
#include "runtime/globals.h"
#include "runtime/timer.h"
#include "driver/cmdtest.h"
#include "driver/drexit.h"
#include "runtime/msg/exit.h"
#include "support/child.h"
#include "support/failio.h"
#include "support/forked.h"
#include "support/testdb.h"
#include "utilities/structure/mvclose.h"
#include "utilities/structure/mvcopy.h"
#include "utilities/structure/mvcreate.h"
#include "utilities/structure/stfile.h"

namespace dak {
namespace {

namespace fs = std::filesystem;
constexpr int kBlock = 4096;

std::vector<uint8_t> bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint16_t stateOf(const std::vector<uint8_t>& d1) {
  uint16_t v = 0;
  if (d1.size() >= size_t(2 * kBlock)) std::memcpy(&v, d1.data() + kBlock + 28, sizeof v);
  return v;
}

int64_t highWater(const std::vector<uint8_t>& d1) {
  int64_t v = 0;
  std::memcpy(&v, d1.data() + 2 * kBlock + 16 + 104, sizeof v);
  return v;
}

// Blocks 1 to the source's high-water mark as the source holds them, but
// the fields the copy sets: the master block's create and open dates and
// the object block's two totals.
bool holdsTheSource(const std::vector<uint8_t>& src, const std::vector<uint8_t>& dst) {
  const int64_t hw = highWater(src);
  if (dst.size() < size_t((hw + 1) * kBlock)) return false;
  for (int64_t b = 1; b <= hw; ++b) {
    for (int i = 0; i < kBlock; ++i) {
      const size_t at = size_t(b * kBlock + i);
      if (src[at] == dst[at]) continue;
      if (b == 1 && i >= 148 && i < 156) continue;
      if (b == 2 && ((i >= 16 && i < 20) || (i >= 112 && i < 120))) continue;
      return false;
    }
  }
  return true;
}

// The object block's two totals (after its 16-byte header): the old 32-bit
// one and the 64-bit one.
std::vector<uint8_t> totalsOf(const std::vector<uint8_t>& d1) {
  if (d1.size() < size_t(3 * kBlock)) return {};
  const auto* o = d1.data() + 2 * kBlock;
  std::vector<uint8_t> v(o + 16, o + 20);
  v.insert(v.end(), o + 112, o + 120);
  return v;
}

struct CopyFixture : ::testing::Test {
  daktest::ScratchDir dir;
  std::string src, dst;

  void SetUp() override {
    if (!pgc) {
      ASSERT_EQ(init_sysglb(&pgc, 1, 0), 0);
    }
    const std::string seeds = std::string(DAK_TEST_BINARY_DIR) + "/../seeds/";
    src = dir / "empty";
    for (const char* ext : {".db", ".b1", ".d1"}) {
      fs::copy_file(seeds + "empty" + ext, src + ext);
      fs::permissions(src + ext, fs::perms::owner_write, fs::perm_options::add);
    }
    dst = dir / "mydb";
    std::ofstream(dst + ".st") << "b " << (dir / "") << "\nd \"Schema Area\" " << (dir / "") << "\n";
    mvstSettings = mvStSettings{};
    dsmContext* make = mvOfflineContext(dst.c_str());
    ASSERT_NE(make, nullptr);
    daktest::Captured quiet;
    ASSERT_EQ(mvDbCreate(make, "copy test", dst.c_str(), (dst + ".st").c_str(), (dst + ".db").c_str(),
                         MVCREATE_CREATE, kBlock, 0),
              0)
        << quiet.take();
    dsmContextDelete(make);
  }

  // The source's context while copyOnce runs, and what it calls right after
  // the copy returns, before the source is closed (a test puts back there
  // what it planted in the source's descriptors).
  dsmContext* source = nullptr;
  std::function<void()> afterCopy;

  // One copy of the source into the target (overwrite mode unless `mode`
  // says otherwise): its result.
  int copyOnce(std::string* output, const std::function<void(MSTRBLK*)>& adjust = {},
               int mode = MVCOPY_OVERWRITE) {
    dsmContext* s = mvOfflineContext(src.c_str());
    dsmContext* t = mvOfflineContext(dst.c_str());
    if (!s || !t) return -100;
    s->pdbcontext->readOnly = 1;
    daktest::Captured quiet;
    int rc = -101;
    if (mvDbOpen(s, "copy test", 0x10, 0) == 0) {
      // Changed in memory only: the read-only open writes nothing back.
      if (adjust) adjust(s->pdbcontext->pmstrblk);
      mvCopyOptions o;
      o.source = src.c_str();
      o.target = dst.c_str();
      o.mode = mode;
      o.verbose = 0;
      source = s;
      rc = mv_copyutil(s, t, &o);
      if (afterCopy) afterCopy();
      afterCopy = nullptr;
      source = nullptr;
      mvDbClose(s, 0x10);
    }
    *output = quiet.take();
    dsmContextDelete(s);
    dsmContextDelete(t);
    return rc;
  }
};

TEST_F(CopyFixture, APowerLossLeavesAVoidTargetOrTheWholeCopy) {
  const std::vector<uint8_t> source = bytesOf(src + ".d1");
  const std::vector<uint8_t> before = bytesOf(dst + ".d1");
  ASSERT_EQ(stateOf(before) & DBVOID, DBVOID);
  std::vector<pagecache::Event> events;
  {
    pagecache::Model model;
    std::string out;
    ASSERT_EQ(copyOnce(&out), 0) << out;
    events = pagecache::state().events;
  }
  const std::vector<size_t> by = pagecache::flushes(events);
  size_t targetWrites = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind != 'w') continue;
    EXPECT_EQ(events[i].path.find(src), std::string::npos) << "the source is written: " << events[i].path;
    if (events[i].path == dst + ".d1") ++targetWrites;
    EXPECT_TRUE(pagecache::durableAt(events, by, i, events.size()))
        << "write " << i << " of " << events[i].path << " at " << events[i].at << " has no flush after it";
  }
  EXPECT_GT(targetWrites, 2u);
  const std::vector<uint8_t> copied = bytesOf(dst + ".d1");
  ASSERT_TRUE(holdsTheSource(source, copied));

  // Every prefix of the events, each crash kind: void, or the whole copy.
  size_t voidSeen = 0, wholeSeen = 0;
  for (size_t k = 0; k <= events.size(); ++k) {
    for (pagecache::Crash how : {pagecache::Crash::Drop, pagecache::Crash::Tear, pagecache::Crash::Subset}) {
      const std::vector<uint8_t> image = pagecache::imageAt(events, by, k, dst + ".d1", before, how, uint32_t(k));
      const uint16_t state = stateOf(image);
      if (state & DBVOID) {
        ++voidSeen;
        continue;
      }
      ++wholeSeen;
      EXPECT_EQ(state & DBCLOSED, DBCLOSED) << k;
      EXPECT_TRUE(holdsTheSource(source, image)) << "a crash after event " << k << " of " << events.size()
                                                 << " leaves a usable target without the whole copy";
      // The totals too: a usable target whose object block gives a size other
      // than its files hold is grown or cut by its next open.
      EXPECT_EQ(totalsOf(image), totalsOf(copied)) << "a crash after event " << k << " of " << events.size()
                                                   << " leaves a usable target with the totals of before";
    }
  }
  EXPECT_GT(voidSeen, 0u);
  EXPECT_GT(wholeSeen, 0u);
}

// A source of a release without 64-bit dbkeys must have its before-image
// log truncated and after-imaging, light after-imaging and JTA off: each
// refusal says why (and how to mend it) before anything of the target
// changes.
TEST_F(CopyFixture, ASourceWithout64BitDbkeysIsRefusedUnlessItsLogAndImagingAreOff) {
  struct Case {
    const char* what;
    void (*set)(MSTRBLK*);
    const char* messages[2];
  };
  const Case cases[] = {
      {"log not truncated", [](MSTRBLK* m) { m->mb_bistate = BIEXIST; }, {"(13899)", "(13727)"}},
      {"after-imaging on", [](MSTRBLK* m) { m->mb_ai.ainew = 1; }, {"(13900)", "(13728)"}},
      {"light after-imaging on", [](MSTRBLK* m) { m->mb_lightai = 1; }, {"(13901)", "(13729)"}},
      {"JTA on", [](MSTRBLK* m) { m->mb_fmaDBEnabled |= uint64_t{1} << FMA_JTA; }, {"(13902)", "(13730)"}},
  };
  const std::vector<uint8_t> before = bytesOf(dst + ".d1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    EXPECT_EQ(copyOnce(&out, [&](MSTRBLK* m) {
                m->mb_fmaDBEnabled &= ~(uint64_t{1} << FMA_64BIT_DBKEYS);
                c.set(m);
              }),
              -1)
        << out;
    for (const char* m : c.messages) EXPECT_NE(out.find(m), std::string::npos) << out;
    EXPECT_EQ(bytesOf(dst + ".d1"), before);
  }
}

// A source another process took between the caller's test and the hold is
// not held: the hold fails, and the release afterwards leaves the other
// process's lock file where it is.
TEST_F(CopyFixture, AHoldThatFindsTheSourceLockedFailsAndLeavesTheOtherLock) {
  dsmContext* other = mvOfflineContext(src.c_str());
  dsmContext* copier = mvOfflineContext(src.c_str());
  ASSERT_NE(other, nullptr);
  ASSERT_NE(copier, nullptr);
  daktest::Captured quiet;
  ASSERT_EQ(bkioCreateLkFile(other, LKMODE_SINGLE, src.c_str(), 0), 0);
  const std::vector<uint8_t> lock = bytesOf(src + ".lk");
  EXPECT_NE(mvCopyHoldSource(copier, src.c_str()), 0);
  mvCopyReleaseSource();
  EXPECT_EQ(bytesOf(src + ".lk"), lock);
  bkioRemoveLkFile(other, 0, src.c_str());
  dsmContextDelete(copier);
  dsmContextDelete(other);
}

// A removal of the source's lock file that fails at the end of the
// process: said (17987), the file left for the next open to take over as
// stale, and the command's status no longer 0, as a database close that
// leaves its lock file makes it.
TEST_F(CopyFixture, ASourceLockTheExitCannotRemoveFailsTheCommand) {
  const daktest::ForkedEnd end = daktest::forkChild([this] {
    dsmContext* copier = mvOfflineContext(src.c_str());
    CHILD_CHECK(copier != nullptr);
    CHILD_CHECK(mvCopyHoldSource(copier, src.c_str()) == 0);
    CHILD_CHECK(fs::exists(src + ".lk"));
    daktest::useBuiltMessagesWithHistory();
    bkioFunctions.unlink = daktest::refusedLockUnlink;
    drexit(kExitNormal, 0);
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_NE(end.out.find("(17987)"), std::string::npos) << end.out;
  ASSERT_TRUE(fs::exists(src + ".lk"));
  dsmContext* next = mvOfflineContext(src.c_str());
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(bkioTestLkFile(next, src.c_str()), LKTEST_NONE);
  EXPECT_FALSE(fs::exists(src + ".lk"));
  dsmContextDelete(next);
}

// The interrupt flag set before the first batch: -1, the target void on
// disk; a second copy completes it.
TEST_F(CopyFixture, AnInterruptedCopyLeavesAVoidTargetThatTheNextCopyCompletes) {
  mvCopyBatchHook = [](int64_t) { intflag = int16_t(intflag | INTFLAG_CTLC); };
  std::string out;
  const int rc = copyOnce(&out);
  mvCopyBatchHook = nullptr;
  intflag = 0;
  EXPECT_EQ(rc, -1) << out;
  EXPECT_NE(out.find("(17493)"), std::string::npos) << out;
  EXPECT_EQ(stateOf(bytesOf(dst + ".d1")) & DBVOID, DBVOID);
  EXPECT_FALSE(fs::exists(dst + ".lk"));
  ASSERT_EQ(copyOnce(&out), 0) << out;
  const std::vector<uint8_t> after = bytesOf(dst + ".d1");
  EXPECT_EQ(stateOf(after), DBCLOSED);
  EXPECT_TRUE(holdsTheSource(bytesOf(src + ".d1"), after));
}

// A copy killed after any prefix of its writes (every write it made is in
// the file, as after SIGKILL) and then run again leaves the same target as
// a copy never cut short: the partial copy's blocks must not make the next
// open grow the target's files.
TEST_F(CopyFixture, ACopyKilledPartWayAndRunAgainMatchesACleanCopy) {
  std::map<std::string, std::vector<uint8_t>> before;
  for (const char* ext : {".db", ".b1", ".d1"}) before[dst + ext] = bytesOf(dst + ext);
  std::vector<pagecache::Event> events;
  {
    pagecache::Model model;
    std::string out;
    ASSERT_EQ(copyOnce(&out), 0) << out;
    events = pagecache::state().events;
  }
  const std::vector<uint8_t> clean = bytesOf(dst + ".d1");
  size_t killed = 0;
  std::map<std::string, std::vector<uint8_t>> image = before;
  for (size_t k = 0; k < events.size(); ++k) {
    const pagecache::Event& e = events[k];
    if (e.kind != 'w' || !image.count(e.path)) continue;
    std::vector<uint8_t>& file = image[e.path];
    if (file.size() < size_t(e.at) + e.bytes.size()) file.resize(size_t(e.at) + e.bytes.size());
    std::memcpy(file.data() + e.at, e.bytes.data(), e.bytes.size());
    // Only the files of a copy not yet complete: its last write ends it.
    if (!(stateOf(image[dst + ".d1"]) & DBVOID)) continue;
    ++killed;
    for (const auto& [path, bytes] : image) {
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    std::string out;
    ASSERT_EQ(copyOnce(&out), 0) << "killed after write " << k << ": " << out;
    const std::vector<uint8_t> again = bytesOf(dst + ".d1");
    EXPECT_EQ(again.size(), clean.size()) << "killed after write " << k << " of " << e.path << " at " << e.at;
    EXPECT_EQ(stateOf(again), DBCLOSED) << k;
    EXPECT_TRUE(holdsTheSource(bytesOf(src + ".d1"), again)) << k;
  }
  EXPECT_GT(killed, 2u);
}

// A close of the copied target that fails (the flush of its folder after
// the lock file's removal, which would bring the lock back after a power
// loss) fails the copy with 17671, and the copy never says it is complete
// (1365) before that.
std::string watchedDir, watchedLock;
bool lockSeen = false;
int failingFolderSync(int fd) {
  struct stat st {}, d {};
  const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && ::stat(watchedDir.c_str(), &d) == 0 &&
                      st.st_ino == d.st_ino && st.st_dev == d.st_dev;
  if (folder) {
    if (::access(watchedLock.c_str(), F_OK) == 0) {
      lockSeen = true;
    } else if (lockSeen) {
      errno = EIO;
      return -1;
    }
  }
  return ::fsync(fd);
}

TEST_F(CopyFixture, ACopyWhoseCloseFailsIsNeverSaidComplete) {
  watchedDir = dir.path();
  watchedLock = dst + ".lk";
  lockSeen = false;
  bkioFunctions.sync = failingFolderSync;
  std::string out;
  const int rc = copyOnce(&out, {}, MVCOPY_ASK);
  bkioFunctionsReset();
  EXPECT_TRUE(lockSeen);
  EXPECT_EQ(rc, -1) << out;
  EXPECT_NE(out.find("(17251)"), std::string::npos) << out;
  EXPECT_NE(out.find("(17671)"), std::string::npos) << out;
  EXPECT_EQ(out.find("(1365)"), std::string::npos) << out;
  // The same copy with a close that succeeds says it (the target, whole,
  // is no longer void: the mode that asks would ask, so it overwrites).
  ASSERT_EQ(copyOnce(&out), 0) << out;
}

// Descriptors that disagree with what the copy checked before it began
// (planted when the first batch is due, once the target is void): the copy
// stops, says why, and leaves its target void. A source extent that holds
// no block, one whose blocks have another size than the target's, and a
// read of the source that fails.
CopyFixture* planting = nullptr;
std::function<void(dsmContext*)> plant;
int failedRead(dsmContext*, iotbl*, bkIoCounters*, int64_t, void*, int, int) {
  errno = EIO;
  return -1;
}

TEST_F(CopyFixture, ABlockThatCannotBeCopiedStopsTheCopyWithItsReason) {
  struct Case {
    const char* what;
    void (*change)(bkExtentDesc* x, std::function<void()>* undo);
    const char* message;
  };
  const Case cases[] = {
      {"no extent holds the block",
       [](bkExtentDesc* x, std::function<void()>* undo) {
         const int64_t len = x->extlen;
         x->extlen = 0;
         *undo = [x, len] { x->extlen = len; };
       },
       "(17871)"},
      {"blocks of another size",
       [](bkExtentDesc* x, std::function<void()>* undo) {
         const uint32_t shift = x->blockShift;
         x->blockShift = shift + 1;
         *undo = [x, shift] { x->blockShift = shift; };
       },
       "(17872)"},
      {"the read fails",
       [](bkExtentDesc* x, std::function<void()>* undo) {
         iotbl* io = bkIOTableGet(planting->source, x, "test");
         ASSERT_NE(io, nullptr);
         const bkioXfer read = io->readBuffered;
         io->readBuffered = failedRead;
         *undo = [io, read] { io->readBuffered = read; };
       },
       "(17873)"},
  };
  planting = this;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::function<void()> undo;
    bool planted = false;
    plant = [&](dsmContext* s) {
      if (planted) return;
      planted = true;
      bkExtentDesc* first = nullptr;
      bkAreaDesc* area = nullptr;
      ASSERT_EQ(bkAreaFtblGet(s, DSMAREA_SCHEMA, &first, &area), 0);
      c.change(&area->extents[0], &undo);
    };
    mvCopyBatchHook = [](int64_t) {
      if (planting->source && plant) plant(planting->source);
    };
    afterCopy = [&] {
      if (undo) undo();
    };
    std::string out;
    const int rc = copyOnce(&out);
    mvCopyBatchHook = nullptr;
    plant = nullptr;
    EXPECT_TRUE(planted);
    EXPECT_EQ(rc, -1) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(stateOf(bytesOf(dst + ".d1")) & DBVOID, DBVOID);
    EXPECT_FALSE(fs::exists(dst + ".lk"));
  }
  // Nothing planted: the same target takes the copy whole.
  std::string out;
  ASSERT_EQ(copyOnce(&out), 0) << out;
  EXPECT_TRUE(holdsTheSource(bytesOf(src + ".d1"), bytesOf(dst + ".d1")));
}

// The object block (block 2) of an area, read raw by the copy to size the
// work before the target changes and written again on the target once the
// area's blocks are there: every way that cannot be done is said, naming
// the area and the file, and the copy stops. On the source (armed once the
// source is open, so that the first read of its block 2 is the copy's own):
// before anything of the target changes. On the target (armed at the first
// batch): with the target void.
struct ObjectFault {
  std::string file;  // the extent's path ends so
  enum { kReadFails, kOtherType, kWriteFails } what = kReadFails;
  bool armed = false;
  int hits = 0;
} objectFault;

bool atObjectBlock(const iotbl* io, int64_t blockOffset, int count) {
  const std::string path = io->path;
  const std::string& f = objectFault.file;
  return objectFault.armed && count == 1 && blockOffset == 2 && path.size() >= f.size() &&
         path.compare(path.size() - f.size(), f.size(), f) == 0;
}

int objectRead(dsmContext* ctx, iotbl* io, bkIoCounters* c, int64_t off, void* buf, int count, int shift) {
  if (!atObjectBlock(io, off, count)) return bkioReadBuffered(ctx, io, c, off, buf, count, shift);
  if (objectFault.what == ObjectFault::kReadFails) {
    ++objectFault.hits;
    errno = EIO;
    return -1;
  }
  const int got = bkioReadBuffered(ctx, io, c, off, buf, count, shift);
  if (objectFault.what == ObjectFault::kOtherType) {
    ++objectFault.hits;
    static_cast<uint8_t*>(buf)[4] = 7;  // an empty block's type
  }
  return got;
}

int objectWrite(dsmContext* ctx, iotbl* io, bkIoCounters* c, int64_t off, void* buf, int count, int shift) {
  if (atObjectBlock(io, off, count) && objectFault.what == ObjectFault::kWriteFails) {
    ++objectFault.hits;
    errno = EIO;
    return -1;
  }
  return bkioWriteBuffered(ctx, io, c, off, buf, count, shift);
}

TEST_F(CopyFixture, AnObjectBlockThatCannotBeHadStopsTheCopyWithItsReason) {
  struct Case {
    const char* what;
    bool onSource;
    decltype(ObjectFault::what) fault;
    const char* message;
  } cases[] = {
      {"the source's read fails", true, ObjectFault::kReadFails, "(17875)"},
      {"the source's block 2 is not an object block", true, ObjectFault::kOtherType, "(17876)"},
      {"the target's read fails", false, ObjectFault::kReadFails, "(17875)"},
      {"the target's block 2 is not an object block", false, ObjectFault::kOtherType, "(17876)"},
      {"the target's write fails", false, ObjectFault::kWriteFails, "(17878)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A target the copy has not yet taken: a whole copy first, then the
    // failing one over it.
    std::string out;
    ASSERT_EQ(copyOnce(&out), 0) << out;
    const std::vector<uint8_t> before = bytesOf(dst + ".d1");
    objectFault = ObjectFault{};
    objectFault.file = c.onSource ? "/empty.d1" : "/mydb.d1";
    objectFault.what = c.fault;
    bkioFunctions.readBuffered = objectRead;
    bkioFunctions.writeBuffered = objectWrite;
    if (!c.onSource) mvCopyBatchHook = [](int64_t) { objectFault.armed = true; };
    const int rc = copyOnce(&out, [&](MSTRBLK*) { objectFault.armed = c.onSource; });
    bkioFunctionsReset();
    mvCopyBatchHook = nullptr;
    EXPECT_GE(objectFault.hits, 1);
    EXPECT_EQ(rc, -1) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    // The message names the area and its file.
    EXPECT_NE(out.find(c.onSource ? src + ".d1" : dst + ".d1"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dst + ".lk"));
    if (c.onSource)
      EXPECT_EQ(bytesOf(dst + ".d1"), before) << "refused before the target changed";
    else
      EXPECT_EQ(stateOf(bytesOf(dst + ".d1")) & DBVOID, DBVOID);
  }
  std::string out;
  ASSERT_EQ(copyOnce(&out), 0) << out;
  EXPECT_TRUE(holdsTheSource(bytesOf(src + ".d1"), bytesOf(dst + ".d1")));
}

// The source's high-water mark, an on-disk field of its object block, must
// lie within the blocks the source's own extents hold (block 2, the object
// block, at least): past them the copy stopped at the first block it could
// not read, and below 1 it copied nothing of the area, its master block
// neither, each once the target was void (at 1 the copy said it was
// done, the target's own blocks of the schema area under the source's
// master block). Refused before the target changes, naming the area and
// the file. The lowest is the blocks every area's format keeps (3 in the
// schema area of Type I).
int64_t plantedHighWater = 0;
int highWaterRead(dsmContext* ctx, iotbl* io, bkIoCounters* c, int64_t off, void* buf, int count,
                  int shift) {
  const int got = bkioReadBuffered(ctx, io, c, off, buf, count, shift);
  if (objectFault.armed && atObjectBlock(io, off, count) && got == 1) {
    ++objectFault.hits;
    std::memcpy(static_cast<uint8_t*>(buf) + 16 + offsetof(OBJBLK, hiWaterBlock), &plantedHighWater,
                sizeof plantedHighWater);
  }
  return got;
}

TEST_F(CopyFixture, ASourceHighWaterMarkOutsideItsBlocksIsRefusedBeforeTheTargetChanges) {
  const int64_t held = int64_t(fs::file_size(src + ".d1")) / kBlock - 1;
  for (const int64_t hw : {held + 1, held + 100000, int64_t{2}, int64_t{1}, int64_t{0}, int64_t{-5},
                           INT64_MIN}) {
    SCOPED_TRACE(hw);
    std::string out;
    ASSERT_EQ(copyOnce(&out), 0) << out;
    const std::vector<uint8_t> before = bytesOf(dst + ".d1");
    objectFault = ObjectFault{};
    objectFault.file = "/empty.d1";
    plantedHighWater = hw;
    bkioFunctions.readBuffered = highWaterRead;
    const int rc = copyOnce(&out, [&](MSTRBLK*) { objectFault.armed = true; });
    bkioFunctionsReset();
    EXPECT_GE(objectFault.hits, 1);
    EXPECT_EQ(rc, -1) << out;
    EXPECT_NE(out.find("(17838)"), std::string::npos) << out;
    EXPECT_NE(out.find(src + ".d1"), std::string::npos) << out;
    EXPECT_EQ(bytesOf(dst + ".d1"), before) << "refused before the target changed: " << out;
    EXPECT_FALSE(fs::exists(dst + ".lk"));
  }
  // The mark as the source holds it is copied.
  std::string out;
  ASSERT_EQ(copyOnce(&out), 0) << out;
  EXPECT_TRUE(holdsTheSource(bytesOf(src + ".d1"), bytesOf(dst + ".d1")));
}

// An object block in the older layout keeps its high-water mark, totals
// and chain counts in 32-bit fields, which the engine brings into the
// 64-bit ones as it reads the block. The copy read them raw: the mark it
// found was 0, and the copy failed with the target void. The source's
// block 2 is given to every read in that layout (its file stays as it is);
// the copy takes its mark, and the target's block 2 is in the current one.
bool oldLayoutArmed = false;
int oldLayoutRead(dsmContext* ctx, iotbl* io, bkIoCounters* c, int64_t off, void* buf, int count,
                  int shift) {
  const int got = bkioReadBuffered(ctx, io, c, off, buf, count, shift);
  const std::string path = io->path;
  if (!oldLayoutArmed || got != count || off > 2 || off + count <= 2 ||
      path.size() < 9 || path.compare(path.size() - 9, 9, "/empty.d1") != 0)
    return got;
  uint8_t* body = static_cast<uint8_t*>(buf) + ((2 - off) << shift) + 16;
  const int wide[5] = {104, 96, 112, 120, 128}, narrow[5] = {4, 0, 32, 36, 40};
  for (int i = 0; i < 5; ++i) {
    int64_t v = 0;
    std::memcpy(&v, body + wide[i], 8);
    const uint32_t n = uint32_t(v);
    std::memcpy(body + narrow[i], &n, 4);
    std::memset(body + wide[i], 0, 8);
  }
  ++objectFault.hits;
  return got;
}

TEST_F(CopyFixture, AnObjectBlockOfTheOlderLayoutIsReadAsTheEngineReadsIt) {
  std::string out;
  ASSERT_EQ(copyOnce(&out), 0) << out;
  objectFault = ObjectFault{};
  bkioFunctions.readBuffered = oldLayoutRead;
  const int rc = copyOnce(&out, [&](MSTRBLK*) { oldLayoutArmed = true; });
  oldLayoutArmed = false;
  bkioFunctionsReset();
  EXPECT_GE(objectFault.hits, 2);  // the size check's read and the copy's
  ASSERT_EQ(rc, 0) << out;
  const std::vector<uint8_t> s = bytesOf(src + ".d1"), d = bytesOf(dst + ".d1");
  EXPECT_TRUE(holdsTheSource(s, d));
  // The target's block 2: no field of the older layout left for its open
  // to take over the 64-bit ones.
  uint32_t oldMark = 1;
  std::memcpy(&oldMark, d.data() + 2 * kBlock + 16 + 4, 4);
  EXPECT_EQ(oldMark, 0u);
  EXPECT_EQ(highWater(d), highWater(s));
}

}  // namespace
}  // namespace dak
