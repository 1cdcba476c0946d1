// Message callbacks under the process's message latch (see dsmmsg.h).
#include "engine/api/dsmmsg.h"
#include "engine/api/dsmmsgissuer.h"

#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbexit.h"
#include "engine/env/latch.h"
#include "engine/storage/dblog.h"

namespace dak {

namespace {

// One latch for the whole process, shared by all contexts, while `issuer` is kept per thread and
// so is read without it.
int32_t msgLatch = 0;
thread_local dsmContext* issuer = nullptr;

// The issuing context for one callback; a nested call (a message from a
// signal handler) puts the outer one back.
class Issuing {
 public:
  explicit Issuing(dsmContext* ctx) : saved_(issuer) { issuer = ctx; }
  ~Issuing() { issuer = saved_; }
  Issuing(const Issuing&) = delete;
  Issuing& operator=(const Issuing&) = delete;

 private:
  dsmContext* saved_;
};

class MsgLatch {
 public:
  explicit MsgLatch(dsmContext* ctx) : ctx_(ctx) { latPrivLatch(ctx_, &msgLatch); }
  ~MsgLatch() { latFreePrivLatch(ctx_, &msgLatch); }
  MsgLatch(const MsgLatch&) = delete;
  MsgLatch& operator=(const MsgLatch&) = delete;

 private:
  dsmContext* ctx_;
};

int call(dsmContext* ctx, int kind, int number, const char* format, char* buffer,
         MsgArgs args) {
  // Tested before the latch is taken, so a context without a callback costs no wait and gives -1.
  if (!ctx || !ctx->msgCallback) return -1;
  // The latch comes first and the issuer second; destruction runs in reverse, so the issuer is put
  // back while the latch is still held.
  MsgLatch hold(ctx);
  Issuing issuing(ctx);
  char prefix[16];
  // Zeroed first so that the callback sees zeros, not stack contents, in bytes that dbLogAddPrefix
  // leaves unwritten.
  std::memset(prefix, 0, sizeof prefix);
  dbLogAddPrefix(ctx, prefix);
  return reinterpret_cast<dsmMsgCallback>(ctx->msgCallback)(ctx->msgCallbackData, kind, prefix,
                                                            number, format, buffer, args);
}

}  // namespace

// Only the start of the format counts: "%Gtext" and "%B%Gtext" are fatal, "text %G" is not, and
// neither is null.
bool dsmMsgdIsFatal(const char* format) {
  if (!format) return false;
  if (std::strncmp(format, "%G", 2) == 0) return true;
  return std::strncmp(format, "%B%G", 4) == 0;
}

dsmContext* dsmMsgIssuer() { return issuer; }

int dsmMsgnCallBack(dsmContext* ctx, int number, MsgArgs args) {
  return call(ctx, DSM_MSG_NUMBERED, number, nullptr, nullptr, args);
}

int dsmMsgdCallBack(dsmContext* ctx, const char* format, MsgArgs args) {
  const bool fatal = dsmMsgdIsFatal(format);
  const int rc = call(ctx, DSM_MSG_INLINE, 0, format, nullptr, args);
  // Runs after call() has returned and its latch is free. It does not depend on rc, so a fatal
  // format ends here even when no callback was there to show it.
  if (fatal) dbExit(ctx, kDbExitTrace, 2);
  return rc;
}

int dsmMsgtCallBack(dsmContext* ctx, const char* format, MsgArgs args) {
  return call(ctx, DSM_MSG_TEXT, 0, format, nullptr, args);
}

// The one entry that hands the callback a buffer; the others pass null there.
int dsmMsgpCallBack(dsmContext* ctx, int number, char* reply, MsgArgs args) {
  return call(ctx, DSM_MSG_PROMPT, number, nullptr, reply, args);
}

void dsmFatalMsgnCallBack(dsmContext* ctx, int number, MsgArgs args) {
  // The status is dropped: the fatal path follows whether or not the message could be delivered.
  call(ctx, DSM_MSG_NUMBERED, number, nullptr, nullptr, args);
  dbExit(ctx, kDbExitTrace, 2);
}

}  // namespace dak
