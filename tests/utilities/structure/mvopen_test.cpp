// The utility open and close around a create. A create that reports
// success has put every byte of the new database on disk: under a model of
// the system's page cache, no write of the run is left without a flush of
// its file after it, and the files as a power loss right after the create
// would leave them open with the storage schema's rows in place. A close
// after a read-only open writes nothing; a close keeps only its flags of
// the master block's unless told to keep them all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/env/dbexit.h"
#include "engine/log/pagecache.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/mstrblk_format.h"
#include "utilities/structure/mvclose.h"
#include "runtime/globals.h"
#include "support/child.h"
#include "support/forked.h"
#include "support/testdb.h"
#include "utilities/structure/mvcreate.h"
#include "utilities/structure/mvrecord.h"
#include "utilities/structure/stfile.h"
#include "utilities/structure/sttest.h"

namespace dak {
namespace {

// Creates the database `base` from its description `base`.st under the
// page-cache model and gives back every write and flush the create made.
std::vector<pagecache::Event> recordedCreate(const std::string& base) {
  mvstSettings = mvStSettings{};
  pagecache::Model model;
  dsmContext* ctx = mvOfflineContext(base.c_str());
  if (ctx == nullptr) {
    ADD_FAILURE() << "no offline context for " << base;
    return {};
  }
  daktest::Captured quiet;
  const int rc = mvDbCreate(ctx, "crash test", base.c_str(), (base + ".st").c_str(), (base + ".db").c_str(),
                            MVCREATE_CREATE, 4096, 0);
  dsmContextDelete(ctx);
  if (rc != 0) {
    ADD_FAILURE() << "create " << rc << ": " << quiet.take();
    return {};
  }
  return pagecache::state().events;
}

TEST(MvCreateCrash, ASuccessfulCreateLeavesNothingUnflushed) {
  if (!pgc) {
    ASSERT_EQ(init_sysglb(&pgc, 1, 0), 0);
  }
  daktest::ScratchDir dir;
  const std::string base = dir / "sales";
  const std::string d = dir / "";
  std::ofstream(base + ".st") << "b " << d << "\nd \"Schema Area\":6,32 " << d
                              << "\nd \"Orders\":7,64 " << d << " f 1024\nd \"Orders\":7,64 " << d
                              << "\na " << d << "\n";
  const std::vector<pagecache::Event> events = recordedCreate(base);
  ASSERT_FALSE(events.empty());
  const std::vector<size_t> by = pagecache::flushes(events);
  const std::vector<std::string> files = {base + ".db",   base + ".b1",   base + ".d1",
                                          base + "_7.d1", base + "_7.d2", base + ".a1"};
  std::vector<bool> written(files.size(), false);
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind != 'w') continue;
    for (size_t f = 0; f < files.size(); ++f) written[f] = written[f] || events[i].path == files[f];
    EXPECT_TRUE(pagecache::durableAt(events, by, i, events.size()))
        << "write " << i << " of " << events[i].path << " at " << events[i].at
        << " has no flush after it";
  }
  for (size_t f = 0; f < files.size(); ++f) EXPECT_TRUE(written[f]) << files[f];

  // The files as a power loss just after the create leaves them: the
  // database opens and its rows are found.
  for (const std::string& f : files) {
    const std::vector<uint8_t> image =
        pagecache::imageAt(events, by, events.size(), f, {}, pagecache::Crash::Drop);
    std::ofstream(f, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  }
  daktest::TestDbConnection c(base, 0x8000 | 0x200000 | 0x1);
  ASSERT_EQ(c.status(), 0) << ::testing::PrintToString(c.messages());
  std::vector<uint8_t> cb(288);
  std::ifstream(base + ".db", std::ios::binary).seekg(4096).read(reinterpret_cast<char*>(cb.data()), 288);
  for (int32_t area : {1, 3, 6, 7, 8}) {
    int32_t number = area;
    int64_t recid = 0;
    EXPECT_EQ(mvAreaRowidFind(c.ctx(), cb.data(), nullptr, &number, &recid, nullptr, nullptr,
                              nullptr, nullptr),
              0)
        << area;
  }
  char path[301] = "";
  int64_t x = 0;
  EXPECT_EQ(mvExtentRowidFind(c.ctx(), cb.data(), path, 2, 7, &x, nullptr, 0), 0);
  EXPECT_EQ(std::string(path), base + "_7.d2");
  EXPECT_EQ(mvNumberOfObjectsInArea(c.ctx(), 1), 4);
  EXPECT_EQ(mvNumberOfObjectsInArea(c.ctx(), 6), 4);
}

// A void database made by create in `dir`: its path without ".db".
std::string createdDb(const daktest::ScratchDir& dir) {
  const std::string base = dir / "close";
  std::ofstream(base + ".st") << "b " << (dir / "") << "\nd \"Schema Area\":6,32 " << (dir / "")
                              << "\n";
  mvstSettings = mvStSettings{};
  dsmContext* ctx = mvOfflineContext(base.c_str());
  if (ctx == nullptr) return "";
  daktest::Captured quiet;
  const int rc = mvDbCreate(ctx, "close test", base.c_str(), (base + ".st").c_str(),
                            (base + ".db").c_str(), MVCREATE_CREATE, 4096, 0);
  dsmContextDelete(ctx);
  return rc == 0 ? base : "";
}

uint16_t flagsOnDisk(const std::string& base) {
  uint16_t flags = 0;
  std::ifstream(base + ".d1", std::ios::binary)
      .seekg(4096 + offsetof(MSTRBLK, mb_flags))
      .read(reinterpret_cast<char*>(&flags), 2);
  return flags;
}

TEST(MvClose, AfterAReadOnlyOpenNothingChangesAndTheFlagsAreKeptOnlyWhenAsked) {
  if (!pgc) {
    ASSERT_EQ(init_sysglb(&pgc, 1, 0), 0);
  }
  daktest::ScratchDir dir;
  const std::string base = createdDb(dir);
  ASSERT_FALSE(base.empty());
  const std::vector<std::string> files = {base + ".db", base + ".b1", base + ".d1"};
  auto bytes = [&] {
    std::vector<std::string> all;
    for (const std::string& f : files) all.push_back(daktest::fileBytes(f));
    return all;
  };

  // Read-only: every file byte for byte as it was, the master block's
  // flags in memory not written.
  {
    const auto before = bytes();
    dsmContext* ctx = mvOfflineContext(base.c_str());
    ASSERT_NE(ctx, nullptr);
    daktest::Captured quiet;
    ASSERT_EQ(mvDbOpen(ctx, "close test", 0x10, 0), 0) << quiet.take();
    ctx->pdbcontext->pmstrblk->mb_flags = 0xffff;
    mvDbClose(ctx, 0x10);
    dsmContextDelete(ctx);
    EXPECT_EQ(bytes(), before);
  }
  // A close keeps the kept flags only; -20092 keeps them all.
  struct Case {
    int closeFlags;
    uint16_t onDisk;
  } cases[] = {{0, kMvCloseKeptFlags}, {kMvCloseKeepFlags, 0xffff}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.closeFlags);
    dsmContext* ctx = mvOfflineContext(base.c_str());
    ASSERT_NE(ctx, nullptr);
    daktest::Captured quiet;
    ASSERT_EQ(mvDbOpen(ctx, "close test", 0, 0), 0) << quiet.take();
    ctx->pdbcontext->pmstrblk->mb_flags = 0xffff;
    mvDbClose(ctx, c.closeFlags);
    dsmContextDelete(ctx);
    EXPECT_EQ(flagsOnDisk(base), c.onDisk);
  }
}

std::string masterBlockOnDisk(const std::string& base) {
  std::string mb(sizeof(MSTRBLK), '\0');
  std::ifstream(base + ".d1", std::ios::binary).seekg(4096).read(mb.data(), std::streamsize(mb.size()));
  return mb;
}

// Numbered messages to stderr, where the death test looks for them.
int printNumber(void*, int, const char*, int number, const char*, char*, MsgArgs) {
  std::fprintf(stderr, "MSG %d\n", number);
  return 0;
}

bool failSyncs = false;
int failingSync(int fd) {
  if (failSyncs) {
    errno = EIO;
    return -1;
  }
  return ::fdatasync(fd);
}

// A close whose flush of the database files fails must not then write a
// master block that says closed: the process ends fatally and the master
// block stays as the open left it, so the next open takes the crash road.
// The exit road releases every database the command opened itself, not
// only the first eight: each lock file goes. Left connected, a database
// kept its lock file after the process had ended.
TEST(MvClose, TheExitReleasesEveryUtilityOpenHoweverMany) {
  if (!pgc) {
    ASSERT_EQ(init_sysglb(&pgc, 1, 0), 0);
  }
  constexpr int kOpens = 11;
  std::vector<daktest::ScratchDir> dirs(kOpens);
  std::vector<std::string> bases;
  for (const daktest::ScratchDir& dir : dirs) {
    bases.push_back(createdDb(dir));
    ASSERT_FALSE(bases.back().empty());
  }
  std::vector<dsmContext*> opened;
  for (const std::string& base : bases) {
    dsmContext* ctx = mvOfflineContext(base.c_str());
    ASSERT_NE(ctx, nullptr);
    opened.push_back(ctx);
    ASSERT_EQ(mvDbOpen(ctx, "exit test", 0, 0), 0) << base;
    ASSERT_EQ(::access((base + ".lk").c_str(), F_OK), 0) << base;
  }
  mvDbReleaseAll(0);
  for (const std::string& base : bases)
    EXPECT_NE(::access((base + ".lk").c_str(), F_OK), 0) << base << ".lk left behind";
  for (dsmContext* ctx : opened) dsmContextDelete(ctx);
}

// Every I/O of an open failing from the k-th on (a disk going away): the
// open is refused or ends the process fatally, and either way the exit
// road, as the driver runs it (the open cut short, then every utility
// open), leaves no lock file behind; the next open of the database works.
int openCalls = 0;
int openFailAt = -1;
bool openFails() { return openFailAt >= 0 && openCalls++ >= openFailAt; }
int failingRead(dsmContext* ctx, iotbl* io, bkIoCounters* c, int64_t at, void* b, int n, int shift) {
  if (openFails()) {
    errno = EIO;
    return -1;
  }
  return bkioReadBuffered(ctx, io, c, at, b, n, shift);
}
int failingWrite(dsmContext* ctx, iotbl* io, bkIoCounters* c, int64_t at, void* b, int n, int shift) {
  if (openFails()) {
    errno = EIO;
    return -1;
  }
  return bkioWriteBuffered(ctx, io, c, at, b, n, shift);
}
int failingOpen(dsmContext* ctx, iotbl* io, int reserved, int flags, const char* path, int os, int mode) {
  if (openFails()) return -1;
  return bkioOpenUNIX(ctx, io, reserved, flags, path, os, mode);
}
int failingOpenSync(int fd) {
  if (openFails()) {
    errno = EIO;
    return -1;
  }
  return ::fdatasync(fd);
}
void exitAsTheDriver(int flags, int status) {
  dbCloseCutShortOpen();
  mvDbReleaseAll(flags);
  daktest::childExit(status == 0 ? 3 : status);
}

TEST(MvClose, AnOpenThatFailsPartWayLeavesNoLockFile) {
  if (!pgc) {
    ASSERT_EQ(init_sysglb(&pgc, 1, 0), 0);
  }
  daktest::ScratchDir dir;
  const std::string base = createdDb(dir);
  ASSERT_FALSE(base.empty());
  daktest::ScratchDir traces;
  daktest::ForkOptions inTraces;
  inTraces.cwd = traces.path();
  const std::string lk = base + ".lk";
  for (const uint32_t openFlags : {0x8000u, 0x204005u, uint32_t(DBOPEN_FULL)}) {
    bool opened = false;
    for (int k = 0; k < 200 && !opened; ++k) {
      SCOPED_TRACE(::testing::Message() << "open " << std::hex << openFlags << std::dec
                                        << ", failing from " << k);
      const daktest::ForkedEnd end = daktest::forkChild([&] {
        bkioFunctions.readBuffered = failingRead;
        bkioFunctions.writeBuffered = failingWrite;
        bkioFunctions.open = failingOpen;
        bkioFunctions.sync = failingOpenSync;
        dsmContext* ctx = mvOfflineContext(base.c_str());
        CHILD_CHECK(ctx != nullptr);
        dsmContextSetVoidFunction(ctx, DSM_TAGCONTEXT_EXIT_CALLBACK,
                                  reinterpret_cast<dsmVoidFunction>(&exitAsTheDriver));
        openFailAt = k;
        const int rc = mvDbOpen(ctx, "open test", openFlags, 0);
        openFailAt = -1;
        if (rc == 0) {  // every I/O it needed was done
          mvDbClose(ctx, 0);
          daktest::childExit(4);
        }
        mvDbReleaseAll(0);
        daktest::childExit(0);
      }, inTraces);
      ASSERT_NE(end.pid, -1);
      opened = end.status == 4;
      EXPECT_NE(::access(lk.c_str(), F_OK), 0) << "lock file left: " << end.status << "\n" << end.out;
      ::unlink(lk.c_str());
    }
    EXPECT_TRUE(opened) << "the open never got through";
  }
  dsmContext* ctx = mvOfflineContext(base.c_str());
  ASSERT_NE(ctx, nullptr);
  daktest::Captured quiet;
  EXPECT_EQ(mvDbOpen(ctx, "open test", 0, 1), 0) << quiet.take();
  mvDbClose(ctx, 0);
  dsmContextDelete(ctx);
}

TEST(MvClose, AFailedFlushEndsTheProcessBeforeTheMasterBlockIsWritten) {
  if (!pgc) {
    ASSERT_EQ(init_sysglb(&pgc, 1, 0), 0);
  }
  daktest::ScratchDir dir;
  const std::string base = createdDb(dir);
  ASSERT_FALSE(base.empty());
  const std::string opened = dir / "opened.mb";
  EXPECT_EXIT(
      {
        bkioFunctions.sync = failingSync;
        dsmContext* ctx = mvOfflineContext(base.c_str());
        if (ctx == nullptr || mvDbOpen(ctx, "close test", 0, 0) != 0) std::_Exit(90);
        std::ofstream(opened, std::ios::binary) << masterBlockOnDisk(base);
        ctx->msgCallback = reinterpret_cast<dsmVoidFunction>(printNumber);
        // The open leaves every extent flushed; mark each as written since,
        // as a session's changes would, so that the close has to flush.
        if (bkIoTableArray* t = ctx->pdbcontext->pbkiotbl)
          for (uint32_t i = 0; i < t->capacity; ++i)
            if (t->slots[i]) t->slots[i]->unsynced = 1;
        failSyncs = true;
        mvDbClose(ctx, 0);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(2), "MSG 17251");
  EXPECT_EQ(masterBlockOnDisk(base), daktest::fileBytes(opened));
  EXPECT_EQ(masterBlockOnDisk(base).size(), sizeof(MSTRBLK));
}

// Counts the close's writes and flushes and fails, with EIO, every one
// from the one numbered `failAt` (from 0) on, retries included, as a disk
// that went away would; -1 fails none.
int closeCalls = 0;
int failAt = -1;
bool countCalls = false;
bool failNow() {
  if (!countCalls) return false;
  return closeCalls++ >= failAt && failAt >= 0;
}
int countedWrite(dsmContext* ctx, iotbl* io, bkIoCounters* c, int64_t at, void* b, int n, int shift) {
  if (failNow()) {
    errno = EIO;
    return -1;
  }
  return bkioWriteBuffered(ctx, io, c, at, b, n, shift);
}
int countedSyncWrite(dsmContext* ctx, iotbl* io, bkIoCounters* c, int64_t at, void* b, int n,
                     int shift) {
  if (failNow()) {
    errno = EIO;
    return -1;
  }
  return bkioWriteUnBuffered(ctx, io, c, at, b, n, shift);
}
int countedSync(int fd) {
  if (failNow()) {
    errno = EIO;
    return -1;
  }
  return ::fdatasync(fd);
}

// The close's writes and flushes failing from each one of them on: the
// close ends the process with a non-zero status or answers non-zero, never
// reports the close done; with none failed it answers 0.
TEST(MvClose, EveryFailedWriteOrFlushOfTheCloseIsReported) {
  if (!pgc) {
    ASSERT_EQ(init_sysglb(&pgc, 1, 0), 0);
  }
  daktest::ScratchDir dir;
  const std::string base = createdDb(dir);
  ASSERT_FALSE(base.empty());
  // The children that end fatally write their trace file where they run.
  daktest::ScratchDir traces;
  daktest::ForkOptions inTraces;
  inTraces.cwd = traces.path();
  // As create opens (the control area and schema area), as copy opens its
  // target, and a full open, whose close closes the before-image log too.
  for (const uint32_t openFlags : {0x8000u, 0x204005u, uint32_t(DBOPEN_FULL)}) {
  int calls = -1;
  for (int k = -1; k < 64; ++k) {
    SCOPED_TRACE(::testing::Message() << "open " << std::hex << openFlags << std::dec << ", failing from " << k);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      bkioFunctions.writeBuffered = countedWrite;
      bkioFunctions.writeUnBuffered = countedSyncWrite;
      bkioFunctions.sync = countedSync;
      dsmContext* ctx = mvOfflineContext(base.c_str());
      CHILD_CHECK(ctx != nullptr);
      CHILD_CHECK(mvDbOpen(ctx, "close test", openFlags, 0) == 0);
      // Changes since the open, as a utility's would be: the close has to
      // flush them and write the master block.
      ctx->pdbcontext->pmstrblk->mb_flags ^= 0x1;
      if (bkIoTableArray* t = ctx->pdbcontext->pbkiotbl)
        for (uint32_t i = 0; i < t->capacity; ++i)
          if (t->slots[i]) t->slots[i]->unsynced = 1;
      failAt = k;
      countCalls = true;
      const int rc = mvDbClose(ctx, 0);
      countCalls = false;
      std::printf("CLOSE %d CALLS %d\n", rc, closeCalls);
      std::fflush(stdout);
      daktest::childExit(0);
    }, inTraces);
    int rc = -2, counted = -1;
    const size_t at = end.out.rfind("CLOSE ");
    if (at != std::string::npos) std::sscanf(end.out.c_str() + at, "CLOSE %d CALLS %d", &rc, &counted);
    if (k == -1) {
      ASSERT_EQ(end.status, 0) << end.out;
      ASSERT_EQ(rc, 0) << end.out;
      ASSERT_GT(counted, 1) << end.out;
      calls = counted;
      continue;
    }
    if (k >= calls) break;
    EXPECT_TRUE(end.status != 0 || rc != 0)
        << "calls from " << k << " of " << calls << " failed, the close said done: " << end.out;
  }
  EXPECT_GT(calls, 1);
  }
}

// A create that a power loss cuts short at any write after its control
// area is made should leave either a database that opens whole or one that
// is refused with a message: never one that opens with its storage rows
// partly missing. Each crash point loses the writes that no flush covered,
// all of them or a subset of them; the files so left are opened in a
// child, where a damaged file may end the process as well.
// A crash between the close's flush of the structure file and its flush
// of the schema area is the one that the create's unfinished mark alone
// refuses (17586): everything else on disk there looks made.
TEST(MvCreateCrash, EveryCrashAfterTheControlAreaLeavesAWholeOrRefusedDatabase) {
  if (!pgc) {
    ASSERT_EQ(init_sysglb(&pgc, 1, 0), 0);
  }
  daktest::ScratchDir dir;
  const std::string base = dir / "cut";
  const std::string d = dir / "";
  std::ofstream(base + ".st") << "b " << d << "\nd \"Schema Area\":6,32 " << d << "\nd \"Orders\":7,64 " << d
                              << "\n";
  const std::vector<pagecache::Event> events = recordedCreate(base);
  ASSERT_FALSE(events.empty());
  const std::vector<std::string> files = {base + ".db", base + ".b1", base + ".d1", base + "_7.d1"};
  // The control area's writes are the first run of writes to the
  // structure file; the crash points start after them (and after their
  // flush, when one follows at once).
  size_t start = 0;
  while (start < events.size() && events[start].path != files[0]) ++start;
  while (start < events.size() && events[start].kind == 'w' && events[start].path == files[0]) ++start;
  ASSERT_LT(start, events.size());
  if (events[start].kind == 's' && events[start].path == files[0]) ++start;
  const std::vector<size_t> by = pagecache::flushes(events);
  int opened = 0, refused = 0, unfinished = 0;
  for (size_t k = start; k <= events.size(); ++k) {
    for (const pagecache::Crash how : {pagecache::Crash::Drop, pagecache::Crash::Subset}) {
      SCOPED_TRACE("crash after event " + std::to_string(k) + " of " + std::to_string(events.size()) +
                   (how == pagecache::Crash::Drop ? ", all unflushed writes lost" : ", some lost"));
      for (const std::string& f : files) {
        const std::vector<uint8_t> image = pagecache::imageAt(events, by, k, f, {}, how, uint32_t(k));
        std::ofstream(f, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
      }
      const daktest::ForkedEnd end = daktest::forkChild([&] {
        dsmContext* ctx = nullptr;
        const int status = daktest::connectPrivateUser(base, "sweep", 0x8000 | 0x200000 | 0x1,
                                                       reinterpret_cast<void (*)()>(&printNumber), nullptr, 0, &ctx);
        if (status != 0) {
          std::printf("REFUSED\n");
          return;
        }
        std::vector<uint8_t> cb(288);
        std::ifstream(base + ".db", std::ios::binary).seekg(4096).read(reinterpret_cast<char*>(cb.data()), 288);
        for (int32_t area : {1, 3, 6, 7}) {
          int32_t number = area;
          int64_t recid = 0;
          CHILD_CHECK(mvAreaRowidFind(ctx, cb.data(), nullptr, &number, &recid, nullptr, nullptr, nullptr,
                                      nullptr) == 0);
        }
        CHILD_CHECK(mvNumberOfObjectsInArea(ctx, 1) == 4);
        CHILD_CHECK(mvNumberOfObjectsInArea(ctx, 6) == 4);
        std::printf("OPENED\n");
      });
      // Refused: by a status or a fatal end, a numbered message either way.
      const bool whole = end.status == 0 && end.out.find("OPENED") != std::string::npos;
      const bool told = end.signal == 0 && end.out.find("MSG ") != std::string::npos &&
                        end.out.find("OPENED") == std::string::npos &&
                        (end.out.find("REFUSED") != std::string::npos || end.status > 1);
      EXPECT_TRUE(whole || told) << "status " << end.status << " signal " << end.signal << "\n" << end.out;
      opened += whole;
      refused += told;
      unfinished += told && end.out.find("MSG 17586") != std::string::npos;
    }
  }
  // The sweep saw both ends: crashes that lost the database's making and
  // the crash after the last flush, which opens.
  EXPECT_GT(opened, 0);
  EXPECT_GT(refused, 0);
  EXPECT_GT(unfinished, 0);
}

}  // namespace
}  // namespace dak

namespace dak {
namespace {

// The area blocks create writes are what the engine reads back: in a new
// database the first blocks of a Type I area and the first cluster of each
// Type II area pass the block read's dbkey and checksum checks, carry the
// header sizes the engine's own formatting of an area gives them (the body
// of every block starts where the engine looks for it), and the open takes
// the high-water mark and free chain from the object block.
TEST(MvCreateBlocks, TheAreaBlocksReadBackAsTheEngineFormatsThem) {
  if (!pgc) {
    ASSERT_EQ(init_sysglb(&pgc, 1, 0), 0);
  }
  daktest::ScratchDir dir;
  const std::string base = dir / "areas";
  const std::string d = dir / "";
  std::ofstream(base + ".st") << "b " << d << "\nd \"Schema Area\":6,32 " << d
                              << "\nd \"One\":7,32 " << d << "\nd \"Eight\":8,64;8 " << d
                              << "\nd \"Wide\":9,16;64 " << d << "\n";
  mvstSettings = mvStSettings{};
  {
    dsmContext* make = mvOfflineContext(base.c_str());
    ASSERT_NE(make, nullptr);
    daktest::Captured quiet;
    ASSERT_EQ(mvDbCreate(make, "block test", base.c_str(), (base + ".st").c_str(),
                         (base + ".db").c_str(), MVCREATE_CREATE, 4096, 0),
              0)
        << quiet.take();
    dsmContextDelete(make);
  }
  dsmContext* ctx = mvOfflineContext(base.c_str());
  ASSERT_NE(ctx, nullptr);
  ctx->pdbcontext->readOnly = 1;
  daktest::Captured quiet;
  ASSERT_EQ(mvDbOpen(ctx, "block test", 0x10, 0), 0) << quiet.take();
  constexpr int32_t kBs = 4096;
  for (int32_t area : {7, 8, 9}) {
    SCOPED_TRACE(area);
    bkExtentDesc* first = nullptr;
    bkAreaDesc* a = nullptr;
    ASSERT_EQ(bkAreaFtblGet(ctx, area, &first, &a), 0);
    ASSERT_NE(a, nullptr);
    const bool type2 = a->version > 1;
    const int64_t own = type2 ? a->clusterSize - 1 : 2;
    std::vector<uint8_t> engine(size_t(own * kBs));
    ASSERT_EQ(bkFormatAreaBlocks(engine.data(), own, kBs, a->recbits, a->clusterSize, a->version,
                                 100),
              0);
    std::vector<uint8_t> block(kBs);
    for (int64_t b = 1; b <= own; ++b) {
      SCOPED_TRACE(b);
      ASSERT_EQ(mvReadBlock(ctx, area, uint8_t(BKDATA), b << a->recbits, block.data(), 0), 0);
      const uint8_t* e = engine.data() + (b - 1) * kBs;
      EXPECT_EQ(block[offsetof(bkBlockHeader, bk_type)], e[offsetof(bkBlockHeader, bk_type)]);
      if (!type2) continue;
      uint16_t mine = 0, theirs = 0;
      std::memcpy(&mine, block.data() + offsetof(bkBlockHeader, bkHeaderSize), 2);
      std::memcpy(&theirs, e + offsetof(bkBlockHeader, bkHeaderSize), 2);
      EXPECT_EQ(mine, theirs);
      EXPECT_EQ(bkBlockSum(block.data(), kBs), 0);
    }
    EXPECT_EQ(a->hiWaterBlock, own);
    if (type2) {
      EXPECT_EQ(a->freeChainFirst, int64_t{7} << a->recbits);
      EXPECT_EQ(a->freeChainCount, a->clusterSize - 7);
    }
  }
  mvDbClose(ctx, 0x10);
  dsmContextDelete(ctx);
}

}  // namespace
}  // namespace dak
