// Row blocks: a fresh block's body as it lands in the extent file (read
// back with Python's struct module), the room and slot rules, the handlers'
// directory arithmetic against a decoded model of the block, the
// difference record, and the structural check's refusals.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/log/rlnote.h"
#include "engine/record/notefield.h"
#include "rmfixture.h"
#include "support/oracle.h"
#include "support/forked.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace rmblock_test {
namespace {

using rmtest::Rm;
using rmtest::kType1;
using rmtest::kType2;

TEST(RowBlocks, AFreshBlockFollowsTheFormatRuleInTheExtentFile) {
  for (int32_t area : {kType1, kType2}) {
    SCOPED_TRACE(area);
    Rm r;
    r.sp.begin();
    omdesc o = r.obj(area);
    rmObjectDefaults(r.ctx(), &o);
    const QP q = bkAcRemove1stEntry(r.ctx(), area, o.objectBlock, RMBLK, FREECHN, BK_RMCOUNT_NONE, nullptr);
    ASSERT_NE(q, 0u);
    const int64_t blockNo = bmBuf(r.ctx(), q)->bt_dbkey >> r.sp.area(area)->recbits;
    r.sp.release(q);
    r.sp.commit();
    bmFlushx(r.ctx(), 1);
    const bkAreaDesc* a = r.sp.area(area);
    std::ostringstream py;
    py << "import struct\n"
       << "bs, n, t2, R = " << a->blockSize << ", " << blockNo << ", " << (a->version > 1 ? 1 : 0) << ", "
       << a->recbits << "\n"
       << "b = open('" << r.sp.path(area) << "', 'rb').read()[n * bs:(n + 1) * bs]\n"
       << "typ, chain = struct.unpack_from('<BB', b, 4)\n"
       << "hs = struct.unpack_from('<H', b, 18)[0] if t2 else 16\n"
       << "numdir, freedir, free = struct.unpack_from('<BBH', b, hs)\n"
       << "want = (0, 255 if R > 7 else 2 ** R, bs - hs - 4)\n"
       << "print(typ, int((numdir, freedir, free) == want), numdir, freedir, free, hs)\n";
    const std::string out = daktest::python(py.str());
    std::istringstream in(out);
    int type = 0, same = 0;
    in >> type >> same;
    EXPECT_EQ(type, RMBLK) << out;
    EXPECT_EQ(same, 1) << out;
  }
}

// A body image with the given rows (slot -> data length, 0 for a hole).
struct BodyImage {
  std::vector<uint8_t> block;
  int32_t bodyAt;
};

TEST(RowBlocks, RoomAndSlotRules) {
  Rm r;
  struct Case {
    const char* name;
    int32_t area;
    int numdir, freedir;
    std::vector<int> holes;  // empty entries among numdir
    int32_t free, length, slot;
    int32_t wantFit;
  };
  const Case cases[] = {
      {"whole row fits", kType2, 3, 61, {}, 200, 100, 3, 100},
      {"the worked case: 23 of 100 bytes", kType2, 3, 61, {}, 60, 100, 3, 23},
      {"type I pointer is 4 bytes", kType1, 3, 29, {}, 60, 100, 3, 27},
      {"no reserve without entries", kType2, 0, 64, {}, 60, 100, 0, 48},
      {"no reserve when it would not leave room", kType2, 3, 61, {}, 36, 100, 3, 24},
      {"an existing slot needs only the length prefix", kType2, 3, 62, {1}, 102, 100, 1, 100},
      {"slots beyond numdir cost their entries", kType2, 3, 61, {}, 108, 100, 5, 100},
      {"nothing fits", kType2, 3, 61, {}, 10, 100, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> body(64 + 8192);
    body[0] = uint8_t(c.numdir);
    body[1] = uint8_t(c.freedir);
    rmSetFree(body.data(), uint16_t(c.free));
    for (int s = 0; s < c.numdir; ++s) rmSetDirEntry(body.data(), s, uint16_t(8000 - 10 * s));
    for (int h : c.holes) rmSetDirEntry(body.data(), h, 0);
    EXPECT_EQ(rmFitCheck(r.ctx(), body.data(), c.length, c.slot, c.area), c.wantFit);
  }
  // The slot for a new row: numdir without holes, else the first hole.
  std::vector<uint8_t> body(64);
  body[0] = 3;
  body[1] = 61;
  for (int s = 0; s < 3; ++s) rmSetDirEntry(body.data(), s, uint16_t(8000 - 10 * s));
  EXPECT_EQ(rmFetchDir(r.ctx(), body.data(), kType2), 3);
  rmSetDirEntry(body.data(), 1, 0);
  body[1] = 62;
  EXPECT_EQ(rmFetchDir(r.ctx(), body.data(), kType2), 1);
  EXPECT_EQ(rmRowLimit(8), 255);
  EXPECT_EQ(rmRowLimit(6), 64);
}

// ---- handlers against a decoded model ------------------------------------------------

struct Row {
  uint16_t flags;
  int64_t next;
  std::vector<uint8_t> data;
  bool operator==(const Row&) const = default;
};
using Model = std::map<int, Row>;

// Decodes a row block into its rows, checking the packing on the way.
Model decode(const std::vector<uint8_t>& b, int32_t at, int32_t bs) {
  Model m;
  const uint8_t* body = b.data() + at;
  int32_t used = 0;
  for (int s = 0; s < rmNumdir(body); ++s) {
    const uint16_t e = rmDirEntry(body, s);
    if (!e) continue;
    const int32_t off = e & 0x1fff;
    Row r{uint16_t(e & ~0x1fff), 0, {}};
    int32_t ptr = 0;
    if (e & RM_SPLITREC) {
      ptr = rmPtrWidth(b[off]);
      r.next = ptr == 8 ? int64_t(rmGet64be(&b[off])) : int64_t(rmGet32be(&b[off]));
    }
    const uint16_t len = rmGet16be(&b[off + ptr]);
    // A row may end at the block's last byte: its end is one past the vector.
    r.data.assign(b.data() + off + ptr + 2, b.data() + off + ptr + 2 + len);
    used += std::max<int32_t>(ptr + 2 + len, (e & RM_SPLITREC) ? 0 : 6);
    m[s] = r;
  }
  EXPECT_EQ(at + 4 + 2 * rmNumdir(body) + rmFreeBytes(body) + used, bs) << "rows are packed without gaps";
  return m;
}

// An empty Type II row block of `bs` bytes (block 10 of its area) whose
// body starts at `at`.
std::vector<uint8_t> formattedBlock(Rm& r, int32_t bs, int32_t at) {
  std::vector<uint8_t> b(bs);
  bkBlockHeader h{};
  h.bk_type = RMBLK;
  h.bk_frchn = NOCHN;
  h.bkHeaderSize = 64;
  h.bkDbkey = 10 << 6;
  std::memcpy(b.data(), &h, sizeof h);
  rmFormat(r.ctx(), b.data() + at, bs - at, kType2);
  return b;
}

TEST(RowBlocks, HandlersKeepTheDirectoryArithmetic) {
  Rm r;
  const int32_t bs = 8192, at = 64;
  std::vector<uint8_t> b = formattedBlock(r, bs, at);
  Model model;
  auto note = [&](uint8_t code, int slot, uint16_t flags, int64_t next) {
    std::vector<uint8_t> n(RL_RMCR_LEN);
    rlInitNote(n.data(), RL_RMCR_LEN, code, 3, 2);
    spacefixture::Space::address(n.data(), kType2, 10 << 6);
    std::memcpy(&n[RMN_FLAGS], &flags, 2);
    n[RMN_RECNUM] = uint8_t(slot);
    std::memcpy(&n[RMN_NEXT], &next, 8);
    return n;
  };
  auto insert = [&](int slot, size_t len, uint16_t flags = 0, int64_t next = 0) {
    const std::vector<uint8_t> d = rmtest::rowBytes(len, uint32_t(slot * 7 + len));
    std::vector<uint8_t> n = note(RL_RMCR, slot, flags, next);
    rmDoInsert(r.ctx(), n.data(), b.data(), uint32_t(d.size()), d.data());
    model[slot] = Row{flags, (flags & RM_SPLITREC) ? next : 0, d};
  };
  auto remove = [&](int slot) {
    std::vector<uint8_t> n = note(RL_RMDEL, slot, model[slot].flags, 0);
    const std::vector<uint8_t> d = model[slot].data;
    rmDoDelete(r.ctx(), n.data(), b.data(), uint32_t(d.size()), d.data());
    model.erase(slot);
  };
  const uint8_t* body = b.data() + at;
  EXPECT_EQ(rmFreeBytes(body), bs - at - 4);
  insert(0, 100);
  insert(1, 3);  // a row of 3 bytes takes 6
  insert(2, 40, RM_SPLITREC, 1234);
  EXPECT_EQ(rmFreeBytes(body), bs - at - 4 - 6 - (102 + 6 + 46));
  // Slot 5 of a block with 3 entries: entries 3 and 4 appear empty.
  const int32_t before = rmFreeBytes(body);
  insert(5, 20, RM_SPLITREC, int64_t(uint64_t(1) << 63 | 5000));
  EXPECT_EQ(rmNumdir(body), 6);
  EXPECT_EQ(rmDirEntry(body, 3), 0);
  EXPECT_EQ(rmDirEntry(body, 4), 0);
  EXPECT_EQ(before - rmFreeBytes(body), 6 + (20 + 2 + 8));
  EXPECT_EQ(rmFreedir(body), 64 - 4);  // 4 rows; the two holes stay counted
  EXPECT_EQ(decode(b, at, bs), model);
  // Deleting the lowest row moves nothing; deleting a higher one moves
  // every lower row up by its space.
  const uint16_t offOf0 = rmDirEntry(body, 0) & 0x1fff;
  remove(1);
  EXPECT_EQ(rmDirEntry(body, 0) & 0x1fff, offOf0);
  EXPECT_EQ(decode(b, at, bs), model);
  remove(0);
  EXPECT_EQ(decode(b, at, bs), model);
  // Deleting the last entry drops the trailing holes with it.
  const int32_t free5 = rmFreeBytes(body);
  remove(5);
  EXPECT_EQ(rmNumdir(body), 3);
  EXPECT_EQ(rmFreeBytes(body), free5 + 30 + 2 * 3);
  EXPECT_EQ(decode(b, at, bs), model);
  // The next-pointer notes rewrite only the pointer, in its own width.
  std::vector<uint8_t> x(RL_RMNXTF_LEN);
  rlInitNote(x.data(), RL_RMNXTF_LEN, RL_RMNXTF, 2, 2);
  spacefixture::Space::address(x.data(), kType2, 10 << 6);
  const int64_t nw = 777, old = 1234;
  std::memcpy(&x[RMX_NEXT], &nw, 8);
  std::memcpy(&x[RMX_PREV], &old, 8);
  x[RMX_RECNUM] = 2;
  rmDoNextFrag(r.ctx(), x.data(), b.data(), 0, nullptr);
  model[2].next = 777;
  EXPECT_EQ(decode(b, at, bs), model);
  rmUndoNextFrag(r.ctx(), x.data(), b.data(), 0, nullptr);
  model[2].next = 1234;
  EXPECT_EQ(decode(b, at, bs), model);
  rmBlockError e;
  EXPECT_EQ(rmBlockCheck(b.data(), bs, at, 6, true, &e), 0) << e.msgNumber;
  // Emptied completely, the body is the fresh one again.
  remove(2);
  std::vector<uint8_t> fresh(bs - at);
  rmFormat(r.ctx(), fresh.data(), bs - at, kType2);
  EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), b.begin() + at));
}

TEST(RowBlocks, TheCheckRefusesDamagedBlocks) {
  Rm r;
  const int32_t bs = 8192, at = 64;
  auto sound = [&] {
    std::vector<uint8_t> b(bs);
    b[4] = RMBLK;
    b[5] = NOCHN;
    rmFormat(r.ctx(), b.data() + at, bs - at, kType2);
    // Two rows: 10 bytes at the end, 4 bytes below it.
    uint8_t* body = b.data() + at;
    rmPut16be(&b[bs - 12], 10);
    rmPut16be(&b[bs - 18], 4);
    rmSetDirEntry(body, 0, uint16_t(bs - 12));
    rmSetDirEntry(body, 1, uint16_t(bs - 18));
    body[0] = 2;
    body[1] = 62;
    rmSetFree(body, uint16_t(bs - at - 4 - 4 - 18));
    return b;
  };
  struct Case {
    const char* name;
    void (*damage)(std::vector<uint8_t>&);
    int msg;
  };
  const Case cases[] = {
      {"sound", [](std::vector<uint8_t>&) {}, 0},
      {"not a row block", [](std::vector<uint8_t>& b) { b[4] = IDXBLK; }, 14055},
      {"unknown chain", [](std::vector<uint8_t>& b) { b[5] = 9; }, 14056},
      {"too many entries", [](std::vector<uint8_t>& b) { b[64] = 65; }, 14057},
      {"length past the end", [](std::vector<uint8_t>& b) { rmPut16be(&b[8192 - 12], 11); }, 14059},
      {"length with bit 15", [](std::vector<uint8_t>& b) { rmPut16be(&b[8192 - 18], 0x8004); }, 14059},
      {"rows overlap", [](std::vector<uint8_t>& b) { rmPut16be(&b[8192 - 18], 5); }, 14063},
      {"free too large", [](std::vector<uint8_t>& b) { rmSetFree(b.data() + 64, 8190); }, 0},
      // Free row slots: the row limit (64) less the two rows.
      {"one free slot too many", [](std::vector<uint8_t>& b) { b[64 + 1] = 63; }, 17298},
      {"one free slot too few", [](std::vector<uint8_t>& b) { b[64 + 1] = 61; }, 17298},
      {"a hole counted free", [](std::vector<uint8_t>& b) {
         rmSetDirEntry(b.data() + 64, 2, 0);
         b[64] = 3;
       }, 0},
      {"a hole not counted free", [](std::vector<uint8_t>& b) {
         rmSetDirEntry(b.data() + 64, 2, 0);
         b[64] = 3;
         b[64 + 1] = 61;
       }, 17298},
      // The directory lies below every row: a row may begin where it ends
      // (its third entry a hole here), not on its last entry.
      {"a row right after the directory", [](std::vector<uint8_t>& b) {
         const int dirEnd = 64 + RMB_HEADER + 2 * 3;
         rmSetDirEntry(b.data() + 64, 2, 0);
         b[64] = 3;
         rmPut16be(&b[dirEnd], 4);
         rmSetDirEntry(b.data() + 64, 1, uint16_t(dirEnd));
       }, 0},
      {"a row on the directory's last entry", [](std::vector<uint8_t>& b) {
         rmSetDirEntry(b.data() + 64, 2, 0);
         b[64] = 3;
         rmSetDirEntry(b.data() + 64, 1, uint16_t(64 + RMB_HEADER + 2 * 3 - 2));
       }, 14062},
      {"a row on the directory's last byte", [](std::vector<uint8_t>& b) {
         rmSetDirEntry(b.data() + 64, 2, 0);
         b[64] = 3;
         rmSetDirEntry(b.data() + 64, 1, uint16_t(64 + RMB_HEADER + 2 * 3 - 1));
       }, 14062},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = sound();
    c.damage(b);
    rmBlockError e;
    EXPECT_EQ(rmBlockCheck(b.data(), bs, at, 6, true, &e), c.msg ? -1 : 0);
    EXPECT_EQ(e.msgNumber, c.msg);
  }
  // Rows and free together beyond the block fail the quick check only.
  std::vector<uint8_t> b = sound();
  rmSetFree(b.data() + at, 8190);
  rmBlockError e;
  EXPECT_EQ(rmBlockCheck(b.data(), bs, at, 6, false, &e), -1);
  EXPECT_EQ(e.msgNumber, 14061);
}

TEST(RowBlocks, DifferenceRecords) {
  Rm r;
  struct Case {
    const char* name;
    std::string oldRow, newRow;
    int32_t wantLen;
    std::string oldSpan, newSpan;
  };
  const Case cases[] = {
      {"identical: two empty spans", "abcdef", "abcdef", 10, "", ""},
      {"middle change", "abcXYZdef", "abcQdef", 14, "XYZ", "Q"},
      {"suffix never overlaps the prefix", "aaaa", "aaaaaa", 12, "", "aa"},
      {"all different", "abc", "xyz", 16, "abc", "xyz"},
      {"shrinks to a prefix", "abcdef", "abc", 13, "def", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* o = reinterpret_cast<const uint8_t*>(c.oldRow.data());
    const auto* n = reinterpret_cast<const uint8_t*>(c.newRow.data());
    std::vector<uint8_t> dif(10 + c.oldRow.size() + c.newRow.size());
    const int32_t len = rmGenDif(o, int32_t(c.oldRow.size()), n, int32_t(c.newRow.size()), dif.data());
    ASSERT_EQ(len, c.wantLen);
    int16_t head[5];
    std::memcpy(head, dif.data(), 10);
    EXPECT_EQ(head[0], 1);
    EXPECT_EQ(std::string(dif.begin() + 10, dif.begin() + 10 + head[3]), c.oldSpan);
    EXPECT_EQ(std::string(dif.begin() + 10 + head[3], dif.begin() + len), c.newSpan);
    std::vector<uint8_t> out(c.newRow.size() + 1);
    EXPECT_EQ(rmDoDif(r.ctx(), 1, int32_t(c.oldRow.size()), o, dif.data(), uint32_t(len),
                      int32_t(c.newRow.size()), out.data()),
              int32_t(c.newRow.size()));
    EXPECT_EQ(std::string(out.begin(), out.begin() + c.newRow.size()), c.newRow);
    std::vector<uint8_t> back(c.oldRow.size() + 1);
    EXPECT_EQ(rmDoDif(r.ctx(), 0, int32_t(c.newRow.size()), n, dif.data(), uint32_t(len),
                      int32_t(c.oldRow.size()), back.data()),
              int32_t(c.oldRow.size()));
    EXPECT_EQ(std::string(back.begin(), back.begin() + c.oldRow.size()), c.oldRow);
  }
  // A difference is applied only over the bytes it was made from.
  const std::string a = "abcXYZdef", b = "abcQdef", other = "abcXYWdef";
  std::vector<uint8_t> dif(32), out(16);
  const int32_t len = rmGenDif(reinterpret_cast<const uint8_t*>(a.data()), 9,
                               reinterpret_cast<const uint8_t*>(b.data()), 7, dif.data());
  EXPECT_EQ(rmDoDif(r.ctx(), 1, 9, reinterpret_cast<const uint8_t*>(other.data()), dif.data(), uint32_t(len), 7,
                    out.data()),
            -2);
  // Output never passes the expected length (3837), and what comes back is
  // never the expected length, even where the output reached it exactly
  // before the next part would have passed it ("abc" "XY", then "def").
  EXPECT_GT(rmDoDif(r.ctx(), 1, 9, reinterpret_cast<const uint8_t*>(a.data()), dif.data(), uint32_t(len), 5,
                    out.data()),
            5);
  EXPECT_TRUE(std::all_of(out.begin() + 5, out.end(), [](uint8_t c) { return c == 0; }));
  EXPECT_NE(r.sp.env().find(3837), nullptr);
  const std::string abcdef = "abcdef";
  std::vector<uint8_t> insertXY(RM_DIFF_HEAD);
  const int16_t head[5] = {1, 3, 3, 0, 2};
  std::memcpy(insertXY.data(), head, sizeof head);
  insertXY.push_back('X');
  insertXY.push_back('Y');
  for (int32_t expected : {3, 4, 5, 6, 7}) {
    std::vector<uint8_t> cut(16, 0);
    EXPECT_NE(rmDoDif(r.ctx(), 1, 6, reinterpret_cast<const uint8_t*>(abcdef.data()), insertXY.data(),
                      uint32_t(insertXY.size()), expected, cut.data()),
              expected)
        << "expected " << expected;
    EXPECT_TRUE(std::all_of(cut.begin() + expected, cut.end(), [](uint8_t c) { return c == 0; }));
  }
  std::vector<uint8_t> whole(16, 0);
  EXPECT_EQ(rmDoDif(r.ctx(), 1, 6, reinterpret_cast<const uint8_t*>(abcdef.data()), insertXY.data(),
                    uint32_t(insertXY.size()), 8, whole.data()),
            8);
  EXPECT_EQ(std::string(whole.begin(), whole.begin() + 8), "abcXYdef");
}

// A change note redone over a row of the same length. The expected block is
// made without the difference record: the stored row's bytes overwritten by
// the new row, every other byte of the block as it was. Covers single equal
// spans (changed where they stand), the differences that take the general
// way (two spans, spans of other lengths, a new offset unlike the old one,
// rows longer than the stack buffer) and the same rows redone twice.
TEST(RowBlocks, ChangesOfTheRowLengthGiveTheNewRowAndNothingElse) {
  Rm r;
  const int32_t bs = 8192, at = 64;
  std::vector<uint8_t> b = formattedBlock(r, bs, at);
  auto rowNote = [&](uint8_t code, int slot, uint16_t len) {
    std::vector<uint8_t> n(code == RL_RMCHG ? RL_RMCHG_LEN : RL_RMCR_LEN);
    rlInitNote(n.data(), uint8_t(n.size()), code, 3, 2);
    spacefixture::Space::address(n.data(), kType2, 10 << 6);
    if (code == RL_RMCHG) {
      n[RMC_RECNUM] = uint8_t(slot);
      std::memcpy(&n[RMC_RECSZ], &len, 2);
      std::memcpy(&n[RMC_NEWSZ], &len, 2);
    } else {
      n[RMN_RECNUM] = uint8_t(slot);
    }
    return n;
  };
  // Rows of 1 to 600 bytes in slots 0 to 5.
  const size_t lens[] = {1, 17, 255, 256, 257, 600};
  std::vector<std::vector<uint8_t>> rows;
  for (int slot = 0; slot < 6; ++slot) {
    rows.push_back(rmtest::rowBytes(lens[slot], uint32_t(31 * slot + 5)));
    std::vector<uint8_t> n = rowNote(RL_RMCR, slot, 0);
    rmDoInsert(r.ctx(), n.data(), b.data(), uint32_t(rows[slot].size()), rows[slot].data());
  }
  const uint8_t* body = b.data() + at;
  auto dataOf = [&](int slot) {
    return static_cast<int32_t>(rmDirEntry(body, slot) & 0x1fff) + 2;  // no next pointer
  };
  auto apply = [&](int slot, const std::vector<uint8_t>& dif) {
    std::vector<uint8_t> n = rowNote(RL_RMCHG, slot, uint16_t(rows[slot].size()));
    rmDoChange(r.ctx(), n.data(), b.data(), uint32_t(dif.size()), dif.data());
  };
  auto expectRow = [&](int slot, const std::vector<uint8_t>& before, const std::vector<uint8_t>& newRow) {
    std::vector<uint8_t> want = before;
    std::memcpy(want.data() + dataOf(slot), newRow.data(), newRow.size());
    EXPECT_TRUE(want == b) << "slot " << slot;
    rows[slot] = newRow;
  };
  std::mt19937 rng(20261215);
  for (int round = 0; round < 400; ++round) {
    const int slot = int(rng() % 6);
    std::vector<uint8_t> newRow = rows[slot];
    const size_t len = newRow.size();
    const size_t from = rng() % len, span = 1 + rng() % (len - from);
    for (size_t i = from; i < from + span; ++i) newRow[i] = uint8_t(rng());
    std::vector<uint8_t> dif(RM_DIFF_HEAD + 2 * len);
    dif.resize(size_t(rmGenDif(rows[slot].data(), int32_t(len), newRow.data(), int32_t(len), dif.data())));
    const std::vector<uint8_t> before = b;
    apply(slot, dif);
    expectRow(slot, before, newRow);
  }
  auto entry = [](std::vector<uint8_t>& dif, int16_t oldOff, int16_t newOff, const std::string& o,
                  const std::string& n) {
    const int16_t head[4] = {oldOff, newOff, int16_t(o.size()), int16_t(n.size())};
    const size_t was = dif.size();
    dif.resize(was + 8);
    std::memcpy(dif.data() + was, head, 8);
    dif.insert(dif.end(), o.begin(), o.end());
    dif.insert(dif.end(), n.begin(), n.end());
  };
  auto counted = [](int16_t count) {
    std::vector<uint8_t> d(2);
    std::memcpy(d.data(), &count, 2);
    return d;
  };
  auto text = [&](int slot, size_t from, size_t n) {
    return std::string(rows[slot].begin() + long(from), rows[slot].begin() + long(from + n));
  };
  {
    // Two spans, the first shrinking and the second growing by as much.
    const int slot = 2;
    std::vector<uint8_t> dif = counted(2);
    const std::string a = text(slot, 10, 3), c = text(slot, 40, 1);
    entry(dif, 10, 10, a, "XY");
    entry(dif, 40, 39, c, "PQ");
    std::vector<uint8_t> newRow(rows[slot].begin(), rows[slot].begin() + 10);
    newRow.insert(newRow.end(), {'X', 'Y'});
    newRow.insert(newRow.end(), rows[slot].begin() + 13, rows[slot].begin() + 40);
    newRow.insert(newRow.end(), {'P', 'Q'});
    newRow.insert(newRow.end(), rows[slot].begin() + 41, rows[slot].end());
    const std::vector<uint8_t> before = b;
    apply(slot, dif);
    expectRow(slot, before, newRow);
  }
  {
    // Spans of unequal lengths at both ends, then one whose new offset
    // differs from the old (redo places it by the old one).
    const int slot = 4;
    const size_t len = rows[slot].size();
    // Remove 4 bytes at the end and put 4 at the start in one record.
    std::vector<uint8_t> two = counted(2);
    entry(two, 0, 0, "", "ABCD");
    entry(two, int16_t(len - 4), int16_t(len), text(slot, len - 4, 4), "");
    std::vector<uint8_t> newRow = {'A', 'B', 'C', 'D'};
    newRow.insert(newRow.end(), rows[slot].begin(), rows[slot].end() - 4);
    std::vector<uint8_t> before = b;
    apply(slot, two);
    expectRow(slot, before, newRow);
    std::vector<uint8_t> moved = counted(1);
    entry(moved, 7, 9, text(slot, 7, 3), "xyz");
    newRow = rows[slot];
    std::memcpy(newRow.data() + 7, "xyz", 3);
    before = b;
    apply(slot, moved);
    expectRow(slot, before, newRow);
  }
  rmBlockError e;
  EXPECT_EQ(rmBlockCheck(b.data(), bs, at, 6, true, &e), 0) << e.msgNumber;
  // A difference made from other bytes than the stored ones is fatal, and
  // changes nothing before it ends the process.
  {
    const int slot = 1;
    std::vector<uint8_t> dif = counted(1);
    std::string wrong = text(slot, 3, 5);
    wrong[2] ^= 0x40;
    entry(dif, 3, 3, wrong, "abcde");
    const std::vector<uint8_t> before = b;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      apply(slot, dif);
      daktest::childExit(b == before ? 3 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4))
        << "the refused change returned";
  }
}

// An equal span is compared with the stored bytes and written over them
// where it stands, whatever its length: short spans take word loads that
// overlap, so every length from 1 to 24 at several offsets, a stored byte
// differing at the span's first, middle or last position (fatal, nothing
// changed),
// and the oracle a plain copy of the new bytes into the row.
TEST(RowBlocks, EqualSpansOfEveryShortLengthAreComparedAndWrittenWhole) {
  Rm r;
  const int32_t bs = 8192, at = 64;
  std::vector<uint8_t> b = formattedBlock(r, bs, at);
  const std::vector<uint8_t> row = rmtest::rowBytes(48, 77);
  std::vector<uint8_t> n(RL_RMCR_LEN);
  rlInitNote(n.data(), RL_RMCR_LEN, RL_RMCR, 3, 2);
  spacefixture::Space::address(n.data(), kType2, 10 << 6);
  rmDoInsert(r.ctx(), n.data(), b.data(), uint32_t(row.size()), row.data());
  const int32_t data = static_cast<int32_t>(rmDirEntry(b.data() + at, 0) & 0x1fff) + 2;
  auto change = [&](int16_t off, const std::vector<uint8_t>& oldSpan, const std::vector<uint8_t>& newSpan) {
    std::vector<uint8_t> c(RL_RMCHG_LEN);
    rlInitNote(c.data(), RL_RMCHG_LEN, RL_RMCHG, 3, 2);
    spacefixture::Space::address(c.data(), kType2, 10 << 6);
    const uint16_t len = uint16_t(row.size());
    std::memcpy(&c[RMC_RECSZ], &len, 2);
    std::memcpy(&c[RMC_NEWSZ], &len, 2);
    const int16_t head[5] = {1, off, off, int16_t(oldSpan.size()), int16_t(newSpan.size())};
    std::vector<uint8_t> dif(sizeof head);
    std::memcpy(dif.data(), head, sizeof head);
    dif.insert(dif.end(), oldSpan.begin(), oldSpan.end());
    dif.insert(dif.end(), newSpan.begin(), newSpan.end());
    rmDoChange(r.ctx(), c.data(), b.data(), uint32_t(dif.size()), dif.data());
  };
  std::mt19937 rng(515);
  for (int16_t off : {0, 1, 5}) {
    for (size_t len = 1; len <= 24; ++len) {
      SCOPED_TRACE(::testing::Message() << "offset " << off << " length " << len);
      const std::vector<uint8_t> stored(b.begin() + data + off, b.begin() + data + off + long(len));
      std::vector<uint8_t> fresh(len);
      for (uint8_t& x : fresh) x = uint8_t(rng());
      for (int wrongAt : {0, int(len) / 2, int(len) - 1}) {
        std::vector<uint8_t> wrong = stored;
        wrong[size_t(wrongAt)] ^= 0x20;
        const std::vector<uint8_t> before = b;
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          change(off, wrong, fresh);
          daktest::childExit(b == before ? 3 : 4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_FALSE(WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4))
            << "a span over other bytes was taken, byte " << wrongAt;
      }
      std::vector<uint8_t> want = b;
      std::memcpy(want.data() + data + off, fresh.data(), len);
      change(off, stored, fresh);
      EXPECT_TRUE(want == b);
    }
  }
}

// Redo of a damaged note: an insert for a slot at or past the row limit (its
// rowid would be the next block's) and a delete whose data length is not
// the stored row's are fatal, and change nothing first.
TEST(RowBlocks, NotesThatDoNotFitTheBlockAreFatalAndChangeNothing) {
  Rm r;
  const int32_t bs = 8192, at = 64;
  std::vector<uint8_t> b = formattedBlock(r, bs, at);
  const int limit = rmRowLimit(r.sp.area(kType2)->recbits);
  auto note = [&](uint8_t code, int slot) {
    std::vector<uint8_t> n(RL_RMCR_LEN);
    rlInitNote(n.data(), RL_RMCR_LEN, code, 3, 2);
    spacefixture::Space::address(n.data(), kType2, 10 << 6);
    n[RMN_RECNUM] = uint8_t(slot);
    return n;
  };
  const std::vector<uint8_t> d = rmtest::rowBytes(40, 3);
  // The last slot below the limit takes a row.
  std::vector<uint8_t> last = note(RL_RMCR, limit - 1);
  rmDoInsert(r.ctx(), last.data(), b.data(), uint32_t(d.size()), d.data());
  ASSERT_EQ(rmNumdir(b.data() + at), limit);
  auto refused = [&](const std::function<void()>& change, const std::string& what) {
    const std::vector<uint8_t> before = b;
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      change();
      daktest::childExit(b == before ? 3 : 4);
    });
    EXPECT_FALSE(end.status == 0 || end.status == 3 || end.status == 4) << what << " returned: " << end.out;
  };
  for (int slot : {limit, 255}) {
    std::vector<uint8_t> n = note(RL_RMCR, slot);
    refused([&] { rmDoInsert(r.ctx(), n.data(), b.data(), uint32_t(d.size()), d.data()); },
            "insert into slot " + std::to_string(slot));
  }
  for (size_t len : {size_t{39}, size_t{41}, size_t{0}}) {
    std::vector<uint8_t> n = note(RL_RMDEL, limit - 1);
    const std::vector<uint8_t> other = rmtest::rowBytes(len, 3);
    refused([&] { rmDoDelete(r.ctx(), n.data(), b.data(), uint32_t(other.size()), other.data()); },
            "delete of " + std::to_string(len) + " bytes");
  }
  std::vector<uint8_t> del = note(RL_RMDEL, limit - 1);
  rmDoDelete(r.ctx(), del.data(), b.data(), uint32_t(d.size()), d.data());
  EXPECT_EQ(rmNumdir(b.data() + at), 0);
}

// Mend: a row goes just below the lowest row, where the block's free
// count says that is. A damaged count that puts that place past the
// block's end is refused (17292) before a byte is written; the insert had
// written the row past the block.
TEST(RowBlocks, AnInsertIntoABlockWhoseFreeCountPassesItsEndIsFatalAndWritesNothing) {
  Rm r;
  const int32_t bs = 8192, at = 64;
  const std::vector<uint8_t> d = rmtest::rowBytes(40, 3);
  for (const uint16_t free : {uint16_t(bs - at - 4 + 1), uint16_t(bs), uint16_t{0xFFFF}}) {
    SCOPED_TRACE("free count " + std::to_string(free));
    // The block, then a guard area that must stay as it is.
    void* mem = ::mmap(nullptr, 2 * bs, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    uint8_t* shared = static_cast<uint8_t*>(mem);
    const std::vector<uint8_t> b = formattedBlock(r, bs, at);
    std::memcpy(shared, b.data(), b.size());
    std::memset(shared + bs, 0xC3, bs);
    rmSetFree(shared + at, free);
    const std::vector<uint8_t> before(shared, shared + 2 * bs);
    std::vector<uint8_t> n(RL_RMCR_LEN);
    rlInitNote(n.data(), RL_RMCR_LEN, RL_RMCR, 3, 2);
    spacefixture::Space::address(n.data(), kType2, 10 << 6);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      r.sp.env().echo = true;
      rmDoInsert(r.ctx(), n.data(), shared, uint32_t(d.size()), d.data());
      std::printf("SURVIVED\n");
    });
    EXPECT_NE(end.out.find("MSG 17292"), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos) << end.out;
    EXPECT_EQ(std::vector<uint8_t>(shared, shared + 2 * bs), before);
    ::munmap(mem, 2 * bs);
  }
}

// Mend: a split row's next pointer is stored in 4 bytes when the note's
// value has no top bit (a value below 2^31), in 8 with the top bit marked
// otherwise (a negative value). A value from 2^31 up without the mark fits
// neither: it is refused (17292) before a byte is written. The insert had
// cut it to 4 bytes whose first could carry the 8-byte mark, so that the
// delete undoing it took the row for 4 bytes longer than it was and left
// the free count wrong. The values either side of the limit go in and come
// out again.
TEST(RowBlocks, ASplitRowsNextPointerThatFitsNeitherWidthIsFatalAndWritesNothing) {
  Rm r;
  const int32_t bs = 8192, at = 64;
  const std::vector<uint8_t> d = rmtest::rowBytes(40, 3);
  struct Case {
    int64_t next;
    bool refused;
  } cases[] = {
      {0, false},
      {0x7fffffff, false},
      {int64_t(0x80000000), true},
      {int64_t(0x000000ff0000ff00), true},
      {int64_t(0x7fffffffffffffff), true},
      {int64_t(uint64_t{1} << 63 | 0x12345), false},  // the 8-byte form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("next " + std::to_string(c.next));
    std::vector<uint8_t> b = formattedBlock(r, bs, at);
    const std::vector<uint8_t> before = b;
    std::vector<uint8_t> n(RL_RMCR_LEN);
    rlInitNote(n.data(), RL_RMCR_LEN, RL_RMCR, 3, 2);
    spacefixture::Space::address(n.data(), kType2, 10 << 6);
    notePut<uint16_t>(n.data() + RMN_FLAGS, RM_SPLITREC);
    notePut<int64_t>(n.data() + RMN_NEXT, c.next);
    if (!c.refused) {
      rmDoInsert(r.ctx(), n.data(), b.data(), uint32_t(d.size()), d.data());
      EXPECT_NE(b, before);
      rmDoDelete(r.ctx(), n.data(), b.data(), uint32_t(d.size()), d.data());
      EXPECT_EQ(b, before) << "the delete gives back the block the insert found";
      continue;
    }
    // In memory the child shares, so that what it wrote shows here.
    void* mem = ::mmap(nullptr, bs, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    uint8_t* shared = static_cast<uint8_t*>(mem);
    std::memcpy(shared, b.data(), bs);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      r.sp.env().echo = true;
      rmDoInsert(r.ctx(), n.data(), shared, uint32_t(d.size()), d.data());
      std::printf("SURVIVED\n");
    });
    EXPECT_NE(end.out.find("MSG 17292"), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos) << end.out;
    EXPECT_EQ(std::vector<uint8_t>(shared, shared + bs), before);
    ::munmap(mem, bs);
  }
}

// Mend: a change note's row lies where its directory entry says, inside
// the rows. An entry that puts the row below them (over the block and row
// headers) or puts the row or its stored length past the block's end is
// refused (17292), forward and backward, before a byte is read or
// written; the handlers had read and written past the block.
TEST(RowBlocks, AChangeOfARowOutsideTheRowsIsFatalAndWritesNothing) {
  Rm r;
  const int32_t bs = 8192, at = 64;
  const std::vector<uint8_t> row = rmtest::rowBytes(40, 3);
  std::vector<uint8_t> b = formattedBlock(r, bs, at);
  std::vector<uint8_t> cr(RL_RMCR_LEN);
  rlInitNote(cr.data(), RL_RMCR_LEN, RL_RMCR, 3, 2);
  spacefixture::Space::address(cr.data(), kType2, 10 << 6);
  rmDoInsert(r.ctx(), cr.data(), b.data(), uint32_t(row.size()), row.data());
  // A difference that changes the row's first byte, the length kept.
  std::vector<uint8_t> changed = row;
  changed[0] ^= 0xff;
  std::vector<uint8_t> dif(RM_DIFF_HEAD + 2 * row.size());
  dif.resize(size_t(rmGenDif(row.data(), int32_t(row.size()), changed.data(), int32_t(changed.size()), dif.data())));
  std::vector<uint8_t> n(RL_RMCHG_LEN);
  rlInitNote(n.data(), RL_RMCHG_LEN, RL_RMCHG, 3, 2);
  spacefixture::Space::address(n.data(), kType2, 10 << 6);
  notePut<uint16_t>(n.data() + RMC_RECSZ, uint16_t(row.size()));
  notePut<uint16_t>(n.data() + RMC_NEWSZ, uint16_t(row.size()));
  for (const uint16_t offset : {uint16_t{8191}, uint16_t{8190}, uint16_t{10}, uint16_t{at}}) {
    for (const bool forward : {true, false}) {
      SCOPED_TRACE("row offset " + std::to_string(offset) + (forward ? " forward" : " backward"));
      void* mem = ::mmap(nullptr, 2 * bs, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
      ASSERT_NE(mem, MAP_FAILED);
      uint8_t* shared = static_cast<uint8_t*>(mem);
      std::memcpy(shared, b.data(), b.size());
      // The block's last two bytes read as the length of a row of 40 bytes,
      // which the bytes past the block hold.
      shared[bs - 2] = 0;
      shared[bs - 1] = 40;
      std::memset(shared + bs, 0, bs);
      std::memcpy(shared + bs, row.data(), row.size());
      rmSetDirEntry(shared + at, 0, offset);
      const std::vector<uint8_t> before(shared, shared + 2 * bs);
      const daktest::ForkedEnd end = daktest::forkChild([&] {
        r.sp.env().echo = true;
        (forward ? rmDoChange : rmUndoChange)(r.ctx(), n.data(), shared, uint32_t(dif.size()), dif.data());
        std::printf("SURVIVED\n");
      });
      EXPECT_NE(end.out.find("MSG 17292"), std::string::npos) << end.out;
      EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos) << end.out;
      EXPECT_EQ(std::vector<uint8_t>(shared, shared + 2 * bs), before);
      ::munmap(mem, 2 * bs);
    }
  }
}

// Mend: a next-fragment note's row lies among the rows. A split row's slot
// that names a place below them (the block or row header, the directory)
// is refused (17292), forward and backward, before the pointer is written;
// the handlers had written it over the block's header.
TEST(RowBlocks, ANextPointerOfARowBelowTheRowsIsFatalAndWritesNothing) {
  Rm r;
  const int32_t bs = 8192, at = 64;
  std::vector<uint8_t> b = formattedBlock(r, bs, at);
  std::vector<uint8_t> n(RL_RMNXTF_LEN);
  rlInitNote(n.data(), RL_RMNXTF_LEN, RL_RMNXTF, 3, 2);
  spacefixture::Space::address(n.data(), kType2, 10 << 6);
  notePut<int64_t>(n.data() + RMX_NEXT, 77);
  notePut<int64_t>(n.data() + RMX_PREV, 55);
  // One slot in use, the rest of the block free.
  b[at + RMB_NUMDIR] = 1;
  rmSetFree(b.data() + at, uint16_t(rmFreeBytes(b.data() + at) - 2));
  for (const uint16_t offset : {uint16_t{0}, uint16_t{10}, uint16_t{at}, uint16_t{at + 4}}) {
    for (const bool forward : {true, false}) {
      SCOPED_TRACE("row offset " + std::to_string(offset) + (forward ? " forward" : " backward"));
      void* mem = ::mmap(nullptr, bs, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
      ASSERT_NE(mem, MAP_FAILED);
      uint8_t* shared = static_cast<uint8_t*>(mem);
      std::memcpy(shared, b.data(), b.size());
      rmSetDirEntry(shared + at, 0, uint16_t(RM_SPLITREC | offset));
      const std::vector<uint8_t> before(shared, shared + bs);
      const daktest::ForkedEnd end = daktest::forkChild([&] {
        r.sp.env().echo = true;
        (forward ? rmDoNextFrag : rmUndoNextFrag)(r.ctx(), n.data(), shared, 0, nullptr);
        std::printf("SURVIVED\n");
      });
      EXPECT_NE(end.out.find("MSG 17292"), std::string::npos) << end.out;
      EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos) << end.out;
      EXPECT_EQ(std::vector<uint8_t>(shared, shared + bs), before);
      ::munmap(mem, bs);
    }
  }
}

// The undo of a change that meets a row of another length than the change
// left is fatal and changes nothing, even where the difference would still
// apply to the bytes it names; over the row the change left it gives back
// the old row.
TEST(RowBlocks, UndoOfAChangeOverARowOfAnotherLengthIsFatal) {
  Rm r;
  const int32_t bs = 8192, at = 64;
  std::vector<uint8_t> b = formattedBlock(r, bs, at);
  auto bytes = [](const char* s) { return reinterpret_cast<const uint8_t*>(s); };
  auto insert = [&](int slot, const char* s) {
    std::vector<uint8_t> n(RL_RMCR_LEN);
    rlInitNote(n.data(), RL_RMCR_LEN, RL_RMCR, 3, 2);
    spacefixture::Space::address(n.data(), kType2, 10 << 6);
    n[RMN_RECNUM] = uint8_t(slot);
    rmDoInsert(r.ctx(), n.data(), b.data(), uint32_t(std::strlen(s)), bytes(s));
  };
  auto rowAt = [&](int slot) {
    const int32_t off = rmDirEntry(b.data() + at, slot) & 0x1fff;
    const int32_t len = rmGet16be(b.data() + off);
    return std::string(reinterpret_cast<const char*>(b.data() + off + 2), size_t(len));
  };
  insert(0, "AAAABC");  // not what the change left
  insert(1, "AAAAB");   // what it left
  // The change of "AAAA" into "AAAAB".
  std::vector<uint8_t> dif(RM_DIFF_HEAD + 1);
  ASSERT_EQ(rmGenDif(bytes("AAAA"), 4, bytes("AAAAB"), 5, dif.data()), RM_DIFF_HEAD + 1);
  auto change = [&](int slot) {
    std::vector<uint8_t> c(RL_RMCHG_LEN);
    rlInitNote(c.data(), RL_RMCHG_LEN, RL_RMCHG, 3, 2);
    spacefixture::Space::address(c.data(), kType2, 10 << 6);
    c[RMC_RECNUM] = uint8_t(slot);
    const uint16_t oldsz = 4, newsz = 5;
    std::memcpy(&c[RMC_RECSZ], &oldsz, 2);
    std::memcpy(&c[RMC_NEWSZ], &newsz, 2);
    return c;
  };
  std::vector<uint8_t> wrong = change(0);
  const std::vector<uint8_t> before = b;
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    rmUndoChange(r.ctx(), wrong.data(), b.data(), uint32_t(dif.size()), dif.data());
    daktest::childExit(b == before ? 3 : 4);
  });
  EXPECT_FALSE(end.status == 0 || end.status == 3 || end.status == 4) << "the undo returned: " << end.out;
  std::vector<uint8_t> right = change(1);
  rmUndoChange(r.ctx(), right.data(), b.data(), uint32_t(dif.size()), dif.data());
  EXPECT_EQ(rowAt(1), "AAAA");
  EXPECT_EQ(rowAt(0), "AAAABC");
  // Its redo over that row warns (11098) and goes on; the difference then
  // makes "AAAA" "B" "BC", two bytes more than the note's new length, and
  // ends fatally (11099) rather than keep a row cut at that length.
  const std::vector<uint8_t> unchanged = b;
  const daktest::ForkedEnd redo = daktest::forkChild([&] {
    rmDoChange(r.ctx(), wrong.data(), b.data(), uint32_t(dif.size()), dif.data());
    daktest::childExit(b == unchanged ? 3 : 4);
  });
  EXPECT_EQ(redo.status, 2) << "the redo did not end fatally: " << redo.out;
}

// A difference whose span runs past the current row is refused, even where
// the bytes after the row (another row's, in a block) are the span's: in
// either direction, with room in the output for whatever it might make.
TEST(RowBlocks, ADifferenceOverBytesPastTheRowIsRefused) {
  Rm r;
  // The row is "abcd"; "ef" lies after it in memory.
  const std::string memory = "abcdef";
  const auto* cur = reinterpret_cast<const uint8_t*>(memory.data());
  for (int direction : {1, 0}) {
    SCOPED_TRACE(direction);
    for (int16_t off : {int16_t{3}, int16_t{4}}) {
      const int16_t spanLen = int16_t(6 - off);
      // The span of the side being replaced covers memory[off..6); the other
      // side's span is "XY".
      const int16_t head[5] = {1, off, off, direction ? spanLen : int16_t{2}, direction ? int16_t{2} : spanLen};
      std::vector<uint8_t> dif(sizeof head);
      std::memcpy(dif.data(), head, sizeof head);
      const std::string replaced = memory.substr(size_t(off));
      const std::string first = direction ? replaced : "XY";
      const std::string second = direction ? "XY" : replaced;
      dif.insert(dif.end(), first.begin(), first.end());
      dif.insert(dif.end(), second.begin(), second.end());
      for (int32_t expected : {4, off + 2, 8}) {
        std::vector<uint8_t> out(16);
        EXPECT_EQ(rmDoDif(r.ctx(), direction, 4, cur, dif.data(), uint32_t(dif.size()), expected, out.data()), -1)
            << "offset " << off << " expected " << expected;
      }
    }
  }
}

}  // namespace
}  // namespace rmblock_test
}  // namespace dak
