// The engine's message callback: each kind reaches its entry point, and the
// connection's user slot is current only while its message is issued.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/logwriter.h"
#include "driver/msgcb.h"
#include "runtime/msg/msginst.h"
#include "engine/api/dsmcontext.h"
#include "engine/env/usrctl.h"
#include "runtime/msg/msgtestutil.h"

namespace {

using namespace dak;

// The vectors grow together, one entry per write, so the same index in each describes the same
// text.
struct Seen {
  std::vector<std::string> texts;
  std::vector<usrctl*> slots;  // pusrctl while each text was written
  std::vector<int> userNums;   // the log writers' user number then
};
Seen seen;

// Samples the slot and user number during the write itself: they are put back by the time msgCB
// returns, so a check after the call could not see the switch.
int termWriter(globcntxt*, int, const char* text, int len, char, int) {
  seen.texts.emplace_back(text, static_cast<size_t>(len));
  seen.slots.push_back(pusrctl);
  seen.userNums.push_back(dblgCurrent()->curUserNum);
  return 0;
}

class MsgCallback : public msgtest::MsgFixture {
 protected:
  void SetUp() override {
    MsgFixture::SetUp();
    seen = Seen{};
    MsgSlots s;
    s.terminal = &termWriter;
    msgLoad(&s, nullptr);
  }
};

TEST_F(MsgCallback, KindsReachTheirEntryPointsWithTheConnectionsSlotCurrent) {
  usrctl slot{};
  slot.uc_usrnum = 7;
  dsmContext ctx;
  ctx.pusrctl = &slot;
  usrctl outer{};
  outer.uc_usrnum = 3;
  pusrctl = &outer;
  // The log writers' number is held apart from pusrctl, so both are set by hand to start out
  // agreeing on user 3; a recorded 7 can then only come from the connection's slot.
  dblgCurrent()->curUserNum = 3;

  // Kinds 2 and 3 bring their own format and pass number 0; kind 1 passes number 17002 and no
  // format.
  EXPECT_EQ(msgCB(&ctx, 2, "prefix", 0, "inline %s", nullptr, {"text"}), 0);
  EXPECT_EQ(msgCB(&ctx, 3, "prefix", 0, "plain %i", nullptr, {42}), 0);
  EXPECT_EQ(msgCB(&ctx, 1, "prefix", 17002, nullptr, nullptr, {"sports"}), 0);
  ASSERT_EQ(seen.texts.size(), 3u);
  EXPECT_EQ(seen.texts[0], "inline text");
  EXPECT_EQ(seen.texts[1], "plain 42");
  EXPECT_NE(seen.texts[2].find("The database sports cannot be opened"), std::string::npos)
      << seen.texts[2];
  for (size_t i = 0; i < seen.texts.size(); ++i) {
    EXPECT_EQ(seen.slots[i], &slot);
    EXPECT_EQ(seen.userNums[i], 7);
  }
  // Afterwards the previous slot is current again.
  EXPECT_EQ(pusrctl, &outer);
  EXPECT_EQ(dblgCurrent()->curUserNum, 3);

  // Kind 4 formats into the caller's buffer and writes nothing.
  char buf[512];
  // With no zero byte in the buffer beforehand, the one memchr finds must come from the call, and
  // building a string from buf stays within its 512 bytes.
  std::memset(buf, 'x', sizeof buf);
  seen = Seen{};
  EXPECT_EQ(msgCB(&ctx, 4, "prefix", 17002, nullptr, buf, {"db"}), 0);
  EXPECT_TRUE(seen.texts.empty());
  ASSERT_NE(std::memchr(buf, '\0', sizeof buf), nullptr);
  EXPECT_NE(std::string(buf).find("The database db cannot be opened"), std::string::npos) << buf;

  // outer lives on this test's stack, so the global must not keep pointing at it after the return.
  pusrctl = nullptr;
  dblgCurrent()->curUserNum = -1;
}

TEST_F(MsgCallback, WithoutAConnectionSlotTheCurrentOneStays) {
  usrctl outer{};
  outer.uc_usrnum = 5;
  pusrctl = &outer;
  dblgCurrent()->curUserNum = 5;
  dsmContext noSlot;
  // One call has a context whose slot was not assigned, the next no context at all.
  msgCB(&noSlot, 2, nullptr, 0, "a", nullptr, {});
  msgCB(nullptr, 2, nullptr, 0, "b", nullptr, {});
  ASSERT_EQ(seen.slots.size(), 2u);
  EXPECT_EQ(seen.slots[0], &outer);
  EXPECT_EQ(seen.slots[1], &outer);
  EXPECT_EQ(seen.userNums[1], 5);
  pusrctl = nullptr;
  dblgCurrent()->curUserNum = -1;
}

}  // namespace
