// The plug-in message services as the engine calls them: a message taken
// with any of its answers not wanted (a null out-argument) is still taken
// whole, and an unknown handle or an empty queue says so without writing
// through a null one.
#include "plugins/pm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace dak {
namespace {

constexpr int kPlugin = 31;
constexpr int32_t kHandle = 0x10077;

TEST(PluginMessages, NullOutArgumentsAreNotWrittenThrough) {
  pmTestRegister(kPlugin, PM_STATUS_REGISTERED, kHandle);
  uint8_t sent[PM_MSG_PAYLOAD];
  for (int i = 0; i < PM_MSG_PAYLOAD; ++i) sent[i] = static_cast<uint8_t>(i + 1);
  for (int v = 1; v <= 3; ++v) ASSERT_EQ(pmSendMsg(nullptr, kHandle, 7, v, sent), 0);

  // Failures first: nothing is there to be written through.
  EXPECT_EQ(pmRecvMsg(nullptr, kHandle + 1, nullptr, nullptr, nullptr), PM_BAD_HANDLE);
  EXPECT_EQ(pmRecvMsg(nullptr, 0, nullptr, nullptr, nullptr), PM_BAD_HANDLE);

  // Each combination takes one message off the queue, in order.
  int16_t type = -1, value = -1;
  EXPECT_EQ(pmRecvMsg(nullptr, kHandle, nullptr, nullptr, nullptr), 0);  // the first, dropped
  EXPECT_EQ(pmRecvMsg(nullptr, kHandle, &type, nullptr, nullptr), 0);
  EXPECT_EQ(type, 7);
  uint8_t got[PM_MSG_PAYLOAD] = {};
  EXPECT_EQ(pmRecvMsg(nullptr, kHandle, nullptr, &value, got), 0);
  EXPECT_EQ(value, 3);
  EXPECT_EQ(std::memcmp(got, sent, sizeof sent), 0);

  // Drained: empty, with and without answers wanted; the wanted ones read 0.
  EXPECT_EQ(pmRecvMsg(nullptr, kHandle, nullptr, nullptr, nullptr), PM_QUEUE_EMPTY);
  type = value = -1;
  EXPECT_EQ(pmRecvMsg(nullptr, kHandle, &type, &value, nullptr), PM_QUEUE_EMPTY);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(value, 0);
  pmTestRegister(kPlugin, -1, 0);
}

}  // namespace
}  // namespace dak
