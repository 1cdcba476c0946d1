// The message file: finding and opening it, reading one message's text
// across its continuation records, the cache of texts already read, and the
// substitute texts for every way a lookup can fail.
#include "runtime/msg/msgfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "runtime/msg/errhan.h"
#include "runtime/msg/exit.h"
#include "runtime/msg/instpaths.h"
#include "runtime/msg/msginst.h"
#include "runtime/msg/msgout.h"
#include "runtime/msg/msgsub.h"
#include "runtime/msg/procflags.h"
#include "runtime/fileio.h"

namespace dak {

std::array<WellKnownFd, kWellKnownFds> wellKnownFds = {{
    {"tty", 0}, {"tty", 1}, {".db", -1}, {".bi", -1}, {"srt", -1}, {"lbi", -1},
    {"pge", -1}, {"trp", -1}, {"msg", -1}, {".lg", -1}, {"bfc", -1}, {"rcd", -1},
}};

void setWellKnownFd(const char* type, int fd) {
  for (WellKnownFd& w : wellKnownFds) {
    if (std::strcmp(w.type, type) == 0 && std::strcmp(type, "tty") != 0) {
      w.fd = fd;
      return;
    }
  }
}

namespace {

MsgCacheEntry** chains = nullptr;  // kMsgChains heads, or null

// Parses decimal text of at most `width` bytes (leading blanks skipped, up
// to the first non-digit).
long parseDecimal(const char* p, int width) {
  int i = 0;
  while (i < width && p[i] == ' ') ++i;
  long v = 0;
  for (; i < width && p[i] >= '0' && p[i] <= '9'; ++i) {
    v = v * 10 + (p[i] - '0');
    if (v > 99999999) break;
  }
  return v;
}

// Tries one candidate name; the descriptor or -1.
int openCandidate(const std::string& path, std::string* used) {
  if (path.empty()) return -1;
  // Only a regular file: a FIFO or device would block the start-up.
  int fd = utopen(path.c_str(), O_RDONLY, -1, UTOPEN_REGULAR);
  if (fd >= 0) *used = path;
  return fd;
}

// Opens `name` as given, else (a bare name) along the search path.
int openAlongSearchPath(const std::string& name, std::string* used) {
  int fd = openCandidate(name, used);
  if (fd >= 0 || name.find('/') != std::string::npos) return fd;
  const std::string& list = instPaths()->ppath;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string dir = list.substr(start, comma - start);
    if (!dir.empty()) {
      fd = openCandidate(dir + "/" + name, used);
      if (fd >= 0) return fd;
    }
    start = comma + 1;
  }
  return -1;
}

// Before the start-up has loaded the layer (a program or test using the
// library alone) the compiled catalogue is also looked for beside the
// executable: in its directory and the two above it (an installation's
// bin/.., a build tree's tests/<dir>/..).
int openBesideExecutable(std::string* used) {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  std::string dir(exe, static_cast<size_t>(n));
  for (int up = 0; up < 3; ++up) {
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    dir.resize(slash);
    int fd = openCandidate(dir + "/dakmsgs", used);
    if (fd >= 0) return fd;
  }
  return -1;
}

int findMsgFile(const MsgRequest* req, std::string* used) {
  if (req && req->value[0] && std::strcmp(req->value, "?") != 0) {
    std::string name(req->value, strnlen(req->value, sizeof req->value));
    return openAlongSearchPath(name, used);
  }
  const char* env = std::getenv("DAKMSGS");
  if (env && *env) return openAlongSearchPath(env, used);
  int fd = openCandidate(instPaths()->duz + "/dakmsgs", used);
  if (fd < 0 && !findLogmsgInstance()->loaded) fd = openBesideExecutable(used);
  return fd;
}

// Reads record `rec` into `buf`: the byte count (81 when whole), -1 on error.
ssize_t readRecord(int fd, long rec, char* buf) {
  errno = 0;
  if (rec < 0) {
    errno = EINVAL;
    return -1;
  }
  return readfrmb(fd, static_cast<int64_t>(rec) * kMsgRecLen, buf, kMsgRecLen, 0);
}

void setText(char* raw, const char* text) {
  std::snprintf(raw, kMsgRawMax, "%s", text);
}

void setNumbered(char* raw, const char* prefix, int number) {
  std::snprintf(raw, kMsgRawMax, "%s%d", prefix, number);
}

bool endsText(char c) { return c == '\0' || c == '\n'; }

// True when the file's message 96 (the version complaint) reads whole, its
// chain of records included, and holds the %s of the file name it is given.
bool holdsVersionMessage(int fd) {
  constexpr int kVersionMsg = 96;
  char rec[kMsgRecLen];
  std::string text;
  long next = kVersionMsg;
  for (int hops = 0; hops < kMsgRawMax / (kMsgRecLen - 6) + 1; ++hops) {
    if (readRecord(fd, next, rec) < kMsgRecLen) return false;
    if (endsText(rec[kMsgRecLen - 1])) {
      text.append(rec, strnlen(rec, kMsgRecLen));
      return text.find("%s") != std::string::npos;
    }
    next = static_cast<int16_t>(parseDecimal(rec, 6) & 0xffff);
    if (next <= 0) return false;
    text.append(rec + 6, kMsgRecLen - 6);
  }
  return false;
}

}  // namespace

// ---- open and close ----------------------------------------------------------

int msgOpen(const MsgRequest* req) {
  msgInst* I = findLogmsgInstance();
  const bool first = I->fd < 0;
  if (first) {
    I->numPos = 0;
    I->textPos = 0;
    drdpath(nullptr);
  }

  std::string used;
  int fd = findMsgFile(req, &used);
  if (fd < 0) {
    // The file looked for, which an administrator can check: the name
    // asked for, DAKMSGS's value, else the installation directory's file.
    const char* named = std::getenv("DAKMSGS");
    const std::string inDuz = instPaths()->duz + "/dakmsgs";
    // The name asked for ends at its field's end when no terminator comes first.
    const std::string asked = req ? std::string(req->value, strnlen(req->value, sizeof req->value)) : "";
    const char* given = !asked.empty() ? asked.c_str() : (named && *named) ? named : inDuz.c_str();
    if (errno == UT_ENOTREG)
      msgd("msgOpen: the message file %s is not a regular file", {given});
    else
      msgd("msgOpen: unable to open message file: %s", {given});
    // Looked for in the default installation directory because DUZ was not
    // set: say what to set, the line above names only the file.
    const char* duz = std::getenv("DUZ");
    if (first && !(req && req->value[0]) && !(named && *named) && !(duz && *duz) &&
        instPaths()->zduz.empty())
      msgd("The DUZ environment variable is not set: the message file was looked for in %s. "
           "Set DUZ to the installation directory (17143).",
           {instPaths()->duz});
    return first ? 1 : 0;
  }
  if (!first) freeMsgsTbl();

  // Read without the read routine's own report: its message would look for
  // a message file that is not installed yet.
  char hdr[kMsgHeaderLen] = {};
  const ssize_t got = readfrmb(fd, 0, hdr, sizeof hdr, 0);
  const int readErr = got < 0 ? errno : 0;
  if (got < static_cast<ssize_t>(sizeof hdr)) {
    const size_t have = got > 0 ? static_cast<size_t>(got) : 0;
    std::memset(hdr + have, 0, sizeof hdr - have);
  }
  int version;
  if (hdr[4] != '\0') {
    version = static_cast<int>(parseDecimal(hdr + 4, 5));
  } else {
    const auto* u = reinterpret_cast<const unsigned char*>(hdr);
    version = static_cast<int>((uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) |
                               (uint32_t{u[2]} << 8) | uint32_t{u[3]});
  }
  const int highest = hdr[47] ? static_cast<int>(parseDecimal(hdr + 47, 8)) : 0;

  // A file cut short (empty, cut inside its header or before its highest
  // message) cannot serve the texts its header promises: every lookup would
  // give a substitute text and the command would go on without one line
  // that says what went wrong. It is refused as a missing file is.
  struct stat st {};
  const int64_t need =
      highest > 0 ? std::max<int64_t>(kMsgHeaderLen, (int64_t{highest} + 1) * kMsgRecLen)
                  : kMsgHeaderLen;
  if (::fstat(fd, &st) == 0 && static_cast<int64_t>(st.st_size) < need) {
    msgd("msgOpen: the message file %s is cut short: %j bytes, at least %j expected",
         {used, static_cast<long long>(st.st_size), static_cast<long long>(need)});
    ::close(fd);
    return first ? 1 : 0;
  }
  // Another version is said (96) and the file used anyway; but a file that
  // cannot give even that text is no message file at all (another of the
  // installation's files named by mistake): every text would come out as a
  // substitute and the command would end with status 0 having shown none.
  if (version != kMsgVersion && !holdsVersionMessage(fd)) {
    msgd("msgOpen: %s is not a message file: its version is %i and it holds no text of "
         "message 96",
         {used, version});
    ::close(fd);
    return first ? 1 : 0;
  }
  I->version = version;
  I->highest = highest;
  std::memcpy(I->cpName, hdr + 9, 20);
  I->cpName[20] = '\0';

  setWellKnownFd("msg", fd);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  errhan = &msgn;
  if (!first) ::close(I->fd);
  I->fd = fd;
  if (I->fileName != used) I->fileName = used;
  // Once the file is the instance's: a conversion that cannot be built is
  // said (24) with a text read from this file.
  msgRebuildConversion();

  if (got < static_cast<ssize_t>(sizeof hdr))
    msgn(290, {readErr, "readfrmb", static_cast<long long>(got), fd, 0});
  if (I->version != kMsgVersion) msgn(96, {I->fileName, I->version, kMsgVersion});
  initMsgTbl();
  return 0;
}

int msgReopen(const MsgRequest* req) {
  int r = msgOpen(req);
  msgInst* I = findLogmsgInstance();
  if (r == 0 && I->slots.reopened) I->slots.reopened();
  return r;
}

void msgClose() {
  msgInst* I = findLogmsgInstance();
  if (I->fd >= 0) {
    ::close(I->fd);
    I->fd = -1;
    setWellKnownFd("msg", -1);
  }
  I->fileName.clear();
  for (char*& t : I->textHist) {
    delete[] t;
    t = nullptr;
  }
  freeMsgsTbl();
}

// ---- lookup ------------------------------------------------------------------

int msgfnd(int number, char* raw, char* out, std::span<const MsgArg> args) {
  msgInst* I = findLogmsgInstance();
  if (I->depth++ > kMsgMaxDepth) {
    --I->depth;
    std::snprintf(out, kMsgBufSize, "rcurctr overflow reading dakmsgs file.");
    return MSG_LOG | MSG_FATAL;
  }
  if (I->fd < 0) {
    if (I->depth != 1 || msgOpen(nullptr) != 0) procExit(0, 2);
  }

  bool ok = false;
  bool cached = false;
  if (readCachedMsg(number, raw) > 0 || getMsg(number)) {
    cached = true;
    ok = true;
  } else if (number < 1 || (I->highest > 0 && number > I->highest)) {
    // Below 1 is refused too: record 0 is the header, not a message.
    msgd("%BMessage number %i does not exist in dakmsgs file", {number});
    setNumbered(raw, "%BUnable to format message number ", number);
  } else {
    // text holds the assembled bytes of the file, converted only once the
    // whole chain is read: a character of a multi-byte file may fall across
    // the edge of two records, and neither half converts on its own.
    char text[kMsgRawMax + kMsgRecLen + 1];
    char rec[kMsgRecLen];
    // text[0..len) into raw in the session code page, where it may grow up
    // to threefold: false when it then no longer fits.
    const auto toSession = [&](size_t len) {
      if (!I->convActive) {
        text[len] = '\0';
        std::memcpy(raw, text, len + 1);  // len < 400
        return true;
      }
      char conv[3 * kMsgRawMax + 1];
      const int n = static_cast<int>(strnlen(text, len));
      int convLen = msgConvert(I->conv, text, n, conv, sizeof conv);
      if (convLen < 0) convLen = static_cast<int>(std::strlen(conv));
      if (convLen >= kMsgRawMax) return false;
      std::memcpy(raw, conv, static_cast<size_t>(convLen) + 1);
      return true;
    };
    ssize_t got = readRecord(I->fd, number, rec);
    if (got < kMsgRecLen) {
      if (number == 562) {
        msgd("%BHANGUP signal received");
        raw[0] = '\0';
      } else {
        msgd("%Berrno=%d reading dakmsgs file, it may have been deleted.", {errno});
        setNumbered(raw, "%BUnable to format message number ", number);
      }
    } else {
      size_t len = 0;
      bool failed = false;
      while (!endsText(rec[kMsgRecLen - 1])) {
        const int16_t cont = static_cast<int16_t>(parseDecimal(rec, 6) & 0xffff);
        if (cont == 0) {
          setNumbered(raw, "%BError formatting message ", number);
          std::strncat(raw, ".  Message file is corrupt. ", kMsgRawMax - 1 - std::strlen(raw));
          failed = true;
          break;
        }
        std::memcpy(text + len, rec + 6, kMsgRecLen - 6);
        len += kMsgRecLen - 6;
        if (len + kMsgRecLen > static_cast<size_t>(kMsgRawMax)) {
          std::snprintf(raw, kMsgRawMax,
                        "%%BExceeded maximum message size while processing message number %d.",
                        number);
          failed = true;
          break;
        }
        got = readRecord(I->fd, cont, rec);
        if (got < kMsgRecLen) {
          if (number == 562) {
            msgd("%BHANGUP signal received");
            if (!toSession(len)) raw[0] = '\0';
          } else {
            msgd("%BUnable to format message number %i", {number});
            setText(raw, "%Berrno=%E reading dakmsgs file, it may have been deleted.");
          }
          failed = true;
          break;
        }
      }
      if (!failed) {
        std::memcpy(text + len, rec, kMsgRecLen);
        len += kMsgRecLen;
        if (toSession(len)) {
          ok = true;
        } else {
          std::snprintf(raw, kMsgRawMax,
                        "Exceeded maximum message size while processing message number %d",
                        number);
        }
      }
    }
  }
  (void)cached;

  int flags = msgsub(out, raw, args);
  if (ok && !cached && !(flags & (MSG_FATAL | MSG_SIGEXIT))) {
    insertMsg(number, raw, static_cast<int>(strnlen(raw, kMsgRawMax)));
  }
  --I->depth;
  return flags;
}

// ---- cache -------------------------------------------------------------------

void initMsgTbl() {
  if (!chains) chains = new MsgCacheEntry*[kMsgChains]();
}

void freeMsgs(MsgCacheEntry* head) {
  while (head) {
    MsgCacheEntry* next = head->next;
    delete head;
    head = next;
  }
}

void freeMsgsTbl() {
  if (!chains) return;
  for (int k = 0; k < kMsgChains; ++k) freeMsgs(chains[k]);
  delete[] chains;
  chains = nullptr;
}

const MsgCacheEntry* getMsg(int number) {
  if (!chains || number < 0) return nullptr;
  for (MsgCacheEntry* e = chains[number % kMsgChains]; e; e = e->next)
    if (e->msgNum == number) return e;
  return nullptr;
}

int readCachedMsg(int number, char* buf) {
  const MsgCacheEntry* e = getMsg(number);
  if (!e) return 0;
  std::memcpy(buf, e->text.data(), e->text.size());
  buf[e->text.size()] = '\0';
  return static_cast<int>(e->text.size());
}

void insertMsg(int number, const char* text, int len) {
  if (number == 140 || number == 337) return;  // texts that must stay fresh
  if (sigHandling || !chains || number < 0 || len < 0 || len >= kMsgRawMax) return;
  if (getMsg(number)) return;
  // The cache only spares a read: with no memory for it (an out-of-memory
  // message among others) the text is said uncached.
  try {
    auto* e = new MsgCacheEntry{number, len, chains[number % kMsgChains],
                                std::string(text, static_cast<size_t>(len))};
    chains[number % kMsgChains] = e;
  } catch (const std::bad_alloc&) {
  }
}

int isWarning(int number) {
  msgInst* I = findLogmsgInstance();
  char rec[kMsgRecLen + 1] = {};
  const char* text = nullptr;
  if (const MsgCacheEntry* e = getMsg(number)) {
    text = e->text.c_str();
  } else {
    if (number < 1 || (I->highest > 0 && number > I->highest) || I->fd < 0) return 0;
    if (readRecord(I->fd, number, rec) < kMsgRecLen) return 0;
    // A continued record carries its chain number in bytes 0-5.
    text = endsText(rec[kMsgRecLen - 1]) ? rec : rec + 6;
    rec[kMsgRecLen] = '\0';
  }
  for (const char* p = text; !endsText(*p); ++p)
    if (p[0] == '%' && p[1] == 'W') return 1;
  return 0;
}

}  // namespace dak
