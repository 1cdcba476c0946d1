// Verification of the row notes: each field out of its range is reported
// with its own message, sound notes with none.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/log/rlnote.h"
#include "rmfixture.h"

namespace dak {
namespace {

TEST(RowNotes, VerificationNamesEachBadField) {
  rmtest::Rm r;
  struct Case {
    const char* name;
    uint8_t code;
    void (*set)(uint8_t*);
    std::vector<int> want;  // row-note messages expected
  };
  const Case cases[] = {
      {"sound create", RL_RMCR, [](uint8_t*) {}, {}},
      {"record size 0", RL_RMCR, [](uint8_t* n) { std::memset(n + RMN_RECSZ, 0, 2); }, {14106}},
      {"object number -209", RL_RMDEL, [](uint8_t* n) { int16_t v = -209; std::memcpy(n + RMN_OBJNUM, &v, 2); }, {14106}},
      {"negative object block", RL_RMCR, [](uint8_t* n) { int64_t v = -5; std::memcpy(n + RMN_OBJ, &v, 8); }, {14107}},
      {"wide next rowid", RL_RMCR,
       [](uint8_t* n) {
         uint16_t f = RM_SPLITREC;
         std::memcpy(n + RMN_FLAGS, &f, 2);
         int64_t v = int64_t(1) << 32;
         std::memcpy(n + RMN_NEXT, &v, 8);
       },
       {14108}},
      {"change with sizes 0 and object block 0", RL_RMCHG,
       [](uint8_t* n) { std::memset(n + RMC_RECSZ, 0, 4); std::memset(n + RMC_OBJ, 0, 8); }, {14106, 14106, 14107}},
      {"next-fragment previous rowid too wide", RL_RMNXTF,
       [](uint8_t* n) { int64_t v = int64_t(1) << 31; std::memcpy(n + RMX_PREV, &v, 8); }, {14110}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t len = c.code == RL_RMCR || c.code == RL_RMDEL ? RL_RMCR_LEN : RL_RMCHG_LEN;
    std::vector<uint8_t> n(len);
    rlInitNote(n.data(), len, c.code, 3, 2);
    spacefixture::Space::address(n.data(), rmtest::kType2, 10 << 6);
    const uint16_t sz = 10;
    const int64_t obj = 2 << 6;
    if (len == RL_RMCR_LEN) {
      std::memcpy(&n[RMN_RECSZ], &sz, 2);
      std::memcpy(&n[RMN_OBJ], &obj, 8);
    } else if (c.code == RL_RMCHG) {
      std::memcpy(&n[RMC_RECSZ], &sz, 2);
      std::memcpy(&n[RMC_NEWSZ], &sz, 2);
      std::memcpy(&n[RMC_OBJ], &obj, 8);
    }
    c.set(n.data());
    r.sp.env().messages.clear();
    int errors = 0;
    rmNoteVerify(r.ctx(), n.data(), nullptr, 0, nullptr, &errors);
    std::vector<int> got;
    for (int m : r.sp.env().numbers()) {
      if (m >= 14106 && m <= 14110) got.push_back(m);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(r.sp.env().count(14105), c.want.empty() ? 0 : 1);
  }
}

// The partial after-image verify (command 148 ending at row 149) checks
// the header only; the full one (row 151) and any other command check the
// fields too.
TEST(RowNotes, ThePartialAfterImageVerifyChecksTheHeaderOnly) {
  struct Case {
    int32_t command, finalRow;
    int want;  // field findings of a create with record size 0
  } cases[] = {{148, 149, 0}, {148, 151, 1}, {3, 149, 1}, {0, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.command) + "/" + std::to_string(c.finalRow));
    rmtest::Rm r;
    dbcontext* db = r.ctx()->pdbcontext;
    db->utilCommand = c.command;
    db->utilFinalRow = c.finalRow;
    std::vector<uint8_t> n(RL_RMCR_LEN);
    rlInitNote(n.data(), RL_RMCR_LEN, RL_RMCR, 3, 2);
    spacefixture::Space::address(n.data(), rmtest::kType2, 10 << 6);
    const int64_t obj = 2 << 6;
    std::memcpy(&n[RMN_OBJ], &obj, 8);  // record size left 0
    r.sp.env().messages.clear();
    int errors = 0;
    rmNoteVerify(r.ctx(), n.data(), nullptr, 0, nullptr, &errors);
    EXPECT_EQ(r.sp.env().count(14106), c.want);
    EXPECT_EQ(r.sp.env().count(14105), c.want);
    EXPECT_EQ(errors, c.want);
  }
}

// With block checks on, a note handler whose change leaves a row block
// damaged reports it: the result, the block before and after the change,
// the note and its data, each dump behind its heading. A sound change says
// nothing.
TEST(RowNotes, WithBlockChecksADamagedBlockAfterAChangeIsReportedWithItsImages) {
  rmtest::Rm r;
  r.sp.env().pub.dbCheck = 1;
  const omdesc o = r.obj(rmtest::kType2);
  r.sp.begin();
  const std::vector<uint8_t> row(40, 0x5a);
  const DBKEY kept = rmRecordCreateIt(r.ctx(), o, row.data(), int32_t(row.size()), 0);
  const DBKEY gone = rmRecordCreateIt(r.ctx(), o, row.data(), int32_t(row.size()), 0);
  ASSERT_GT(kept, 0);
  ASSERT_GT(gone, 0);
  const uint32_t recbits = r.sp.area(rmtest::kType2)->recbits;
  ASSERT_EQ(kept >> recbits, gone >> recbits) << "both rows in one block";
  EXPECT_EQ(r.sp.env().count(14049), 0) << "sound changes are not reported";

  // A chain value no row block carries (it is read, not followed, by the
  // delete below); the delete's own change is sound.
  uint8_t* b = nullptr;
  const QP q = r.sp.lock(rmtest::kType2, gone >> recbits, BM_EXCL, &b);
  const uint8_t chainWas = b[5];
  b[5] = 50;
  r.sp.release(q);
  r.sp.env().messages.clear();
  EXPECT_EQ(rmRecordDeleteIt(r.ctx(), o, gone), 0);

  // The delete changes the block twice, each change reported whole: the
  // row's removal (RL_RMDEL), then the placeholder that keeps its rowid
  // for the live transaction (RL_RMCR).
  std::vector<int> headings;
  std::vector<size_t> dumpLines;  // unnumbered lines after each heading
  std::vector<std::string> noteCodes, firstLines;
  std::vector<size_t> dataLengths;
  for (const auto& m : r.sp.env().messages) {
    if (m.number >= 14049 && m.number <= 14054) {
      headings.push_back(m.number);
      dumpLines.push_back(0);
      if (m.number == 14049) {
        EXPECT_EQ(m.args.at(0), "-1");
      }
      if (m.number == 14052) noteCodes.push_back(m.args.at(0));
      if (m.number == 14053) dataLengths.push_back(std::stoul(m.args.at(0)));
    } else if (m.number == 0 && !dumpLines.empty()) {
      if (dumpLines.back()++ == 0 && (headings.back() == 14050 || headings.back() == 14051))
        firstLines.push_back(m.args.empty() ? "" : m.args[0]);
    }
  }
  // Bytes 4 and 5 (type, chain) are the third group of the first line.
  ASSERT_EQ(firstLines.size(), 4u);
  for (const std::string& line : firstLines) EXPECT_EQ(line.substr(17, 4), "0332") << line;
  const std::vector<int> report{14049, 14050, 14051, 14052, 14053, 14054};
  std::vector<int> twice = report;
  twice.insert(twice.end(), report.begin(), report.end());
  EXPECT_EQ(headings, twice);
  EXPECT_EQ(noteCodes, (std::vector<std::string>{std::to_string(RL_RMDEL), std::to_string(RL_RMCR)}));
  if (dumpLines.size() == twice.size()) {
    // 16 bytes a line: the whole block before and after each change.
    const size_t blockLines = size_t(r.sp.blockSize()) / 16;
    for (size_t at : {size_t{0}, report.size()}) {
      EXPECT_EQ(dumpLines[at + 1], blockLines) << "the block before the change";
      EXPECT_EQ(dumpLines[at + 2], blockLines) << "the block after it";
      EXPECT_GT(dumpLines[at + 3], 1u) << "the note's display line and its bytes";
    }
    ASSERT_EQ(dataLengths.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
      EXPECT_EQ(dumpLines[i * report.size() + 4], (dataLengths[i] + 15) / 16) << "the note's data";
  }

  b = nullptr;
  const QP q2 = r.sp.lock(rmtest::kType2, gone >> recbits, BM_EXCL, &b);
  b[5] = chainWas;
  r.sp.release(q2);
  EXPECT_EQ(r.fetch(o, kept), row);
  r.sp.commit();
}

}  // namespace
}  // namespace dak
