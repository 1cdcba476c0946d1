// The private temporary database: the layout of its one file (read back by
// Python's struct), the area its open loads from that file (the area table,
// the descriptor against the object block Python reads, every block read
// through the buffer pool against the file's bytes), its per-thread names,
// and its removal at the close and at a fatal exit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmuser.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbexit.h"
#include "engine/env/dbtempdb.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bmpool.h"
#include "msgcollect.h"
#include "runtime/fileio.h"
#include "support/failio.h"
#include "support/forked.h"
#include "support/oracle.h"
#include "support/testdb.h"

using namespace dak;

namespace {

// The caller of a temporary connection: a context whose temporary
// directory is `dir`.
struct Caller {
  dsmContext* ctx = nullptr;
  explicit Caller(const std::string& dir) {
    dsmContextCreate(&ctx);
    dbContextInit(ctx);
    dsmContextSetString(ctx, 104, int(dir.size()), dir.c_str());
    dsmContextSetVoidFunction(ctx, DSM_TAGCONTEXT_MSGCALLBACK,
                              reinterpret_cast<dsmVoidFunction>(&envtest::collect));
  }
  ~Caller() { dsmContextDelete(ctx); }
};

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  return names;
}

// One line per block of the file, as Python's struct reads it.
std::string pyLayout(const std::string& path, int blockSize) {
  return daktest::python(
      "import struct,os\n"
      "B=" + std::to_string(blockSize) + "\n"
      "d=open('" + path + "','rb').read()\n"
      "print('size', len(d))\n"
      "for n in range(8):\n"
      "  b=d[n*B:(n+1)*B]\n"
      "  dbk,typ,chn,inc,nxt=struct.unpack_from('<iBBHi',b,0)\n"
      "  if n==0:\n"
      "    ver,ext=struct.unpack_from('<HH',b,16)\n"
      "    print(n,dbk,typ,chn,inc,ver,ext)\n"
      "  elif n==1:\n"
      "    ver,=struct.unpack_from('<H',b,16); minor,=struct.unpack_from('<i',b,20)\n"
      "    st,=struct.unpack_from('<H',b,28); bi=b[138]; lf=b[38]\n"
      "    con,ena=struct.unpack_from('<QQ',b,252); ce,cc=struct.unpack_from('<HH',b,680)\n"
      "    print(n,dbk,typ,chn,inc,ver,minor,st,bi,lf,hex(ena),hex(con),\n"
      "          ce==bin(ena).count('1'),cc==bin(con).count('1'))\n"
      "  else:\n"
      "    hs,oid,ot,owner,own,nx=struct.unpack_from('<HHHqqq',b,18)\n"
      "    line=[n,dbk,typ,chn,nxt,hs,ot,owner,own,nx]\n"
      "    if n==2:\n"
      "      o=b[64:]\n"
      "      first,=struct.unpack_from('<q',o,8); last,=struct.unpack_from('<q',o,44)\n"
      "      tot,hw,cnt=struct.unpack_from('<qqq',o,96)\n"
      "      line+=[first,last,tot,hw,cnt]\n"
      "    print(*line)\n");
}

// The feature bitmaps a temporary database is made with, and the bit its
// first open enables (64-bit dbkeys) as every first open by this code does.
constexpr uint64_t kMadeEnabled = 0x8000000000001c09, kMadeActive = 0x8000000000000001;
constexpr uint64_t kFirstOpenBit = uint64_t{1} << 9;

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

// The layout the file must have for block size B (record bits R) once its
// connection is open.
std::string expectedLayout(int B) {
  const int R = B == 1024 ? 5 : 8;
  const int v = B + 150;
  std::string s = "size " + std::to_string(8 * B) + "\n";
  s += "0 0 254 127 1 " + std::to_string(v) + " 32\n";
  s += "1 " + std::to_string(1 << R) + " 1 127 1 " + std::to_string(v) +
       " 0 2 19 1 " + hex(kMadeEnabled | kFirstOpenBit) + " " + hex(kMadeActive | kFirstOpenBit) +
       " True True\n";
  const int obj = 2 << R;
  s += "2 " + std::to_string(obj) + " 12 127 0 64 8 " + std::to_string(obj) + " " +
       std::to_string(obj) + " 0 " + std::to_string(3 << R) + " " + std::to_string(7 << R) +
       " 7 7 5\n";
  for (int n = 3; n < 8; ++n) {
    const int next = n == 7 ? 0 : (n + 1) << R;
    s += std::to_string(n) + " " + std::to_string(n << R) + " 4 0 " + std::to_string(next) + " " +
         (n == 7 ? "80" : "64") + " 8 " + std::to_string(obj) + " " + std::to_string(n << R) + " " +
         std::to_string(next) + "\n";
  }
  return s;
}

TEST(TempDb, TheConnectionsFileHasTheLayoutAndGoesAtTheClose) {
  daktest::ScratchDir dir;
  Caller caller(dir.path());
  dsmContext* tmp = nullptr;
  ASSERT_EQ(dbTempDbConnect(caller.ctx, &tmp), 0) << testing::PrintToString(envtest::seen);
  ASSERT_NE(tmp, nullptr);
  const std::string name = tmp->pdbcontext->pdbname;
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{name});
  const std::string path = dir / name;
  // The connection asks for 8 KB blocks.
  EXPECT_EQ(pyLayout(path, 8192), expectedLayout(8192));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0660u & ~mask);
  EXPECT_EQ(dsmUserDisconnect(tmp, 8), 0);
  EXPECT_TRUE(filesIn(dir.path()).empty());
  EXPECT_EQ(dsmContextDelete(tmp), 0);
}

// A connection of the temporary kind with another temporary block size.
TEST(TempDb, TheTemporaryBlockSizeSetsTheFileAndItsVersion) {
  for (const auto& [setting, blockSize] : {std::pair{4, 4096}, std::pair{1, 1024}}) {
    SCOPED_TRACE(blockSize);
    daktest::ScratchDir dir;
    dsmContext* ctx = nullptr;
    ASSERT_EQ(dsmContextCreate(&ctx), 0);
    ASSERT_EQ(dbContextInit(ctx), 0);
    ASSERT_EQ(dsmContextSetLong(ctx, 3, 5), 0);
    ASSERT_EQ(dsmContextSetLong(ctx, 102, DBTYPE_TEMP), 0);
    ASSERT_EQ(dsmContextSetLong(ctx, 105, setting), 0);
    ASSERT_EQ(dsmContextSetString(ctx, 104, int(dir.path().size()), dir.path().c_str()), 0);
    ASSERT_EQ(dsmUserSecureConnect(ctx, "tmp", 5, nullptr), 0);
    const std::string path = dir / ctx->pdbcontext->pdbname;
    EXPECT_EQ(std::filesystem::file_size(path), uint64_t(8 * blockSize));
    EXPECT_EQ(pyLayout(path, blockSize), expectedLayout(blockSize));
    EXPECT_EQ(dsmUserDisconnect(ctx, 8), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(dsmContextDelete(ctx), 0);
  }
}

// The object block's free-chain head, tail, total, high water and chain
// count, as Python reads them from block 2 of the file.
std::vector<int64_t> pyObjectBlock(const std::string& path, int blockSize) {
  std::istringstream in(daktest::python(
      "import struct\n"
      "B=" + std::to_string(blockSize) + "\n"
      "o=open('" + path + "','rb').read()[2*B+64:3*B]\n"
      "first,=struct.unpack_from('<q',o,8); last,=struct.unpack_from('<q',o,44)\n"
      "tot,hw,cnt=struct.unpack_from('<qqq',o,96)\n"
      "print(first,last,tot,hw,cnt)\n"));
  std::vector<int64_t> v(5, -1);
  for (int64_t& x : v) in >> x;
  return v;
}

std::string fileBytes(const std::string& path, int64_t at, int64_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string b(size_t(size), '\0');
  in.seekg(at);
  in.read(b.data(), size);
  return in ? b : std::string();
}

TEST(TempDb, TheOpenLoadsTheFileAsItsOnlyArea) {
  for (const auto& [setting, blockSize] : {std::pair{1, 1024}, std::pair{4, 4096}, std::pair{8, 8192}}) {
    SCOPED_TRACE(blockSize);
    daktest::ScratchDir dir;
    dsmContext* ctx = nullptr;
    ASSERT_EQ(dsmContextCreate(&ctx), 0);
    ASSERT_EQ(dbContextInit(ctx), 0);
    dsmContextSetVoidFunction(ctx, DSM_TAGCONTEXT_MSGCALLBACK,
                              reinterpret_cast<dsmVoidFunction>(&envtest::collect));
    ASSERT_EQ(dsmContextSetLong(ctx, 3, 5), 0);
    ASSERT_EQ(dsmContextSetLong(ctx, 102, DBTYPE_TEMP), 0);
    ASSERT_EQ(dsmContextSetLong(ctx, 105, setting), 0);
    ASSERT_EQ(dsmContextSetString(ctx, 104, int(dir.path().size()), dir.path().c_str()), 0);
    // Run from another directory: the file is found in the temporary one.
    const std::filesystem::path was = std::filesystem::current_path();
    std::filesystem::current_path("/");
    envtest::seen.clear();
    const int rc = dsmUserSecureConnect(ctx, "tmp", 5, nullptr);
    std::filesystem::current_path(was);
    ASSERT_EQ(rc, 0) << testing::PrintToString(envtest::seen);
    const std::string path = dir / ctx->pdbcontext->pdbname;

    // The table: the temporary database's maximum of 6 areas, 6 the only one.
    const bkAreaTable* table = ctx->pdbcontext->pbkAreas;
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->slots, 7);
    EXPECT_EQ(table->highest, 6);
    for (int32_t n = 1; n < table->slots; ++n)
      EXPECT_EQ(table->areas[n] != nullptr, n == 6) << "area " << n;
    bkAreaDesc* a = nullptr;
    bkExtentDesc* x = nullptr;
    ASSERT_EQ(bkAreaFtblGet(ctx, 6, &x, &a), 0);
    ASSERT_NE(a, nullptr);
    const int R = blockSize == 1024 ? 5 : 8;
    EXPECT_EQ(a->areaType, DSMAREA_TYPE_DATA);
    EXPECT_EQ(a->blockSize, uint32_t(blockSize));
    EXPECT_EQ(a->recbits, R);
    EXPECT_EQ(a->clusterSize, 8);
    EXPECT_EQ(a->version, 7);
    ASSERT_EQ(a->numExtents, 1u);
    EXPECT_EQ(std::string(x->qpath), path);
    // The whole file but its header block is the extent's data.
    EXPECT_EQ(x->extFirstOffset, blockSize);
    EXPECT_EQ(x->extlen + x->extFirstOffset, int64_t(std::filesystem::file_size(path)));

    // The descriptor takes the object block's values.
    const std::vector<int64_t> ob = pyObjectBlock(path, blockSize);
    EXPECT_EQ(a->freeChainFirst, ob[0]);
    EXPECT_EQ(a->freeChainCount, ob[4]);
    EXPECT_EQ(a->hiWaterBlock, ob[3]);
    EXPECT_EQ(a->endDbkey, (ob[2] + 1) << R);

    // Blocks 2 to 7 through the buffer pool are the file's bytes at n * B.
    for (int64_t n = 2; n < DBTEMP_BLOCKS; ++n) {
      uint8_t* b = nullptr;
      const QP q = bmLocateBuffer2(ctx, 6, n << R, BM_SHARE, &b, nullptr, nullptr);
      ASSERT_TRUE(q) << "block " << n;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), size_t(blockSize)),
                fileBytes(path, n * blockSize, blockSize))
          << "block " << n;
      bmReleaseBuffer(ctx, q);
    }
    EXPECT_EQ(dsmUserDisconnect(ctx, 8), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(filesIn(dir.path()).empty());
    EXPECT_EQ(dsmContextDelete(ctx), 0);
  }
}

TEST(TempDb, EachThreadsFileNamesItsThread) {
  daktest::ScratchDir dir;
  Caller caller(dir.path());
  std::string names[2];
  pid_t tids[2] = {};
  dsmContext* made[2] = {};
  int rcs[2] = {-1, -1};
  for (int round = 0; round < 2; ++round) {
    std::thread t([&, round] {
      tids[round] = gettid();
      rcs[round] = dbTempDbConnect(caller.ctx, &made[round]);
      if (rcs[round] == 0) names[round] = made[round]->pdbcontext->pdbname;
    });
    t.join();
  }
  ASSERT_EQ(rcs[0], 0);
  ASSERT_EQ(rcs[1], 0);
  EXPECT_NE(names[0], names[1]);
  for (int i = 0; i < 2; ++i) {
    const std::string prefix = "DBI" + std::to_string(tids[i]);
    EXPECT_EQ(names[i].substr(0, prefix.size()), prefix);
    EXPECT_EQ(names[i].size(), prefix.size() + 6);
    EXPECT_TRUE(std::filesystem::exists(dir / names[i]));
  }
  for (dsmContext* c : made) {
    EXPECT_EQ(dsmUserDisconnect(c, 8), 0);
    EXPECT_EQ(dsmContextDelete(c), 0);
  }
  EXPECT_TRUE(filesIn(dir.path()).empty());
}

TEST(TempDb, AFatalExitRemovesTheFile) {
  daktest::ScratchDir dir;
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    Caller caller(dir.path());
    dsmContext* tmp = nullptr;
    CHILD_CHECK(dbTempDbConnect(caller.ctx, &tmp) == 0);
    CHILD_CHECK(filesIn(dir.path()).size() == 1);
    dbExit(tmp, 0, 3);
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_TRUE(filesIn(dir.path()).empty());
}

// However the process ends on the fatal road (the temporary connection's
// fatal or the caller's, with the database shut down or not), no temporary
// file stays: nothing can ever open it again.
TEST(TempDb, EveryFatalEndRemovesTheFile) {
  for (const bool onCaller : {false, true})
    for (const int status : {2, 3}) {
      SCOPED_TRACE(std::string(onCaller ? "caller" : "temporary") + " status " +
                   std::to_string(status));
      daktest::ScratchDir dir;
      const daktest::ForkedEnd end = daktest::forkChild([&] {
        Caller caller(dir.path());
        dsmContext* tmp = nullptr;
        CHILD_CHECK(dbTempDbConnect(caller.ctx, &tmp) == 0);
        CHILD_CHECK(filesIn(dir.path()).size() == 1);
        dbExit(onCaller ? caller.ctx : tmp, 0, status);
      });
      EXPECT_EQ(end.status, 2) << end.out;
      EXPECT_TRUE(filesIn(dir.path()).empty());
    }
}

// A forked child's fatal end leaves its parent's temporary file alone.
TEST(TempDb, AForkedChildsFatalEndLeavesItsParentsFile) {
  daktest::ScratchDir dir;
  Caller caller(dir.path());
  dsmContext* tmp = nullptr;
  ASSERT_EQ(dbTempDbConnect(caller.ctx, &tmp), 0);
  const std::string name = tmp->pdbcontext->pdbname;
  const daktest::ForkedEnd end = daktest::forkChild([&] { dbExit(caller.ctx, 0, 2); });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{name});
  EXPECT_EQ(dsmUserDisconnect(tmp, 8), 0);
  EXPECT_TRUE(filesIn(dir.path()).empty());
  EXPECT_EQ(dsmContextDelete(tmp), 0);
}

// A write of the file's layout that fails (a full disk) fails the
// connection, and the file made for it goes at once: nothing is left in
// the directory, and the process goes on.
TEST(TempDb, AFailedWriteOfTheLayoutLeavesNoFile) {
  daktest::ScratchDir dir;
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    Caller caller(dir.path());
    daktest::failPwritesFrom(1024, false, ENOSPC);
    dsmContext* tmp = nullptr;
    const int rc = dbTempDbConnect(caller.ctx, &tmp);
    dak::utIoReset();
    std::printf("\nrc=%d files=%zu\n", rc, filesIn(dir.path()).size());
  });
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_EQ(end.out.find("rc=0 "), std::string::npos) << end.out;
  EXPECT_NE(end.out.find(" files=0\n"), std::string::npos) << end.out;
  EXPECT_TRUE(filesIn(dir.path()).empty());
}

TEST(TempDb, AnUnusableTemporaryDirectoryFailsTheConnection) {
  daktest::ScratchDir dir;
  const std::string missing = dir / "missing";
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    Caller caller(missing);
    dsmContext* tmp = nullptr;
    envtest::seen.clear();
    std::printf("rc=%d\n", dbTempDbConnect(caller.ctx, &tmp));
    for (const std::string& s : envtest::seen) std::printf("%s\n", s.c_str());
  });
  // The creation failure is fatal (354); the connect returns the fatal code.
  EXPECT_NE(end.out.find("#354"), std::string::npos) << end.status << " " << end.signal << " [" << end.out << "]";
  EXPECT_NE(end.out.find("Error in upTmpTableDbCreate"), std::string::npos) << end.out;
  EXPECT_TRUE(filesIn(dir.path()).empty());
}

}  // namespace

namespace {

// A directory under `root` whose path is exactly `length` bytes long, made
// with its parents.
std::string directoryOfLength(const std::string& root, size_t length) {
  std::string path = root;
  while (path.size() < length) {
    const size_t step = std::min<size_t>(100, length - path.size() - 1);
    if (step == 0) {  // one byte left: no room for "/" and a name
      path.resize(path.size() - 1);
      continue;
    }
    path += "/" + std::string(step, 'd');
  }
  std::filesystem::create_directories(path);
  return path;
}

// Every regular file under `dir`, at any depth.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().string());
  return out;
}

}  // namespace

// A temporary directory as long as the field takes works to its last byte:
// the file is made in it and goes at the close. One longer is refused,
// never cut: a cut path names another directory, whose file the close or
// the exit would then remove. Given straight in the caller's context (as
// the driver hands over its -T directory), the connection fails, saying
// why, and no file is made anywhere.
TEST(TempDb, ALongTemporaryDirectoryIsUsedWholeOrRefused) {
  daktest::ScratchDir root;
  for (const size_t length : {size_t{254}, size_t{255}}) {
    SCOPED_TRACE(length);
    const std::string dir = directoryOfLength(root.path(), length);
    ASSERT_EQ(dir.size(), length);
    Caller caller(dir);
    dsmContext* tmp = nullptr;
    ASSERT_EQ(dbTempDbConnect(caller.ctx, &tmp), 0) << testing::PrintToString(envtest::seen);
    const std::string name = tmp->pdbcontext->pdbname;
    EXPECT_EQ(filesUnder(root.path()), std::vector<std::string>{dir + "/" + name});
    EXPECT_EQ(dsmUserDisconnect(tmp, 8), 0);
    EXPECT_EQ(dsmContextDelete(tmp), 0);
    EXPECT_TRUE(filesUnder(root.path()).empty());
  }
  for (const size_t length : {size_t{256}, size_t{300}}) {
    SCOPED_TRACE(length);
    const std::string dir = directoryOfLength(root.path(), length);
    ASSERT_EQ(dir.size(), length);
    // The tag refuses it.
    dsmContext* c = nullptr;
    ASSERT_EQ(dsmContextCreate(&c), 0);
    ASSERT_EQ(dbContextInit(c), 0);
    EXPECT_EQ(dsmContextSetString(c, 104, int(dir.size()), dir.c_str()), DSM_S_INVALID_TAG_VALUE);
    dsmContextDelete(c);
    // Given straight: the connection fails, saying why.
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      Caller caller(root.path());
      caller.ctx->pdbcontext->tempdir = dir.c_str();
      dsmContext* tmp = nullptr;
      envtest::seen.clear();
      std::printf("rc=%d\n", dbTempDbConnect(caller.ctx, &tmp));
      for (const std::string& s : envtest::seen) std::printf("%s\n", s.c_str());
    });
    EXPECT_EQ(end.out.find("rc=0\n"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("#17991\n"), std::string::npos) << end.out;
    EXPECT_TRUE(filesUnder(root.path()).empty());
  }
}

// The close removes the file the connection made, wherever the temporary
// directory tag points once the file is made: set again on the open
// connection, it named another directory, whose file of the same name the
// close removed, leaving the temporary file behind.
TEST(TempDb, TheCloseRemovesTheFileItMadeAfterTheDirectoryTagChanges) {
  daktest::ScratchDir dir, other;
  Caller caller(dir.path());
  dsmContext* tmp = nullptr;
  ASSERT_EQ(dbTempDbConnect(caller.ctx, &tmp), 0) << testing::PrintToString(envtest::seen);
  const std::string name = tmp->pdbcontext->pdbname;
  const std::string bystander = other / name;
  std::ofstream(bystander) << "another file of the same name";
  const int rc = dsmContextSetString(tmp, 104, int(other.path().size()), other.path().c_str());
  EXPECT_EQ(dsmUserDisconnect(tmp, 8), 0);
  EXPECT_EQ(dsmContextDelete(tmp), 0);
  EXPECT_TRUE(filesIn(dir.path()).empty()) << rc;
  EXPECT_EQ(filesIn(other.path()), std::vector<std::string>{name}) << rc;
}
