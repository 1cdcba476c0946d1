// The token reader of the collation and word-rule definition language:
// characters by lines, tokens (punctuation, numbers, words, quoted
// characters) with comments skipped, values of tokens and symbols, and the
// messages of the compilers.
#include <strings.h>

#include <cerrno>
#include <cstring>

#include "codepage/upl_int.h"
#include "runtime/procglobals.h"
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "runtime/itemstack.h"
#include "runtime/stream.h"

namespace dak {

// ---- messages ---------------------------------------------------------------------

namespace {

bool hasCallback(dsmContext* ctx) {
  dsmVoidFunction fn = nullptr;
  return ctx && dsmContextGetVoidFunction(ctx, DSM_TAGCONTEXT_MSGCALLBACK, &fn) == 0 && fn;
}

}  // namespace

void uplMsg(dsmContext* ctx, int number, MsgArgs args) {
  if (hasCallback(ctx)) dsmMsgnCallBack(ctx, number, args);
  else msgn(number, args);
}

void uplSay(dsmContext* ctx, const char* format, MsgArgs args) {
  if (hasCallback(ctx)) dsmMsgdCallBack(ctx, format, args);
  else msgd(format, args);
}

// ---- characters ----------------------------------------------------------------------

int getChar(uplReader& r) {
  int c = r.pushed;
  if (c >= 0) {
    r.pushed = -1;
  } else {
    if (r.pos >= r.len) {
      // The next line, or its next 127 characters.
      r.pos = r.len = 0;
      while (!r.eof && r.len < kUplLineMax) {
        const int ch = r.file ? fgetcx(r.file) : -1;
        if (ch < 0) {
          // A failed read is no end of the file: what follows was never read.
          if (r.file && (r.file->flags & FX_ERROR)) r.readError = errno ? errno : EIO;
          r.eof = true;
          break;
        }
        r.buf[r.len++] = static_cast<char>(ch);
        if (ch == '\n') break;
      }
      if (r.len == 0) return -1;
    }
    c = static_cast<unsigned char>(r.buf[r.pos++]);
  }
  if (c == '\n') ++r.line;
  return c;
}

void ungetChar(uplReader& r, int c) {
  if (c < 0) return;
  if (c == '\n') --r.line;
  r.pushed = c;
}

// ---- tokens ------------------------------------------------------------------------------

namespace {

bool isDigit(int c) { return c >= '0' && c <= '9'; }
bool isLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHexDigit(int c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isWordChar(int c) { return isLetter(c) || isDigit(c) || c == '_' || c == '-'; }

int hexValue(int c) {
  if (isDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Appends a character to the token, keeping the first 127.
void keep(uplToken& t, int& n, int c) {
  if (n < kUplTokenMax) t.text[n++] = static_cast<char>(c);
  t.text[n] = 0;
}

// value = value * base + digit, saturated.
void accumulate(uint32_t& value, uint32_t base, uint32_t digit) {
  const uint64_t v = uint64_t{value} * base + digit;
  value = v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

int endOfFileError(uplCompile& c, uplToken& t) {
  // After a failed read upl_do reports the read error instead.
  if (!c.rd.readError) uplMsg(c.ctx, 1852);
  t.kind = UPL_ERROR;
  return UPL_ERROR;
}

// A number from its first digit; a "-" turns it into a word.
int readNumber(uplCompile& c, uplToken& t, int first) {
  int n = 0;
  keep(t, n, first);
  bool hex = false, word = false;
  uint32_t value = static_cast<uint32_t>(first - '0');
  int ch = getChar(c.rd);
  if (first == '0' && ch == 'x') {
    hex = true;
    keep(t, n, ch);
    ch = getChar(c.rd);
  }
  for (;; ch = getChar(c.rd)) {
    if (word ? isWordChar(ch) : ch == '-') {
      word = true;
    } else if (hex ? isHexDigit(ch) : isDigit(ch)) {
      accumulate(value, hex ? 16 : 10, static_cast<uint32_t>(hexValue(ch)));
    } else {
      break;
    }
    keep(t, n, ch);
  }
  ungetChar(c.rd, ch);
  t.kind = word ? UPL_WORD : UPL_NUMBER;
  t.value = word ? 0 : value;
  return t.kind;
}

int readWord(uplCompile& c, uplToken& t, int first) {
  int n = 0;
  keep(t, n, first);
  int ch = getChar(c.rd);
  for (; isWordChar(ch); ch = getChar(c.rd)) keep(t, n, ch);
  ungetChar(c.rd, ch);
  t.kind = UPL_WORD;
  return t.kind;
}

int readQuoted(uplCompile& c, uplToken& t) {
  const int ch = getChar(c.rd);
  if (ch < 0) return endOfFileError(c, t);
  const int close = getChar(c.rd);
  if (close < 0) return endOfFileError(c, t);
  if (close != '\'') {
    uplMsg(c.ctx, 1855);
    t.kind = UPL_ERROR;
    return t.kind;
  }
  int n = 0;
  keep(t, n, ch);
  t.value = static_cast<uint32_t>(ch);
  t.kind = UPL_CHAR;
  return t.kind;
}

}  // namespace

int uplngTok(uplCompile& c, uplToken& t) {
  t = uplToken{};
  for (;;) {
    const int ch = getChar(c.rd);
    if (ch < 0) return t.kind = UPL_EOF;
    if (ch == ' ' || ch == '\t' || ch == '\n') continue;
    if (ch == '/') {
      const int next = getChar(c.rd);
      if (next != '*') {
        ungetChar(c.rd, next);
        t.text[0] = '/';
        return t.kind = UPL_PUNCT;
      }
      // A comment, up to "*/".
      for (int prev = 0;;) {
        const int k = getChar(c.rd);
        if (k < 0) return endOfFileError(c, t);
        if (prev == '*' && k == '/') break;
        prev = k;
      }
      continue;
    }
    if (ch != 0 && std::strchr(";=[](){}#,", ch)) {
      t.text[0] = static_cast<char>(ch);
      return t.kind = UPL_PUNCT;
    }
    if (isDigit(ch)) return readNumber(c, t, ch);
    if (isLetter(ch) || ch == '-' || ch == '_') return readWord(c, t, ch);
    if (ch == '\'') return readQuoted(c, t);
    uplMsg(c.ctx, 1854, {ch, ch, c.rd.line});
    return t.kind = UPL_ERROR;
  }
}

int upl_gtok(uplCompile& c, uplToken& t) {
  const int k = uplngTok(c, t);
  if (k == UPL_EOF) return endOfFileError(c, t);
  return k;
}

int upl_gdel(uplCompile& c, char ch) {
  uplToken t;
  for (;;) {
    const int k = upl_gtok(c, t);
    if (k == UPL_ERROR) return 1;
    if (k == UPL_PUNCT && t.text[0] == ch) return 0;
  }
}

// ---- values ---------------------------------------------------------------------------------

int findValue(const uplCompile& c, const char* word, uint32_t* value) {
  for (const uplSymbol& s : c.symbols) {
    if (::strncasecmp(word, s.name, std::strlen(s.name)) == 0) {
      *value = s.value;
      return 0;
    }
  }
  return 1;
}

int upl_snerr(uplCompile& c) {
  uplMsg(c.ctx, 1856, {c.rd.line});
  return 1;
}

int upl_badsm(uplCompile& c, const char* word) {
  uplMsg(c.ctx, 1853, {word, c.rd.line});
  return 1;
}

int uplTokenValue(uplCompile& c, const uplToken& t, uint32_t* value) {
  switch (t.kind) {
    case UPL_NUMBER:
    case UPL_CHAR:
      *value = t.value;
      return 0;
    case UPL_WORD:
      return findValue(c, t.text, value) == 0 ? 0 : upl_badsm(c, t.text);
    case UPL_ERROR:
      return 1;
    default:
      return upl_snerr(c);
  }
}

size_t uplSymbolCapacity() {
  constexpr size_t kKept = 1024, kEntry = 24;
  size_t room;
  if (stackptr && ptos) {
    auto* end = static_cast<uint8_t*>(stkend());
    room = end > ptos ? static_cast<size_t>(end - ptos) : 0;
  } else {
    // A fresh stack's room: its size less the 16 bytes between the soft
    // end and the size (the soft end is 1032 below the real end, which lies
    // 1016 above the size).
    const size_t kb = static_cast<size_t>(argstk < 9 ? 9 : argstk);
    room = kb * 1024 - 16;
  }
  return room > kKept ? (room - kKept) / kEntry : 0;
}

}  // namespace dak
