// ICU collations and converters: the ICU data of collation records, sort
// keys and comparisons under an ICU collation, conversions of kinds 5 and
// 6, normalisation, and the list of collation names offered to users.
#include "codepage/icu.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "codepage/cpreader.h"
#include "codepage/icu_int.h"
#include "codepage/unicode.h"
#include "codepage/utf8.h"
#include "codepage/cpsettings.h"
#include "runtime/msg/msg.h"
#include "runtime/checksum.h"

namespace dak {

namespace {

constexpr const char* kStrengths[5] = {"PRIMARY", "SECONDARY", "TERTIARY", "QUATERNARY",
                                       "IGNORE-SECONDARY"};
constexpr int kRegionName = 32, kRegionNameSize = 16, kRegionStrength = 48, kRegionSize = 256;

// Tables fetched from the map once (dropped by the reader's reset).
struct MapTables {
  bool gotUtf8Table = false;
  int utf8TableRc = 0;
  ccConvHandle pUtf8Table = nullptr;  // internal code page to UTF-8
  bool gotUtf16ToUtf8 = false;
  int utf16ToUtf8Rc = 0;
  const cpAttrib* pUtf16Attr = nullptr;
};
MapTables tables;

void* utf8Converter = nullptr;  // the shared "utf8" converter

// The comparison's UTF-8 areas.
uint8_t sUtf8[2000], tUtf8[2000];
uint8_t* psUtf8 = sUtf8;
uint8_t* ptUtf8 = tUtf8;
int32_t lUtf8 = sizeof sUtf8;
std::unique_ptr<uint8_t[]> psUtf8Alloc, ptUtf8Alloc;

const char* internalPage() {
  return clientSwitchName && *clientSwitchName ? clientSwitchName : "iso8859-1";
}
bool internalIsUtf8() { return ::strcasecmp(internalPage(), "UTF-8") == 0; }

// The conversion from the internal code page to UTF-8: 0 with *h, else 1.
int utf8Table(ccConvHandle* h) {
  if (!tables.gotUtf8Table) {
    tables.gotUtf8Table = true;
    tables.utf8TableRc = ccGetConvTablePtr(internalPage(), "UTF-8", 0, &tables.pUtf8Table);
  }
  *h = tables.pUtf8Table;
  return tables.utf8TableRc;
}

void* collatorOf(const uint8_t* region) {
  void* p = nullptr;
  std::memcpy(&p, region, sizeof p);
  return p;
}
void setCollator(uint8_t* region, void* coll) { std::memcpy(region, &coll, sizeof coll); }

int strengthOf(const char* name) {
  for (int i = 0; i < 5; ++i)
    if (::strcasecmp(name, kStrengths[i]) == 0) return i;
  return -1;
}

// "de__PHONEBOOK" -> "de@collation=phonebook"; "UCA" -> the root.
std::string localeOf(const char* name, std::string* base) {
  std::string n = name ? name : "";
  if (::strcasecmp(n.c_str(), "UCA") == 0) n.clear();
  const size_t variant = n.find("__");
  *base = n.substr(0, variant);
  if (variant == std::string::npos) return n;
  std::string kw = n.substr(variant + 2);
  for (char& c : kw) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return *base + "@collation=" + kw;
}

// The collator of a region, opened again by the region's name when this
// process has not opened it yet; null when it cannot be had or its rules
// changed since the region was made.
void* regionCollator(uint8_t* region) {
  if (void* c = collatorOf(region)) return c;
  char name[kRegionNameSize + 1] = {};
  std::memcpy(name, region + kRegionName, kRegionNameSize);
  collMaps scratch;
  if (ccIcuGetCollData(name[0] ? name : "UCA", &scratch) != 0) return nullptr;
  void* coll = collatorOf(scratch.caseSensitive);
  if (std::memcmp(scratch.caseSensitive + 24, region + 24, 4) != 0) {
    icuForget(coll);
    call<void (*)(void*)>(icu.ucol_close)(coll);
    return nullptr;
  }
  setCollator(region, coll);
  return coll;
}

// The ICU strength of a selector: -1 after the message for an unknown one.
int strengthFor(const uint8_t* region, uint32_t selector) {
  // A stored region's name may run to its end: it is read no further.
  char name[kRegionSize - kRegionStrength + 1] = {};
  std::memcpy(name, region + kRegionStrength, kRegionSize - kRegionStrength);
  int s = -1;
  if (selector == 0 || selector == 1) s = strengthOf(name);
  else if (selector >= 4 && selector <= 8) s = static_cast<int>(selector) - 4;
  if (s < 0) msgd("Invalid ICU Collation strength: %s\n", {name});
  return s;
}

// UTF-8 to zero-terminated UTF-16 in `out` (room units): 0, or the result
// code of the conversion (4 when it was cut at the end of the area).
int16_t toUtf16(const uint8_t* text, int32_t len, char16_t* out, int32_t room) {
  const uint8_t* in = text;
  auto* o = reinterpret_cast<uint8_t*>(out);
  const int16_t rc = ccConvertUTF8toUCS2(&in, text + len, &o, reinterpret_cast<uint8_t*>(out + room - 1));
  *reinterpret_cast<char16_t*>(o) = 0;
  return rc;
}

int32_t trimmed(const char* s) {
  auto n = static_cast<int32_t>(std::strlen(s));
  while (n > 0 && s[n - 1] == ' ') --n;
  return n;
}

// A string of the internal code page as UTF-8 in an area of `size` bytes:
// the UTF-8 bytes (the text itself when no conversion is needed) and their
// count, or null after the caller's message (*rc set).
const uint8_t* asUtf8(const char* text, int32_t len, uint8_t* area, int32_t size, int32_t* outLen,
                      int16_t* rc) {
  *rc = 0;
  ccConvHandle h = nullptr;
  if (internalIsUtf8() || (utf8Table(&h) == 0 && !h)) {
    *outLen = len;
    return reinterpret_cast<const uint8_t*>(text);
  }
  *rc = ccConvertBytes(area, size, reinterpret_cast<const uint8_t*>(text), len, h, outLen);
  return *rc == 0 || *rc == -2 ? area : nullptr;
}

}  // namespace

void ccIcuResetTables() { tables = MapTables{}; }

// ---- converters --------------------------------------------------------------------

int ccIcuGetConvPtr(const char* name, void** converter) {
  int err = 0;
  *converter = UL_ucnv_open(name, &err);
  if (!*converter) {
    msgd("Error in creating converter for %s:  %d\n", {name, err});
    return 1;
  }
  return 0;
}

// ---- collation records --------------------------------------------------------------

int ccIcuGetCollData(const char* name, collMaps* record) {
  std::string base;
  const std::string locale = localeOf(name, &base);
  if (!tables.gotUtf16ToUtf8) {
    tables.gotUtf16ToUtf8 = true;
    ccConvHandle h = nullptr;
    tables.utf16ToUtf8Rc = ccGetConvTablePtr("UTF-16", "UTF-8", 0, &h);
  }
  if (tables.utf16ToUtf8Rc != 0) return tables.utf16ToUtf8Rc;
  int err = 0;
  void* coll = UL_ucol_open(locale.c_str(), &err);
  // A variant ICU does not know: the base locale's collation.
  if (!coll && locale != base && err != 4) coll = UL_ucol_open(base.c_str(), &err);
  if (!coll) {
    msgd("Error %d creating collator: %s.\n", {err, name});
    return 1;
  }
  const int32_t n = call<int32_t (*)(const void*, int, char16_t*, int32_t)>(icu.ucol_getRulesEx)(
      coll, 0, nullptr, 0);
  std::unique_ptr<char16_t[]> rules(new (std::nothrow) char16_t[static_cast<size_t>(n) + 1]);
  if (!rules) {
    msgd("Error %d creating collator: %s.\n", {0, name});
    icuForget(coll);
    call<void (*)(void*)>(icu.ucol_close)(coll);
    return 1;
  }
  call<int32_t (*)(const void*, int, char16_t*, int32_t)>(icu.ucol_getRulesEx)(coll, 0, rules.get(), n + 1);
  const uint16_t crc = calc_crc(0, reinterpret_cast<const uint8_t*>(rules.get()), 2 * n);
  uint8_t version[4] = {};
  call<void (*)(const void*, uint8_t*)>(icu.ucol_getVersion)(coll, version);

  uint8_t* cs = record->caseSensitive;
  std::memset(cs, 0, 256);
  std::memcpy(cs + 16, version, 4);
  const uint8_t marks[4] = {3, 1, 1, 0};
  std::memcpy(cs + 20, marks, 4);
  cs[26] = static_cast<uint8_t>(crc >> 8);
  cs[27] = static_cast<uint8_t>(crc);
  if (::strcasecmp(name, "UCA") != 0)
    std::strncpy(reinterpret_cast<char*>(cs + kRegionName), name, kRegionNameSize - 1);
  std::memcpy(record->caseInsensitive, cs, 256);
  auto strength = [](const char* option, const char* def) {
    return option && strengthOf(option) >= 0 ? option : def;
  };
  std::strncpy(reinterpret_cast<char*>(cs + kRegionStrength), strength(pargicucs, "TERTIARY"), 200);
  std::strncpy(reinterpret_cast<char*>(record->caseInsensitive + kRegionStrength),
               strength(pargicuci, "SECONDARY"), 200);
  setCollator(cs, coll);
  setCollator(record->caseInsensitive, coll);
  return 0;
}

// ---- sort keys and comparisons -------------------------------------------------------

int ccIcuSortKey(uint8_t* key, const char* text, int keySize, uint8_t* region, uint32_t flags,
                 int primaryOnly) {
  if (keySize <= 0) return 0;
  key[0] = 0;
  if (!text || !text[0]) return 0;
  void* coll = regionCollator(region);
  if (!coll) return 0;
  int strength = 0;
  if (!primaryOnly) {
    strength = strengthFor(region, flags & ~0x20000000u);
    if (strength < 0) return 0;
  }
  UL_ucol_setStrength(coll, strength);
  static uint8_t area[5973];
  int32_t len = 0;
  int16_t rc = 0;
  const uint8_t* u8 = asUtf8(text, static_cast<int32_t>(std::strlen(text)), area, sizeof area, &len, &rc);
  if (!u8 && rc != 4) return 0;
  // A text too long for the area keys as what the conversion put there, up
  // to the NUL of an output it cut and filled: never past its count, since
  // the bytes after it are an earlier text's.
  if (!u8) {
    u8 = area;
    len = static_cast<int32_t>(strnlen(reinterpret_cast<const char*>(area), static_cast<size_t>(len)));
  }
  static char16_t units[3982];
  rc = toUtf16(u8, len, units, 3982);
  if (rc != 0 && rc != 4) {
    msgd("ICU source string error: %d\n", {static_cast<int>(rc)});
    return 0;
  }
  const int32_t n = UL_ucol_getSortKey(coll, units, -1, key, keySize);
  if (n <= 0) {
    key[0] = 0;
    msgd("ICU UL_ucol_getSortKey error\n");
    return 0;
  }
  // ICU answers the whole key's length even when the area was smaller, and
  // then leaves the area's contents undefined: the head comes from the
  // whole key.
  if (n > keySize) {
    std::unique_ptr<uint8_t[]> whole(new (std::nothrow) uint8_t[static_cast<size_t>(n)]);
    if (!whole || UL_ucol_getSortKey(coll, units, -1, whole.get(), n) != n) {
      key[0] = 0;
      msgd("ICU UL_ucol_getSortKey error\n");
      return 0;
    }
    std::memcpy(key, whole.get(), static_cast<size_t>(keySize) - 1);
  }
  const int32_t kept = std::min(n, keySize - 1);
  key[kept] = 0;
  return kept;
}

int ccIcuCompare(const char* a, const char* b, collMaps* record, int strength) {
  return ccIcuCompare(a, b, record ? record->caseSensitive : nullptr, strength);
}

int ccIcuCompare(const char* a, const char* b, uint8_t* region, int selector) {
  const int32_t la = trimmed(a), lb = trimmed(b);
  if (la == 0) return lb == 0 ? 0 : -1;
  if (lb == 0) return 1;
  void* coll = region ? regionCollator(region) : nullptr;
  if (!coll) return -2;
  const int strength = strengthFor(region, static_cast<uint32_t>(selector));
  if (strength < 0) return -2;
  UL_ucol_setStrength(coll, strength);

  ccConvHandle h = nullptr;
  if (!internalIsUtf8() && utf8Table(&h) != 0) {
    msgd("ICU Cannot to convert from %s to UTF-8\n", {internalPage()});
    return -2;
  }
  const int32_t need = 3 * std::max(la, lb) + 1;
  if (need > lUtf8) {
    std::unique_ptr<uint8_t[]> s(new (std::nothrow) uint8_t[static_cast<size_t>(need)]);
    std::unique_ptr<uint8_t[]> t(new (std::nothrow) uint8_t[static_cast<size_t>(need)]);
    if (!s || !t) {
      psUtf8Alloc.reset();
      ptUtf8Alloc.reset();
      psUtf8 = sUtf8;
      ptUtf8 = tUtf8;
      lUtf8 = sizeof sUtf8;
      msgd("ICU could not obtain memory for UTF-8 conversion\n");
      return -2;
    }
    psUtf8Alloc = std::move(s);
    ptUtf8Alloc = std::move(t);
    psUtf8 = psUtf8Alloc.get();
    ptUtf8 = ptUtf8Alloc.get();
    lUtf8 = need;
  }
  int32_t na = 0, nb = 0;
  int16_t rc = 0;
  const uint8_t* ua = asUtf8(a, la, psUtf8, lUtf8, &na, &rc);
  if (!ua) {
    msgd("ICU Failed to convert source to UTF-8, ret %d\n", {static_cast<int>(rc)});
    return -2;
  }
  const uint8_t* ub = asUtf8(b, lb, ptUtf8, lUtf8, &nb, &rc);
  if (!ub) {
    msgd("ICU Failed to convert target to UTF-8, ret %d\n", {static_cast<int>(rc)});
    return -2;
  }
  // UTF-16 never has more units than UTF-8 has bytes.
  char16_t localA[2000], localB[2000];
  std::unique_ptr<char16_t[]> bigA, bigB;
  char16_t* wa = localA;
  char16_t* wb = localB;
  if (na + 1 > 2000) bigA.reset(wa = new (std::nothrow) char16_t[static_cast<size_t>(na) + 1]);
  if (nb + 1 > 2000) bigB.reset(wb = new (std::nothrow) char16_t[static_cast<size_t>(nb) + 1]);
  if (!wa || !wb) {
    msgd("ICU could not obtain memory for compare\n");
    return -2;
  }
  if ((rc = toUtf16(ua, na, wa, na + 1)) != 0) {
    msgd("ICU source string error: %d\n", {static_cast<int>(rc)});
    return -2;
  }
  if ((rc = toUtf16(ub, nb, wb, nb + 1)) != 0) {
    msgd("ICU target string error: %d\n", {static_cast<int>(rc)});
    return -2;
  }
  const int r = UL_ucol_strcoll(coll, wa, wb);
  if (r == -2) msgd("ICU UL_ucol_strcoll error\n");
  return r;
}

// ---- conversions of kinds 5 and 6 ----------------------------------------------------

namespace {

void swapUnits(char16_t* u, int32_t n) {
  for (int32_t i = 0; i < n; ++i) u[i] = static_cast<char16_t>(u[i] << 8 | u[i] >> 8);
}

void* sharedUtf8() {
  if (!utf8Converter) {
    int err = 0;
    utf8Converter = UL_ucnv_open("utf8", &err);
    if (!utf8Converter) msgd("Error in creating converter for %s:  %d\n", {"utf8", err});
  }
  return utf8Converter;
}

void reset(void* cnv) { call<void (*)(void*)>(icu.ucnv_reset)(cnv); }

int32_t toUChars(void* cnv, char16_t* dst, int32_t cap, const uint8_t* src, int32_t n, int* err) {
  reset(cnv);
  return call<int32_t (*)(void*, char16_t*, int32_t, const char*, int32_t, int*)>(icu.ucnv_toUChars)(
      cnv, dst, cap, reinterpret_cast<const char*>(src), n, err);
}

int32_t fromUChars(void* cnv, uint8_t* dst, int32_t cap, const char16_t* src, int32_t n, int* err) {
  reset(cnv);
  return call<int32_t (*)(void*, char*, int32_t, const char16_t*, int32_t, int*)>(icu.ucnv_fromUChars)(
      cnv, reinterpret_cast<char*>(dst), cap, src, n, err);
}

bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The first k of n units, less the high half of a pair that k would cut.
int32_t wholeUnits(const char16_t* u, int32_t n, int32_t k) {
  return k > 0 && k < n && isHigh(u[k - 1]) && isLow(u[k]) ? k - 1 : k;
}

// Converts n units into out with `cnv`: 0, 4 when they do not all fit (the
// output then holds the longest run of whole characters that does: ICU
// itself would leave part of the next one in it), or 3 after the message
// naming `what`.
int16_t fromUnicodeWhole(void* cnv, uint8_t* out, int32_t outSize, const char16_t* u, int32_t n,
                         int32_t* outLen, const char* what) {
  int err = 0;
  const int32_t got = fromUChars(cnv, out, outSize, u, n, &err);
  if (err != kIcuBufferOverflow) {
    if (err > 0) {
      msgd("Error converting to %s:  %d\n", {what, err});
      return 3;
    }
    *outLen = got;
    return 0;
  }
  // The longest prefix whose whole conversion fits: lo fits, hi does not.
  int32_t lo = 0, hi = n;
  while (hi - lo > 1) {
    const int32_t mid = lo + (hi - lo) / 2;
    err = 0;
    const int32_t need = fromUChars(cnv, nullptr, 0, u, wholeUnits(u, n, mid), &err);
    if (err > 0 && err != kIcuBufferOverflow) {
      msgd("Error converting to %s:  %d\n", {what, err});
      return 3;
    }
    (need <= outSize ? lo : hi) = mid;
  }
  err = 0;
  const int32_t kept = fromUChars(cnv, out, outSize, u, wholeUnits(u, n, lo), &err);
  if (err > 0) {
    msgd("Error converting to %s:  %d\n", {what, err});
    return 3;
  }
  *outLen = kept;
  return 4;
}

// Characters of UTF-16 text under the attribute record of "UTF-16".
int32_t charCount(const char16_t* u, int32_t n) {
  int32_t c = 0;
  for (int32_t i = 0; i < n; ++i) c += !(u[i] >= 0xDC00 && u[i] <= 0xDFFF && i > 0);
  return c;
}

}  // namespace

int16_t ccIcuConversion(uint8_t* out, int32_t outSize, const uint8_t* in, int32_t inLen,
                        ccConvHandle handle, int32_t* outLen, int32_t* counter) {
  *outLen = 0;
  if (!handle) return 3;
  const uint64_t word = static_cast<const uint64_t*>(handle)[-1];
  void* cnv = *static_cast<void* const*>(handle);
  const int kind = static_cast<int>(word & 0x7f);
  if (!cnv || (kind != 5 && kind != 6)) return 3;
  if (!tables.pUtf16Attr && ccGetAttribStructPtr("UTF-16", &tables.pUtf16Attr) != 0) return 3;
  const bool utf8Side = kind == 5 ? (word & 0x180) == 0x180 : (word & 0x600) == 0x600;
  const bool swapped = kind == 5 ? (word & 0x80) != 0 : (word & 0x200) != 0;
  const bool counting = counter && *counter != 0;
  int err = 0;
  // A character ICU replaced is a replacement (-2) as in every other
  // conversion, not a clean 0; a cut output (4) says more.
  icuReplacements = 0;
  auto replaced = [](int16_t rc) -> int16_t { return rc == 0 && icuReplacements ? -2 : rc; };
  // Working UTF-16 text: 2 n + 2 bytes hold any conversion of n bytes.
  std::unique_ptr<char16_t[]> work(new (std::nothrow) char16_t[static_cast<size_t>(inLen) + 1]);
  if (!work) {
    msgn(1);
    return 4;
  }
  if (kind == 5) {
    int32_t units = 0;
    if (utf8Side) {
      if (inLen > 0 && in[0] >= 0x80 && in[0] <= 0xBF) return 3;
      // The shared converter would replace bad forms; they are bad input.
      for (const uint8_t* p = in; p < in + inLen;) {
        uint32_t cp = 0;
        const int n = ccUtf8Decode(p, in + inLen, &cp);
        if (n <= 0) return 3;
        p += n;
      }
      void* u8 = sharedUtf8();
      if (!u8) return 3;
      units = toUChars(u8, work.get(), inLen + 1, in, inLen, &err);
      if (err > 0) {
        msgd("Error converting to %s:  %d\n", {"utf8", err});
        return 3;
      }
    } else {
      // A last byte that is half a unit is no character: refused as the
      // map's UTF-16 conversions refuse it, not dropped.
      if (inLen % 2 != 0) return 3;
      units = inLen / 2;
      std::memcpy(work.get(), in, static_cast<size_t>(units) * 2);  // aligned, caller's text kept
      if (swapped) swapUnits(work.get(), units);
    }
    if (counting) *counter += charCount(work.get(), units);
    return replaced(fromUnicodeWhole(cnv, out, outSize, work.get(), units, outLen, "target"));
  }
  // Kind 6: the source's converter into UTF-16, then to the target form.
  const int32_t units = toUChars(cnv, work.get(), inLen + 1, in, inLen, &err);
  if (err > 0) {
    msgd("Error converting to %s:  %d\n", {"target", err});
    return 3;
  }
  if (counting) *counter += charCount(work.get(), units);
  if (utf8Side) {
    void* u8 = sharedUtf8();
    if (!u8) return 3;
    return replaced(fromUnicodeWhole(u8, out, outSize, work.get(), units, outLen, "utf8"));
  }
  // The units that fit, without the high half of a pair cut at the end.
  const int32_t fit = wholeUnits(work.get(), units, std::min(units, outSize / 2));
  if (swapped) swapUnits(work.get(), fit);
  std::memcpy(out, work.get(), static_cast<size_t>(fit) * 2);
  *outLen = 2 * fit;
  return fit < units ? 4 : replaced(0);
}

// ---- normalisation --------------------------------------------------------------------

char16_t* ccIcuNormalize(char16_t* text, int form, int32_t* length) {
  *length = 0;
  if (form == 5) {
    int32_t n = 0;
    while (text[n]) ++n;
    *length = n;
    return text;
  }
  static constexpr int kModes[5] = {0, 2, 4, 3, 5};
  const int mode = form >= 1 && form <= 4 ? kModes[form] : 0;
  if (UL_init_icu(1) != 0) return nullptr;
  const auto n = call<int32_t (*)(const char16_t*)>(icu.u_strlen)(text);
  int err = 0;
  const int check = call<int (*)(const char16_t*, int32_t, int, int*)>(icu.unorm_quickCheck)(text, -1, mode, &err);
  if (err > 0) {
    msgn(14366, {err});
    return nullptr;
  }
  if (check == 1) {
    *length = n;
    return text;
  }
  if (check == 2) {
    const auto normal = call<uint8_t (*)(const char16_t*, int32_t, int, int*)>(icu.unorm_isNormalized)(
        text, -1, mode, &err);
    if (err > 0) {
      msgn(14366, {err});
      return nullptr;
    }
    if (normal) {
      *length = n;
      return text;
    }
  } else if (check != 0) {
    return nullptr;
  }
  using Normalize = int32_t (*)(const char16_t*, int32_t, int, int32_t, char16_t*, int32_t, int*);
  err = 0;
  const int32_t need = call<Normalize>(icu.unorm_normalize)(text, -1, mode, 0, nullptr, 0, &err);
  if (err > 0 && err != kIcuBufferOverflow) {
    msgn(14366, {err});
    return nullptr;
  }
  auto* result = new (std::nothrow) char16_t[static_cast<size_t>(need) + 1];
  if (!result) {
    msgn(14367);
    return nullptr;
  }
  err = 0;
  const int32_t got = call<Normalize>(icu.unorm_normalize)(text, -1, mode, 0, result, need + 1, &err);
  if (err > 0) {
    delete[] result;
    msgn(14366, {err});
    return nullptr;
  }
  *length = got;
  return result;
}

const char* ccICUCollationList(int32_t* length) {
  static constexpr char kList[] =
      "ICU-UCA,ICU-ar,ICU-be,ICU-bg,ICU-ca,ICU-cs,ICU-da,ICU-de__PHONEBOOK,ICU-el,ICU-en_BE,"
      "ICU-eo,ICU-es,ICU-es__TRADITIONAL,ICU-et,ICU-fa,ICU-fi,ICU-fr,ICU-gu,ICU-he,ICU-hi,"
      "ICU-hi__DIRECT,ICU-hr,ICU-hu,ICU-is,ICU-ja,ICU-ja__HQ,ICU-kn,ICU-ko,ICU-lt,ICU-lv,"
      "ICU-mk,ICU-mr,ICU-mt,ICU-nb,ICU-nn,ICU-pl,ICU-ro,ICU-ru,ICU-sh,ICU-sk,ICU-sl,ICU-sq,"
      "ICU-sr,ICU-sv,ICU-ta,ICU-te,ICU-th,ICU-tr,ICU-uk,ICU-vi,ICU-zh,ICU-zh_HK,ICU-zh_MO,"
      "ICU-zh_TW,ICU-zh__PINYIN";
  if (length) *length = static_cast<int32_t>(sizeof kList - 1);
  return kList;
}

}  // namespace dak
