// Data areas and extents added while the database runs: a new area's
// descriptor from its note, a new extent file made and formatted (read back
// by a Python struct reader), taking the structure file's owner and mode
// without widening it, added to the descriptors (chunks past the own
// slots) and to the area object block's size, and the reset of an area
// whose objects are gone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "engine/log/rlbiwrite.h"
#include "engine/log/rlnote.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkrepl.h"
#include "engine/storage/bkxtn.h"
#include "runtime/fileio.h"
#include "spacefixture.h"
#include "support/failio.h"
#include "support/forked.h"
#include "support/oracle.h"
#include "support/packed.h"
#include "support/powerloss.h"

using namespace dak;
using spacefixture::kType1;
using spacefixture::kType2;
using spacefixture::Space;

// Its own namespace: the folder's test files are compiled as one unit.
namespace areaxtn_test {

namespace {

constexpr int32_t kNew = 9;

using spacefixture::set16;
using spacefixture::set32;

void areaNote(uint8_t* note, uint8_t code, int32_t area, uint16_t cluster, uint16_t version) {
  rlInitNote(note, RL_BKAREA_LEN, code, RL_LOGBI, 1);
  set32(note + RLAR_AREA, area);
  set32(note + RLAR_BLOCKSIZE, 8192);
  set32(note + RLAR_KIND, DSMAREA_TYPE_DATA);
  set16(note + RLAR_RECBITS, 6);
  set16(note + RLAR_CLUSTER, cluster);
  set16(note + RLAR_VERSION, version);
}

// What a Python struct reader finds in an extent file: the header block's
// type and dates, then per block of the first cluster its type, chain and
// the area object block's total and mark.
std::string readExtent(const std::string& path, int last) {
  std::ostringstream py;
  py << "import struct, os\nd = open('" << path << "', 'rb').read()\n"
     << "ver, typ = struct.unpack_from('<HH', d, 16)\n"
     << "c0, c1, o0, o1 = struct.unpack_from('<IIII', d, 24)\n"
     << "out = [len(d) // 8192, hex(typ), c0, o0]\n"
     << "for n in range(1, " << last + 1 << "):\n"
     << "    b = d[n * 8192:(n + 1) * 8192]\n"
     << "    out.append('%d:%d/%d' % (n, b[4], b[5]))\n"
     << "    if b[4] == 12:\n"
     << "        hs, = struct.unpack_from('<H', b, 18)\n"
     << "        out.append('tot=%d,hwm=%d' % struct.unpack_from('<qq', b, hs + 96))\n"
     << "print(*out)\n";
  return daktest::python(py.str());
}

// A child that printed "FILE path" before a failed new extent must have
// left no file there; its scratch folder goes.
void expectNoFileNamedIn(const std::string& out) {
  const size_t at = out.find("FILE ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string path = out.substr(at + 5, out.find('\n', at) - at - 5);
  struct stat st {};
  EXPECT_NE(::stat(path.c_str(), &st), 0) << path << " left with " << st.st_size << " bytes";
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

}  // namespace

TEST(AreaNotes, AddBuildsTheDescriptorAndRemoveDropsIt) {
  Space s;
  uint8_t note[RL_BKAREA_LEN];
  areaNote(note, RL_BKAREA_ADD, kNew, 8, 2);
  prldisp[RL_BKAREA_ADD].doFn(s.ctx(), note, nullptr, 0, nullptr);
  bkAreaDesc* a = nullptr;
  EXPECT_EQ(bkAreaFtblGet(s.ctx(), kNew, nullptr, &a), BK_NO_EXTENTS);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->areaType, DSMAREA_TYPE_DATA);
  EXPECT_EQ(a->blockSize, 8192u);
  EXPECT_EQ(a->recbits, 6);
  EXPECT_EQ(a->clusterSize, 8);
  EXPECT_EQ(a->version, 2);
  EXPECT_EQ(daktest::byValue(s.env().db.pmstrblk->mb_areaHWM), uint32_t(kNew));
  // The undo of an addition is the removal, and a removal of an absent
  // area does nothing.
  prldisp[RL_BKAREA_ADD].undoFn(s.ctx(), note, nullptr, 0, nullptr);
  EXPECT_EQ(bkAreaFtblGet(s.ctx(), kNew, nullptr, &a), BK_NO_SUCH_AREA);
  prldisp[RL_BKAREA_DELETE].doFn(s.ctx(), note, nullptr, 0, nullptr);
}

// An area added with its extent and removed again (an addition rolled
// back), many times in one process: each removal gives its extent's I/O
// table back, so neither the process's open files nor the table's slots
// grow with the cycles. Counted by the slots that hold a table, the
// array's length and the process's descriptors in /proc/self/fd.
TEST(AreaNotes, AddingAndRemovingAnAreaAgainAndAgainKeepsNoFilesOrTablesBehind) {
  Space s;
  const std::string p = s.env().path("cycle9.d1");
  uint8_t add[RL_BKAREA_LEN];
  areaNote(add, RL_BKAREA_ADD, kNew, 8, 2);
  const auto openFiles = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const auto tables = [&] {
    const bkIoTableArray* t = s.env().db.pbkiotbl;
    uint32_t n = 0;
    for (uint32_t i = 0; t && i < t->inUse; ++i) n += t->slots[i] != nullptr;
    return n;
  };
  const auto cycle = [&] {
    prldisp[RL_BKAREA_ADD].doFn(s.ctx(), add, nullptr, 0, nullptr);
    ASSERT_EQ(bkExtentUpdateShm(s.ctx(), kNew, 32, BKETYPE_DATA, p.c_str(), 0), 0);
    prldisp[RL_BKAREA_DELETE].doFn(s.ctx(), add, nullptr, 0, nullptr);
    ASSERT_EQ(bkAreaFtblGet(s.ctx(), kNew, nullptr, nullptr), BK_NO_SUCH_AREA);
  };
  prldisp[RL_BKAREA_ADD].doFn(s.ctx(), add, nullptr, 0, nullptr);
  ASSERT_EQ(bkExtentCreateFile(s.ctx(), 32, kNew, 1, BKETYPE_DATA, p.c_str()), 0);
  prldisp[RL_BKAREA_DELETE].doFn(s.ctx(), add, nullptr, 0, nullptr);
  const int files = openFiles();
  const uint32_t held = tables();
  cycle();
  const uint32_t length = s.env().db.pbkiotbl->inUse;
  for (int i = 0; i < 40; ++i) cycle();
  EXPECT_EQ(openFiles(), files);
  EXPECT_EQ(tables(), held);
  EXPECT_EQ(s.env().db.pbkiotbl->inUse, length);
  // The tables still in the array are the other areas' and serve them.
  EXPECT_EQ(bkioAreaSync(s.ctx(), kType2), 0);
}

namespace {

// The durable log position each write of a block of `watched` found.
std::string watched;
std::vector<uint64_t> durableAtWrite;
dsmContext* watchedCtx = nullptr;

int watchWrite(bool buffered, dsmContext* ctx, iotbl* io, bkIoCounters* c, int64_t off, void* buf, int n,
               int shift) {
  if (watched == io->path) durableAtWrite.push_back(rlBiCtl(watchedCtx)->durable);
  return buffered ? bkioWriteBuffered(ctx, io, c, off, buf, n, shift)
                  : bkioWriteUnBuffered(ctx, io, c, off, buf, n, shift);
}

// The buffers of the pool that hold a block of `area` or point into an
// extent descriptor of it.
int buffersOf(Space& s, int32_t area, bkAreaDesc* a) {
  int n = 0;
  for (QP q = bmPoolOf(s.ctx())->bp_qfirst; q;) {
    const bktbl* b = bmBuf(s.ctx(), q);
    q = b->bt_qnext;
    bool into = false;
    if (a && b->bt_qftbl) {
      bkExtentDesc* x = &a->extents[0];
      for (uint32_t i = 0; i < a->numExtents; ++i, x = bkxtnNextExtent(x)) into = into || b->bt_qftbl == x;
    }
    n += b->bt_area == area || into;
  }
  return n;
}

}  // namespace

// Removing an area (the redo of its deletion, the undo of its addition)
// frees its descriptors, into which the buffers of its blocks point: a
// buffer left behind would be written through a freed extent descriptor
// by the next flush or steal, and found by a lookup once another area
// takes the number. The removal writes the area's changed blocks first,
// each only once the log holds its note, and leaves no buffer of the
// area; the number's next area reads its blocks from its own file.
TEST(AreaNotes, RemovingAnAreaWritesItsChangedBlocksAndLeavesNoBufferOfIt) {
  Space s;
  uint8_t note[RL_BKAREA_LEN];
  areaNote(note, RL_BKAREA_ADD, kNew, 8, 2);
  const auto addArea = [&](const std::string& path) {
    prldisp[RL_BKAREA_ADD].doFn(s.ctx(), note, nullptr, 0, nullptr);
    ASSERT_EQ(bkExtentCreateFile(s.ctx(), 32, kNew, 1, BKETYPE_DATA, path.c_str()), 0);
    ASSERT_EQ(bkExtentUpdateShm(s.ctx(), kNew, 32, BKETYPE_DATA, path.c_str(), 0), 0);
  };
  const std::string gone = s.env().path("gone9.d1"), next = s.env().path("next9.d1");
  // The extents' tables take the transfer functions when they are made.
  watched.clear();
  watchedCtx = s.ctx();
  bkioFunctions.writeBuffered = [](dsmContext* c, iotbl* io, bkIoCounters* k, int64_t off, void* buf, int n,
                                   int shift) { return watchWrite(true, c, io, k, off, buf, n, shift); };
  bkioFunctions.writeUnBuffered = [](dsmContext* c, iotbl* io, bkIoCounters* k, int64_t off, void* buf, int n,
                                     int shift) { return watchWrite(false, c, io, k, off, buf, n, shift); };
  struct Reset {
    ~Reset() { bkioFunctionsReset(); }
  } reset;
  addArea(gone);
  bkAreaDesc* a = nullptr;
  ASSERT_EQ(bkAreaFtblGet(s.ctx(), kNew, nullptr, &a), 0);
  // Block 6 read, block 7 (a free block) changed by a logged replace at
  // byte 4000 whose note is not on disk yet.
  constexpr int64_t kChanged = 7;
  constexpr int kAt = 4000;
  const uint8_t changed[8] = {'C', 'H', 'A', 'N', 'G', 'E', 'D', '!'};
  uint8_t* b = nullptr;
  QP q = bmLocateBuffer2(s.ctx(), kNew, int64_t{6} << 6, BM_SHARE, &b, nullptr, nullptr);
  ASSERT_NE(q, 0u);
  bmReleaseBuffer(s.ctx(), q);
  q = bmLocateBuffer2(s.ctx(), kNew, kChanged << 6, BM_EXCL, &b, nullptr, nullptr);
  ASSERT_NE(q, 0u);
  bkReplace(s.ctx(), q, b + kAt, changed, sizeof changed);
  const uint64_t notePos = bmBuf(s.ctx(), q)->bt_notepos;
  bmReleaseBuffer(s.ctx(), q);
  ASSERT_GT(notePos, rlBiCtl(s.ctx())->durable);
  ASSERT_GE(buffersOf(s, kNew, a), 2);

  watched = gone;
  durableAtWrite.clear();
  EXPECT_EQ(buffersOf(s, kNew, a), 2);
  prldisp[RL_BKAREA_DELETE].doFn(s.ctx(), note, nullptr, 0, nullptr);
  ASSERT_EQ(bkAreaFtblGet(s.ctx(), kNew, nullptr, nullptr), BK_NO_SUCH_AREA);
  EXPECT_EQ(buffersOf(s, kNew, nullptr), 0);
  EXPECT_EQ(durableAtWrite.size(), 1u);
  for (const uint64_t durable : durableAtWrite) EXPECT_GE(durable, notePos);
  const auto bytesAt = [](const std::string& path) {
    return daktest::python("d = open('" + path + "', 'rb').read()\nprint(d[" +
                           std::to_string(kChanged * 8192 + kAt) + ":][:8])\n");
  };
  EXPECT_EQ(bytesAt(gone), "b'CHANGED!'\n");

  // The number's next area: its own block, and a flush of the whole pool
  // writes nothing to the removed area's file.
  addArea(next);
  q = bmLocateBuffer2(s.ctx(), kNew, kChanged << 6, BM_SHARE, &b, nullptr, nullptr);
  ASSERT_NE(q, 0u);
  EXPECT_NE(std::memcmp(b + kAt, changed, sizeof changed), 0);
  bmReleaseBuffer(s.ctx(), q);
  durableAtWrite.clear();
  bmFlushx(s.ctx(), 1);
  EXPECT_TRUE(durableAtWrite.empty());
  EXPECT_EQ(bytesAt(next), "b'\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00'\n");
}

// A buffer of the area that a user holds refuses the removal, with the
// area and the block, before anything is dropped: its holder would go on
// through a freed descriptor.
TEST(AreaNotes, RemovingAnAreaWhoseBlockIsHeldIsRefused) {
  const daktest::ForkedEnd end = daktest::forkChild([] {
    Space s;
    s.env().echo = true;
    uint8_t note[RL_BKAREA_LEN];
    areaNote(note, RL_BKAREA_ADD, kNew, 8, 2);
    prldisp[RL_BKAREA_ADD].doFn(s.ctx(), note, nullptr, 0, nullptr);
    const std::string p = s.env().path("held9.d1");
    CHILD_CHECK(bkExtentCreateFile(s.ctx(), 32, kNew, 1, BKETYPE_DATA, p.c_str()) == 0);
    CHILD_CHECK(bkExtentUpdateShm(s.ctx(), kNew, 32, BKETYPE_DATA, p.c_str(), 0) == 0);
    uint8_t* b = nullptr;
    const QP q = bmLocateBuffer2(s.ctx(), kNew, int64_t{6} << 6, BM_SHARE, &b, nullptr, nullptr);
    CHILD_CHECK(q != 0);
    prldisp[RL_BKAREA_DELETE].doFn(s.ctx(), note, nullptr, 0, nullptr);
    std::printf("RETURNED\n");
  });
  EXPECT_NE(end.out.find("MSG 17786 |9|384"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
}

TEST(AreaNotes, RollingBackAnAdditionLogsTheDeletionWithTheSameFields) {
  Space s;
  uint8_t note[RL_BKAREA_LEN];
  areaNote(note, RL_BKAREA_ADD, kNew, 8, 2);
  rlLogAndDo(s.ctx(), note, 0, 0, nullptr);
  ASSERT_EQ(bkAreaFtblGet(s.ctx(), kNew, nullptr, nullptr), BK_NO_EXTENTS);
  bkAreaAddUndo(s.ctx(), note, 0, nullptr);
  EXPECT_EQ(bkAreaFtblGet(s.ctx(), kNew, nullptr, nullptr), BK_NO_SUCH_AREA);
  const auto notes = s.lp.readBack().notes;
  ASSERT_GE(notes.size(), 2u);
  const auto& add = notes[notes.size() - 2];
  const auto& del = notes.back();
  EXPECT_EQ(add.code, RL_BKAREA_ADD);
  EXPECT_EQ(del.code, RL_BKAREA_DELETE);
  EXPECT_EQ(del.noteHex.substr(64), add.noteHex.substr(64));
}

TEST(NewExtent, FirstExtentOfATypeTwoAreaIsFormattedAndJoinsTheDescriptors) {
  Space s;
  uint8_t note[RL_BKAREA_LEN];
  areaNote(note, RL_BKAREA_ADD, kNew, 8, 2);
  prldisp[RL_BKAREA_ADD].doFn(s.ctx(), note, nullptr, 0, nullptr);
  const std::string p1 = s.env().path("new9.d1");
  ASSERT_EQ(bkExtentCreateFile(s.ctx(), 32, kNew, 1, BKETYPE_DATA, p1.c_str()), 0);
  // 32 blocks with the header; the structure file's dates; the first
  // cluster as a new area's; the rest empty.
  EXPECT_EQ(readExtent(p1, 9),
            "32 0x40 1700000000 1700000100 1:9/127 2:12/127 tot=31,hwm=7 3:16/127 4:17/127 "
            "5:15/127 6:14/127 7:4/0 8:7/127 9:7/127\n");
  ASSERT_EQ(bkExtentUpdateShm(s.ctx(), kNew, 32, BKETYPE_DATA, p1.c_str(), 0), 0);
  bkAreaDesc* a = nullptr;
  ASSERT_EQ(bkAreaFtblGet(s.ctx(), kNew, nullptr, &a), 0) << ::testing::PrintToString(s.env().numbers());
  EXPECT_EQ(a->numExtents, 1u);
  EXPECT_EQ(bkflen(s.ctx(), kNew), 31);
  EXPECT_EQ(a->endDbkey, int64_t{32} << 6);
  EXPECT_EQ(a->extents[0].extIncrement, 64);
  // Its blocks are readable through the pool.
  uint8_t* b = nullptr;
  const QP q = bmLocateBuffer2(s.ctx(), kNew, int64_t{6} << 6, BM_SHARE, &b, nullptr, nullptr);
  ASSERT_NE(q, 0u);
  EXPECT_EQ(b[4], OBJECT_LIST_BLK);
  bmReleaseBuffer(s.ctx(), q);

  // Ten more extents: the area's own slots, then chunks of eight. Each
  // one adds its size less the header block to the object block.
  for (int n = 2; n <= 11; ++n) {
    const std::string p = s.env().path("new9.d" + std::to_string(n));
    ASSERT_EQ(bkExtentCreateFile(s.ctx(), 16, kNew, n, BKETYPE_DATA, p.c_str()), 0);
    ASSERT_EQ(bkExtentUpdateObj(s.ctx(), 16, kNew, n, p.c_str()), 0);
    ASSERT_EQ(bkExtentUpdateShm(s.ctx(), kNew, 16, BKETYPE_DATA, p.c_str(), 0), 0);
  }
  EXPECT_EQ(a->numExtents, 11u);
  EXPECT_EQ(a->overflowChunks, 2);
  EXPECT_EQ(bkflen(s.ctx(), kNew), 31 + 10 * 15);
  // The object block's new total was written at once.
  EXPECT_EQ(readExtent(p1, 2).substr(0, 60).find("tot=181,hwm=7") != std::string::npos, true)
      << readExtent(p1, 2);
  EXPECT_EQ(readExtent(s.env().path("new9.d5"), 1), "16 0x40 1700000000 1700000100 1:7/127\n");
  // A note for an extent the area has already changes nothing: one inside
  // the list, and the last one, whose note a redo meets after the open
  // loaded it from its row.
  for (const int32_t number : {3, 11}) {
    uint8_t again[RL_BKEXTENT_LEN];
    rlInitNote(again, RL_BKEXTENT_LEN, RL_BKEXTENT_CREATE, RL_LOGBI, 1);
    set32(again + RLEX_AREA, kNew);
    set32(again + RLEX_EXTENT, number);
    spacefixture::set64(again + RLEX_SIZE, 16);
    // The note names the extent's own file, which opens.
    const std::string path = s.env().path("new9.d" + std::to_string(number));
    prldisp[RL_BKEXTENT_CREATE].doFn(s.ctx(), again, nullptr, uint32_t(path.size() + 1),
                                     reinterpret_cast<const uint8_t*>(path.c_str()));
    EXPECT_EQ(a->numExtents, 11u) << number;
    EXPECT_EQ(bkflen(s.ctx(), kNew), 31 + 10 * 15) << number;
  }
  // The first and last block of every extent, those in chunks too, are
  // addressed in their own extent's file, at their place in it.
  bkExtentDesc* x = &a->extents[0];
  int64_t before = 0;  // blocks of the extents before x
  for (uint32_t n = 1; n <= a->numExtents; ++n, x = bkxtnNextExtent(x)) {
    const int64_t blocks = x->extlen >> x->blockShift;
    for (const int64_t i : {int64_t{0}, blocks - 1}) {
      bktbl buf{};
      buf.bt_area = kNew;
      buf.bt_ftype = BKDATA;
      buf.bt_dbkey = (before + i + 1) << a->recbits;
      bkaddr(s.ctx(), &buf);
      EXPECT_EQ(buf.bt_qftbl, x) << "extent " << n << ", block " << i;
      EXPECT_EQ(buf.bt_offset, (i << x->blockShift) + x->extFirstOffset) << "extent " << n << ", block " << i;
    }
    before += blocks;
  }
  // The area's flush reaches every extent's file, those in chunks too.
  EXPECT_EQ(bkioAreaSync(s.ctx(), kNew), 0);
  x = &a->extents[0];
  for (uint32_t n = 1; n <= a->numExtents; ++n, x = bkxtnNextExtent(x)) {
    const iotbl* io = bkIOTableGet(s.ctx(), x, "test");
    ASSERT_NE(io, nullptr) << "extent " << n;
    EXPECT_EQ(io->unsynced, 0u) << "extent " << n;
  }
}

// The area's end dbkey is the first dbkey past its blocks, (total + 1) <<
// record bits, after each extent added in the order the storage manager
// adds one (file, object block, descriptors): the pool refuses dbkeys at
// and past it, and the backout and the redo of cluster formats weigh the
// area's size by it. The total is read from the object block on disk.
TEST(NewExtent, EachAddedExtentMovesTheEndDbkeyByItsBlocksOnce) {
  Space s;
  uint8_t note[RL_BKAREA_LEN];
  areaNote(note, RL_BKAREA_ADD, kNew, 8, 2);
  prldisp[RL_BKAREA_ADD].doFn(s.ctx(), note, nullptr, 0, nullptr);
  bkAreaDesc* a = nullptr;
  const std::string p1 = s.env().path("end9.d1");
  const struct Step {
    int64_t size;  // in blocks, the header block with them
  } steps[] = {{32}, {16}, {48}, {16}};
  int32_t number = 0;
  for (const Step& st : steps) {
    ++number;
    SCOPED_TRACE(number);
    const std::string p = number == 1 ? p1 : s.env().path("end9.d" + std::to_string(number));
    ASSERT_EQ(bkExtentCreateFile(s.ctx(), st.size, kNew, number, BKETYPE_DATA, p.c_str()), 0);
    if (number > 1) {
      ASSERT_EQ(bkExtentUpdateObj(s.ctx(), st.size, kNew, number, p.c_str()), 0);
    }
    ASSERT_EQ(bkExtentUpdateShm(s.ctx(), kNew, st.size, BKETYPE_DATA, p.c_str(), 0), 0);
    ASSERT_EQ(bkAreaFtblGet(s.ctx(), kNew, nullptr, &a), 0);
    const std::string seen = readExtent(p1, 2);
    const size_t at = seen.find("tot=");
    ASSERT_NE(at, std::string::npos) << seen;
    const int64_t total = std::stoll(seen.substr(at + 4));
    EXPECT_EQ(total, bkflen(s.ctx(), kNew));
    EXPECT_EQ(a->endDbkey, (total + 1) << a->recbits);
  }
}

// An extent whose file will not open is not added to the descriptors, and
// the addition says so (-1 after 12541) rather than report an extent that
// the area does not have.
TEST(NewExtent, AnExtentWhoseFileWillNotOpenIsNotAddedAndItsAdditionFails) {
  Space s;
  uint8_t note[RL_BKAREA_LEN];
  areaNote(note, RL_BKAREA_ADD, kNew, 8, 2);
  prldisp[RL_BKAREA_ADD].doFn(s.ctx(), note, nullptr, 0, nullptr);
  const std::string p1 = s.env().path("shm9.d1");
  ASSERT_EQ(bkExtentCreateFile(s.ctx(), 32, kNew, 1, BKETYPE_DATA, p1.c_str()), 0);
  ASSERT_EQ(bkExtentUpdateShm(s.ctx(), kNew, 32, BKETYPE_DATA, p1.c_str(), 0), 0);
  bkAreaDesc* a = nullptr;
  ASSERT_EQ(bkAreaFtblGet(s.ctx(), kNew, nullptr, &a), 0);
  const int64_t end = a->endDbkey;
  s.env().messages.clear();
  const std::string gone = s.env().path("gone") + "/shm9.d2";
  EXPECT_EQ(bkExtentUpdateShm(s.ctx(), kNew, 16, BKETYPE_DATA, gone.c_str(), 0), -1);
  EXPECT_EQ(s.env().count(12541), 1) << ::testing::PrintToString(s.env().numbers());
  EXPECT_EQ(a->numExtents, 1u);
  EXPECT_EQ(a->endDbkey, end);
  EXPECT_EQ(bkflen(s.ctx(), kNew), 31);
  // The file made afterwards: the same addition goes through.
  const std::string p2 = s.env().path("shm9.d2");
  ASSERT_EQ(bkExtentCreateFile(s.ctx(), 16, kNew, 2, BKETYPE_DATA, p2.c_str()), 0);
  EXPECT_EQ(bkExtentUpdateShm(s.ctx(), kNew, 16, BKETYPE_DATA, p2.c_str(), 0), 0);
  EXPECT_EQ(a->numExtents, 2u);
}

// A file that cannot be made (its folder is gone, or a folder has its name)
// is a refusal the caller reports with the reason, not a fatal end, and
// leaves nothing behind.
TEST(NewExtent, AFileThatCannotBeMadeIsRefusedWithItsReason) {
  Space s;
  const std::string missing = s.env().path("gone") + "/new.d2";
  const std::string folder = s.env().path("taken.d2");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  struct Case {
    std::string path;
    int err;
    bool folderStays;
  };
  for (const Case& c : {Case{missing, ENOENT, false}, Case{folder, EISDIR, true}}) {
    SCOPED_TRACE(c.path);
    s.env().messages.clear();
    EXPECT_EQ(bkExtentCreateFile(s.ctx(), 16, kType2, 2, BKETYPE_DATA, c.path.c_str()), -1);
    ASSERT_EQ(s.env().messages.size(), 1u);
    const sttest::Message& m = s.env().messages.back();
    EXPECT_EQ(m.number, 354);
    ASSERT_EQ(m.args.size(), 2u);
    EXPECT_EQ(m.args[0], c.path);
    EXPECT_EQ(m.args[1], std::to_string(c.err));
    struct stat st{};
    const bool there = ::stat(c.path.c_str(), &st) == 0;
    EXPECT_EQ(there, c.folderStays);
    if (there) {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
  }
}

// Every extent needs its header block, and an area's first extent the
// area's own first blocks too (area and object block in a Type I area, the
// whole first cluster in a Type II one): one asked with fewer would be an
// area without an object block, its blocks all empty. Refused with 17783
// before any file is made; the smallest sound sizes are made and formatted.
TEST(NewExtent, AnExtentTooSmallForItsOwnBlocksIsRefusedBeforeAnythingIsMade) {
  Space s;
  constexpr int32_t kTypeOne = 10;
  uint8_t note[RL_BKAREA_LEN];
  areaNote(note, RL_BKAREA_ADD, kNew, 8, 2);
  prldisp[RL_BKAREA_ADD].doFn(s.ctx(), note, nullptr, 0, nullptr);
  areaNote(note, RL_BKAREA_ADD, kTypeOne, 1, 1);
  prldisp[RL_BKAREA_ADD].doFn(s.ctx(), note, nullptr, 0, nullptr);
  struct Case {
    int32_t area, extent;
    int64_t size;
    int64_t needs;  // 0: made
    const char* seen;  // what the reader finds first in a made file
  };
  const Case cases[] = {
      {kNew, 1, 7, 8, nullptr},
      {kNew, 1, 1, 8, nullptr},
      {kNew, 1, 0, 8, nullptr},
      {kNew, 1, -5, 8, nullptr},
      {kNew, 1, 8, 0, "8 0x40 1700000000 1700000100 1:9/127 2:12/127 tot=7,hwm=7"},
      {kTypeOne, 1, 2, 3, nullptr},
      {kTypeOne, 1, 3, 0, "3 0x40 1700000000 1700000100 1:9/127 2:12/127"},
      {kType2, 2, 0, 1, nullptr},
      {kType2, 2, 1, 0, "1 0x40 1700000000 1700000100"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string p = s.env().path("small" + std::to_string(++n) + ".d" + std::to_string(c.extent));
    SCOPED_TRACE(p + " of " + std::to_string(c.size) + " blocks");
    s.env().messages.clear();
    const int rc = bkExtentCreateFile(s.ctx(), c.size, c.area, c.extent, BKETYPE_DATA, p.c_str());
    struct stat st {};
    if (c.needs > 0) {
      EXPECT_EQ(rc, -1);
      ASSERT_EQ(s.env().numbers(), std::vector<int>{17783});
      EXPECT_EQ(s.env().messages[0].args,
                (std::vector<std::string>{p, std::to_string(c.area), std::to_string(c.size),
                                          std::to_string(c.needs)}));
      EXPECT_NE(::stat(p.c_str(), &st), 0) << "a file of " << st.st_size << " bytes was made";
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_TRUE(s.env().messages.empty()) << ::testing::PrintToString(s.env().numbers());
      // The reader takes the object block's body after a Type II header.
      const std::string seen = readExtent(p, int(c.size) - 1);
      EXPECT_EQ(seen.rfind(c.seen, 0), 0u) << seen;
    }
  }
}

// The area's first blocks are formatted only into an image that holds them
// all: a count short of them, or a Type II cluster too small for the
// area's own six blocks and a free block, writes nothing, not even past
// the image's end.
TEST(NewExtent, TheAreaBlocksAreFormattedOnlyIntoAnImageThatHoldsThem) {
  constexpr int32_t kBs = 1024;
  struct Case {
    const char* what;
    int64_t count;
    uint16_t cluster, version;
  } cases[] = {
      {"Type I, one block", 1, 1, 1},
      {"Type I, none", 0, 1, 1},
      {"Type II, one short of the cluster", 6, 8, 2},
      {"Type II, cluster of 4", 3, 4, 2},
      {"Type II, cluster of 7", 6, 7, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The image and eight blocks after it that must stay as they are.
    std::vector<uint8_t> image(size_t(c.count + 8) * kBs, 0xA5);
    const std::vector<uint8_t> before = image;
    EXPECT_EQ(bkFormatAreaBlocks(image.data(), c.count, kBs, 6, c.cluster, c.version, 100), -1);
    EXPECT_TRUE(image == before) << "bytes changed from offset "
                                 << std::mismatch(image.begin(), image.end(), before.begin()).first -
                                        image.begin();
  }
  // What fits is formatted.
  std::vector<uint8_t> image(size_t{7} * kBs, 0);
  EXPECT_EQ(bkFormatAreaBlocks(image.data(), 7, kBs, 6, 8, 2, 100), 0);
  EXPECT_EQ(image[6 * kBs + offsetof(bkBlockHeader, bk_type)], FREEBLK);
  EXPECT_EQ(bkFormatAreaBlocks(image.data(), 2, kBs, 6, 1, 1, 100), 0);
  EXPECT_EQ(image[kBs + offsetof(bkBlockHeader, bk_type)], OBJECTBLK);

  // The first extent of an area whose clusters are too small is refused
  // before a file is made.
  Space s;
  uint8_t note[RL_BKAREA_LEN];
  areaNote(note, RL_BKAREA_ADD, kNew, 4, 2);
  prldisp[RL_BKAREA_ADD].doFn(s.ctx(), note, nullptr, 0, nullptr);
  const std::string p = s.env().path("tiny.d1");
  s.env().messages.clear();
  EXPECT_EQ(bkExtentCreateFile(s.ctx(), 32, kNew, 1, BKETYPE_DATA, p.c_str()), -1);
  ASSERT_EQ(s.env().numbers(), std::vector<int>{17996});
  EXPECT_EQ(s.env().messages[0].args, (std::vector<std::string>{std::to_string(kNew), "4", p}));
  struct stat st {};
  EXPECT_NE(::stat(p.c_str(), &st), 0);
}

TEST(NewExtent, TakesTheStructureFilesModeWithoutWideningIt) {
  struct Case {
    mode_t structure;
    mode_t expected;
  };
  for (const Case c : {Case{0640, 0640}, Case{0666, 0660}, Case{0600, 0600}}) {
    Space s;
    ASSERT_EQ(::chmod(s.structure.c_str(), c.structure), 0);
    const mode_t old = ::umask(0);
    const std::string p = s.env().path("extra.d2");
    const int rc = bkExtentCreateFile(s.ctx(), 16, kType2, 2, BKETYPE_DATA, p.c_str());
    ::umask(old);
    ASSERT_EQ(rc, 0);
    struct stat st{}, sst{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    ASSERT_EQ(::stat(s.structure.c_str(), &sst), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << c.structure;
    EXPECT_EQ(st.st_uid, sst.st_uid);
    EXPECT_EQ(st.st_gid, sst.st_gid);
  }
}

TEST(NewExtent, AnExistingFileOfAnotherDatabaseOrTooShortIsFatal) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  std::string foreign(8192 * 2, '\0');
  const uint32_t otherDate = 1600000000;
  std::memcpy(&foreign[24], &otherDate, 4);
  const Case cases[] = {
      {"shorter than a block", std::string(100, 'x'), "MSG 7119 |100|"},
      {"dates of another database", foreign, "MSG 7125 |"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto end = daktest::forkChild([&] {
      Space s;
      s.env().echo = true;
      const std::string p = s.env().path("old.d2");
      sttest::writeFile(p, c.bytes);
      bkExtentCreateFile(s.ctx(), 16, kType2, 2, BKETYPE_DATA, p.c_str());
      std::printf("RETURNED\n");
    });
    EXPECT_NE(end.out.find(c.message), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
  }
}

// A new extent whose header, first blocks or the rest cannot be written (a
// full disk) ends the process with no file left: a later try would take a
// file that holds its header for one it formatted, and fill the rest around
// blocks never written.
TEST(NewExtent, AFailedWriteOfAnyPartLeavesNoFile) {
  struct Case {
    const char* what;
    int32_t extent;
    off_t failFrom;
    bool half;
    const char* message;
  } cases[] = {
      {"header", 1, 0, false, "MSG 7120 |"},
      {"first blocks, half written", 1, 8192, true, "MSG 7121 |"},
      // The rest goes 64 KB at a time: the first piece lands, the second fails.
      {"the rest, after a first piece", 2, 8192 + 65536, false, "MSG 14411 |"},
      {"the rest, half of a piece written", 2, 8192, true, "MSG 14411 |"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto end = daktest::forkChild([&] {
      Space s;
      s.env().echo = true;
      const std::string p = s.env().path("new.d1");
      std::printf("FILE %s\n", p.c_str());
      std::fflush(stdout);
      daktest::failPwritesFrom(c.failFrom, c.half, ENOSPC);
      bkExtentCreateFile(s.ctx(), 16, kType2, c.extent, BKETYPE_DATA, p.c_str());
      std::printf("RETURNED\n");
    });
    EXPECT_NE(end.out.find(c.message), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
    expectNoFileNamedIn(end.out);
  }
}

// A new extent whose flush fails is not on disk: it goes as a failed write
// does, so that nothing claims blocks the file may lose.
TEST(NewExtent, AFailedFlushLeavesNoFile) {
  const auto end = daktest::forkChild([] {
    Space s;
    s.env().echo = true;
    const std::string p = s.env().path("unflushed.d2");
    std::printf("FILE %s\n", p.c_str());
    std::fflush(stdout);
    bkioFunctions.sync = [](int) {
      errno = EIO;
      return -1;
    };
    bkExtentCreateFile(s.ctx(), 16, kType2, 2, BKETYPE_DATA, p.c_str());
    std::printf("RETURNED\n");
  });
  EXPECT_NE(end.out.find("MSG 14411 |"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
  expectNoFileNamedIn(end.out);
}

// A new extent whose writes are cut short and interrupted before each call
// is formatted all the same, byte for byte as one written in whole calls.
TEST(NewExtent, ShortAndInterruptedWritesMakeTheSameFile) {
  // In a child: a failed write ends the process.
  const auto end = daktest::forkChild([] {
    std::string made[2];
    for (int chop = 0; chop < 2; ++chop) {
      Space s;
      s.env().echo = true;
      const std::string p = s.env().path("chop.d2");
      if (chop) daktest::choppyIo(1000);
      const int rc = bkExtentCreateFile(s.ctx(), 16, kType2, 2, BKETYPE_DATA, p.c_str());
      const int interrupts = daktest::choppyInterrupts();
      utIoReset();
      CHILD_CHECK(rc == 0);
      CHILD_CHECK(chop == 0 || interrupts > 100);
      made[chop] = sttest::readFile(p);
    }
    CHILD_CHECK(made[0].size() == 16u * 8192);
    CHILD_CHECK(made[0] == made[1]);
  });
  EXPECT_EQ(end.status, 0) << end.out;
}

TEST(WriteObjectBlock, DoSetsTotalAndMarkAndUndoRestoresTheTotalWhenAsked) {
  Space s;
  const auto before = s.image(kType2, 2);
  // The files hold the new total and the marks below: 65 blocks grown to
  // 304.
  ASSERT_EQ(bkxtn(s.ctx(), s.a2, 236), 239);
  uint8_t note[RL_BKWOB_LEN];
  rlInitNote(note, RL_BKWOB_LEN, RL_BKWRITE_OBJECT_BLOCK, RL_LOGBI | RL_PHY, 2);
  Space::address(note, kType2, s.dbkey(kType2, 2));
  const int64_t newTot = 100, hwm = 7, oldTot = 64;
  std::memcpy(note + RLW_NEWTOT, &newTot, 8);
  std::memcpy(note + RLW_NEWHWM, &hwm, 8);
  std::memcpy(note + RLW_OLDTOT, &oldTot, 8);
  set16(note + RLW_RESTORE, 1);
  const auto r = s.roundTrip(note, before);
  int64_t tot;
  std::memcpy(&tot, r.after.data() + 64 + 96, 8);
  EXPECT_EQ(tot, 100);
  EXPECT_EQ(r.undone, before);
  EXPECT_EQ(r.redone, r.after);
  // The mark in the data (where one of 2^31 or more travels) is read
  // big-endian and takes the place of the note's own. One past the files
  // is refused (ObjectMarks.AMarkOrTotalPastTheFilesIsRefusedBeforeAnyByteChanges).
  const uint8_t big[8] = {0, 0, 0, 0, 0, 0, 1, 5};
  auto b = before;
  prldisp[RL_BKWRITE_OBJECT_BLOCK].doFn(s.ctx(), note, b.data(), 8, big);
  int64_t mark;
  std::memcpy(&mark, b.data() + 64 + 104, 8);
  EXPECT_EQ(mark, 0x105);
}

// An object-block note redone on block 2 as the area load left it (its
// mark and the descriptor's copy read from disk): the copy is the mark the
// block holds after it, from the note or from its data, as after the
// high-water note, so that what is bound by the copy (a chain head past it
// is damage, a row past it is no row) does not refuse blocks in use.
TEST(WriteObjectBlock, TheDescriptorsCopyOfTheMarkFollowsTheNote) {
  Space s;
  ASSERT_EQ(bkxtn(s.ctx(), s.a2, 236), 239);
  uint8_t* b = nullptr;
  const QP q = s.lock(kType2, 2, BM_EXCL, &b);
  const int64_t was = bkObjBlk(s.a2, b)->hiWaterBlock;
  ASSERT_EQ(s.a2->hiWaterBlock, was);
  uint8_t note[RL_BKWOB_LEN];
  rlInitNote(note, RL_BKWOB_LEN, RL_BKWRITE_OBJECT_BLOCK, RL_LOGBI | RL_PHY, 2);
  Space::address(note, kType2, s.dbkey(kType2, 2));
  const int64_t total = 300, inNote = was + 9;
  std::memcpy(note + RLW_NEWTOT, &total, 8);
  std::memcpy(note + RLW_NEWHWM, &inNote, 8);
  prldisp[RL_BKWRITE_OBJECT_BLOCK].doFn(s.ctx(), note, b, 0, nullptr);
  EXPECT_EQ(bkObjBlk(s.a2, b)->hiWaterBlock, inNote);
  EXPECT_EQ(s.a2->hiWaterBlock, inNote) << "the copy stayed at the mark the area load read";
  const uint8_t inData[8] = {0, 0, 0, 0, 0, 0, 0, uint8_t(was + 17)};
  prldisp[RL_BKWRITE_OBJECT_BLOCK].doFn(s.ctx(), note, b, 8, inData);
  EXPECT_EQ(bkObjBlk(s.a2, b)->hiWaterBlock, was + 17);
  EXPECT_EQ(s.a2->hiWaterBlock, was + 17);
  bmMarkModified(s.ctx(), q, 0);
  s.release(q);
}

// The object block of an area counts a new extent's blocks only when its
// file holds them: a file shorter than the size the addition gives, or no
// file at all, or a size that takes blocks away, leaves the object block as
// it was (17784); the file that holds them is counted.
TEST(WriteObjectBlock, AnAddedExtentIsCountedOnlyWhenItsFileHoldsItsBlocks) {
  Space s;
  uint8_t note[RL_BKAREA_LEN];
  areaNote(note, RL_BKAREA_ADD, kNew, 8, 2);
  prldisp[RL_BKAREA_ADD].doFn(s.ctx(), note, nullptr, 0, nullptr);
  const std::string p1 = s.env().path("obj9.d1"), p2 = s.env().path("obj9.d2");
  ASSERT_EQ(bkExtentCreateFile(s.ctx(), 32, kNew, 1, BKETYPE_DATA, p1.c_str()), 0);
  ASSERT_EQ(bkExtentUpdateShm(s.ctx(), kNew, 32, BKETYPE_DATA, p1.c_str(), 0), 0);
  ASSERT_EQ(bkExtentCreateFile(s.ctx(), 16, kNew, 2, BKETYPE_DATA, p2.c_str()), 0);
  const std::string none = s.env().path("obj9.none");
  struct Case {
    std::string path;
    int64_t size, held;
  };
  for (const Case& c : {Case{p2, 17, 16}, Case{p2, 1000, 16}, Case{none, 16, 0}, Case{p2, 0, 0},
                        Case{p2, -20, 0}}) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.size));
    s.env().messages.clear();
    EXPECT_EQ(bkExtentUpdateObj(s.ctx(), c.size, kNew, 2, c.path.c_str()), -1);
    ASSERT_EQ(s.env().numbers(), std::vector<int>{17784});
    EXPECT_EQ(s.env().messages[0].args,
              (std::vector<std::string>{c.path, std::to_string(c.held), std::to_string(c.size),
                                        std::to_string(kNew)}));
    EXPECT_NE(readExtent(p1, 2).find("tot=31,hwm=7"), std::string::npos) << readExtent(p1, 2);
  }
  EXPECT_EQ(bkExtentUpdateObj(s.ctx(), 16, kNew, 2, p2.c_str()), 0);
  EXPECT_NE(readExtent(p1, 2).find("tot=46,hwm=7"), std::string::npos) << readExtent(p1, 2);
}

TEST(ResetArea, AnAreaWhoseObjectsAreGoneGetsItsFirstClusterBack) {
  Space s;
  // Use the area: objects in the list (one taking the free block as a
  // second list block), and a mark far up.
  s.begin(0);
  for (uint16_t i = 1; i <= 337; ++i) {
    objListEntry e{};
    e.objDbkey = s.dbkey(kType2, 8 * i);
    e.objectType = 1;
    bkObjListAddEntry(s.as(0), kType2, s.dbkey(kType2, 2), &e);
  }
  uint8_t* b = nullptr;
  const QP q = s.lock(kType2, 2, BM_EXCL, &b);
  bkLogHwm(s.ctx(), q, 40);
  s.release(q);
  s.commit(0);
  ASSERT_EQ(s.a2->hiWaterBlock, 40);
  {
    // The free block went to the list (the chain notes keep a Type II
    // area's chain in its object block only).
    uint8_t* ab = nullptr;
    const QP aq = s.lock(kType2, 2, BM_SHARE, &ab);
    ASSERT_EQ(daktest::byValue(bkObjBlk(s.a2, ab)->numBlocksOnChain[FREECHN]), 0);
    s.release(aq);
  }

  s.env().db.singleUsr = 1;
  ASSERT_EQ(bkResetAreaHiwater(s.ctx(), kType2), 0);
  // As a new area's first cluster, read from the file (the reset flushed).
  EXPECT_EQ(readExtent(s.path(kType2), 7),
            "65 0x40 0 0 1:9/127 2:12/127 tot=64,hwm=7 3:16/127 4:17/127 5:15/127 6:14/127 "
            "7:4/0\n");
  std::ostringstream py;
  py << "import struct\nd = open('" << s.path(kType2) << "', 'rb').read()\n"
     << "def blk(n): return d[n * 8192:(n + 1) * 8192]\n"
     << "s = lambda b: sum(struct.unpack_from('<4096H', b, 0)) & 0xffff\n"
     << "o = blk(2); f, = struct.unpack_from('<q', o, 64 + 8); c, = struct.unpack_from('<q', o, 64 + 112)\n"
     << "l = blk(6); nxt, prv, num = struct.unpack_from('<qqI', l, 64)\n"
     << "slot0 = struct.unpack_from('<q', l, 64 + 28)[0]; slot1 = struct.unpack_from('<q', l, 64 + 52)[0]\n"
     << "e = blk(7); nc, pc = struct.unpack_from('<qq', e, 64); nf, = struct.unpack_from('<q', e, 40)\n"
     << "print(f >> 6, c, nxt, num, slot0 >> 6, slot1, nc, pc, nf, [s(blk(n)) for n in range(2, 8)])\n";
  EXPECT_EQ(daktest::python(py.str()), "7 1 0 1 2 0 0 0 0 [0, 0, 0, 0, 0, 0]\n");
  EXPECT_EQ(s.a2->hiWaterBlock, 7);
  EXPECT_EQ(s.a2->freeChainFirst, s.dbkey(kType2, 7));
  EXPECT_EQ(s.a2->freeChainCount, 1);
}

// The reset lays out the first cluster's blocks whole whatever header size
// a block of the used area carries: the layout's own (64, 80 for the
// cluster's last block), not the damaged field's, which put the bodies
// at that offset, past the block's end for the largest, into the next
// buffer of the pool. The oracle is the reset of the same area undamaged.
TEST(ResetArea, AFirstClusterBlockWithADamagedHeaderSizeIsLaidOutWhole) {
  auto resetFile = [](int64_t damaged, uint16_t headerSize) {
    Space s;
    if (damaged) {
      uint8_t* b = nullptr;
      const QP q = s.lock(kType2, damaged, BM_EXCL, &b);
      std::memcpy(b + offsetof(bkBlockHeader, bkHeaderSize), &headerSize, 2);
      bmMarkModified(s.ctx(), q, 0);
      s.release(q);
    }
    s.env().db.singleUsr = 1;
    EXPECT_EQ(bkResetAreaHiwater(s.ctx(), kType2), 0);
    std::ifstream in(s.path(kType2), std::ios::binary);
    std::vector<char> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::vector<char>(all.begin() + 2 * 8192, all.begin() + 8 * 8192);
  };
  const std::vector<char> sound = resetFile(0, 0);
  ASSERT_EQ(sound.size(), size_t{6 * 8192});
  for (const int64_t block : {2, 3, 6, 7}) {
    for (const uint16_t hs : {uint16_t{0}, uint16_t{16}, uint16_t{76}, uint16_t{8190}, uint16_t{0xffff}}) {
      SCOPED_TRACE("block " + std::to_string(block) + ", header size " + std::to_string(hs));
      EXPECT_TRUE(resetFile(block, hs) == sound);
    }
  }
}

// The reset writes its blocks without a note: a transaction's rollback or a
// crash recovery's undo of notes around it would meet blocks the log knows
// nothing of, and another user's changes could fall between its writes.
// Refused then (17965), before a block changes.
TEST(ResetArea, ARunningTransactionOrASharedDatabaseRefusesTheReset) {
  struct Case {
    const char* what;
    bool transaction, alone;
  };
  for (const Case& c : {Case{"a transaction begun", true, true}, Case{"other users possible", false, false}}) {
    SCOPED_TRACE(c.what);
    Space s;
    s.env().db.singleUsr = c.alone;
    if (c.transaction) s.begin(0);
    std::vector<std::vector<uint8_t>> before;
    for (int64_t n = 2; n <= 7; ++n) before.push_back(s.image(kType2, n));
    EXPECT_EQ(bkResetAreaHiwater(s.ctx(), kType2), -1);
    EXPECT_EQ(s.env().numbers(), std::vector<int>{17965});
    for (int64_t n = 2; n <= 7; ++n) EXPECT_EQ(s.image(kType2, n), before[size_t(n - 2)]) << n;
    if (c.transaction) s.commit(0);
  }
}

namespace {

// Every write and flush of the reset is counted once `gResetArmed`; the
// power goes before the one numbered `gResetCutAt` (0: never).
bool gResetArmed = false;
int gResetEvents = 0, gResetCutAt = 0;
bkioXfer gResetWrite = nullptr, gResetWriteSync = nullptr;
bkioSyncFn gResetSync = nullptr;
void resetEvent() {
  if (gResetArmed && ++gResetEvents == gResetCutAt) daktest::powerLossNow();
}
int resetWrite(dsmContext* c, iotbl* io, bkIoCounters* k, int64_t at, void* b, int n, int shift) {
  resetEvent();
  return gResetWrite(c, io, k, at, b, n, shift);
}
int resetWriteSync(dsmContext* c, iotbl* io, bkIoCounters* k, int64_t at, void* b, int n, int shift) {
  resetEvent();
  return gResetWriteSync(c, io, k, at, b, n, shift);
}
int resetSync(int fd) {
  resetEvent();
  return gResetSync(fd);
}

// A child that resets the Type II area of a used space and loses the power
// before its `cutAt`-th write or flush (0: never). Blocks 2 to 7 differ
// from what the reset makes of them, and are on disk before it starts.
daktest::ForkedEnd resetUnderPowerLoss(int cutAt) {
  return daktest::forkChild([cutAt] {
    daktest::powerLossOn();
    gResetWrite = bkioFunctions.writeBuffered;
    gResetWriteSync = bkioFunctions.writeUnBuffered;
    gResetSync = bkioFunctions.sync;
    bkioFunctions.writeBuffered = resetWrite;
    bkioFunctions.writeUnBuffered = resetWriteSync;
    bkioFunctions.sync = resetSync;
    Space s;
    s.env().db.singleUsr = 1;
    for (int64_t n = 2; n <= 7; ++n) {
      uint8_t* b = nullptr;
      const QP q = s.lock(kType2, n, BM_EXCL, &b);
      if (n == 2) {
        bkObjBlk(s.a2, b)->hiWaterBlock = 40;
      } else {
        b[300] ^= 0x5a;
      }
      bmMarkModified(s.ctx(), q, 0);
      s.release(q);
    }
    bmFlushx(s.ctx(), 1);
    CHILD_CHECK(bkioSync(s.ctx()) == 0);
    std::printf("\nFILE %s\n", s.path(kType2).c_str());
    std::fflush(stdout);
    gResetCutAt = cutAt;
    gResetArmed = true;
    CHILD_CHECK(bkResetAreaHiwater(s.ctx(), kType2) == 0);
    std::printf("\nDONE %d\n", gResetEvents);
    std::fflush(stdout);
    daktest::powerLossNow();
  });
}

std::vector<std::vector<char>> firstClusterOnDisk(const std::string& out) {
  const size_t at = out.find("\nFILE ");
  if (at == std::string::npos) return {};
  const std::string path = out.substr(at + 6, out.find('\n', at + 6) - at - 6);
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> all{std::istreambuf_iterator<char>(in), {}};
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  std::vector<std::vector<char>> blocks;
  for (int64_t n = 2; n <= 7 && size_t((n + 1) * 8192) <= all.size(); ++n)
    blocks.emplace_back(all.begin() + n * 8192, all.begin() + (n + 1) * 8192);
  return blocks;
}

}  // namespace

// A power loss at any write or flush of the reset leaves the old object
// block (over its first cluster's other blocks, each old or reset), or the
// whole reset: never the reset object block, whose free chain and mark
// then describe blocks the disk does not hold yet. And the reset is on
// disk when it returns.
TEST(ResetArea, APowerLossLeavesTheOldObjectBlockOrTheWholeReset) {
  const daktest::ForkedEnd whole = resetUnderPowerLoss(0);
  ASSERT_NE(whole.out.find("\nDONE "), std::string::npos) << whole.out;
  const std::vector<std::vector<char>> reset = firstClusterOnDisk(whole.out);
  ASSERT_EQ(reset.size(), 6u);
  // On disk when the reset returned: the mark back at the first cluster's
  // last block.
  int64_t mark = 0;
  std::memcpy(&mark, reset[0].data() + 64 + offsetof(OBJBLK, hiWaterBlock), 8);
  ASSERT_EQ(mark, 7);
  const int events = std::atoi(whole.out.c_str() + whole.out.find("\nDONE ") + 6);
  ASSERT_GT(events, 2);
  for (int cut = 1; cut <= events; ++cut) {
    SCOPED_TRACE("power lost before event " + std::to_string(cut));
    const daktest::ForkedEnd end = resetUnderPowerLoss(cut);
    ASSERT_NE(end.out.find("\nCRASHED\n"), std::string::npos) << end.out;
    ASSERT_EQ(end.out.find("\nDONE "), std::string::npos) << end.out;
    const std::vector<std::vector<char>> seen = firstClusterOnDisk(end.out);
    ASSERT_EQ(seen.size(), 6u);
    if (seen[0] != reset[0]) continue;  // the old object block
    for (size_t i = 1; i < 6; ++i) EXPECT_TRUE(seen[i] == reset[i]) << "block " << i + 2;
  }
}

TEST(ResetArea, ABlockPastTheMarkIsRefused) {
  Space s;
  auto b = s.image(kType2, 9);
  EXPECT_EQ(bkFormatAreaObjBlk(s.ctx(), kType2, s.dbkey(kType2, 9), 0, b.data(), 7), -1);
  EXPECT_EQ(b, s.image(kType2, 9));
  ASSERT_FALSE(s.env().messages.empty());
  EXPECT_NE(s.env().messages.back().format.find("bkFormatAreaObjBlk Error"), std::string::npos);
}

// The refusal names the dbkey and the mark as they are, past 2^31 and
// 2^32 too (an area of millions of blocks has such dbkeys).
TEST(ResetArea, ARefusalShowsWideDbkeysWhole) {
  struct Row {
    int64_t block, hiwater;
  };
  const Row rows[] = {{9, 7},
                      {(int64_t{1} << 25) + 1, 7},
                      {(int64_t{1} << 26) + 3, int64_t{1} << 25},
                      {int64_t{1} << 40, (int64_t{1} << 33) + 1}};
  for (const Row& r : rows) {
    Space s;
    auto b = s.image(kType2, 9);
    const dak::DBKEY d = s.dbkey(kType2, r.block);
    ASSERT_EQ(bkFormatAreaObjBlk(s.ctx(), kType2, d, 0, b.data(), r.hiwater), -1) << r.block;
    ASSERT_FALSE(s.env().messages.empty());
    const std::string line = sttest::shownText(s.env().messages.back());
    EXPECT_NE(line.find("area=" + std::to_string(kType2) + ","), std::string::npos) << line;
    EXPECT_NE(line.find("dbkey=" + std::to_string(d) + ","), std::string::npos) << line;
    EXPECT_NE(line.find("hiwater=" + std::to_string(r.hiwater)), std::string::npos) << line;
  }
}

// An extent's name that already holds an empty file is taken over and
// formatted. One that is a second name of another file (a hard link put in
// the database's folder) is refused: formatting it would write the
// header into the file it shares its bytes with.
TEST(AreaNotes, AnExtentNameThatSharesItsFileWithAnotherIsRefused) {
  Space s;
  uint8_t note[RL_BKAREA_LEN];
  areaNote(note, RL_BKAREA_ADD, kNew, 8, 2);
  prldisp[RL_BKAREA_ADD].doFn(s.ctx(), note, nullptr, 0, nullptr);
  const std::string victim = s.env().path("victim.txt"), p = s.env().path("linked9.d1");
  std::ofstream{victim};
  std::filesystem::create_hard_link(victim, p);
  EXPECT_EQ(bkExtentCreateFile(s.ctx(), 32, kNew, 1, BKETYPE_DATA, p.c_str()), -1);
  EXPECT_EQ(std::filesystem::file_size(victim), 0u);
  EXPECT_EQ(std::filesystem::hard_link_count(victim), 2u);
  // The same name holding a file of its own is formatted.
  std::filesystem::remove(p);
  std::ofstream{p};
  ASSERT_EQ(bkExtentCreateFile(s.ctx(), 32, kNew, 1, BKETYPE_DATA, p.c_str()), 0);
  EXPECT_GT(std::filesystem::file_size(p), 0u);
  prldisp[RL_BKAREA_DELETE].doFn(s.ctx(), note, nullptr, 0, nullptr);
}

}  // namespace areaxtn_test
