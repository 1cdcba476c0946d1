// The word-rule and language services that need an open database refuse,
// each with the open's message and its failure answer, until the engine
// can open one; -C word-rules turns the refusal into status 2.
#include "codepage/wordrulesdb.h"

#include <functional>

#include "codepage/cptest.h"
#include "driver/commands/cmdconv.h"
#include "driver/commands/utlctx.h"

namespace dak {
namespace {

class WordRulesDb : public daktest::CpTest {};

TEST_F(WordRulesDb, EachServiceRefusesWithoutADatabase) {
  struct Case {
    const char* what;
    std::function<int()> call;
    int answer;
  } cases[] = {{"wbTableCreate", [] { return wbTableCreate(nullptr); }, 1},
               {"qwttblcr", [] { return qwttblcr(nullptr); }, 1},
               {"upwrd", [] { return upwrd(nullptr, 3); }, 1},
               {"upwrd report", [] { return upwrd(nullptr, 300); }, 1},
               {"uplang", [] { return uplang(nullptr, 2); }, 1},
               {"qwiswidx", [] { return qwiswidx(nullptr); }, -1}};
  for (const Case& c : cases) {
    daktest::MsgCapture cap;
    EXPECT_EQ(c.call(), c.answer) << c.what;
    EXPECT_EQ(cap.msgs.numbers(), std::vector<int>{17002}) << c.what;
  }
  dbutlctx u;
  u.number = 3;
  daktest::MsgCapture cap;
  EXPECT_EQ(dbusWordRules(nullptr, &u), 2);
  EXPECT_TRUE(cap.msgs.has(17002));
}

}  // namespace
}  // namespace dak
