// The after-image redo and the transaction-log spool are not built yet:
// reached, each must refuse (message 17290 naming what is missing, a
// failure status), never answer as if the note or id were written.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/log/rlai.h"
#include "runtime/msg/msg.h"

using namespace dak;

namespace {

struct Said {
  int kind;
  int number;
  std::vector<std::string> texts;
};
std::vector<Said> said;

int keep(void*, int kind, const char*, int number, const char*, char*, MsgArgs args) {
  Said s{kind, number, {}};
  for (const MsgArg& a : args)
    if (a.kind() == MsgArg::Kind::Text) s.texts.emplace_back(a.asText());
  said.push_back(s);
  return 0;
}

}  // namespace

TEST(AfterImageStandins, EachRefusesWithTheUnavailableMessage) {
  dsmContext ctx;
  ctx.msgCallback = reinterpret_cast<dsmVoidFunction>(keep);
  static const uint8_t note[32] = {0, 32, 0, 37};
  struct Case {
    const char* name;
    int (*call)(dsmContext*);
    const char* names;  // a word the refusal must carry
  } cases[] = {
      {"rlairedo", [](dsmContext* c) { return rlairedo(c, note, nullptr, 7); }, "after-image"},
      {"rltlSpool", [](dsmContext* c) { return rltlSpool(c, 12345); }, "transaction log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    said.clear();
    const int rc = c.call(&ctx);
    EXPECT_NE(rc, 0);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].kind, DSM_MSG_NUMBERED);
    EXPECT_EQ(said[0].number, 17290);
    ASSERT_EQ(said[0].texts.size(), 1u);
    EXPECT_NE(said[0].texts[0].find(c.names), std::string::npos) << said[0].texts[0];
    // The message text itself exists in the catalogue and formats the name.
    char buf[512];
    msgp(0, 17290, buf, {said[0].texts[0]});
    EXPECT_NE(std::string(buf).find(said[0].texts[0] + " is not available"), std::string::npos) << buf;
  }
}

// Without a message callback the refusal still fails: the status alone
// must never read as success.
TEST(AfterImageStandins, RefuseWithoutACallback) {
  dsmContext ctx;
  EXPECT_NE(rlairedo(&ctx, nullptr, nullptr, 0), 0);
  EXPECT_NE(rltlSpool(&ctx, 1), 0);
}
