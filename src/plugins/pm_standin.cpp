// STANDIN: the plug-in table, its registration and its shared message
// queues are not built. No plug-in is ever registered in a normal run, so
// every status reads absent (-1013); only the test hook pmTestRegister
// registers one, in this process's memory, whose messages queue here.
#include "plugins/pm.h"

#include <array>
#include <cstring>
#include <deque>
#include <map>

namespace dak {

namespace {

struct Message {
  int16_t type, value;
  std::array<uint8_t, PM_MSG_PAYLOAD> payload;
};

struct Registration {
  int32_t status, handle;
  int sendResult;
  std::deque<Message> queue;
};

std::map<int, Registration>& registry() {
  static std::map<int, Registration> r;
  return r;
}

Registration* byHandle(int32_t handle) {
  if (handle <= 0) return nullptr;
  for (auto& [id, r] : registry())
    if (r.handle == handle) return &r;
  return nullptr;
}

}  // namespace

int32_t pmPluginStatus(void*, int id) {
  auto it = registry().find(id);
  return it == registry().end() ? PM_NO_DESCRIPTOR : it->second.status;
}

int32_t pmGetPluginHandle(void*, int id) {
  auto it = registry().find(id);
  return it == registry().end() ? -1 : it->second.handle;
}

int pmSendMsg(void*, int32_t handle, int type, int value, const void* payload) {
  Registration* r = byHandle(handle);
  if (!r) return PM_BAD_HANDLE;
  if (r->sendResult) return r->sendResult;
  Message m{static_cast<int16_t>(type), static_cast<int16_t>(value), {}};
  if (payload) std::memcpy(m.payload.data(), payload, PM_MSG_PAYLOAD);
  r->queue.push_back(m);
  return 0;
}

int pmRecvMsg(void*, int32_t handle, int16_t* type, int16_t* value, void* payload) {
  if (type) *type = 0;
  if (value) *value = 0;
  Registration* r = byHandle(handle);
  if (!r) return PM_BAD_HANDLE;
  if (r->queue.empty()) return PM_QUEUE_EMPTY;
  const Message& m = r->queue.front();
  if (type) *type = m.type;
  if (value) *value = m.value;
  if (payload) std::memcpy(payload, m.payload.data(), PM_MSG_PAYLOAD);
  r->queue.pop_front();
  return 0;
}

void pmTestRegister(int id, int32_t status, int32_t handle, int sendResult) {
  if (status < 0) {
    registry().erase(id);
    return;
  }
  Registration& r = registry()[id];
  r.status = status;
  r.handle = handle;
  r.sendResult = sendResult;
  r.queue.clear();
}

}  // namespace dak
