// Tests of the shared-memory segments on real System V segments: a chain
// made by a creator and read by forked attachers through QPs (also segments
// added after they attached), the head's fields at their offsets, the
// segment-size choice, stale chains of a killed creator, the refusals for a
// live database, a foreign or outdated segment, a chain followed and a
// stale one removed only through its own segments, the table's segment limit,
// high-address windows, permissions that follow the ".db" file, and the
// shared pass-phrase record wiped as the segments go. Every
// test removes what it made and checks that the ids are gone.
#include "engine/env/shmseg.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmpphr.h"
#include "engine/env/dbcontext.h"
#include "runtime/msg/msg.h"
#include "engine/env/shpool.h"
#include "engine/env/ipcuser.h"
#include "support/forked.h"
#include "engine/env/msgcollect.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace shmseg_test {
namespace {

using envtest::collect;
using envtest::saw;
using envtest::seen;

bool idGone(int id) {
  struct shmid_ds ds {};
  return shmctl(id, IPC_STAT, &ds) != 0 && (errno == EINVAL || errno == EIDRM);
}

// Gone, or marked for removal while a process still has it attached.
bool idRemoved(int id) {
  struct shmid_ds ds {};
  if (shmctl(id, IPC_STAT, &ds) != 0) return errno == EINVAL || errno == EIDRM;
  return (ds.shm_perm.mode & SHM_DEST) != 0;
}

// A ".db" file in a scratch directory.
struct DbFile {
  std::string dir, path;
  explicit DbFile(mode_t mode = 0640) {
    char tmpl[] = "/tmp/shmsegXXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/demo.db";
    FILE* f = std::fopen(path.c_str(), "w");
    if (f) std::fclose(f);
    chmod(path.c_str(), mode);
  }
  ~DbFile() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
};

// One process's database context with a segment table; it records every
// segment id it sees so that the test can remove them even when it fails.
struct Env {
  dbcontext db{};
  dbshm pub{};
  dsmStoragePool priv{};
  dsmContext ctx;
  std::string path;
  explicit Env(const std::string& dbPath, int32_t users = 8) : path(dbPath) {
    db.pdbname = path.c_str();
    db.pdbpub = &pub;
    db.shmemFlag = 1;
    pub.users = users;
    stmInitPool(nullptr, &priv, 0, 0);
    db.pshmsegctl = shmCreateSegmentTable(&priv, 0);
    ctx.pdbcontext = &db;
    dsmContextSetVoidFunction(&ctx, DSM_TAGCONTEXT_MSGCALLBACK,
                              reinterpret_cast<dsmVoidFunction>(&collect));
  }
  ~Env() {
    shmDetach(&ctx, false);
    stFree(nullptr, &priv);
  }
  shmSegmentTable* table() { return static_cast<shmSegmentTable*>(db.pshmsegctl); }
  shmSegList* list() { return db.pshmlist; }
};

// Ids the test made; removed and checked gone at the end whatever happened.
struct Ids {
  std::vector<int> ids;
  void add(int id) {
    if (id >= 0) ids.push_back(id);
  }
  void addChain(Env& e) {
    shmSegmentTable* t = e.table();
    for (int s = kShmHighSlots + 1; s < t->nextSlot; ++s)
      if (t->base[s]) add(static_cast<shmSegHeader*>(reinterpret_cast<void*>(t->base[s]))->shmid);
  }
  ~Ids() {
    for (int id : ids) {
      shmctl(id, IPC_RMID, nullptr);
      EXPECT_TRUE(idGone(id)) << "segment " << id << " left behind";
    }
  }
};

constexpr uint64_t kSmallSeg = 256 * 1024;

// Creates a chain of one segment of about `bytes`, new segments of the
// pool kSmallSeg long.
int createChain(Env& e, Ids& ids, uint64_t bytes = 64 * 1024) {
  int id = -1;
  if (shmCreate(&e.ctx, -1, bytes, &id) != 0) return -1;
  ids.addChain(e);
  e.list()->pool->segSize = kSmallSeg;
  return id;
}

TEST(Segments, ChainIsReadByAForkedAttacherThroughQPsIncludingLateSegments) {
  DbFile f;
  Ids ids;
  seen.clear();
  Env e(f.path);
  const int id = createChain(e, ids);
  ASSERT_GE(id, 0) << "no System V shared memory";
  dsmStoragePool* pool = shmSharedPool(&e.ctx);
  ASSERT_NE(pool, nullptr);
  auto* note = static_cast<char*>(stRent(&e.ctx, pool, 64));
  std::strcpy(note, "segment zero");
  auto* anchor = static_cast<QP*>(stRent(&e.ctx, pool, 2 * sizeof(QP)));
  anchor[0] = shmPtoQP(&e.ctx, note);
  anchor[1] = 0;
  EXPECT_TRUE(saw("The startup of this database requires 0Mb of shared memory.  "
                  "Maximum segment size is 1024Mb."));
  const QP anchorQP = shmPtoQP(&e.ctx, anchor);
  EXPECT_EQ(anchorQP >> 48, uint64_t(kShmHighSlots + 1));

  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Env c(f.path);
    // Map something first, so the child's addresses differ from the parent's.
    void* shift = shmat(id, nullptr, SHM_RDONLY);
    CHILD_CHECK(shmAttach(&c.ctx, id) == 0);
    shmdt(shift);
    CHILD_CHECK(c.list()->count == 1);
    CHILD_CHECK(shmqpid(&c.ctx, c.list()->seg0) == 2);  // parent and child
    auto* a = static_cast<QP*>(shmQPtoP(&c.ctx, anchorQP));
    CHILD_CHECK(a && a != anchor);
    CHILD_CHECK(std::strcmp(static_cast<char*>(shmQPtoP(&c.ctx, a[0])), "segment zero") == 0);
    char go = 1;
    CHILD_CHECK(write(toParent[1], &go, 1) == 1);
    CHILD_CHECK(read(toChild[0], &go, 1) == 1);
    CHILD_CHECK(c.list()->count == 1);
    CHILD_CHECK(shmNewSegsAttach(&c.ctx) == 0);
    CHILD_CHECK(c.list()->count == 2);
    CHILD_CHECK(a[1] >> 48 == uint64_t(kShmHighSlots + 2));
    CHILD_CHECK(std::strcmp(static_cast<char*>(shmQPtoP(&c.ctx, a[1])), "segment one") == 0);
    shmDetach(&c.ctx, false);
    daktest::childExit(0);
  }
  close(toParent[1]);
  close(toChild[0]);
  char go = 0;
  ASSERT_EQ(read(toParent[0], &go, 1), 1);
  // A piece larger than segment 0's room grows the pool by a new segment.
  auto* big = static_cast<char*>(stRent(&e.ctx, pool, 200 * 1024));
  ASSERT_NE(big, nullptr);
  std::strcpy(big, "segment one");
  anchor[1] = shmPtoQP(&e.ctx, big);
  ids.addChain(e);
  EXPECT_EQ(e.list()->seg0->count, 2);
  EXPECT_EQ(e.list()->seg0->nextShmid, e.list()->last->shmid);
  ASSERT_EQ(write(toChild[1], &go, 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(toChild[1]);
  close(toParent[0]);
  EXPECT_EQ(shmqpid(&e.ctx, e.list()->seg0), 1);  // the child's entry was cleared
  shmDetach(&e.ctx, true);
  for (int i : ids.ids) EXPECT_TRUE(idGone(i));
}

template <typename T>
T at(const void* base, size_t off) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(base) + off, sizeof v);
  return v;
}

TEST(Segments, HeadFieldsAtTheirOffsets) {
  DbFile f;
  Ids ids;
  Env e(f.path);
  const int id = createChain(e, ids);
  ASSERT_GE(id, 0);
  const void* h = e.list()->seg0;
  struct stat st {};
  ASSERT_EQ(stat(f.path.c_str(), &st), 0);
  struct shmid_ds ds {};
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(at<uint32_t>(h, 0), 0xdeaddeadu);
  EXPECT_EQ(at<int32_t>(h, 4), id);
  EXPECT_EQ(at<int32_t>(h, 8), 6412403);
  EXPECT_EQ(at<uint64_t>(h, 16), shmPtoQP(&e.ctx, h));
  EXPECT_EQ(at<uint64_t>(h, 24), 0u);
  EXPECT_EQ(at<int16_t>(h, 32), 0);
  EXPECT_EQ(at<int16_t>(h, 34), 1);
  EXPECT_EQ(shmQPtoP(&e.ctx, at<uint64_t>(h, 48)), static_cast<void*>(
      reinterpret_cast<uint8_t*>(e.list()->pool) - 56));
  EXPECT_EQ(shmQPtoP(&e.ctx, at<uint64_t>(h, 56)), static_cast<void*>(e.list()->pidTable));
  EXPECT_EQ(at<uint64_t>(h, 64), uint64_t(ds.shm_segsz));
  EXPECT_EQ(std::string(static_cast<const char*>(h) + 72), f.path);
  EXPECT_EQ(at<int32_t>(h, 376), id);  // alone: its own id
  EXPECT_EQ(at<uint64_t>(h, 384), uint64_t(st.st_ino));
  EXPECT_EQ(at<uint64_t>(h, 392), uint64_t(st.st_dev));
  EXPECT_EQ(at<int64_t>(h, 416), 265);
  EXPECT_EQ(at<int64_t>(h, 424), 30);
  EXPECT_EQ(at<int64_t>(h, 432), int64_t{1} << 30);
  EXPECT_EQ(at<int64_t>(h, 440), 10);
  EXPECT_EQ(at<int64_t>(h, 448), 256);
  for (size_t off : {12, 36, 372, 380, 404, 408, 412}) EXPECT_EQ(at<uint32_t>(h, off), 0u) << off;
  // The pool's first area header sits at 456 over the rest of the segment.
  EXPECT_EQ(at<uint64_t>(h, 456 + 8), ds.shm_segsz - 528);
  const auto* pids = e.list()->pidTable;
  EXPECT_EQ(pids->capacity, 8);
  EXPECT_EQ(pids->pid[0], getpid());
  shmDetach(&e.ctx, true);
}

TEST(Segments, SegmentSizeChoice) {
  struct Case {
    uint64_t mb;
    int32_t chosen;
  } cases[] = {{100, 1024},  {511, 1024},  {512, 1024},   {513, 1024},   {1024, 1024},
               {1025, 2048}, {3000, 4096}, {4096, 4096},  {4097, 8192},  {16384, 16384},
               {16385, 32768}, {100000, 32768}};
  for (const Case& c : cases) {
    int32_t mb = 0;
    EXPECT_EQ(shmGetSegmentSize(nullptr, c.mb << 20, &mb), 0);
    EXPECT_EQ(mb, c.chosen) << c.mb << " MB";
  }
  // Table rows and refusals.
  dsmStoragePool priv{};
  stmInitPool(nullptr, &priv, 0, 0);
  EXPECT_EQ(shmCreateSegmentTable(nullptr, 0), nullptr);
  for (int32_t mb : {0, 1024, 2048, 4096, 8192, 16384, 32768}) {
    EXPECT_TRUE(shmSegmentSizeValid(mb));
    void* t = shmCreateSegmentTable(&priv, mb);
    ASSERT_NE(t, nullptr) << mb;
    auto* st = static_cast<shmSegmentTable*>(t);
    EXPECT_EQ(st->segSize, uint64_t(mb == 0 ? 1024 : mb) << 20);
    EXPECT_EQ(st->configuredMb, uint64_t(mb));
    EXPECT_EQ(st->nextSlot, 11);
  }
  for (int32_t mb : {1, 1000, 1023, 3000, 65536, -1024}) {
    EXPECT_FALSE(shmSegmentSizeValid(mb));
    EXPECT_EQ(shmCreateSegmentTable(&priv, mb), nullptr) << mb;
  }
  stFree(nullptr, &priv);
}

TEST(Segments, StaleChainOfAKilledCreatorIsRemoved) {
  DbFile f;
  Ids ids;
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  daktest::ForkedEnd end = daktest::forkChild([&] {
    Env c(f.path);
    int id = -1;
    CHILD_CHECK(shmCreate(&c.ctx, -1, 64 * 1024, &id) == 0);
    c.list()->pool->segSize = kSmallSeg;
    CHILD_CHECK(stRent(&c.ctx, shmSharedPool(&c.ctx), 200 * 1024) != nullptr);
    CHILD_CHECK(c.list()->seg0->count == 2);
    int both[2] = {id, c.list()->last->shmid};
    CHILD_CHECK(write(pipefd[1], both, sizeof both) == sizeof both);
    raise(SIGKILL);
  });
  close(pipefd[1]);
  int both[2] = {-1, -1};
  const ssize_t got = read(pipefd[0], both, sizeof both);
  close(pipefd[0]);
  ASSERT_EQ(got, ssize_t(sizeof both)) << end.out;
  ids.add(both[0]);
  ids.add(both[1]);
  EXPECT_EQ(end.signal, SIGKILL);
  ASSERT_FALSE(idGone(both[0]));
  ASSERT_FALSE(idGone(both[1]));
  seen.clear();
  Env e(f.path);
  int id = -1;
  ASSERT_EQ(shmCreate(&e.ctx, both[0], 512 * 1024, &id), 0);
  ids.addChain(e);
  EXPECT_TRUE(idGone(both[0]));
  EXPECT_TRUE(idGone(both[1]));
  EXPECT_TRUE(saw("Removed shared memory with segment_id: " + std::to_string(both[1])));
  EXPECT_NE(id, both[0]);
  EXPECT_EQ(e.list()->seg0->shmid, id);
  shmDetach(&e.ctx, true);
}

TEST(Segments, LiveChainRefusesAnotherCreator) {
  DbFile f, other;
  Ids ids;
  Env e(f.path);
  const int id = createChain(e, ids);
  ASSERT_GE(id, 0);
  struct Case {
    const char* what;
    bool readOnly;
    bool otherDb;
    int rc;
    const char* message;
    bool creates;
  } cases[] = {
      {"writer", false, false, -1, "#1260", false},
      {"read-only", true, false, 0, "#1531", false},
      {"another database reusing the id", false, true, 0, nullptr, true},
  };
  for (const Case& c : cases) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    daktest::ForkedEnd end = daktest::forkChild([&] {
      seen.clear();
      Env x(c.otherDb ? other.path : f.path);
      x.db.readOnly = c.readOnly;
      int newId = -1;
      const int rc = shmCreate(&x.ctx, id, 512 * 1024, &newId);
      CHILD_CHECK(write(pipefd[1], &newId, sizeof newId) == sizeof newId);
      CHILD_CHECK(rc == c.rc);
      if (c.message) CHILD_CHECK(saw(c.message));
      CHILD_CHECK((newId >= 0) == c.creates);
      CHILD_CHECK(!idGone(id));
      shmDetach(&x.ctx, true);
    });
    close(pipefd[1]);
    int newId = -1;
    EXPECT_EQ(read(pipefd[0], &newId, sizeof newId), ssize_t(sizeof newId));
    close(pipefd[0]);
    ids.add(newId);
    EXPECT_EQ(end.status, 0) << c.what << ": " << end.out;
    if (newId >= 0) {
      EXPECT_TRUE(idGone(newId)) << c.what;
    }
  }
  EXPECT_FALSE(idGone(id));
  shmDetach(&e.ctx, true);
}

TEST(Segments, AttacherRefusesForeignOrOutdatedSegments) {
  DbFile f;
  Ids ids;
  Env e(f.path);
  const int id = createChain(e, ids);
  ASSERT_GE(id, 0);
  shmSegHeader* h = e.list()->seg0;
  struct shmid_ds ds {};
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  ASSERT_EQ(h->segSize, uint64_t(ds.shm_segsz));
  const shmSegHeader intact = *h;
  // Besides a foreign magic and an outdated stamp, a head whose account of
  // its segment cannot hold: a size other than the system's (a larger one
  // bounded the attacher's QPs past the mapping), slot copies outside the
  // segment table (the high-address copy indexes it), a geometry of no row.
  struct Case {
    const char* what;
    int attachId;
    void (*damage)(shmSegHeader*);
    const char* message;
  } cases[] = {
      {"no shared memory", -1, [](shmSegHeader*) {}, "#1423"},
      {"wrong magic", id, [](shmSegHeader* x) { x->magic = 0x12345678u; }, "#1179"},
      {"wrong version stamp", id, [](shmSegHeader* x) { x->version = 6412402; }, "#1178"},
      {"four times its size", id, [](shmSegHeader* x) { x->segSize *= 4; }, "#1179"},
      {"one byte more", id, [](shmSegHeader* x) { x->segSize += 1; }, "#1179"},
      {"smaller than the head", id, [](shmSegHeader* x) { x->segSize = 100; }, "#1179"},
      {"next free high slot past the table", id, [](shmSegHeader* x) { x->nextFreeHigh = 5000; }, "#1179"},
      {"next free high slot negative", id, [](shmSegHeader* x) { x->nextFreeHigh = -3; }, "#1179"},
      {"next slot past the table", id, [](shmSegHeader* x) { x->nextSlot = kShmSlots + 1; }, "#1179"},
      {"next slot among the high ones", id, [](shmSegHeader* x) { x->nextSlot = 2; }, "#1179"},
      {"shift of no row", id, [](shmSegHeader* x) { x->shift = 40; }, "#1179"},
      {"segment size not its shift's", id, [](shmSegHeader* x) { x->geoSegSize = 12345; }, "#1179"},
      // Segment 0's own account of where its records lie: a QP past its
      // end (or in another slot) was followed, the pool record's on the
      // first rent and the pid table's by the refusal's message.
      {"its id field another's", id, [](shmSegHeader* x) { x->shmid += 1; }, "#1179"},
      {"index not the chain's first", id, [](shmSegHeader* x) { x->index = 1; }, "#1179"},
      {"pid table past the segment", id,
       [](shmSegHeader* x) { x->pidTable = (QP{kShmHighSlots + 1} << 48) | (QP{1} << 40); }, "#1179"},
      {"pid table in another slot", id,
       [](shmSegHeader* x) { x->pidTable += QP{1} << 48; }, "#1179"},
      {"pool record at the segment's end", id,
       [](shmSegHeader* x) { x->pool = (QP{kShmHighSlots + 1} << 48) | (x->segSize - 8); }, "#1179"},
      {"pool record inside the head", id,
       [](shmSegHeader* x) { x->pool = (QP{kShmHighSlots + 1} << 48) | 16; }, "#1179"},
      // Inside the segment but off its alignment: the attach claims a pid
      // slot with an atomic exchange, undefined on a misaligned word.
      {"pid table misaligned", id, [](shmSegHeader* x) { x->pidTable += 2; }, "#1179"},
      {"pool record misaligned", id, [](shmSegHeader* x) { x->pool += 1; }, "#1179"},
  };
  for (const Case& c : cases) {
    *h = intact;
    c.damage(h);
    seen.clear();
    Env x(f.path);
    EXPECT_EQ(shmAttach(&x.ctx, c.attachId), -1) << c.what;
    EXPECT_TRUE(saw(c.message)) << c.what;
    EXPECT_EQ(x.list(), nullptr) << c.what;
    for (int s = 0; s < kShmSlots; ++s) EXPECT_EQ(x.table()->base[s], 0u) << c.what << " slot " << s;
  }
  *h = intact;
  {
    Env x(f.path);
    EXPECT_EQ(shmAttach(&x.ctx, id), 0);
  }
  // A broker checks that the segment is its own database's.
  seen.clear();
  EXPECT_EQ(shmVerifySegment(&e.ctx, id, "/elsewhere/demo.db"), nullptr);
  EXPECT_TRUE(saw("#10834"));
  shmSegHeader* mine = shmVerifySegment(&e.ctx, id, f.path.c_str());
  ASSERT_NE(mine, nullptr);
  shmdt(mine);
  shmDetach(&e.ctx, true);
}

// A chain's later segments are its own: the next id a head gives is
// followed only to a segment of the same database at the next index.
// Another database's segment (an id reused after a crash) was attached as
// this chain's, and a loop back to an earlier segment attached it twice.
TEST(Segments, AnAttacherFollowsTheChainOnlyToItsOwnSegments) {
  DbFile f, other;
  Ids ids;
  Env e(f.path);
  const int id = createChain(e, ids);
  ASSERT_GE(id, 0);
  // An attacher from before the chain grew, for the late-segment walk.
  Env late(f.path);
  ASSERT_EQ(shmAttach(&late.ctx, id), 0);
  ASSERT_NE(stRent(&e.ctx, shmSharedPool(&e.ctx), 200 * 1024), nullptr);
  ASSERT_NE(stRent(&e.ctx, shmSharedPool(&e.ctx), 200 * 1024), nullptr);
  ids.addChain(e);
  ASSERT_EQ(e.list()->seg0->count, 3);
  Env o(other.path);
  const int otherId = createChain(o, ids);
  ASSERT_GE(otherId, 0);
  shmSegHeader* seg0 = e.list()->seg0;
  auto* seg1 = static_cast<shmSegHeader*>(shmQPtoP(&e.ctx, seg0->next));
  ASSERT_NE(seg1, nullptr);
  const int seg1Id = seg0->nextShmid, seg2Id = seg1->nextShmid;
  struct Case {
    const char* what;
    int next0, next1;
    const char* message;
  } cases[] = {
      {"another database's segment next", otherId, seg2Id, "#10834"},
      {"a loop back to segment 0", seg1Id, id, "#1179"},
  };
  for (const Case& c : cases) {
    seg0->nextShmid = c.next0;
    seg1->nextShmid = c.next1;
    seen.clear();
    Env x(f.path);
    EXPECT_EQ(shmAttach(&x.ctx, id), -1) << c.what;
    EXPECT_TRUE(saw(c.message)) << c.what;
    EXPECT_EQ(x.list(), nullptr) << c.what;
    for (int s = 0; s < kShmSlots; ++s) EXPECT_EQ(x.table()->base[s], 0u) << c.what << " slot " << s;
  }
  seg0->nextShmid = seg1Id;
  seg1->nextShmid = seg2Id;
  // Nor is another database's segment 0 attached (an id the master block
  // gave, taken since by that database): the attacher shared its memory.
  {
    seen.clear();
    Env x(f.path);
    EXPECT_EQ(shmAttach(&x.ctx, otherId), -1);
    EXPECT_TRUE(saw("#10834"));
    EXPECT_EQ(x.list(), nullptr);
  }
  // The late-segment walk follows the same rule.
  ASSERT_EQ(late.list()->count, 1);
  seg0->nextShmid = otherId;
  seen.clear();
  EXPECT_EQ(shmNewSegsAttach(&late.ctx), -1);
  EXPECT_TRUE(saw("#10834"));
  EXPECT_EQ(late.list()->count, 1);
  seg0->nextShmid = seg1Id;
  EXPECT_EQ(shmNewSegsAttach(&late.ctx), 0);
  EXPECT_EQ(late.list()->count, 3);
  shmDetach(&late.ctx, false);
  shmDetach(&e.ctx, true);
  EXPECT_FALSE(idRemoved(otherId));
  shmDetach(&o.ctx, true);
}

// The creator's removal goes by the ids it made its segments with: a head's
// id field, which any process of the database can overwrite, had it remove
// the segment that field named (another program's) and keep its own.
TEST(Segments, TheCreatorRemovesItsSegmentsByTheIdsItMade) {
  DbFile f;
  Ids ids;
  Env e(f.path);
  const int id = createChain(e, ids);
  ASSERT_GE(id, 0);
  ASSERT_NE(stRent(&e.ctx, shmSharedPool(&e.ctx), 200 * 1024), nullptr);
  ids.addChain(e);
  const int seg1 = e.list()->last->shmid;
  const int program = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  ASSERT_GE(program, 0);
  ids.add(program);
  e.list()->seg0->shmid = program;
  e.list()->last->shmid = program;
  shmDetach(&e.ctx, true);
  EXPECT_FALSE(idRemoved(program));
  EXPECT_TRUE(idGone(id));
  EXPECT_TRUE(idGone(seg1));
}

// A stale chain is removed by its own ids only: a head whose next id names
// a segment that is not the chain's (a program's that took the id after
// the crash, another database's), or whose own id field is not the
// segment's, had the creator remove that segment in place of the stale one.
TEST(Segments, AStaleChainsRemovalTakesOnlyItsOwnSegments) {
  DbFile f, other;
  Ids ids;
  const pid_t dead = fork();
  if (dead == 0) daktest::childExit(0);
  waitpid(dead, nullptr, 0);
  enum Damage { kNextProgram, kNextOtherDb, kOwnIdField };
  struct Case {
    const char* what;
    Damage damage;
    bool staleGoes;
  } cases[] = {
      {"next id a program's segment", kNextProgram, true},
      {"next id another database's segment 0", kNextOtherDb, true},
      {"own id field a program's segment", kOwnIdField, false},
  };
  for (const Case& c : cases) {
    const int program = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    ASSERT_GE(program, 0);
    ids.add(program);
    Env o(other.path);
    const int otherId = createChain(o, ids);
    ASSERT_GE(otherId, 0);
    Env s(f.path);
    const int staleId = createChain(s, ids);
    ASSERT_GE(staleId, 0);
    s.list()->pidTable->pid[0] = dead;
    shmSegHeader* h = s.list()->seg0;
    const int victim = c.damage == kNextOtherDb ? otherId : program;
    if (c.damage == kOwnIdField) {
      h->shmid = victim;
    } else {
      h->nextShmid = victim;
      h->count = 2;
    }
    seen.clear();
    Env x(f.path);
    int newId = -1;
    EXPECT_EQ(shmCreate(&x.ctx, staleId, 64 * 1024, &newId), 0) << c.what;
    ids.add(newId);
    EXPECT_FALSE(idRemoved(victim)) << c.what;
    EXPECT_EQ(idRemoved(staleId), c.staleGoes) << c.what;
    shmDetach(&x.ctx, true);
    shmDetach(&o.ctx, true);
  }
}

// Every attacher is counted in the process table, or does not attach: a
// process left out was not counted, so that a creator finding no live
// process removed the segments from under it. Entries of processes that
// ended without clearing theirs are free; a table of live ones refuses the
// attach (17792) with nothing left attached.
TEST(Segments, AnAttacherIsCountedOrDoesNotAttach) {
  DbFile f;
  Ids ids;
  Env e(f.path, 3);
  const int id = createChain(e, ids);
  ASSERT_GE(id, 0);
  shmPidTable* pids = e.list()->pidTable;
  ASSERT_EQ(pids->capacity, 3);
  ASSERT_EQ(pids->pid[0], int32_t(getpid()));
  // The creator and two killed processes.
  pid_t dead[2];
  for (pid_t& d : dead) {
    d = fork();
    if (d == 0) daktest::childExit(0);
    waitpid(d, nullptr, 0);
  }
  pids->pid[1] = dead[0];
  pids->pid[2] = dead[1];
  ASSERT_EQ(shmqpid(&e.ctx, e.list()->seg0), 1);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Env c(f.path);
    CHILD_CHECK(shmAttach(&c.ctx, id) == 0);
    CHILD_CHECK(shmqpid(&c.ctx, c.list()->seg0) == 2);
    daktest::childExit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // A table of live processes.
  pids->pid[1] = int32_t(getppid());
  pids->pid[2] = int32_t(getppid());
  seen.clear();
  Env x(f.path);
  EXPECT_EQ(shmAttach(&x.ctx, id), -1);
  EXPECT_TRUE(saw("#17792"));
  EXPECT_EQ(x.list(), nullptr);
  for (int s = 0; s < kShmSlots; ++s) EXPECT_EQ(x.table()->base[s], 0u) << s;
  EXPECT_EQ(pids->pid[1], int32_t(getppid()));
  EXPECT_EQ(pids->pid[2], int32_t(getppid()));
  shmDetach(&e.ctx, true);
}

TEST(Segments, TableSlotsLimitTheSegmentCount) {
  DbFile f;
  Ids ids;
  seen.clear();
  Env e(f.path);
  // Segments of 16 KB, so that the table's 127 slots fill quickly.
  ASSERT_EQ(shmUpdateSegmentTable(&e.ctx, 1024), 0);
  e.table()->segSize = 16384;
  auto* list = new shmSegList{};
  std::strcpy(list->dbPath, f.path.c_str());
  list->pidCapacity = 4;
  e.db.pshmlist = list;
  EXPECT_EQ(shmAllocate(&e.ctx, list, 127 * 16384), -1);
  ids.addChain(e);
  EXPECT_EQ(list->count, 127);
  EXPECT_EQ(list->seg0->count, 127);
  EXPECT_TRUE(saw("Need 128 shared memory segments which exceeds Quorvane maximum of 127"));
  EXPECT_EQ(e.table()->nextSlot, kShmSlots);
  shmDetach(&e.ctx, true);
}

// A size beyond every limit (the size sums answer their most when a sum
// passes 64 bits) is refused as any size past the table is, full segments
// made until then. The remainder and a segment's head must not wrap round
// into a segment smaller than its own head answered as the whole.
TEST(Segments, ASizeBeyondEveryLimitIsRefused) {
  for (const uint64_t bytes : {UINT64_MAX, UINT64_MAX - 600}) {
    SCOPED_TRACE(bytes);
    DbFile f;
    Ids ids;
    seen.clear();
    Env e(f.path);
    ASSERT_EQ(shmUpdateSegmentTable(&e.ctx, 1024), 0);
    e.table()->segSize = 16384;
    auto* list = new shmSegList{};
    std::strcpy(list->dbPath, f.path.c_str());
    list->pidCapacity = 4;
    e.db.pshmlist = list;
    EXPECT_EQ(shmAllocate(&e.ctx, list, bytes), -1);
    ids.addChain(e);
    EXPECT_TRUE(saw("Need 128 shared memory segments which exceeds Quorvane maximum of 127"));
    for (int s = kShmHighSlots + 1; s < e.table()->nextSlot; ++s)
      EXPECT_EQ(e.table()->size[s], 16384u) << s;
    shmDetach(&e.ctx, true);
  }
}

// Segments may be mapped back to back. The byte just past one segment is
// the first of the next, never an offset one past the end of the first: a
// QP of it must name the segment it lies in, whatever the slots' order, so
// another process, with the segments elsewhere, finds the same byte.
TEST(Segments, QPsOfAdjacentSegmentsNameTheOneHoldingTheByte) {
  dbcontext db{};
  dsmContext ctx;
  shmSegmentTable table{};
  ctx.pdbcontext = &db;
  db.pshmsegctl = &table;
  alignas(8) static uint8_t area[2 * 4096];
  // The first segment at the higher address, the second right below it.
  const int first = shmPutSegmentAddress(&ctx, area + 4096, 0, 4096, &table);
  const int second = shmPutSegmentAddress(&ctx, area, 1, 4096, &table);
  ASSERT_GT(first, kShmHighSlots);
  ASSERT_EQ(second, first + 1);
  EXPECT_EQ(shmPtoQP(&ctx, area + 4096), uint64_t(first) << 48);
  EXPECT_EQ(shmPtoQP(&ctx, area + 4095), (uint64_t(second) << 48) | 4095);
  EXPECT_EQ(shmPtoQP(&ctx, area + 2 * 4096 - 1), (uint64_t(first) << 48) | 4095);
  EXPECT_EQ(shmQPtoP(&ctx, uint64_t(first) << 48), area + 4096);
  // A slot past the used ones names nothing.
  EXPECT_EQ(shmQPtoP(&ctx, uint64_t(second + 1) << 48), nullptr);
  // Nor does an offset past a segment's end (a damaged link in shared
  // memory): it was resolved to an address outside the mapping.
  for (uint64_t off : {uint64_t{4096}, uint64_t{4097}, uint64_t{1} << 40, (uint64_t{1} << 48) - 1}) {
    EXPECT_EQ(shmQPtoP(&ctx, (uint64_t(first) << 48) | off), nullptr) << off;
    EXPECT_EQ(shmQPtoT<uint8_t>(&ctx, (uint64_t(second) << 48) | off), nullptr) << off;
  }
  EXPECT_EQ(shmQPtoP(&ctx, (uint64_t(second) << 48) | 4095), area + 4095);
}

TEST(Segments, QPsOfPrivateAndHighAddresses) {
  DbFile f;
  Env e(f.path);
  int local = 0;
  EXPECT_EQ(shmPtoQP(&e.ctx, nullptr), 0u);
  EXPECT_EQ(shmPtoQP(&e.ctx, &local), reinterpret_cast<uintptr_t>(&local));
  EXPECT_EQ(shmQPtoP(&e.ctx, shmPtoQP(&e.ctx, &local)), &local);
  // Addresses at or above 2^48 (never dereferenced) take windows 10, 9, ...
  auto high = [](uint64_t hi, uint64_t lo) {
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(hi << 48 | lo));
  };
  EXPECT_EQ(shmPtoQP(&e.ctx, high(0x7, 0x10)), (uint64_t{10} << 48) | 0x10);
  EXPECT_EQ(shmPtoQP(&e.ctx, high(0x7, 0x20)), (uint64_t{10} << 48) | 0x20);
  EXPECT_EQ(shmPtoQP(&e.ctx, high(0x8, 0x30)), (uint64_t{9} << 48) | 0x30);
  EXPECT_EQ(shmQPtoP(&e.ctx, (uint64_t{9} << 48) | 0x30), high(0x8, 0x30));
  // The eleventh distinct window is fatal.
  daktest::ForkedEnd end = daktest::forkChild([&] {
    // The exit path shows what the fatal message was.
    dsmContextSetVoidFunction(&e.ctx, DSM_TAGCONTEXT_EXIT_CALLBACK,
                              reinterpret_cast<dsmVoidFunction>(+[](int, int) {
                                for (const std::string& s : seen) std::printf("%s\n", s.c_str());
                                std::fflush(stdout);
                              }));
    seen.clear();  // what earlier tests of this process saw (#10834, #10839) is not this one's
    for (uint64_t w = 0x9; w < 0x9 + 8; ++w) shmPtoQP(&e.ctx, high(w, 0));
    CHILD_CHECK(!saw("#1083"));
    shmPtoQP(&e.ctx, high(0x100, 0));
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_NE(end.out.find("#1083"), std::string::npos) << end.out;
}

// Windows hold one process's private addresses. An attacher takes the
// creator's count of used windows with the rest of the geometry, so the
// windows it makes for itself start below the creator's: a creator's window
// QP then names nothing in the attacher (never one of its own addresses),
// and the attacher's own high addresses still round-trip.
TEST(Segments, AnAttacherNeverReadsTheCreatorsWindowsAsItsOwn) {
  DbFile f;
  Ids ids;
  Env e(f.path);
  auto high = [](uint64_t hi, uint64_t lo) {
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(hi << 48 | lo));
  };
  // Two windows before segment 0 is made: its head records the count.
  const QP creators[] = {shmPtoQP(&e.ctx, high(0x7, 0x10)), shmPtoQP(&e.ctx, high(0x8, 0x20))};
  EXPECT_EQ(creators[0], (uint64_t{10} << 48) | 0x10);
  EXPECT_EQ(creators[1], (uint64_t{9} << 48) | 0x20);
  const int id = createChain(e, ids);
  ASSERT_GE(id, 0) << "no System V shared memory";
  EXPECT_EQ(e.list()->seg0->nextFreeHigh, 8);
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    Env c(f.path);
    CHILD_CHECK(shmAttach(&c.ctx, id) == 0);
    // The attacher's own windows: a new one, and the creator's very address.
    const QP own = shmPtoQP(&c.ctx, high(0x20, 0x40));
    const QP same = shmPtoQP(&c.ctx, high(0x7, 0x10));
    for (const QP q : creators) CHILD_CHECK(shmQPtoP(&c.ctx, q) == nullptr);
    CHILD_CHECK(shmQPtoP(&c.ctx, own) == high(0x20, 0x40));
    CHILD_CHECK(shmQPtoP(&c.ctx, same) == high(0x7, 0x10));
    CHILD_CHECK(own == ((uint64_t{8} << 48) | 0x40));
    CHILD_CHECK(same == ((uint64_t{7} << 48) | 0x10));
    shmDetach(&c.ctx, false);
  });
  EXPECT_EQ(end.status, 0) << end.out;
  shmDetach(&e.ctx, true);
}

// The live count reads the process-id table only inside segment 0: a table
// whose header or entries a damaged QP puts past the segment's end counts
// nothing there, though the memory beyond holds live process ids.
TEST(Segments, TheLiveCountStaysInsideSegmentZero) {
  DbFile f;
  Env e(f.path);
  constexpr size_t kSeg = 4096;
  std::vector<int32_t> mem((kSeg + 4096) / 4, 0);
  auto* bytes = reinterpret_cast<uint8_t*>(mem.data());
  auto* h = reinterpret_cast<shmSegHeader*>(bytes);
  struct Case {
    size_t off;        // of the table in the segment
    int32_t capacity;  // what its header says
    int live;          // entries inside the segment, all live
  };
  const Case cases[] = {
      {kSeg - 8 - 2 * 4, 5, 2},  // three entries past the end
      {kSeg - 8, 3, 0},          // the header fills the segment's last bytes
      {kSeg - 4, 3, 0},          // the header itself runs past the end
      {kSeg, 3, 0},
      {kSeg - 8 - 4 * 4, 4, 4},  // exactly full
  };
  for (const Case& c : cases) {
    std::fill(mem.begin(), mem.end(), int32_t(getpid()));
    h->segSize = kSeg;
    h->pidTable = QP(reinterpret_cast<uintptr_t>(bytes + c.off));
    std::memcpy(bytes + c.off, &c.capacity, sizeof c.capacity);
    EXPECT_EQ(shmqpid(&e.ctx, h), c.live) << c.off;
  }
}

// The entry a process takes is given back by its own number however far
// into the table it lies: a number kept in 16 bits either freed nothing
// (past 32767) or freed another process's entry (65536 on).
TEST(Segments, AProcessGivesBackItsOwnPidEntryWhereverItLies) {
  DbFile f;
  Env e(f.path);
  for (const int32_t first : {32767, 32768, 65536}) {
    SCOPED_TRACE(first);
    const int32_t capacity = first + 8;
    std::vector<int32_t> mem(2048 + size_t(capacity), 0);
    auto* bytes = reinterpret_cast<uint8_t*>(mem.data());
    auto* h = reinterpret_cast<shmSegHeader*>(bytes);
    auto* pids = reinterpret_cast<shmPidTable*>(bytes + 4096);
    h->segSize = mem.size() * 4;
    h->pidTable = QP(reinterpret_cast<uintptr_t>(pids));
    pids->capacity = capacity;
    // Entries before `first` belong to live processes (this one's parent).
    for (int32_t i = 0; i < first; ++i) pids->pid[i] = int32_t(getppid());
    auto* list = new shmSegList{};
    list->seg0 = h;
    list->pidTable = pids;
    e.db.pshmlist = list;
    ASSERT_EQ(shmpid(&e.ctx), first);
    EXPECT_EQ(pids->pid[first], int32_t(getpid()));
    shmrpid(&e.ctx);
    EXPECT_EQ(pids->pid[first], 0);
    EXPECT_EQ(pids->pid[0], int32_t(getppid()));
    EXPECT_EQ(shmqpid(&e.ctx, h), first);
    e.db.pshmlist = nullptr;
    delete list;
  }
}

TEST(Segments, PermissionsFollowTheDbFile) {
  for (mode_t mode : {mode_t(0640), mode_t(0600), mode_t(0660)}) {
    DbFile f(mode);
    Ids ids;
    Env e(f.path);
    const int id = createChain(e, ids);
    ASSERT_GE(id, 0);
    struct stat st {};
    ASSERT_EQ(stat(f.path.c_str(), &st), 0);
    struct shmid_ds ds {};
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, mode) << std::oct << mode;
    EXPECT_EQ(ds.shm_perm.gid, st.st_gid);
    EXPECT_EQ(ds.shm_perm.uid, getuid());
    shmDetach(&e.ctx, true);
  }
  // Without a ".db" file the owner alone may use the segment.
  Ids ids;
  Env e("/nonexistent/dir/demo.db");
  const int id = createChain(e, ids);
  ASSERT_GE(id, 0);
  struct shmid_ds ds {};
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
  EXPECT_EQ(e.list()->seg0->device, ~uint64_t{0});
  EXPECT_EQ(e.list()->seg0->inode, 0u);
  shmDetach(&e.ctx, true);
}

// A database path longer than the head's field is refused, not cut: cut,
// it named another file, whose mode and group the segments then took (a
// file open to everyone made them so), and whose inode the head recorded.
// A creator and an attacher alike: no segment is made, none attached.
// Segments the process `pid` made that the system still lists (as ipcs
// shows them).
std::vector<int> segmentsMadeBy(pid_t pid) {
  std::vector<int> out;
  FILE* in = std::fopen("/proc/sysvipc/shm", "r");
  if (!in) return out;
  char line[512];
  if (std::fgets(line, sizeof line, in)) {  // heading
    while (std::fgets(line, sizeof line, in)) {
      long key = 0, id = -1, cpid = -1;
      unsigned long perms = 0, size = 0;
      if (std::sscanf(line, "%ld %ld %lo %lu %ld", &key, &id, &perms, &size, &cpid) == 5 &&
          cpid == pid)
        out.push_back(int(id));
    }
  }
  std::fclose(in);
  return out;
}

// The shared pool's record names the pool that a new segment's space goes
// to: a QP there that names nothing, or a pool that does not lie whole
// inside its segment, makes the growth fail before any segment is made. It
// was followed as it stood (a null pool crashed the process, a new segment
// left behind).
TEST(Segments, AGrowthWhosePoolNamesNothingMakesNoSegment) {
  DbFile f;
  struct Case {
    const char* what;
    QP (*damage)(const shmSegHeader* seg0);
  } cases[] = {
      {"null", [](const shmSegHeader*) { return QP{0}; }},
      {"a slot not registered", [](const shmSegHeader*) { return QP{kShmHighSlots + 5} << 48; }},
      {"the segment's last bytes",
       [](const shmSegHeader* h) { return (QP{kShmHighSlots + 1} << 48) | (h->segSize - 8); }},
  };
  for (const Case& c : cases) {
    daktest::ForkedEnd end = daktest::forkChild([&] {
      Env e(f.path);
      Ids ids;
      CHILD_CHECK(createChain(e, ids) >= 0);
      e.list()->pool->pool = c.damage(e.list()->seg0);
      e.list()->createSize = kSmallSeg;
      CHILD_CHECK(shmFormatSegment(&e.ctx, e.list()) == nullptr);
      CHILD_CHECK(e.list()->count == 1 && e.list()->seg0->count == 1);
      CHILD_CHECK(e.list()->seg0->nextShmid == e.list()->seg0->shmid);
      CHILD_CHECK(e.table()->nextSlot == kShmHighSlots + 2);
      shmDetach(&e.ctx, true);
    });
    EXPECT_EQ(end.status, 0) << c.what << ": " << end.out << " signal " << end.signal;
    const std::vector<int> left = segmentsMadeBy(end.pid);
    for (int id : left) shmctl(id, IPC_RMID, nullptr);
    EXPECT_TRUE(left.empty()) << c.what << ": " << left.size() << " segments left behind";
  }
}

// Every process attached has a user-control slot, so the process table has
// an entry for each slot: it had one for each -n user only, and the
// processes past those (servers, helpers) were refused (17792); 32000
// users, the largest count, gave it one entry.
TEST(Segments, TheProcessTableHasAnEntryForEveryUserSlot) {
  struct Case {
    int32_t users, servers, total, capacity;
  } cases[] = {{1, 3, 5, 5}, {2, 4, 0, 6}, {32000, 0, 32000, 32000}};
  for (const Case& c : cases) {
    DbFile f;
    Ids ids;
    Env e(f.path, c.users);
    e.pub.maxServs = c.servers;
    e.pub.totalUsers = c.total;
    const int id = createChain(e, ids);
    ASSERT_GE(id, 0);
    EXPECT_EQ(e.list()->pidTable->capacity, c.capacity) << c.users << " users";
    // A second attacher of this process takes an entry of its own.
    seen.clear();
    Env x(f.path);
    EXPECT_EQ(shmAttach(&x.ctx, id), 0) << c.users << " users";
    EXPECT_FALSE(saw("#17792"));
    shmDetach(&x.ctx, false);
    shmDetach(&e.ctx, true);
  }
}

// A segment is the database's only when whoever made it could write the
// ".db" file and it grants nobody more than the file does: another user's
// segment under an id the master block still names, laid out as the
// database's own (its head and records copied), was attached and shared,
// and a creator took it for the database's stale chain and removed it and
// the sets it named.
namespace {

constexpr uid_t kNobody = 65534;

// A segment of `size` bytes made by user `uid` (from a forked child): its
// id, or -1.
int segmentMadeBy(uid_t uid, size_t size) {
  return daktest::ipcMadeByUser(uid, [&] { return shmget(IPC_PRIVATE, size, IPC_CREAT | IPC_EXCL | 0600); });
}

// Copies segment `from` (its whole content) into `to`, whose head then
// names its own id.
bool copySegment(int from, int to, size_t size) {
  void* a = shmat(from, nullptr, 0);
  void* b = shmat(to, nullptr, 0);
  const bool ok = a != reinterpret_cast<void*>(-1) && b != reinterpret_cast<void*>(-1);
  if (ok) {
    std::memcpy(b, a, size);
    static_cast<shmSegHeader*>(b)->shmid = to;
    static_cast<shmSegHeader*>(b)->nextShmid = to;
  }
  if (a != reinterpret_cast<void*>(-1)) shmdt(a);
  if (b != reinterpret_cast<void*>(-1)) shmdt(b);
  return ok;
}

}  // namespace

TEST(Segments, OnlySegmentsTheDatabaseFilesUsersMadeAreTaken) {
  if (geteuid() != 0 || !getpwuid(kNobody)) GTEST_SKIP() << "needs root and user " << kNobody;
  DbFile f(0640);
  Ids ids;
  Env e(f.path);
  const int id = createChain(e, ids);
  ASSERT_GE(id, 0);
  struct shmid_ds ds {};
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  const size_t size = ds.shm_segsz;
  const auto attaches = [&f](int which) {
    seen.clear();
    Env x(f.path);
    const int rc = shmAttach(&x.ctx, which);
    if (rc != 0) {
      EXPECT_EQ(x.list(), nullptr);
    }
    return rc;
  };

  // The database's own segment, widened to everyone since it was made.
  ds.shm_perm.mode = 0666;
  ASSERT_EQ(shmctl(id, IPC_SET, &ds), 0);
  EXPECT_EQ(attaches(id), -1);
  EXPECT_TRUE(saw("#17934"));
  ds.shm_perm.mode = 0640;
  ASSERT_EQ(shmctl(id, IPC_SET, &ds), 0);
  EXPECT_EQ(attaches(id), 0);

  // A copy made by a user who cannot write the file (not its owner, not in
  // its group), its owner then changed to the file's: the maker stays.
  const int foreign = segmentMadeBy(kNobody, size);
  ASSERT_GE(foreign, 0);
  ids.add(foreign);
  ASSERT_TRUE(copySegment(id, foreign, size));
  struct shmid_ds fds {};
  ASSERT_EQ(shmctl(foreign, IPC_STAT, &fds), 0);
  EXPECT_EQ(fds.shm_perm.cuid, kNobody);
  fds.shm_perm.uid = 0;
  fds.shm_perm.gid = 0;
  fds.shm_perm.mode = 0640;
  ASSERT_EQ(shmctl(foreign, IPC_SET, &fds), 0);
  EXPECT_EQ(attaches(foreign), -1);
  EXPECT_TRUE(saw("#17934"));

  // As the stale chain of a creator (its processes gone): left alone, and
  // a chain of the database's own made.
  {
    void* a = shmat(foreign, nullptr, 0);
    ASSERT_NE(a, reinterpret_cast<void*>(-1));
    auto* h = static_cast<shmSegHeader*>(a);
    auto* pids = reinterpret_cast<shmPidTable*>(static_cast<uint8_t*>(a) + (h->pidTable & ((QP{1} << 48) - 1)));
    for (int i = 0; i < pids->capacity; ++i) pids->pid[i] = 0;
    shmdt(a);
    seen.clear();
    Env c(f.path);
    int made = -1;
    EXPECT_EQ(shmCreate(&c.ctx, foreign, 64 * 1024, &made), 0);
    ids.addChain(c);
    EXPECT_TRUE(saw("#17934"));
    EXPECT_FALSE(idRemoved(foreign)) << "another user's segment removed as the stale chain";
    EXPECT_NE(made, foreign);
    shmDetach(&c.ctx, true);
  }

  // A member of the file's group may make the database's segments when the
  // group may write it.
  ASSERT_EQ(chown(f.path.c_str(), 0, kNobody), 0);
  ASSERT_EQ(chmod(f.path.c_str(), 0660), 0);
  EXPECT_EQ(attaches(foreign), 0) << "made by a member of the file's writing group";
  shmDetach(&e.ctx, true);
}

TEST(Segments, ADatabasePathLongerThanTheHeadsFieldIsRefused) {
  char tmpl[] = "/tmp/shmsegXXXXXX";
  const std::string top = mkdtemp(tmpl);
  // A file name's component holds 255 bytes at most: a folder of 100 first.
  const std::string dir = top + "/" + std::string(100, 'q');
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string longPath = dir + "/" + std::string(kShmPathSize - dir.size() + 10, 'p') + ".db";
  const std::string cutPath = longPath.substr(0, kShmPathSize - 1);
  for (const std::string& p : {longPath, cutPath}) {
    FILE* f = std::fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr) << p;
    std::fclose(f);
  }
  chmod(longPath.c_str(), 0600);
  chmod(cutPath.c_str(), 0666);
  {
    Ids ids;
    Env e(longPath);
    seen.clear();
    int id = -1;
    EXPECT_EQ(shmCreate(&e.ctx, -1, 64 * 1024, &id), -1);
    ids.add(id);
    if (e.list()) ids.addChain(e);
    EXPECT_EQ(id, -1);
    struct shmid_ds ds {};
    if (id >= 0 && shmctl(id, IPC_STAT, &ds) == 0)
      ADD_FAILURE() << "made with mode " << std::oct << (ds.shm_perm.mode & 0777);
    EXPECT_TRUE(saw("#17993")) << ::testing::PrintToString(seen);
  }
  {
    // An attacher given a live segment of another database's.
    DbFile other;
    Ids ids;
    Env made(other.path);
    const int id = createChain(made, ids);
    ASSERT_GE(id, 0);
    Env e(longPath);
    seen.clear();
    EXPECT_EQ(shmAttach(&e.ctx, id), -1);
    EXPECT_TRUE(saw("#17993")) << ::testing::PrintToString(seen);
    shmDetach(&made.ctx, true);
  }
  unlink(longPath.c_str());
  unlink(cutPath.c_str());
  rmdir(dir.c_str());
  rmdir(top.c_str());
}

// Every record's memory as it goes back: whether it was all zero.
std::vector<bool> freedZero;
void watchFreed(const void* memory, size_t bytes) {
  const auto* b = static_cast<const uint8_t*>(memory);
  freedZero.push_back(std::all_of(b, b + bytes, [](uint8_t v) { return v == 0; }));
}

// The shared pass-phrase record that this process put there is wiped and
// given back as the segments go, at their removal or at the last
// attacher's detach, and the shared block no longer names it: its text,
// scrambled, stayed in the pool's memory, reused later, with a pointer to
// it left in the segment. While another process is attached a detach
// leaves it for them; a record that another process put there (an address
// of its own) is neither touched nor freed here.
TEST(Segments, TheSharedPassPhraseRecordIsWipedAsTheSegmentsGo) {
  dsmPassPhraseFreed = &watchFreed;
  struct Case {
    const char* what;
    bool remove, othersAttached, wiped;
  } cases[] = {
      {"removal", true, false, true},
      {"removal while another is attached", true, true, true},
      {"the last attacher's detach", false, false, true},
      {"a detach while another is attached", false, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    DbFile f;
    Ids ids;
    Env e(f.path);
    const int id = createChain(e, ids);
    ASSERT_GE(id, 0);
    void* other = k.othersAttached ? shmat(id, nullptr, SHM_RDONLY) : nullptr;
    ASSERT_NE(other, reinterpret_cast<void*>(-1));
    dsmPassPhrase* src = nullptr;
    ASSERT_EQ(dsmPassPhraseCreate(&e.ctx, nullptr, &src, 16), 0);
    std::memcpy(src->text(), "spawned secret", 14);
    src->length = 14;
    src->kind = DSM_PP_CLEAR;
    ASSERT_EQ(dsmPassPhraseShmSet(&e.ctx, src, nullptr), 0);
    ASSERT_NE(e.pub.qpassPhrase, 0u);
    const QP named = e.pub.qpassPhrase;
    freedZero.clear();
    shmDetach(&e.ctx, k.remove);
    if (other) shmdt(other);
    EXPECT_EQ(freedZero, k.wiped ? std::vector<bool>{true} : std::vector<bool>{});
    EXPECT_EQ(e.pub.qpassPhrase, k.wiped ? 0u : named);
    dsmPassPhraseRecFree(&e.ctx, &e.pub);  // what the test left
    freedZero.clear();
    dsmPassPhraseDelete(&e.ctx, &src);
  }
  {
    DbFile f;
    Ids ids;
    Env e(f.path);
    ASSERT_GE(createChain(e, ids), 0);
    dsmPassPhrase* foreign = nullptr;
    ASSERT_EQ(dsmPassPhraseCreate(&e.ctx, nullptr, &foreign, 16), 0);  // the heap, no pool's
    std::memcpy(foreign->text(), "not ours", 8);
    foreign->length = 8;
    e.pub.qpassPhrase = shmPtoQP(&e.ctx, foreign);
    const QP named = e.pub.qpassPhrase;
    freedZero.clear();
    shmDetach(&e.ctx, true);
    EXPECT_TRUE(freedZero.empty());
    EXPECT_EQ(e.pub.qpassPhrase, named);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(foreign->text()), 8), "not ours");
    dsmPassPhraseDelete(&e.ctx, &foreign);
  }
  dsmPassPhraseFreed = nullptr;
}

}  // namespace
}  // namespace shmseg_test
}  // namespace dak
