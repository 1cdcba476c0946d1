// Extent sizes against stsizes.py, a model of the size rules written from
// the rules alone: for every block size and each reader mode, rounding,
// the large-file switch, both maxima, the cluster checks and the area
// limits, over sizes drawn around every boundary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/oracle.h"
#include "sttest.h"

using namespace sttest;

namespace {

struct Line {
  char kind;  // d, b, t
  int area;
  int rpb;
  int cluster;
  char type;  // f, v
  uint64_t size;
};

struct Case {
  uint16_t blockSize;
  const char* mode;
  std::vector<Line> lines;
};

int modeBits(const std::string& m) {
  if (m == "create") return MVRD_CREATE;
  if (m == "rbcreate") return MVRD_RBCREATE;
  if (m == "builddb") return MVRD_BUILDDB;
  return MVRD_REPAIR;
}

std::string stText(const Case& c) {
  std::string t = "d @\n";
  for (const Line& l : c.lines) {
    if (l.kind == 'd')
      t += "d \"A" + std::to_string(l.area) + "\":" + std::to_string(l.area) + "," +
           std::to_string(l.rpb) + ";" + std::to_string(l.cluster) + " @ " + l.type + " " +
           std::to_string(l.size) + "\n";
    else
      t += std::string(1, l.kind) + " @ " + l.type + " " + std::to_string(l.size) + "\n";
  }
  return t + "b @\n";  // the variable before-image extent comes last
}

// What the reader did, in the model's words.
std::string outcome(const Case& c, const Read& r) {
  const bool noRoom = !r.messages.empty() && r.messages.back() == 12617 && r.count > 0;
  if (r.rc == 0 && !noRoom) {
    // The refused line: the last line number a message names, less the
    // schema line in front.
    int refusedAt = -1;
    // "line N of ..." and "Line N is refused".
    for (size_t at = r.text.find("ine "); at != std::string::npos;
         at = r.text.find("ine ", at + 1)) {
      const int n = std::atoi(r.text.c_str() + at + 4);
      if (n > 0) refusedAt = n - 2;
    }
    const int msg = r.messages.empty() ? 0 : r.messages[r.messages.size() - (r.messages.back() == 12677 || r.messages.back() == 6819 ? 2 : 1)];
    // Validation names some checks by messages of its own.
    const int normal = msg == 12837 ? 6832 : msg == 12838 ? 6833 : msg;
    return "refuse " + std::to_string(refusedAt) + " " + std::to_string(normal);
  }
  std::string s = "ok " + std::to_string(r.largeFiles);
  // Records: the schema extent first, the before-image one last in the
  // file but first in the records; the case's lines keep their order
  // within their groups, and the cases use one group each.
  std::vector<const mvStExtent*> mine;
  for (const mvStExtent& e : r.records)
    if (!((e.flags & MVST_KIND_MASK) == MVST_KIND_DATA && e.areaNumber == 6) &&
        !((e.flags & MVST_KIND_MASK) == MVST_KIND_BI && e.size == 0))
      mine.push_back(&e);
  (void)c;
  for (const mvStExtent* e : mine) s += " " + std::to_string(e->size);
  return s;
}

}  // namespace

TEST(StSizes, AgreeWithTheModelForEveryBlockSizeAndMode) {
  std::mt19937_64 rng(20261213);
  std::vector<Case> cases;
  const uint16_t blockSizes[] = {1024, 2048, 4096, 8192};
  const char* modes[] = {"create", "rbcreate", "builddb", "repair"};
  for (uint16_t bs : blockSizes) {
    const uint64_t bkb = bs / 1024, unit = 16 * bkb;
    const uint64_t smallMax = (0x200000 - bkb) / unit * unit;
    const uint64_t bigMax = (0x3fffffff - bkb) / unit * unit;
    std::vector<uint64_t> sizes = {31, 32, 33, unit - 1, unit, unit + 1, 1000, 1024, 1025,
                                   smallMax - 1, smallMax, smallMax + 1, 0x1fffff, 0x200000,
                                   bigMax - 1, bigMax, bigMax + 1, 0x3fffffff, 0x40000000};
    for (int k = 0; k < 6; ++k) sizes.push_back(32 + rng() % 0x3fffffff);
    for (const char* m : modes) {
      for (uint64_t size : sizes) {
        cases.push_back({bs, m, {{'d', 7, 32, 1, 'f', size}}});
        cases.push_back({bs, m, {{'d', 8, 64, 64, 'v', size}}});
        cases.push_back({bs, m, {{'t', 4, 0, 1, 'f', size}}});
      }
      // Cluster checks: a fixed extent and a variable maximum below a
      // cluster, and exactly one cluster.
      for (int cluster : {8, 64, 512}) {
        const uint64_t ckb = uint64_t(cluster) * bkb;
        for (uint64_t size : {ckb - unit, ckb, ckb + unit}) {
          if (size < 32) continue;
          cases.push_back({bs, m, {{'d', 9, 32, cluster, 'f', size}}});
          cases.push_back({bs, m, {{'d', 9, 32, cluster, 'v', size}}});
        }
      }
      // Area limits: a type-I area with 256 records per block addresses
      // 2^23 blocks; the before-image area 2^31 blocks of 8 KB.
      const uint64_t big = bigMax;
      cases.push_back({bs, m, {{'d', 10, 256, 1, 'f', big / 4}, {'d', 10, 256, 1, 'f', big}}});
      std::vector<Line> bis;
      for (int i = 0; i < 17; ++i) bis.push_back({'b', 3, 0, 1, 'f', big});
      cases.push_back({bs, m, bis});
      // Exactly at a limit, and a unit below it: 2^23 blocks of that area,
      // 2^31 before-image blocks of 8 KB.
      const uint64_t typeOneKb = (uint64_t{1} << 23) * bkb;
      cases.push_back({bs, m, {{'d', 12, 256, 1, 'f', typeOneKb}}});
      cases.push_back({bs, m, {{'d', 12, 256, 1, 'f', typeOneKb - unit}}});
      std::vector<Line> atLimit(16, Line{'b', 3, 0, 1, 'f', big});
      atLimit.push_back({'b', 3, 0, 1, 'f', (uint64_t{1} << 34) - 16 * big});
      cases.push_back({bs, m, atLimit});
      atLimit.back().size -= unit;
      cases.push_back({bs, m, atLimit});
    }
    // 1025 extents of one area.
    std::vector<Line> many;
    for (int i = 0; i < 1025; ++i) many.push_back({'d', 11, 32, 1, 'f', 1024});
    cases.push_back({bs, "builddb", many});
  }

  std::ostringstream script;
  for (const Case& c : cases) {
    script << "case " << c.blockSize << " " << c.mode << "\n";
    for (const Line& l : c.lines)
      script << "line " << l.kind << " " << l.area << " " << (l.rpb ? l.rpb : 1) << " "
             << l.cluster << " " << l.type << " " << l.size << "\n";
    script << "end\n";
  }
  const std::string model = daktest::python(
      "import sys\n"
      "sys.path.insert(0, '" DAK_TEST_SOURCE_DIR "/utilities/structure')\n"
      "import stsizes\n"
      "stsizes.main()\n",
      script.str());
  std::istringstream answers(model);
  Scratch s;
  size_t checked = 0;
  std::set<std::string> seen;  // the kinds of answer the cases reached
  for (const Case& c : cases) {
    std::string want;
    ASSERT_TRUE(std::getline(answers, want)) << "the model answered fewer cases";
    const bool rounded = want.find('r') != std::string::npos && want.rfind("ok", 0) == 0;
    std::string plain = want;
    for (size_t at = plain.find("r "); at != std::string::npos; at = plain.find("r ", at))
      if (at > 0 && std::isdigit(static_cast<unsigned char>(plain[at - 1]))) plain.erase(at, 1);
      else ++at;
    if (!plain.empty() && plain.back() == 'r') plain.pop_back();
    mvstSettings = {};
    const int mode = modeBits(c.mode);
    const Read r = readSt(s, stText(c), mode, mode == MVRD_CREATE || mode == MVRD_RBCREATE,
                          c.blockSize);
    const std::string got = outcome(c, r);
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.blockSize) + " first size " +
                 std::to_string(c.lines[0].size));
    EXPECT_EQ(got, plain) << r.text;
    // Rounding is announced with its two warnings.
    bool warned = false;
    for (int n : r.messages) warned = warned || n == 6834;
    if (plain.rfind("ok", 0) == 0) {
      EXPECT_EQ(warned, rounded) << r.text;
    }
    ++checked;
    seen.insert(plain.rfind("ok", 0) == 0 ? plain.substr(0, 4)
                                           : plain.substr(plain.rfind(' ') + 1));
  }
  EXPECT_EQ(checked, cases.size());
  // Every rule was reached: both size regimes and every refusal.
  for (const char* k : {"ok 0", "ok 1", "6832", "6833", "13704", "11824", "11828", "13926", "13927"})
    EXPECT_TRUE(seen.count(k)) << k;
}
