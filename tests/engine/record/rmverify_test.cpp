// Verification of the row notes: each field out of its range is reported
// with its own message, sound notes with none.
#include <gtest/gtest.h>

#include <cstring>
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

}  // namespace
}  // namespace dak
