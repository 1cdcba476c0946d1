// Message substitution: one pass over the format, writing the text into a
// fixed 512-byte buffer and collecting the class flags.
#include "runtime/msg/msgsub.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runtime/fileio.h"
#include "runtime/msg/fileid.h"
#include "runtime/msg/msgerr.h"
#include "runtime/msg/msgfile.h"
#include "runtime/msg/msginst.h"
#include "runtime/msg/procflags.h"
#include "runtime/showtext.h"

namespace dak {

namespace {

// The output buffer with its limit of 511 text bytes.
class Out {
 public:
  explicit Out(char* buf) : buf_(buf) {}
  void put(char c) {
    if (!full()) buf_[n_++] = c;
  }
  void put(const char* s, size_t len) {
    for (size_t i = 0; i < len && !full(); ++i) buf_[n_++] = s[i];
  }
  // Text in the session code page: when it does not fit, the text ends
  // before the first character that does not fit whole. Half a character
  // at the end would make the whole message fail to convert for the
  // terminal or the log.
  void putChars(const char* s, size_t len) {
    const auto room = static_cast<size_t>(kMsgOutMax - n_);
    if (full() || len <= room) {
      put(s, len);
      return;
    }
    size_t keep = 0;
    for (;;) {
      const size_t c = std::max<size_t>(utShowableLength(std::string_view(s + keep, len - keep)), 1);
      if (keep + c > room) break;
      keep += c;
    }
    put(s, keep);
    ended_ = true;
  }
  void putNum(const char* fmt, long long v) {
    char tmp[32];
    int l = std::snprintf(tmp, sizeof tmp, fmt, v);
    put(tmp, static_cast<size_t>(l));
  }
  void putUnsigned(const char* fmt, unsigned long long v) {
    char tmp[32];
    int l = std::snprintf(tmp, sizeof tmp, fmt, v);
    put(tmp, static_cast<size_t>(l));
  }
  void placeholder(char letter) {
    const char p[4] = {'<', '?', letter, '>'};
    put(p, 4);
  }
  bool full() const { return ended_ || n_ >= kMsgOutMax; }
  int size() const { return n_; }
  char* pos() { return buf_ + n_; }
  void setPos(char* p) { n_ = static_cast<int>(p - buf_); }
  char* buf() { return buf_; }

 private:
  char* buf_;
  int n_ = 0;
  bool ended_ = false;  // cut before a character: nothing more goes in
};

// The next argument when it is an integer (or, for the unsigned and hex
// directives, an address); null when missing or of another kind.
const MsgArg* intArg(std::span<const MsgArg> args, size_t idx, bool addressOk) {
  if (idx >= args.size()) return nullptr;
  const MsgArg& a = args[idx];
  if (a.kind() == MsgArg::Kind::Int) return &a;
  if (addressOk && a.kind() == MsgArg::Kind::Pointer) return &a;
  return nullptr;
}

int64_t intValue(const MsgArg& a) {
  if (a.kind() == MsgArg::Kind::Pointer)
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(a.asPointer()));
  return a.asInt();
}

void putDescriptor(Out& o, int fd) {
  o.putNum("%lld", fd);
  if (const char* name = drFileIDGetName(fd)) {
    o.put('(');
    o.put(name, std::strlen(name));
    o.put(')');
    return;
  }
  if (fd == -1) return;
  for (int k = kWellKnownFds - 1; k >= 0; --k) {
    if (wellKnownFds[k].fd == fd) {
      o.put('(');
      o.put(wellKnownFds[k].type, std::strlen(wellKnownFds[k].type));
      o.put(')');
    }
  }
}

}  // namespace

int msgsub(char* out, const char* format, std::span<const MsgArg> args) {
  msgInst* I = findLogmsgInstance();
  const int savedErrno = errno;
  I->noNewline = false;
  int flags = exit_sig ? MSG_SIGEXIT : 0;
  Out o(out);
  size_t argi = 0;
  const char* f = format ? format : "";

  while (*f && *f != '\n' && !o.full()) {
    if (*f != '%') {
      const char* run = f;
      while (*f && *f != '\n' && *f != '%') ++f;
      o.putChars(run, static_cast<size_t>(f - run));
      continue;
    }
    const char d = f[1];
    if (d == '\0' || d == '\n') {  // a "%" that ends the format
      o.put(*f++);
      continue;
    }
    f += 2;
    bool comment = true;
    switch (d) {
      case '%':
        o.put('%');
        comment = false;
        break;
      case 'B':
        flags |= MSG_TERMINAL | MSG_LOG;
        break;
      case 'L':
        flags |= MSG_LOG;
        break;
      case 'G':
        flags |= MSG_TERMINAL | MSG_LOG | MSG_FATAL | MSG_CORE;
        break;
      case 'g':
        flags |= MSG_TERMINAL | MSG_LOG | MSG_FATAL;
        break;
      case 'W':
        flags |= MSG_WARNING;
        if (*f >= '0' && *f <= '9') {
          if (*f == '9') flags |= MSG_LOWWARN;
          ++f;
        }
        break;
      case 'O':
        flags |= MSG_OTHER;
        break;
      case 'M':
        I->noNewline = true;
        break;
      case 's':
      case 'C':
      case 'F':
      case 'N': {
        if (argi < args.size() && args[argi].kind() == MsgArg::Kind::Text) {
          std::string_view s = args[argi].asText();
          size_t len = 0;
          while (len < s.size() && s[len] != '\0') ++len;
          // Text arguments carry names and words from outside: shown safe,
          // a newline in them as "\x0A" like every control character, so a
          // name holding one is shown whole on the message's one line.
          utShowText(s.substr(0, len), [&o](const char* p, size_t n) { o.putChars(p, n); });
        } else {
          o.placeholder(d);
        }
        ++argi;
        break;
      }
      case 'i':
      case 'l':
      case 'D':
      case 'd':
      case 't':
      case 'b':
      case 'p':
      case 'x':
      case 'X':
      case 'j':
      case 'J':
      case 'c':
      case 'n': {
        const bool addressOk = d == 'p' || d == 'x' || d == 'X' || d == 'j' || d == 'J';
        const MsgArg* a = intArg(args, argi++, addressOk);
        if (!a) {
          o.placeholder(d);
          break;
        }
        const int64_t v = intValue(*a);
        switch (d) {
          case 'i': case 'l': case 'D':
            o.putNum("%lld", static_cast<int32_t>(v));
            break;
          case 'd': case 't': case 'b':
            o.putNum("%lld", static_cast<int16_t>(v));
            break;
          case 'p':
            o.putUnsigned("%llu", static_cast<uint32_t>(v));
            break;
          case 'x': case 'X':
            o.putUnsigned("0x%llx", static_cast<uint32_t>(v));
            break;
          case 'j':
            o.putNum("%lld", v);
            break;
          case 'J':
            o.putUnsigned("%llu", static_cast<uint64_t>(v));
            break;
          case 'c':
            o.put(static_cast<char>(v & 0xff));
            break;
          case 'n':
            putDescriptor(o, static_cast<int16_t>(v));
            break;
        }
        break;
      }
      case 'E':
        o.putNum("%lld", static_cast<int16_t>(savedErrno));
        break;
      case 'e': {  // an error number argument with the system's text
        const MsgArg* a = intArg(args, argi++, false);
        if (!a) {
          o.placeholder(d);
          break;
        }
        // No system text for 0 or a negative code (a short read or write, a
        // routine's own code): "Success" or "Unknown error" would mislead.
        const long long err = a->asInt();
        if (err == kMsgErrEndOfFile) {
          static constexpr char kEof[] = "end of file before all the bytes asked for";
          o.put(kEof, sizeof kEof - 1);
          break;
        }
        if (err == UT_ENOTREG) {
          static constexpr char kNotFile[] = "not a regular file";
          o.put(kNotFile, sizeof kNotFile - 1);
          break;
        }
        o.putNum("errno %lld", err);
        if (err <= 0 || err > INT32_MAX) break;
        char buf[128];
        const char* text = ::strerror_r(static_cast<int>(err), buf, sizeof buf);
        o.put(' ');
        o.put('(');
        o.put(text, std::strlen(text));
        o.put(')');
        break;
      }
      case 'r':
        o.put('\n');
        break;
      case 'T': {
        int n = 8 - (o.size() % 8);
        while (n-- > 0) o.put(' ');
        break;
      }
      case 'K':
      case 'k': {
        const MsgArg* a = argi < args.size() ? &args[argi] : nullptr;
        ++argi;
        MsgSubHook hook = I->slots.subst ? I->slots.subst : &msgIomsgsub;
        char* end = out + kMsgOutMax;
        char* np = hook(d, o.pos(), end, a);
        if (np >= o.pos() && np <= end) o.setPos(np);
        break;
      }
      default:
        o.put('%');
        o.put(d);
        comment = false;
        break;
    }
    if (comment && *f == '<') {
      while (*f && *f != '\n' && *f != '>') ++f;
      if (*f == '>') ++f;
    }
  }

  const int n = o.size();
  out[n] = '\0';
  if ((flags & MSG_LOG) && n + 2 <= kMsgOutMax) {
    out[n + 1] = '%';
    out[n + 2] = (flags & MSG_FATAL) ? 'F' : (flags & MSG_WARNING) ? 'W' : 'I';
  }
  if (!(flags & (MSG_TERMINAL | MSG_LOG)) && I->host.logPlain == 0) flags |= MSG_TERMINAL;
  errno = savedErrno;
  return flags;
}

}  // namespace dak
