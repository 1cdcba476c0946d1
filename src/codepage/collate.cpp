// Collated sort keys (`sortcop`) and comparisons (`stbcmpl`) under a
// collation record; see collate.h for the key contract.
#include "codepage/collate.h"

#include <cstring>
#include <memory>
#include <new>

#include "codepage/icu.h"
#include "codepage/unicode.h"
#include "codepage/usrcoll.h"
#include "runtime/msg/msg.h"
#include "runtime/strcase.h"

namespace dak {

const cpAttrib* pGlobCpSJISAttr = nullptr;
ccConvHandle pClientSJISConv = nullptr;

namespace {

constexpr uint32_t kNotCaseBits = SORT_ICUFLAG | SORT_TRAILSIG;
constexpr uint16_t kShiftJisFlags = CP_MULTIBYTE | CP_JAPANESE_BIT;  // flag word 6

const cpAttrib* sjisAttr() {
  if (!pGlobCpSJISAttr) ccGetAttribStructPtr("SHIFT-JIS", &pGlobCpSJISAttr);
  return pGlobCpSJISAttr;
}

// The conversion from the internal code page to SHIFT-JIS, or null.
ccConvHandle sjisConv() {
  if (!pClientSJISConv) {
    ccConvHandle h = nullptr;
    const char* internal = clientSwitchName ? clientSwitchName : "iso8859-1";
    if (ccGetConvTablePtr(internal, "SHIFT-JIS", CC_QUIET, &h) != 0 || !h)
      pClientSJISConv = ccUnknownHandle();
    else
      pClientSJISConv = h;
  }
  return pClientSJISConv == ccUnknownHandle() ? nullptr : pClientSJISConv;
}

bool internalIsSjisKind() { return pGlobCpAttrib && pGlobCpAttrib->flags == kShiftJisFlags; }

// The attribute record that decides lead bytes for a collation that
// converts into its own code page.
const cpAttrib* collationAttr(const collMaps* c, const cpAttrib* given) {
  if (given && given->flags == kShiftJisFlags) return sjisAttr();
  const cpAttrib* a = nullptr;
  if (c->codePage[0] && ccGetAttribStructPtr(c->codePage, &a) == 0) return a;
  return given;
}

int leadTrail(const cpAttrib* a, uint8_t c) {
  if (!a || !(a->flags & CP_MULTIBYTE)) return 0;
  return a->leadByte[c] & LB_TRAILMASK;
}

// Converts the NUL-terminated text into out (room bytes, NUL-terminated,
// cut to fit). False when the conversion fails outright.
bool convertText(const uint8_t* text, ccConvHandle h, uint8_t* out, int room) {
  int32_t n = 0;
  const int16_t rc = ccConvertBytes(out, room - 1, text,
                                    static_cast<int32_t>(std::strlen(reinterpret_cast<const char*>(text))), h, &n);
  if (rc != 0 && rc != -2 && rc != 4) return false;
  if (n < 0) n = 0;
  if (n > room - 1) n = room - 1;
  out[n] = 0;
  return true;
}

// The key bytes of a table collation, one unit at a time, up to `end`.
class Units {
 public:
  Units(const uint8_t* text, const uint8_t* end, const uint8_t* weights, const collMaps* c,
        const cpAttrib* lead)
      : p_(text), end_(end), w_(weights), lead_(lead) {
    const uint8_t s = (c->kind == 1 && c->minor == 0) ? 'S' : 's';
    zero_ = weights[s];
  }
  // The next unit into u (1 or 2 bytes): its length, 0 at the end.
  int next(uint8_t u[2]) {
    start_ = p_;
    if (p_ >= end_) return 0;
    const uint8_t c = *p_;
    if (leadTrail(lead_, c) && p_ + 1 < end_) {
      const uint8_t t = p_[1];
      p_ += 2;
      u[0] = w_[c];
      u[1] = t;
      return 2;
    }
    ++p_;
    return single(c, u);
  }
 private:
  int single(uint8_t c, uint8_t u[2]) {
    if (w_[c] == 0) {
      u[0] = u[1] = zero_;
      return 2;
    }
    u[0] = w_[c];
    return 1;
  }
  const uint8_t* p_;
  const uint8_t* end_;
  const uint8_t* start_ = nullptr;
  const uint8_t* w_;
  const cpAttrib* lead_;
  uint8_t zero_;
};

// No collation at all: the session's case table.
int caseTableKey(uint8_t* dest, const uint8_t* source, int size, bool caseSensitive) {
  int n = 0;
  for (; n < size - 1 && source[n] != 0; ++n)
    dest[n] = caseSensitive ? source[n] : GlobalUptable[source[n]];
  dest[n] = 0;
  return n;
}

int caseTableCompare(const uint8_t* a, const uint8_t* b, bool caseSensitive) {
  const uint8_t* ea = collTextEnd(a);
  const uint8_t* eb = collTextEnd(b);
  for (; a < ea && b < eb; ++a, ++b) {
    const uint8_t x = caseSensitive ? *a : GlobalUptable[*a];
    const uint8_t y = caseSensitive ? *b : GlobalUptable[*b];
    if (x != y) return x < y ? -1 : 1;
  }
  if (a == ea) return b == eb ? 0 : -1;
  return 1;
}

// A text converted for weighing or for the user hooks: 500 bytes on the
// stack, more on the heap; the text itself without a conversion.
class ConvText {
 public:
  ConvText(const uint8_t* text, ccConvHandle h) : p_(text) {
    if (!h) return;
    const size_t len = std::strlen(reinterpret_cast<const char*>(text));
    int room = static_cast<int>(sizeof local_);
    uint8_t* out = local_;
    const int32_t need = ccLConversionExpansion(static_cast<int32_t>(len), h, 1 << 30) + 1;
    if (need > room) {
      big_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(need)]);
      if (!big_) return;
      out = big_.get();
      room = need;
    }
    if (convertText(text, h, out, room)) p_ = out;
  }
  const uint8_t* get() const { return p_; }

 private:
  const uint8_t* p_;
  uint8_t local_[500];
  std::unique_ptr<uint8_t[]> big_;
};

}  // namespace

const uint8_t* collTextEnd(const uint8_t* text) {
  const uint8_t* end = text + std::strlen(reinterpret_cast<const char*>(text));
  while (end > text && end[-1] == ' ') --end;
  return end;
}

int sortcop(uint8_t* dest, const uint8_t* source, int size, const collMaps* coll,
            const cpAttrib* attr, uint32_t flags) {
  if (size <= 0) return 0;
  const bool caseSensitive = (flags & ~kNotCaseBits) != 0;
  if (!coll) coll = pGlobCollMaps;
  if (!coll) return caseTableKey(dest, source, size, caseSensitive);
  const uint8_t* table = caseSensitive ? coll->caseSensitive : coll->caseInsensitive;

  if (coll->kind == 3) {
    ccUnicodeSort(dest, source, size, nullptr, flags & ~SORT_TRAILSIG);
    return static_cast<int>(strnlen(reinterpret_cast<const char*>(dest), static_cast<size_t>(size)));
  }
  if (coll->kind == 5) {
    auto* region = const_cast<uint8_t*>(table);
    return ccIcuSortKey(dest, reinterpret_cast<const char*>(source), size, region,
                        (flags & ~SORT_TRAILSIG) | SORT_ICUFLAG, 0);
  }

  // The source in the collation's code page, and the record deciding lead
  // bytes there.
  uint8_t work[SORT_WORKSIZE];
  const uint8_t* src = source;
  const cpAttrib* lead = attr;
  if (coll->converter) {
    if (convertText(source, coll->converter, work, sizeof work)) src = work;
    lead = collationAttr(coll, attr);
  }

  if (coll->kind == 2) {
    if (usrSortStart(coll) != 0) {
      msgn(2365, {"usr_sortcop()"});
      return 0;
    }
    usr_sortcop(dest, src, size, coll->caseInsensitive, coll->caseSensitive, flags);
    return 0;  // the hook leaves no key of its own length to report
  }
  if (coll->kind == 4)
    return thaiSortcop(dest, src, size, coll->caseInsensitive, coll->caseSensitive,
                       caseSensitive ? 1 : 0);

  // Table kinds. A Japanese double-byte internal page is weighed in
  // SHIFT-JIS order; the converted text goes to its own buffer, so a key
  // longer than its source never overtakes unread source bytes.
  if (internalIsSjisKind() && src == source) {
    if (ccConvHandle h = sjisConv(); h && convertText(source, h, work, sizeof work)) {
      src = work;
      lead = sjisAttr();
    }
  }
  Units units(src, src + std::strlen(reinterpret_cast<const char*>(src)), table, coll, lead);
  const int max = size - 1;
  int n = 0;
  uint8_t u[2];
  for (int len; n < max && (len = units.next(u)) != 0;) {
    dest[n++] = u[0];
    if (len == 2 && n < max) dest[n++] = u[1];
  }
  dest[n] = 0;
  return n;
}

int stbcmpl(const uint8_t* a, const uint8_t* b, int caseFlag, const collMaps* coll) {
  if (!coll) coll = pGlobCollMaps;
  if (!coll) return caseTableCompare(a, b, caseFlag == 1);
  const uint8_t* table = caseFlag == 1 ? coll->caseSensitive : coll->caseInsensitive;
  switch (coll->kind) {
    case 3:
      return ccUnicodeCompare(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b),
                              nullptr, caseFlag == 1);
    case 5:
      return ccIcuCompare(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b),
                          const_cast<uint8_t*>(table), 0);
    case 4:
      return thaiCompare(a, b, table, coll->converter);
    case 2: {
      if (usrSortStart(coll) != 0) {
        msgn(2365, {"usr_stbcmpl()"});
        return 0;
      }
      ConvText x(a, coll->converter), y(b, coll->converter);
      return usr_stbcmpl(x.get(), y.get(), coll->caseInsensitive, coll->caseSensitive, caseFlag,
                         usrSortContext().data);
    }
    default:
      break;
  }

  // Table kinds: the converted strings, weighed unit by unit as sortcop
  // weighs them (a Japanese double-byte internal page in SHIFT-JIS order).
  ccConvHandle conv = coll->converter;
  const cpAttrib* lead = conv ? collationAttr(coll, pGlobCpAttrib) : pGlobCpAttrib;
  if (!conv && internalIsSjisKind()) {
    if ((conv = sjisConv()) != nullptr) lead = sjisAttr();
  }
  ConvText x(a, conv), y(b, conv);
  Units ua(x.get(), collTextEnd(x.get()), table, coll, lead);
  Units ub(y.get(), collTextEnd(y.get()), table, coll, lead);
  // The key bytes of both strings, compared as sortcop's keys would be.
  uint8_t qa[2], qb[2];
  int na = 0, nb = 0, ia = 0, ib = 0;
  for (;;) {
    if (ia == na) {
      na = ua.next(qa);
      ia = 0;
    }
    if (ib == nb) {
      nb = ub.next(qb);
      ib = 0;
    }
    if (na == 0 || nb == 0) break;
    if (qa[ia] != qb[ib]) return qa[ia] < qb[ib] ? -1 : 1;
    ++ia;
    ++ib;
  }
  // The one that ended first (its trailing blanks aside) is the smaller;
  // a unit half compared is more of the other.
  if (na == 0 && nb == 0) return 0;
  return na == 0 ? -1 : 1;
}

}  // namespace dak
