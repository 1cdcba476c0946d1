// Block-replace notes: what the note carries, undo and redo over the log's
// own copy of the note, the fatal refusals, and the block-note checks.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/log/rlnotetrace.h"
#include "engine/storage/bkrepl.h"
#include "logtest.h"
#include "support/forked.h"

using namespace dak;
using logtest::LogPool;

// Pushes one change through the whole path: bkReplace writes the note, readBack returns it from
// the log, and those very bytes go to the undo and redo functions in the dispatch table, so a note
// built or stored wrongly fails here too.
TEST(BlockReplace, UndoRestoresTheBlockAndRedoReappliesIt) {
  struct Case {
    uint16_t version;
    uint32_t offset, len;
  };
  // Type I and Type II blocks; one byte, the largest run, a run ending at
  // the block's last byte.
  for (const Case& c : {Case{1, 16, 1}, Case{1, 300, 217}, Case{2, 1024 - 217, 217}, Case{2, 64, 80}}) {
    SCOPED_TRACE(::testing::Message() << c.version << " " << c.offset << " " << c.len);
    bmtest::Options o;
    o.version = c.version;
    LogPool lp(o);
    const QP q = lp.p.lock(0, 6, BM_EXCL);
    uint8_t* block = lp.p.buf(q)->bt_pblk;
    // The bytes below 64 stay as the pool made them. Above that, 7 shares no factor with 256, so
    // no value repeats within 256 bytes and a restore at a shifted position shows.
    for (int i = 64; i < 1024; ++i) block[i] = static_cast<uint8_t>(i * 7);
    const std::vector<uint8_t> before(block, block + 1024);
    std::vector<uint8_t> bytes(c.len);
    for (uint32_t i = 0; i < c.len; ++i) bytes[i] = static_cast<uint8_t>(0xc3 ^ i);
    bkReplace(lp.p.as(0), q, block + c.offset, bytes.data(), c.len);
    EXPECT_EQ(std::memcmp(block + c.offset, bytes.data(), c.len), 0);
    const std::vector<uint8_t> after(block, block + 1024);

    const auto r = lp.readBack();
    ASSERT_EQ(r.notes.size(), 1u);
    const logtest::Rec& n = r.notes[0];
    EXPECT_EQ(n.code, RL_BKREPL);
    EXPECT_EQ(n.flags, RL_PHY);
    // The fixed part is 38 bytes plus the old bytes, then come the new bytes and 4 more: a run of
    // 1 gives 39 + 1 + 4 = 44, a run of 217 gives 255 + 217 + 4 = 476.
    EXPECT_EQ(n.total, (c.len + 38) + c.len + 4);
    EXPECT_EQ(n.area, 7);
    EXPECT_EQ(n.dbkey, bmtest::dbk(6));
    // The block's update counter is the four bytes at offset 12. It is read from the copy taken
    // earlier, because bkReplace has already moved the one in the block.
    uint32_t counterBefore;
    std::memcpy(&counterBefore, before.data() + 12, 4);
    EXPECT_EQ(n.updctr, counterBefore + 1);
    std::vector<uint8_t> note = logtest::unhex(n.noteHex);
    const std::vector<uint8_t> data = logtest::unhex(n.dataHex);
    EXPECT_EQ(data, bytes);
    // The note's old bytes are the block's before the change.
    EXPECT_EQ(std::vector<uint8_t>(note.begin() + 34, note.begin() + 34 + c.len),
              std::vector<uint8_t>(before.begin() + c.offset, before.begin() + c.offset + c.len));

    // Undo restores every byte the change touched; the update counter and
    // the backup counter (bk_incr) that marking the buffer changed stay.
    prldisp[RL_BKREPL].undoFn(lp.p.as(0), note.data(), block, c.len, data.data());
    // Only this copy is patched with the old counters; the block keeps the new ones. The lowest
    // offset replaced is 16, so the patched bytes 6-7 and 12-15 cannot hide a failed restore.
    std::vector<uint8_t> restored(block, block + 1024);
    std::memcpy(restored.data() + 6, before.data() + 6, 2);
    std::memcpy(restored.data() + 12, before.data() + 12, 4);
    EXPECT_EQ(restored, before);
    prldisp[RL_BKREPL].doFn(lp.p.as(0), note.data(), block, c.len, data.data());
    std::vector<uint8_t> redone(block, block + 1024);
    // Compared without patching: undo left both counters at their values after the change, so redo
    // must not move them again.
    EXPECT_EQ(redone, after);
    lp.p.release(0, q);
  }
}

namespace {
// Globals, because the exit callback is a plain function pointer and cannot capture the block or
// its saved copy. Both must be set before the call that is refused.
const uint8_t* gBlock;
std::vector<uint8_t> gSaved;
// Runs on the fatal exit and compares the whole block, counters included, so even marking the
// buffer changed before the refusal would print CHANGED.
void exitReport(int, int status) {
  std::printf("EXIT %d %s\n", status,
              std::memcmp(gBlock, gSaved.data(), gSaved.size()) == 0 ? "UNCHANGED" : "CHANGED");
  std::fflush(stdout);
  daktest::childExit(status);
}
}  // namespace

TEST(BlockReplace, RefusalsAreFatalAndChangeNothing) {
  struct Case {
    const char* what;
    int32_t offset;
    uint32_t len;
    const char* message;
  };
  // The first refusal is about the note: 218 + 38 = 256, where 217 still gives 255. The others are
  // about the block: 1000 + 100 = 1100, and 808 + 217 = 1025, against 1024 bytes.
  const Case cases[] = {
      {"one byte longer than a note holds", 100, 218, "MSG 4133 |256|0"},
      {"runs past the block", 1000, 100, "MSG 17261 |1000|100|1024|7|"},
      {"one byte past the block", 1024 - 216, 217, "MSG 17261 |808|217|1024|7|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daktest::ForkedEnd end = daktest::forkChild([&] {
      LogPool lp;
      lp.p.env.echo = true;
      // Prints if a note gets as far as the trace; the parent requires that it did not, so the
      // refusal has to come first.
      rlSetNoteTrace([](dsmContext*, const uint8_t*, uint32_t) { std::printf("TRACED\n"); });
      const QP q = lp.p.lock(0, 6, BM_EXCL);
      uint8_t* block = lp.p.buf(q)->bt_pblk;
      gBlock = block;
      gSaved.assign(block, block + 1024);
      dsmContextSetVoidFunction(lp.p.env.ctx, DSM_TAGCONTEXT_EXIT_CALLBACK,
                                reinterpret_cast<dsmVoidFunction>(&exitReport));
      std::vector<uint8_t> bytes(c.len, 0xee);
      bkReplace(lp.p.as(0), q, block + c.offset, bytes.data(), c.len);
      std::printf("SURVIVED\n");
    });
    // The status is the one exitReport was handed and passed on, so 2 also shows that the exit
    // went through the callback.
    EXPECT_EQ(end.status, 2) << end.out;
    EXPECT_NE(end.out.find(c.message), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("UNCHANGED"), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("TRACED"), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos);
  }
}

TEST(BlockNoteVerify, ReportsEachBadField) {
  struct Case {
    const char* what;
    uint8_t code;
    uint8_t fixed;
    uint32_t dlen;
    // Fields not listed stay zero, which some cases rely on: the chain note with zero types sets
    // only its byte at 48.
    std::vector<std::pair<size_t, std::vector<uint8_t>>> fields;  // native bytes at offsets
    std::vector<std::pair<int, std::string>> reports;              // number, field
  };
  auto u16 = [](uint16_t v) { std::vector<uint8_t> b(2); std::memcpy(b.data(), &v, 2); return b; };
  auto i32 = [](int32_t v) { std::vector<uint8_t> b(4); std::memcpy(b.data(), &v, 4); return b; };
  auto i64 = [](int64_t v) { std::vector<uint8_t> b(8); std::memcpy(b.data(), &v, 8); return b; };
  // For a replace, offset plus dlen is held against 8192: 8000 + 200 = 8200 reports dlen alone,
  // while offset 8193 with no data is past the end by itself and reports both fields.
  const std::vector<Case> cases = {
      {"replace inside", 4, 48, 10, {{32, u16(100)}}, {}},
      {"replace running past 8192", 4, 238, 200, {{32, u16(8000)}}, {{14231, "dlen"}}},
      {"replace offset past 8192", 4, 48, 0, {{32, u16(8193)}}, {{14230, "offset"}, {14231, "dlen"}}},
      {"area add with cluster size 0", 48, 64,  0,
       {{32, i32(7)}, {36, i32(4096)}, {40, i32(6)}, {44, u16(6)}, {46, u16(0)}, {48, u16(2)}},
       {{14230, "areaClusterSize"}}},
      {"area add sound", 48, 64, 0,
       {{32, i32(7)}, {36, i32(4096)}, {40, i32(6)}, {44, u16(6)}, {46, u16(8)}, {48, u16(7)}}, {}},
      {"chain 3 ends the chain note's tests", 6, 56, 0, {{48, {3}}}, {}},
      {"chain note with zero types", 6, 56, 0, {{48, {1}}}, {{14233, "newtype"}, {14233, "oldtype"}}},
      {"negative dbkeys", 24, 56, 0, {{32, i64(-1)}, {48, i64(-5)}}, {{14232, "top"}, {14232, "bot"}}},
      {"extent create of a bad kind", 49, 64, 0,
       {{40, i32(9)}, {44, i32(1)}, {48, i32(6)}, {56, {5}}}, {{14233, "extentType"}}},
      {"write object block always shows its flag", 50, 64, 0,
       {{32, i64(1)}, {40, i32(1)}, {48, i64(1)}, {62, u16(3)}}, {{14230, "flag"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogPool lp;
    std::vector<uint8_t> note(c.fixed);
    rlInitNote(note.data(), c.fixed, c.code, RL_PHY, 1);
    // The area is stored high byte first, so the last of its four bytes makes it 7. Left at 0 it
    // would be a counted header finding and break the check for zero errors.
    note[RLN_AREA + 3] = 7;  // a sound area
    for (const auto& [at, bytes] : c.fields) std::memcpy(note.data() + at, bytes.data(), bytes.size());
    // Starts at -1 so that the 0 expected below proves the verifier set it.
    int errors = -1;
    std::vector<uint8_t> data(c.dlen);
    prldisp[c.code].verifyFn(lp.p.as(0), note.data(), nullptr, c.dlen, data.data(), &errors);
    EXPECT_EQ(errors, 0);  // field findings do not count
    std::vector<std::pair<int, std::string>> got;
    // Keeps the field findings in the order they were sent, so a case fails on a missing, extra or
    // reordered report.
    for (const auto& m : lp.p.env.messages) {
      if (m.number >= 14230 && m.number <= 14234) got.push_back({m.number, m.args.size() > 1 ? m.args[1] : ""});
    }
    EXPECT_EQ(got, c.reports);
  }
}

TEST(BlockNoteVerify, HeaderFindingsAreCounted) {
  LogPool lp;
  std::vector<uint8_t> note(48);
  rlInitNote(note.data(), 48, RL_BKREPL, RL_PHY, 1);
  // All bits set reads as -1 in either byte order.
  std::memset(note.data() + RLN_DBKEY, 0xff, 8);  // dbkey -1
  note[RLN_AREA + 3] = 3;                          // area 3: outside 6 to 32000
  int errors = 0;
  bkNoteVerify(lp.p.as(0), note.data(), nullptr, 0, nullptr, &errors);
  EXPECT_EQ(errors, 3);
  EXPECT_EQ(lp.p.env.count(14095), 1);
  EXPECT_EQ(lp.p.env.count(14099), 1);
  EXPECT_EQ(lp.p.env.count(14101), 1);
  // Without "P" or "U" the area is not the verifier's concern.
  lp.p.env.messages.clear();
  // The area is still 3 here; only the flags and the dbkey change, so silence shows that the flags
  // decide whether the area is checked.
  rlSetNoteFlags(note.data(), 0);
  std::memset(note.data() + RLN_DBKEY, 0, 8);
  bkNoteVerify(lp.p.as(0), note.data(), nullptr, 0, nullptr, &errors);
  // The count was 3 before this call, so each run sets it afresh and does not add to it.
  EXPECT_EQ(errors, 0);
  EXPECT_TRUE(lp.p.env.messages.empty());
  // A code without a row is one finding, read through no row.
  note[RLN_CODE] = 200;
  // Goes through the general entry, since code 200 has no row from which to take a verify
  // function.
  rlNoteVerify(lp.p.as(0), note.data(), nullptr, 0, nullptr, &errors);
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(lp.p.env.count(14093), 1);
}

// A physical note names a block of a data area: 6 through 32000. The
// bounds themselves are areas, the numbers just past them are findings.
TEST(BlockNoteVerify, TheAreaBoundsAreTheDataAreas) {
  LogPool lp;
  for (const auto& [area, findings] : std::vector<std::pair<uint32_t, int>>{{5, 1}, {6, 0}, {32000, 0}, {32001, 1}}) {
    SCOPED_TRACE(area);
    std::vector<uint8_t> note(48);
    rlInitNote(note.data(), 48, RL_BKREPL, RL_PHY, 1);
    // Writes the area high byte first: 32000 is 0x7D00 and becomes 00 00 7D 00, and 32001 ends in
    // 7D 01.
    for (int i = 0; i < 4; ++i) note[RLN_AREA + i] = static_cast<uint8_t>(area >> (24 - 8 * i));
    lp.p.env.messages.clear();
    int errors = -1;
    rlNoteVerify(lp.p.as(0), note.data(), nullptr, 0, nullptr, &errors);
    // The area is the only field that varies, so the total and the count of 14101 must agree.
    EXPECT_EQ(errors, findings);
    EXPECT_EQ(lp.p.env.count(14101), findings);
  }
}
