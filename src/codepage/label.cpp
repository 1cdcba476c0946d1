// Accelerator labels, the terminal translation buffers and the terminal
// character translation.
#include "codepage/label.h"

#include <cstring>

#include "runtime/ditem.h"
#include "codepage/ditemconv.h"
#include "codepage/toascop.h"
#include "runtime/msg/msg.h"
#include "codepage/cpsettings.h"
#include "runtime/alloc.h"
#include "runtime/cpattrib.h"
#include "runtime/globals.h"
#include "runtime/memcheck.h"
#include "runtime/stpool.h"

namespace dak {

// A buffer counts as usable only while its flag is set, its pointer is not null and its capacity
// covers the request; umReallocTransBuf updates the three together, so none of them should be
// changed alone.
char* pTransBuf = nullptr;
uint32_t TransBufSize = 0;
int TransBufFlag = 0;
char* pTransBuf_message = nullptr;
uint32_t TransBufSize_message = 0;
int TransBufFlag_message = 0;
int use_message_buffer = 0;
char tmpBuffer[256];

namespace {

void noRoom() {
  if (!handlingSignal) msgn(4141);
}

umctl* terminal() { return static_cast<umctl*>(pumctl); }

// Byte length of the character at p, from the trail count IS_LB gives for its first byte. The
// count stops at a NUL, so a character cut short cannot carry a scan past the end: with two trail
// bytes expected and one present, the result is 2. At the NUL itself it is 0.
int charLen(const char* p) {
  if (*p == 0) return 0;
  int n = 1;
  const int t = IS_LB(static_cast<uint8_t>(*p));
  while (n <= t && p[n] != 0) ++n;
  return n;
}

// Applies terminal operation `slot` (0 output buffer, 1 output character,
// 2 input buffer) from src to dst.
void termOp(int slot, const char* src, char* dst) {
  umctl* u = terminal();
  if (!u || !u->term || !u->term->ops || !u->term->ops[slot]) return;
  u->term->ops[slot](u->term, src, dst, u->term->table);
}

ccConvHandle toTerminal() { return terminal() ? terminal()->toTerminal : nullptr; }
ccConvHandle toInternal() { return terminal() ? terminal()->toInternal : nullptr; }

// Makes the selected buffer at least `need` bytes (at least BUFSIZE).
char* ensureBuffer(bool message, uint32_t need) {
  if (need < BUFSIZE) need = BUFSIZE;
  const int saved = use_message_buffer;
  // umReallocTransBuf chooses its buffer by this global, so it is switched for the call and put
  // back before returning.
  use_message_buffer = message ? 1 : 0;
  char* buf = message ? pTransBuf_message : pTransBuf;
  const uint32_t cap = message ? TransBufSize_message : TransBufSize;
  const int flag = message ? TransBufFlag_message : TransBufFlag;
  // A buffer that is large enough is reused with its old contents; a replacement loses them, so
  // callers fill the buffer after this call.
  if (!flag || !buf || cap < need) buf = umReallocTransBuf(need) == 0
                                             ? (message ? pTransBuf_message : pTransBuf)
                                             : nullptr;
  use_message_buffer = saved;
  return buf;
}

char* toVTBuffer(char* text, bool message) {
  if (!text) return text;
  if (argbatch) return text;
  const ccConvHandle h = toTerminal();
  // The NUL is counted so that it goes through the conversion with the text.
  const auto len = static_cast<int32_t>(std::strlen(text)) + 1;
  // Sizing for the largest expansion lets the conversion run once; the extra byte leaves room for
  // the NUL written after it.
  const int32_t worst = ccLConversionExpansion(len, h, INT32_MAX);
  char* buf = ensureBuffer(message, static_cast<uint32_t>(worst) + 1);
  int32_t room = 0;
  if (buf) {
    room = static_cast<int32_t>(message ? TransBufSize_message : TransBufSize);
  } else {
    buf = tmpBuffer;
    room = static_cast<int32_t>(sizeof tmpBuffer);
  }
  int32_t out = 0;
  // The source is clipped as well, which matters for the fallback: a text of 300 bytes has len
  // 301, but only 256 bytes are offered to tmpBuffer.
  ccConvertBytes(reinterpret_cast<uint8_t*>(buf), room, reinterpret_cast<const uint8_t*>(text),
                 len < room ? len : room, h, &out);
  // When the output fills the room, its last byte gives way to the NUL: with out and room both
  // 256, index 255 is set.
  buf[out < room ? out : room - 1] = 0;
  termOp(0, buf, buf);
  return buf;
}

}  // namespace

int umReallocTransBuf(uint32_t length) {
  char*& buf = use_message_buffer ? pTransBuf_message : pTransBuf;
  uint32_t& cap = use_message_buffer ? TransBufSize_message : TransBufSize;
  int& flag = use_message_buffer ? TransBufFlag_message : TransBufFlag;
  if (buf) st_vacate(pgstpool, buf, __FILE__, __LINE__);
  // Cleared before the new rent, so a failure leaves a null pointer and no capacity rather than
  // the block just given back.
  buf = nullptr;
  cap = 0;
  flag = 1;
  if (utMemChkFlags) utMemCheckFalseLeak();
  buf = static_cast<char*>(st_rntnf(pgstpool, length, __FILE__, __LINE__));
  if (!buf) {
    flag = 0;  // judged by the flag: it must not claim a buffer that is not there
    noRoom();
    return 1;
  }
  std::memset(buf, 0, length);
  cap = length;
  return 0;
}

char* umStripLabel(char* label, int* pos, int flags) {
  if (pos) *pos = -1;
  if (!label) return nullptr;
  const bool inPlace = (flags & UM_INPLACE) != 0;
  // UM_INPLACE lies outside this mask, so that flag alone still only finds the position.
  const bool strip = (flags & 0x7fff) != 0;
  const size_t len = std::strlen(label);
  char* work = label;
  if (!inPlace) {
    // The scan edits a copy, which keeps the caller's label intact and keeps the text alive if the
    // label lies in the translation buffer that ensureBuffer may replace.
    work = static_cast<char*>(st_rntnf(pgstpool, static_cast<uint32_t>(len + 1), __FILE__, __LINE__));
    if (!work) {
      noRoom();
      return nullptr;
    }
    std::memcpy(work, label, len + 1);
  }
  auto release = [&] {
    if (work != label) st_vacate(pgstpool, work, __FILE__, __LINE__);
  };
  bool removed = false;
  for (char* p = work; *p;) {
    if (*p != '&') {
      // Whole characters are stepped over, so a trail byte with the value of "&" is not taken for
      // a marker.
      p += charLen(p);
      continue;
    }
    if (p[1] == '&') {
      if (strip) {
        std::memmove(p, p + 1, std::strlen(p + 1) + 1);  // keep one "&"
        removed = true;
        p += 1;
      } else {
        p += 2;
      }
      continue;
    }
    // Earlier removals have already shifted the text, so the offset fits the result: "A&&B&C" has
    // become "A&B&C" here, the marker is at 3, and C ends up at 3 in "A&BC". A later marker
    // overwrites the value.
    if (pos) *pos = static_cast<int>(p - work);
    if (!strip) {
      release();
      return label;
    }
    std::memmove(p, p + 1, std::strlen(p + 1) + 1);
    removed = true;
    p += charLen(p);  // the marked character stays
  }
  if (!strip || inPlace || !removed) {
    release();
    return label;
  }
  const size_t out = std::strlen(work);
  char* buf = ensureBuffer(false, static_cast<uint32_t>(out + 1));
  if (buf) {
    std::memcpy(buf, work, out + 1);
  } else {
    buf = tmpBuffer;
    // The fallback keeps at most 255 bytes of the stripped text.
    const size_t n = out < sizeof tmpBuffer - 1 ? out : sizeof tmpBuffer - 1;
    std::memcpy(buf, work, n);
    buf[n] = 0;
  }
  release();
  return buf;
}

void umStripLabelDitem(char* text) {
  if (!text) return;
  for (char* p = text; *p;) {
    if (*p != '&') {
      p += charLen(p);
      continue;
    }
    if (p[1] == '&') {
      // Pairs stay doubled here, unlike in umStripLabel: "A&&B&C" becomes "A&&BC".
      p += 2;
      continue;
    }
    std::memmove(p, p + 1, std::strlen(p + 1) + 1);
    return;
  }
}

// A pair gets no special treatment: "A&&B" gives "A&B" with *pos 1.
char* umStripLabel2(char* label, char* dest, int* pos) {
  if (pos) *pos = -1;
  if (!label) return nullptr;
  char* amp = label;
  while (*amp && *amp != '&') amp += charLen(amp);
  if (*amp == 0) {
    if (dest && dest != label) std::memmove(dest, label, std::strlen(label) + 1);
    return nullptr;
  }
  const size_t head = static_cast<size_t>(amp - label);
  if (pos) *pos = static_cast<int>(head);
  char* out = dest ? dest : label;
  if (out != label) std::memmove(out, label, head);
  std::memmove(out + head, amp + 1, std::strlen(amp + 1) + 1);
  return out;
}

void umAnsiToVT(const char* src, char* dst) {
  if (!src || argbatch) return;
  if (src == dst) ccConvertString(dst, toTerminal());
  else ccConvertCopy(dst, src, toTerminal());
  termOp(0, dst, dst);
}

// Unlike umAnsiToVT, this converts in batch mode too.
void umAnsiToVTConvert(char* text) {
  if (!text) return;
  ccConvertString(text, toTerminal());
  termOp(0, text, text);
}

void umAnsiToVTChar(const char* src, char* dst) {
  if (!src || !dst) return;
  *dst = static_cast<char>(ccConvertChar(static_cast<uint8_t>(*src), toTerminal()));
  termOp(1, dst, dst);
}

char* umAnsiToVTBuffer(char* text) { return toVTBuffer(text, false); }

char* umAnsiToVTBufferMessage(char* text) { return toVTBuffer(text, true); }

void umAnsiToVTDitem(ditem* item) {
  if (!item || argbatch || item->type != DT_CHAR) return;
  int32_t delta = 0;
  ccConvertDitem(item, toTerminal(), 1, &delta);
  char* text = reinterpret_cast<char*>(item->value());
  termOp(0, text, text);
}

void umVTToAnsiDitem(ditem* item) {
  if (!item || item->type != DT_CHAR) return;
  char* text = reinterpret_cast<char*>(item->value());
  // Input undoes the output steps in reverse order: the terminal's translation first, then the
  // code page.
  termOp(2, text, text);
  int32_t delta = 0;
  ccConvertDitem(item, toInternal(), 1, &delta);
}

namespace {

// Kinds whose output has no converted terminator.
bool noTerminator(ccConvHandle h) {
  int kind = ccConversionType(h) & 0x7f;
  // For kind 7 the handle is read as an array of handles, and the second one decides.
  if (kind == 7 && h) kind = ccConversionType(static_cast<const ccConvHandle*>(h)[1]) & 0x7f;
  switch (kind) {
    case 5: case 6: case 22: case 24: case 26: case 27: case 28:
      return true;
    default:
      return false;
  }
}

}  // namespace

int16_t umAnsiToMCS(const char* src, char* dst, const umMcsConv* conv, int32_t* len) {
  if (!src || !dst || !conv || !len) return 3;
  const int32_t room = *len;
  const bool bare = noTerminator(conv->outbound);
  // "abc" is passed as 3 bytes when the kind has no converted terminator, otherwise as 4.
  const auto n = static_cast<int32_t>(std::strlen(src)) + (bare ? 0 : 1);
  int32_t out = 0;
  const int16_t rc = ccConvertBytes(reinterpret_cast<uint8_t*>(dst), room,
                                    reinterpret_cast<const uint8_t*>(src), n,
                                    conv->outbound, &out);
  // The terminator is converted, not counted; a conversion cut short by
  // the room never reached it, and every byte it wrote counts.
  if (!bare && out > 0 && dst[out - 1] == '\0') --out;
  *len = out;
  // The table works on converted bytes and stops at out, so a terminator left out of the count is
  // not mapped.
  if (conv->outTable)
    toascop(reinterpret_cast<uint8_t*>(dst), reinterpret_cast<const uint8_t*>(dst), out,
            conv->outTable);
  return rc;
}

int16_t umMCSToAnsi(char* src, char* dst, const umMcsConv* conv, int32_t room) {
  if (!src || !dst || !conv) return 3;
  const auto n = static_cast<int32_t>(std::strlen(src));
  // The table rewrites the caller's source in place, before the conversion; n leaves out the NUL,
  // which therefore stays 0 and is converted with the text below.
  if (conv->inTable)
    toascop(reinterpret_cast<uint8_t*>(src), reinterpret_cast<const uint8_t*>(src), n,
            conv->inTable);
  int32_t out = 0;
  return ccConvertBytes(reinterpret_cast<uint8_t*>(dst), room,
                        reinterpret_cast<const uint8_t*>(src), n + 1, conv->inbound, &out);
}

}  // namespace dak
