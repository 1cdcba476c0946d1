// The message instance and the router: msgn / msgd / msgt / msgp / msgb,
// msgout with its class-flag routing and fatal exit, the history rings, the
// template writers and msgGetData / msgSetData.
#include "runtime/msg/msgout.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "runtime/msg/exit.h"
#include "runtime/msg/msg.h"
#include "runtime/msg/msgfile.h"
#include "runtime/msg/msgsub.h"
#include "runtime/msg/procflags.h"
#include "runtime/msg/wrnlist.h"
#include "runtime/fileio.h"
#include "runtime/coverage.h"

namespace dak {

namespace {

msgInst& instance() {
  static msgInst inst = [] {
    msgInst m;
    m.slots.terminal = &msgIomsgw;
    m.slots.log = &msgLogmsgw;
    m.slots.subst = &msgIomsgsub;
    return m;
  }();
  return inst;
}

// The code-page reader's lookup and converter, installed by the code-page
// set-up; null until then (nothing is converted before the code pages
// exist).
MsgConvLookup convLookup = nullptr;
MsgConverter converter = nullptr;

// The conversion between two code pages into *h (null when none is needed,
// as for equal names, or before the code pages exist): 0, else the
// reader's failure code.
int convTableFor(const std::string& from, const std::string& to, const void** h) {
  *h = nullptr;
  return convLookup ? convLookup(from.c_str(), to.c_str(), h) : 0;
}

int textLength(const char* text) { return static_cast<int>(strnlen(text, kMsgOutMax)); }

}  // namespace

msgInst* findLogmsgInstance() { return &instance(); }

void msgSetConvLookup(MsgConvLookup lookup) { convLookup = lookup; }
void msgSetConverter(MsgConverter convert) { converter = convert; }
void msgSetTermConv(const void* handle) { instance().termConv = handle; }

void msgForgetConversions() {
  msgInst& I = instance();
  const bool hadFileConv = I.conv != nullptr;
  I.conv = I.logConv = I.termConv = nullptr;
  I.convActive = I.logConvActive = false;
  if (hadFileConv) {  // the cached texts were converted
    freeMsgsTbl();
    initMsgTbl();
  }
}

int msgConvert(const void* handle, const char* text, int len, char* out, int size) {
  if (size < 1) return -1;
  if (len < 0) len = 0;
  if (handle != nullptr && converter != nullptr) return converter(handle, text, len, out, size);
  const int n = len < size - 1 ? len : size - 1;
  if (n > 0) std::memmove(out, text, static_cast<size_t>(n));
  out[n] = '\0';
  return n < len ? -1 : n;
}

void msgTerminalToStderr() { instance().termToStderr = 1; }
void msgTerminalPipeGone() { instance().termPipeGone = 1; }

void msgSetExitSlot(MsgExitHook hook) { instance().slots.exitHook = hook; }

void procExit(int flags, int status) {
  if (MsgExitHook hook = instance().slots.exitHook) hook(flags, status);
  // No exit slot yet (or it came back): end here. A signal-driven exit
  // writes nothing more through stdio: the interrupted code may be inside it.
  if (!exit_sig) {
    std::fflush(nullptr);
    utCoverageDump();
  }
  // The low byte, but never 0 for a status that is not 0: 256 would tell
  // the caller the command succeeded. Such a status leaves as 2, a failure.
  const int low = status & 0xff;
  ::_exit(low == 0 && status != 0 ? 2 : low);
}

int msgLoad(const MsgSlots* ov, const MsgHost* host) {
  msgInst& I = instance();
  if (ov) {
    if (ov->terminal) I.slots.terminal = ov->terminal;
    if (ov->log) I.slots.log = ov->log;
    if (ov->subst) I.slots.subst = ov->subst;
    if (ov->reopened) I.slots.reopened = ov->reopened;
    if (ov->alternate) I.slots.alternate = ov->alternate;
    if (ov->exitHook) I.slots.exitHook = ov->exitHook;
    if (ov->preExit) I.slots.preExit = ov->preExit;
    if (ov->echo) I.slots.echo = ov->echo;
  }
  if (host) I.host = *host;
  I.loaded = true;
  return 0;
}

// ---- template writers ---------------------------------------------------------

namespace {
// Whether the text ends with its own number in parentheses, as a message
// that stands on its own does ("... (140)." or "... (140)"); a report's
// lines carry none.
bool standsOnItsOwn(const char* text, int len) {
  while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '.')) --len;
  if (len < 3 || text[len - 1] != ')') return false;
  int at = len - 2;
  while (at >= 0 && text[at] >= '0' && text[at] <= '9') --at;
  return at >= 0 && at < len - 2 && text[at] == '(';
}
}  // namespace

int msgIomsgw(globcntxt*, int, const char* text, int len, char end, int) {
  // Room for a text grown threefold by the conversion into the terminal's
  // code page; a longer result keeps what fitted.
  char buf[1536] = {};
  int n = msgConvert(instance().termConv, text, len, buf, static_cast<int>(sizeof buf) - 1);
  if (n < 0) n = static_cast<int>(std::strlen(buf));
  buf[n] = end;
  if (instance().termToStderr || (instance().termPipeGone && standsOnItsOwn(buf, n))) {
    // Written as it is: a failure here has nowhere left to be said.
    size_t done = 0;
    const size_t len = static_cast<size_t>(n) + 1;
    while (done < len) {
      const ssize_t w = ::write(2, buf + done, len - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return -1;
      done += static_cast<size_t>(w);
    }
    return 0;
  }
  return writeit(1, buf, static_cast<size_t>(n) + 1) < 0 ? -1 : 0;
}

int msgLogmsgw(globcntxt*, int, const char*, int, char) { return -1; }

char* msgIomsgsub(char, char* pos, char*, const MsgArg*) { return pos; }

// ---- routing -------------------------------------------------------------------

int msgout(int flags, const char* text, int number) {
  msgInst& I = instance();
  if (I.noTerminal) flags &= ~MSG_TERMINAL;
  if ((flags & MSG_WARNING) && (I.suppressAll || needSuppress(number))) return 1;
  if ((flags & MSG_LOWWARN) && (arg1 & 0x1000)) return 1;

  if (I.outDepth++ <= kMsgMaxDepth) {
    const int len = textLength(text);
    const char end = I.noNewline ? ' ' : '\n';
    int logged = 0;
    if (flags & MSG_LOG) {
      logged = I.slots.log(nullptr, 1, text, len, end);
    } else if (I.host.logPlain) {
      logged = I.slots.log(nullptr, 0, text, len, end);
    }
    const bool sameWriter = reinterpret_cast<void*>(I.slots.terminal) ==
                            reinterpret_cast<void*>(I.slots.log);
    if ((logged != 0 || (flags & MSG_TERMINAL)) && !((flags & MSG_LOG) && sameWriter))
      I.slots.terminal(nullptr, flags, text, len, end, number);
    if (I.host.echoHandle && I.slots.echo)
      I.slots.echo(I.host.echoHandle, flags | ((arg1 & 0x8) ? MSG_DEBUGALERT : 0), number,
                   text);
  }

  if (flags & MSG_FATAL) {
    if (I.slots.preExit) I.slots.preExit(1, 0, 0);
    procExit((flags & MSG_CORE) ? kExitCore : 0, 2);
  }
  --I.outDepth;
  return 0;
}

// ---- history ----------------------------------------------------------------------

void msgSave(int number, const char* text) {
  if (number == 140 || number == 337 || sigHandling) return;
  msgInst& I = instance();
  I.numHist[I.numPos] = static_cast<int16_t>(number);
  I.numPos = (I.numPos + 1) % kMsgHistory;
  const size_t len = std::strlen(text);
  char* copy = new (std::nothrow) char[len + 1];
  if (!copy) return;  // the text position stays
  std::memcpy(copy, text, len + 1);
  delete[] I.textHist[I.textPos];
  I.textHist[I.textPos] = copy;
  I.textPos = (I.textPos + 1) % kMsgHistory;
}

int msgPrev(int k) {
  if (k < 0 || k > kMsgHistory) return 0;
  msgInst& I = instance();
  return I.numHist[(I.numPos - k + kMsgHistory) % kMsgHistory];
}

const char* msgPrevText(int k) {
  if (k < 0 || k > kMsgHistory) return nullptr;
  msgInst& I = instance();
  return I.textHist[(I.textPos - k + kMsgHistory) % kMsgHistory];
}

int msgRecursing() { return instance().outDepth; }

int msgReIssue(int number, const char* text, int flags, int, int, int) {
  const MsgErrnoKeeper keep;
  msgInst& I = instance();
  if (number != 0) msgSave(number, text);
  I.slots.terminal(nullptr, flags | MSG_TERMINAL, text, textLength(text), '\n', number);
  if (I.host.echoHandle && I.slots.echo) I.slots.echo(I.host.echoHandle, flags, number, text);
  return 0;
}

// ---- data ---------------------------------------------------------------------------

const void* msgGetData(int type) {
  msgInst& I = instance();
  switch (type) {
    case 1:
      return I.fileName.c_str();
    case 2:
      return &I.suppressAll;
    case 7:
      return getWarningList();
    default:
      return nullptr;
  }
}

void msgRebuildConversion() {
  msgInst& I = instance();
  const void* const before = I.conv;
  I.convActive = false;
  I.conv = nullptr;
  // Without an open file there is no text to convert, and the failure's 24
  // could not be looked up: the open builds the file's conversion.
  if (I.fd >= 0 && I.cpName[0] != '\0' && !I.sessCp.empty()) {
    const void* h = nullptr;
    if (int rc = convTableFor(I.cpName, I.sessCp, &h); rc != 0) {
      msgn(24, {"DAKMSGS", rc});
    } else {
      I.conv = h;
      I.convActive = h != nullptr;
    }
  }
  // Cached texts are in the code page they were read for.
  if (I.conv != before) {
    freeMsgsTbl();
    initMsgTbl();
  }
}

int msgSetData(int type, const void* data) {
  msgInst& I = instance();
  const auto* req = static_cast<const MsgRequest*>(data);
  switch (type) {
    case 1:
      return msgReopen(req) == 0 ? 0 : -1;
    case 2: {
      // The 16-bit value after the 8 leading bytes; its low byte counts. No
      // request turns the switch off, as it does the other switches.
      uint16_t v = 0;
      if (data) std::memcpy(&v, static_cast<const uint8_t*>(data) + 8, sizeof v);
      I.suppressAll = static_cast<uint8_t>(v & 0xff);
      return 0;
    }
    case 3:
      I.noTerminal = data ? *static_cast<const uint8_t*>(data) : 0;
      return 0;
    case 4:
      I.sessCp = data ? static_cast<const char*>(data) : "";
      msgRebuildConversion();
      return 0;
    case 5:
      I.slots.terminal = data ? reinterpret_cast<MsgTermWriter>(const_cast<void*>(data))
                              : &msgIomsgw;
      return 0;
    case 6:
      I.logCp = data ? static_cast<const char*>(data) : "";
      I.logConvActive = false;
      I.logConv = nullptr;
      if (I.cpName[0] && !I.logCp.empty() && !I.sessCp.empty()) {
        const void* h = nullptr;
        if (int rc = convTableFor(I.sessCp, I.logCp, &h); rc != 0) {
          msgn(24, {".lg", rc});
        } else {
          I.logConv = h;
          I.logConvActive = h != nullptr;
        }
      }
      return 0;
    case 7: {
      // The list ends at the field's end when no terminator comes first.
      const std::string list =
          req ? std::string(req->value, strnlen(req->value, sizeof req->value)) : std::string();
      return setWarningList(list.c_str()) == 0 ? 0 : -1;
    }
    default:
      return -1;
  }
}

}  // namespace dak
