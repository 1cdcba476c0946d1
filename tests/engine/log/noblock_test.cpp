// A damaged log can hold a note that names no block (dbkey or area 0) under
// the code of a note that changes one. Recovery passes no block for such a
// note, as it does for the notes that have none (the transaction notes
// among them): for the codes whose functions change a block it must end
// with a message instead of handing them none, and every other code's do
// and undo function must take a note without a block in its stride. Each
// case runs in a child of its own, so that a fatal end or a crash ends only
// the child.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/log/logtest.h"
#include "engine/log/rlnote.h"
#include "engine/log/rlredo.h"
#include "support/forked.h"

using namespace dak;

// Its own namespace: the folder's test files are compiled as one unit.
namespace noblock_test {

namespace {

void putBe(uint8_t* at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) at[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}

constexpr uint8_t kFixed = 128;

// A note of `code` naming `area` and `dbkey`, followed by its data. Seed 0:
// type fields of zeros and no data; any other seed fills the type fields
// and 64 bytes of data from a draw.
struct Note {
  std::vector<uint64_t> words = std::vector<uint64_t>(160, 0);
  uint32_t dlen = 0;
  Note(uint8_t code, uint16_t flags, int32_t area, int64_t dbkey, unsigned seed) {
    uint8_t* n = bytes();
    if (seed != 0) {
      std::mt19937 draw(seed);
      for (size_t i = RL_HDR_SIZE; i < size_t(kFixed) + 64; ++i) n[i] = static_cast<uint8_t>(draw());
      dlen = 64;
    }
    rlInitNote(n, kFixed, code, flags, 1);
    putBe(n + RLN_AREA, static_cast<uint32_t>(area), 4);
    putBe(n + RLN_DBKEY, static_cast<uint64_t>(dbkey), 8);
    putBe(n + RLN_UPDCTR, 2, 4);
    putBe(n + RLN_TRID, 5, 4);
  }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words.data()); }
  uint8_t* data() { return bytes() + kFixed; }
};

void printApplied(dsmContext*, uint8_t*, uint8_t*, uint32_t, const uint8_t*) { std::printf("APPLIED\n"); }

}  // namespace

// The codes recovery refuses without a block are exactly those whose
// functions would work on it: for every other code, both functions given no
// block end in a fatal message of their own or return; none crashes. Type I
// and Type II areas, zero and drawn fields.
TEST(NoBlock, TheFunctionsOfCodesWithoutABlockNeedNone) {
  std::string crashed;
  for (int code = 0; code < RL_ROWS; ++code) {
    if (rlNoteNeedsBlock(static_cast<uint8_t>(code))) continue;
    const rldisp& row = rldisptab[code];
    const struct {
      const char* which;
      rlDoFn fn;
      uint16_t flags;
    } roads[] = {{"do", row.doFn, RL_LOGBI | RL_PHY}, {"undo", row.undoFn, RL_LOGBI | RL_PHY | RL_UNDONE}};
    for (const auto& r : roads)
      for (uint16_t version : {1, 2})
        for (unsigned seed : {0u, 1u, 2u, 3u}) {
          const daktest::ForkedEnd end = daktest::forkChild([&] {
            bmtest::Options o;
            o.version = version;
            logtest::LogPool lp(o);
            lp.p.env.echo = true;
            Note n(static_cast<uint8_t>(code), r.flags, lp.p.opt.areaNumber, 0, seed);
            r.fn(lp.p.as(0), n.bytes(), nullptr, n.dlen, n.data());
          });
          if (end.signal != 0) {
            crashed += std::string(" ") + row.name + "." + r.which + "/" + std::to_string(version) + "/" +
                       std::to_string(seed);
            break;
          }
        }
  }
  EXPECT_EQ(crashed, "");
}

// Redo of a block's note that names no block: 17292 naming the note and the
// field that is 0, before its function runs. Both with a dbkey of 0 and with
// an area of 0.
TEST(NoBlock, RedoRefusesABlocksNoteWithoutItsBlock) {
  int refused = 0;
  for (int code = 0; code < RL_ROWS; ++code) {
    if (!rlNoteNeedsBlock(static_cast<uint8_t>(code))) continue;
    ++refused;
    for (const bool noArea : {false, true}) {
      SCOPED_TRACE(std::string(rldisptab[code].name) + (noArea ? " area 0" : " dbkey 0"));
      const int32_t area = noArea ? 0 : 7;
      const int64_t dbkey = noArea ? bmtest::dbk(6) : 0;
      const daktest::ForkedEnd end = daktest::forkChild([&] {
        logtest::LogPool lp;
        lp.p.env.echo = true;
        Note n(static_cast<uint8_t>(code), RL_LOGBI | RL_PHY, area, dbkey, 0);
        rlReader r;
        std::vector<uint64_t> work(RLRD_WORK / 8 + 1);
        r.work = reinterpret_cast<uint8_t*>(work.data());
        r.len = kFixed;
        rlredo(lp.p.as(0), n.bytes(), &r, printApplied);
        std::printf("RETURNED\n");
      });
      EXPECT_EQ(end.signal, 0);
      const std::string expected = "MSG 17292 |" + std::string(rldisptab[code].name) + "|" +
                                   std::to_string(area) + "|" + std::to_string(dbkey) + "|" +
                                   (noArea ? "area" : "dbkey") + "|0";
      EXPECT_NE(end.out.find(expected), std::string::npos) << end.out;
      EXPECT_EQ(end.out.find("APPLIED"), std::string::npos) << end.out;
      EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
    }
  }
  EXPECT_GT(refused, 30);
}

}  // namespace noblock_test
