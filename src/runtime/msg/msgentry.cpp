// The entry points of the message layer: numbered messages (looked up in
// the message file), inline formats and text messages, each substituted and
// routed; msgp and msgb format without output.
#include <cstring>
#include <span>

#include "runtime/msg/msg.h"
#include "runtime/msg/msgfile.h"
#include "runtime/msg/msginst.h"
#include "runtime/msg/msgout.h"
#include "runtime/msg/msgsub.h"

namespace dak {

namespace {
std::span<const MsgArg> spanOf(MsgArgs args) { return {args.begin(), args.size()}; }
}  // namespace

// ---- entry points ---------------------------------------------------------------

int msgn(int number, MsgArgs args) {
  const MsgErrnoKeeper keep;
  char raw[kMsgRawMax + kMsgRecLen + 1];
  char out[kMsgBufSize];
  const int flags = msgfnd(number, raw, out, spanOf(args));
  if (!(flags & (MSG_FATAL | MSG_SIGEXIT)) && findLogmsgInstance()->historyOn) msgSave(number, out);
  return msgout(flags, out, number);
}

int msgd(const char* format, MsgArgs args) {
  const MsgErrnoKeeper keep;
  char out[kMsgBufSize];
  const int flags = msgsub(out, format, spanOf(args));
  return msgout(flags, out, 0);
}

int msgt(const char* format, MsgArgs args) {
  const MsgErrnoKeeper keep;
  char out[kMsgBufSize];
  const int flags = msgsub(out, format, spanOf(args)) | MSG_TEXT;
  return msgout(flags, out, 0);
}

char* msgp(int, int number, char* buf, MsgArgs args) {
  const MsgErrnoKeeper keep;
  char raw[kMsgRawMax + kMsgRecLen + 1];
  msgfnd(number, raw, buf, spanOf(args));
  return buf + std::strlen(buf);
}

int msgb(char* buf, const char* format, MsgArgs args) {
  return msgsub(buf, format, spanOf(args));
}

}  // namespace dak
