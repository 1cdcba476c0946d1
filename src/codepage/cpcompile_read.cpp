// The conversion-map compiler's source reader: line reading with one level
// of included files, the section readers (CONVERT, CODEPAGE, CASE,
// COLLATION, INCLUDE) and the storing of each table with its generated
// inverse.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "codepage/cpcompile_int.h"
#include "codepage/utf8.h"
#include "runtime/fileio.h"
#include "runtime/msg/msg.h"
#include "runtime/numconv.h"
#include "runtime/stream.h"
#include "runtime/tokenise.h"

namespace dak {

namespace {

constexpr int kLineRead = 1022;  // fgetsx reads 1021 bytes of a line at most
constexpr int kMsgValueTooLong = 17856;  // a keyword's value longer than its field
constexpr int kMsgNotANumber = 17858;    // a number with more after its digits
constexpr int kMsgWordCount = 17859;     // a keyword line with words beyond its own

// Whether the `len` bytes fgetsx left in a buffer of kLineRead bytes are a
// whole line: they end with its newline, or they filled the buffer exactly
// up to a newline or the file's end (the one byte read to tell is that
// newline or nothing).
bool wholeLine(const char* text, int len, filex* f) {
  if (len < kLineRead - 1 || text[len - 1] == '\n') return true;
  const int next = fgetcx(f);
  return next == '\n' || next < 0;
}

bool is(const char* word, const char* kw) { return word && ::strcasecmp(word, kw) == 0; }

void copyValue(char* dst, const char* src, size_t width) {
  std::memset(dst, 0, width + 1);
  if (src) std::strncpy(dst, src, width);
}

// Whether w is all decimal digits after an optional sign (one at least).
bool decimalWord(const char* w) {
  if (*w == '+' || *w == '-') ++w;
  if (*w == '\0') return false;
  for (; *w; ++w)
    if (*w < '0' || *w > '9') return false;
  return true;
}

// Reads a line "KEYWORD value" (or the keyword alone when `value` is null);
// the value goes to `value`. false after messages 4766 / 4767 and 1706, or
// 17859 for words beyond the value, which would be dropped unread.
// A value longer than `width` is refused with its line (17856): cut, two
// names that differ after the field's end would be taken for one, and a
// lookup by the name as written would find neither.
bool keywordLine(ccCompile& c, const char* kw, char* value, size_t width);

// The TYPE line: its number has three characters at most, and a longer one
// is refused rather than cut, which read "1900" as 190 and compiled a table
// of another type than the source gave; a number followed by more ("1x",
// read as 1) is refused too (17858).
bool typeLine(ccCompile& c, char (&typeText)[4]) {
  if (!keywordLine(c, "TYPE", typeText, sizeof typeText - 1)) return false;
  return decimalWord(typeText) || ccNotANumber(c, "TYPE", typeText, "a decimal number");
}

// A name of the source: its field holds kCmNameMax characters.
bool nameLine(ccCompile& c, const char* kw, char (&name)[kCmNameMax + 1]) {
  return keywordLine(c, kw, name, kCmNameMax);
}

bool keywordLine(ccCompile& c, const char* kw, char* value, size_t width) {
  ccLine l;
  if (!ccNextLine(c, l, false)) {
    msgn(4766, {kw, c.fileName()});
    ccLineError(c);
    return false;
  }
  if (l.count < 1 || !is(l.word[0], kw) || (value && l.count < 2)) {
    msgn(4767, {kw, c.fileName()});
    ccLineError(c);
    return false;
  }
  if (const int want = value ? 2 : 1; l.count != want) {
    msgn(kMsgWordCount, {c.lineNo(), c.fileName(), l.count, kw, want});
    return false;
  }
  if (value && std::strlen(l.word[1]) > width) {
    msgn(kMsgValueTooLong, {kw, l.word[1], c.lineNo(), c.fileName(), static_cast<int>(width)});
    return false;
  }
  if (value) copyValue(value, l.word[1], width);
  return true;
}

// Reads an end marker that must stand alone on its line.
bool endMarker(ccCompile& c, const char* marker) {
  ccLine l;
  if (!ccNextLine(c, l, false)) {
    msgn(4766, {marker, c.fileName()});
    ccLineError(c);
    return false;
  }
  if (l.count != 1) {
    msgn(897, {c.fileName()});
    ccLineError(c);
    return false;
  }
  if (!is(l.word[0], marker)) {
    msgn(898, {l.word[0], c.fileName(), marker});
    ccLineError(c);
    return false;
  }
  return true;
}

// Outcome of a table read: Reported after its messages.
enum class Rows { Ok, Bad, Reported };

// What a table's values must fit: the field's width for the message and the
// largest value taken (a table to UTF-8 takes 32 bits here, its own check
// names a value above U+FFFF).
struct Field {
  std::string table;  // as the message names it
  int bits;
  uint64_t limit;
};

Field byteField(const char* table) { return {table, 8, 0xFF}; }

// Reads rows of a label and 16 values up to ENDTABLE (at most maxRows);
// `first` is a line already read, or null. On Bad the caller reports. A
// value beyond the field is refused with 17849 at its line: stored cut it
// would be another value than the source gave.
Rows readRows(ccCompile& c, const ccLine* first, std::vector<uint32_t>& vals,
              int maxRows, int& rows, const Field& field) {
  rows = 0;
  vals.clear();
  ccLine l;
  bool have = first != nullptr;
  if (have) l = *first;
  for (;;) {
    if (!have && !ccNextLine(c, l, false)) {
      msgn(4768, {c.fileName()});
      ccLineError(c);
      return Rows::Reported;
    }
    have = false;
    if (l.count == 1 && is(l.word[0], "ENDTABLE")) return Rows::Ok;
    if (l.count != 17 || rows >= maxRows) {
      if (l.count == 17) ++rows;
      return Rows::Bad;
    }
    for (int i = 1; i <= 16; ++i) {
      // "1x" would be read as 1, "-0x10" as 0: the table would hold
      // another value than the source gave.
      if (!ccTableNumberWhole(l.word[i])) {
        ccNotANumber(c, field.table + " table", l.word[i], "a decimal or hexadecimal number");
        return Rows::Reported;
      }
      const uint64_t v = ccTableNumber(l.word[i]);
      if (v > field.limit) {
        msgn(17849, {field.table, c.fileName(), l.word[i], c.lineNo(), field.bits});
        return Rows::Reported;
      }
      vals.push_back(static_cast<uint32_t>(v));
    }
    ++rows;
  }
}

// ---- storing ----------------------------------------------------------------

// Stores one conversion (forward or inverse). A pair of names already in
// the map is skipped with message 6053.
void addConv(ccCompile& c, const char* src, const char* tgt, int type,
             const ccConvRec* rec, uint8_t flag) {
  for (const ccEntry& e : c.entries) {
    if (e.kind == CM_KIND_CONV && ccSameName(e.name1, src) && ccSameName(e.name2, tgt)) {
      msgn(6053, {tgt, src});
      return;
    }
  }
  ccEntry e;
  cmPutName(e.name1, src);
  cmPutName(e.name2, tgt);
  e.kind = CM_KIND_CONV;
  e.type = static_cast<uint8_t>(type & 0xff);
  e.flag = flag;
  if (rec) {
    ccConvRec r = *rec;
    r.type = type;
    std::memcpy(r.rec.size, r.wide ? "512" : "256", 4);
    r.rec.typeBE[0] = static_cast<uint8_t>(type >> 8);
    r.rec.typeBE[1] = static_cast<uint8_t>(type & 0xff);
    cmStars(r.rec.fill, sizeof r.rec.fill);
    e.record = static_cast<int>(c.convs.size());
    c.convs.push_back(r);
  }
  c.entries.push_back(e);
}

// The type of the generated inverse of a conversion whose table is not
// simply inverted.
int inverseType(int fwd, bool stripped) {
  int t = (fwd & 1) ? fwd + 1 : fwd - 1;
  if (t >= 129) {
    // Translated kinds pair as (even, next odd): 144 with 145, 172 with 173.
    return (fwd & 1) ? fwd - 1 : fwd + 1;
  }
  if (fwd & 0x40) t -= 64;
  if (fwd == 89) t -= 8;
  if (stripped) t += 32;
  else if ((t & 0x20) && t != 18 && t != 50 && t != 51) t -= 32;
  return t;
}

// ---- sections -----------------------------------------------------------------

int readConvert(ccCompile& c, bool noInverse) {
  char src[kCmNameMax + 1], tgt[kCmNameMax + 1], typeText[4];
  if (!nameLine(c, "SOURCE-NAME", src) || !nameLine(c, "TARGET-NAME", tgt) ||
      !typeLine(c, typeText))
    return 1;
  int type = atoin(typeText, 3);
  ccConvRec rec;
  bool hasTable = true;
  bool stripped = false;
  if (type == 17 || type == 18) {
    rec.wide = true;
    if (ccGetUnicodeDbcsContents(c, rec, type, src, tgt) != 0) return 1;
  } else {
    rec.wide = (type & 0x10) != 0;
    ccLine l;
    if (!ccNextLine(c, l, false)) {
      msgn(4768, {c.fileName()});
      ccLineError(c);
      return 1;
    }
    if (l.count == 1 && is(l.word[0], "NOTABLE")) {
      hasTable = false;
    } else {
      std::vector<uint32_t> vals;
      int rows = 0;
      const Field field{std::string(src) + " to " + tgt + " conversion", rec.wide ? 16 : 8,
                        type == 19 || type == 51 ? 0xFFFFFFFF
                        : rec.wide               ? 0xFFFF
                                                 : 0xFF};
      const Rows r = readRows(c, &l, vals, rec.wide ? 16 : 32, rows, field);
      if (r == Rows::Reported) return 1;
      if (r == Rows::Bad || (type == 1 && rows != 16)) {
        msgn(811, {c.fileName()});
        ccLineError(c);
        return 1;
      }
      // A table to UTF-8 holds a 16-bit character per byte: a surrogate
      // would be written as a form no reader takes, and a larger value
      // cut to 16 bits would be another character.
      if (type == 19 || type == 51) {
        for (size_t i = 0; i < vals.size(); ++i) {
          if (vals[i] <= 0xFFFF && ccIsUnicodeScalar(vals[i])) continue;
          char codeText[16], valueText[16];
          std::snprintf(codeText, sizeof codeText, "0x%02X", static_cast<unsigned>(i));
          std::snprintf(valueText, sizeof valueText, "U+%04X", vals[i]);
          msgn(17947, {src, tgt, c.fileName(), codeText, valueText,
                       vals[i] > 0xFFFF ? "above U+FFFF, more than the table's 16-bit values hold"
                                        : "a surrogate, no character"});
          return 1;
        }
      }
      uint32_t top = 0;
      for (size_t i = 0; i < vals.size(); ++i) {
        top = std::max(top, vals[i]);
        if (rec.wide) {
          rec.rec.table[2 * i] = static_cast<uint8_t>(vals[i] & 0xff);
          rec.rec.table[2 * i + 1] = static_cast<uint8_t>((vals[i] >> 8) & 0xff);
        } else {
          rec.rec.table[i] = static_cast<uint8_t>(vals[i] & 0xff);
        }
      }
      if (top <= 2047 && type <= 127) type |= 0x20;
    }
  }
  if (!endMarker(c, "ENDCONVERT")) return 1;
  // A type of 127 or less loses its 0x20 again (50, 51 and 114 keep it);
  // the inverse type remembers that.
  if (type <= 127 && (type & 0x20) && type != 50 && type != 51 && type != 114) {
    type &= ~0x20;
    stripped = true;
  }
  if (type < 1 || type > 1599) {
    msgn(5617, {src, tgt, type});
    return 1;
  }
  addConv(c, src, tgt, type, hasTable ? &rec : nullptr, noInverse ? '2' : '0');
  if (noInverse) return 0;

  if (!rec.wide && type <= 128 && (type < 3 || type > 6)) {
    ccConvRec inv;
    inv.wide = false;
    uint8_t out[256] = {};
    for (int n = 0; n < 256; ++n) out[rec.rec.table[n]] = static_cast<uint8_t>(n);
    std::memcpy(inv.rec.table, out, 256);
    addConv(c, tgt, src, type, hasTable ? &inv : nullptr, '0');
  } else {
    ccConvRec inv;
    inv.wide = rec.wide;
    const int it = inverseType(type, stripped);
    if (it < 1 || it > 1599) {
      msgn(5617, {tgt, src, it});
      return 1;
    }
    addConv(c, tgt, src, it, hasTable ? &inv : nullptr, '0');
  }
  return 0;
}

int readCodePage(ccCompile& c) {
  char name[kCmNameMax + 1], typeText[4];
  if (!nameLine(c, "CODEPAGE-NAME", name) || !typeLine(c, typeText))
    return 1;
  const int type = atoin(typeText, 3);
  if (type < 1 || type > 130) {
    msgn(5616, {name, type});
    return 1;
  }
  cmAttrRecord rec{};
  std::memcpy(rec.size, "256", 4);
  cmStars(rec.fill, sizeof rec.fill);
  std::vector<uint32_t> vals;
  int rows = 0;
  if (!keywordLine(c, "ISALPHA", nullptr, 0)) return 1;
  Rows r = readRows(c, nullptr, vals, 32, rows, byteField("ISALPHA"));
  if (r == Rows::Reported) return 1;
  if (r == Rows::Bad || (type == 1 ? rows != 16 : rows < 1)) {
    msgn(900, {"ISALPHA", c.fileName(), rows});
    ccLineError(c);
    return 1;
  }
  for (size_t i = 0; i < vals.size(); ++i) rec.isAlpha[i] = static_cast<uint8_t>(vals[i]);

  ccLine l;
  if (!ccNextLine(c, l, false)) {
    msgn(4766, {"ENDCODEPAGE", c.fileName()});
    ccLineError(c);
    return 1;
  }
  if (l.count >= 1 && is(l.word[0], "LEAD-BYTE")) {
    struct {
      const char* kw;
      uint8_t* dst;
    } const tables[] = {{"LEAD-BYTE", rec.leadByte}, {"TRAIL-BYTE", rec.trailByte}};
    for (const auto& t : tables) {
      if (t.dst == rec.trailByte && !keywordLine(c, "TRAIL-BYTE", nullptr, 0)) return 1;
      r = readRows(c, nullptr, vals, 16, rows, byteField(t.kw));
      if (r == Rows::Reported) return 1;
      if (r == Rows::Bad || rows != 16) {
        msgn(900, {t.kw, c.fileName(), rows});
        ccLineError(c);
        return 1;
      }
      for (size_t i = 0; i < vals.size(); ++i) t.dst[i] = static_cast<uint8_t>(vals[i]);
    }
    if (!endMarker(c, "ENDCODEPAGE")) return 1;
  } else if (l.count >= 1 && is(l.word[0], "ENDCODEPAGE")) {
    if (l.count != 1) {
      msgn(897, {c.fileName()});
      ccLineError(c);
      return 1;
    }
    // A multi-byte code page cannot do without its lead-byte table.
    if (type & 0x02) {
      msgn(899, {name});
      return 1;
    }
  } else {
    msgn(4767, {"LEAD-BYTE", c.fileName()});
    ccLineError(c);
    return 1;
  }
  ccEntry e;
  cmPutName(e.name1, name);
  e.kind = CM_KIND_ATTR;
  e.type = static_cast<uint8_t>(type);
  e.record = static_cast<int>(c.attrs.size());
  c.attrs.push_back(rec);
  c.entries.push_back(e);
  return 0;
}

// A character of a Unicode case pair, hexadecimal: false when it is a
// surrogate (written into a text it would be a form no reader takes) or
// above U+FFFF, more than the pair's 16 bits hold.
bool caseCharacter(const char* w, uint32_t* v) {
  const char* p = w;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  while (*p == '0') ++p;
  int digits = 0;
  while (std::isxdigit(static_cast<unsigned char>(p[digits]))) ++digits;
  *v = atohex(w, 16);
  return digits <= 4 && ccIsUnicodeScalar(*v);
}

// A Unicode case map: "count [name]", then hexadecimal pairs up to ENDTABLE.
bool readUnicodeMap(ccCompile& c, std::vector<uint32_t>& pairs, int which) {
  ccLine l;
  if (!ccNextLine(c, l, false)) {
    msgn(4768, {c.fileName()});
    ccLineError(c);
    return false;
  }
  // Decimal, read in full (above the most a map holds it stays there): cut
  // to 32 bits, 4294967297 would be a count of 1.
  int64_t count = 0;
  if (l.count >= 1 && !decimalWord(l.word[0])) {
    ccNotANumber(c, std::string(which == 0 ? "UPPERCASE-MAP" : "LOWERCASE-MAP") + " count", l.word[0],
               "a decimal number");
    return false;
  }
  if (l.count >= 1) {
    const char* p = l.word[0];
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    for (; *p >= '0' && *p <= '9'; ++p)
      count = std::min<int64_t>(count * 10 + (*p - '0'), int64_t{kCmUCPairsMax} + 1);
    if (negative) count = -count;
  }
  if (l.count < 1 || l.count > 2 || count <= 0) {
    msgn(891, {c.fileName()});
    ccLineError(c);
    return false;
  }
  pairs.clear();
  if (l.count == 2) {
    const ccUCCaseRec* from = nullptr;
    for (const ccUCCaseRec& u : c.ucCases)
      if (ccSameName(u.codePage.c_str(), "utf-8") && ccSameName(u.caseName.c_str(), l.word[1])) {
        from = &u;
        break;
      }
    if (!from) {
      msgn(891, {c.fileName()});
      ccLineError(c);
      return false;
    }
    pairs = from->pairs[which];
  }
  const size_t want = pairs.size() + static_cast<size_t>(count);
  if (want > static_cast<size_t>(kCmUCPairsMax)) {
    msgn(891, {c.fileName()});
    ccLineError(c);
    return false;
  }
  for (;;) {
    if (!ccNextLine(c, l, false)) {
      msgn(4768, {c.fileName()});
      ccLineError(c);
      return false;
    }
    if (l.count == 1 && is(l.word[0], "ENDTABLE")) break;
    if (l.count < 0) {
      msgn(891, {c.fileName()});
      ccLineError(c);
      return false;
    }
    for (int i = 0; i + 1 < l.count; i += 2) {
      for (int k = i; k <= i + 1; ++k)
        if (!ccHexNumberWhole(l.word[k]))
          return ccNotANumber(c, std::string(which == 0 ? "UPPERCASE-MAP" : "LOWERCASE-MAP") + " pair",
                            l.word[k], "a hexadecimal number");
      if (pairs.size() >= want) {
        msgn(891, {c.fileName()});
        ccLineError(c);
        return false;
      }
      uint32_t a = 0, b = 0;
      if (!caseCharacter(l.word[i], &a) || !caseCharacter(l.word[i + 1], &b)) {
        msgn(891, {c.fileName()});
        ccLineError(c);
        return false;
      }
      pairs.push_back(a << 16 | b);
    }
  }
  if (pairs.size() != want) {
    msgn(891, {c.fileName()});
    ccLineError(c);
    return false;
  }
  return true;
}

int readCase(ccCompile& c, bool nonAscii) {
  char cp[kCmNameMax + 1], name[kCmNameMax + 1], typeText[4];
  if (!nameLine(c, "CODEPAGE-NAME", cp) || !nameLine(c, "CASETABLE-NAME", name) ||
      !typeLine(c, typeText))
    return 1;
  const int type = atoin(typeText, 3);
  ccEntry e;
  cmPutName(e.name1, cp);
  cmPutName(e.name2, name);
  e.kind = CM_KIND_CASE;
  e.type = static_cast<uint8_t>(type);
  if (type == 1) {
    ccCaseRec rec;
    rec.nonAscii = nonAscii;
    std::memcpy(rec.rec.size, "256", 4);
    cmStars(rec.rec.fill, sizeof rec.rec.fill);
    const char* kws[2] = {"UPPERCASE-MAP", "LOWERCASE-MAP"};
    uint8_t* dst[2] = {rec.rec.upper, rec.rec.lower};
    for (int k = 0; k < 2; ++k) {
      if (!keywordLine(c, kws[k], nullptr, 0)) return 1;
      std::vector<uint32_t> vals;
      int rows = 0;
      const Rows r = readRows(c, nullptr, vals, 16, rows, byteField(kws[k]));
      if (r == Rows::Reported) return 1;
      if (r == Rows::Bad || rows != 16) {
        msgn(891, {c.fileName()});
        ccLineError(c);
        return 1;
      }
      for (size_t i = 0; i < vals.size(); ++i) dst[k][i] = static_cast<uint8_t>(vals[i]);
    }
    if (!endMarker(c, "ENDCASE")) return 1;
    e.record = static_cast<int>(c.cases.size());
    c.cases.push_back(rec);
  } else if (type == 2) {
    ccUCCaseRec rec;
    rec.codePage = cp;
    rec.caseName = name;
    std::memcpy(rec.rec.size, "1488\0", 6);
    cmStars(rec.rec.fill, sizeof rec.rec.fill);
    const char* kws[2] = {"UPPERCASE-MAP", "LOWERCASE-MAP"};
    uint8_t* dst[2] = {rec.rec.upper, rec.rec.lower};
    for (int k = 0; k < 2; ++k) {
      if (!keywordLine(c, kws[k], nullptr, 0)) return 1;
      if (!readUnicodeMap(c, rec.pairs[k], k)) return 1;
      for (size_t i = 0; i < rec.pairs[k].size(); ++i) {
        const uint32_t p = rec.pairs[k][i];
        dst[k][4 * i] = static_cast<uint8_t>(p >> 16);
        dst[k][4 * i + 1] = static_cast<uint8_t>(p >> 24);
        dst[k][4 * i + 2] = static_cast<uint8_t>(p);
        dst[k][4 * i + 3] = static_cast<uint8_t>(p >> 8);
      }
    }
    if (!endMarker(c, "ENDCASE")) return 1;
    e.record = static_cast<int>(c.ucCases.size());
    e.unicodeCase = true;
    c.ucCases.push_back(std::move(rec));
  } else {
    ccLine l;
    while (ccNextLine(c, l, false)) {
    }
    msgn(4768, {c.fileName()});
    return 1;
  }
  c.entries.push_back(e);
  return 0;
}

int readCollation(ccCompile& c) {
  char cp[kCmNameMax + 1], name[kCmNameMax + 1], version[16];
  if (!nameLine(c, "CODEPAGE-NAME", cp) || !nameLine(c, "COLLATION-NAME", name) ||
      !keywordLine(c, "COLLATION-TRANSLATION-VERSION", version, sizeof version - 1))
    return 1;
  // major[.minor][-rows]
  const char* p = version;
  int major = 0, minor = 0, wantRows = 16;
  // Each number is a byte of the record: a larger one is refused, not cut.
  bool tooLarge = false;
  auto number = [&](int& v) {
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + (*p++ - '0');
      if (v > 255) {
        tooLarge = true;
        v = 0;
      }
    }
  };
  number(major);
  if (*p == '.') {
    ++p;
    number(minor);
  }
  if (tooLarge) {
    msgn(17972, {version, c.fileName()});
    ccLineError(c);
    return 1;
  }
  if (*p == '-') {
    ++p;
    wantRows = 0;
    for (; *p >= '0' && *p <= '9'; ++p) wantRows = std::min(wantRows * 10 + (*p - '0'), 1000);
  }
  // More after the numbers ("1.0x", "1.0-16r") would be dropped unread.
  if (*p != '\0') {
    ccNotANumber(c, "COLLATION-TRANSLATION-VERSION", version,
               "a version: a major number, an optional .minor and an optional -rows");
    return 1;
  }
  if (wantRows < 1 || wantRows > 32) {
    msgn(894, {c.fileName(), wantRows});
    ccLineError(c);
    return 1;
  }
  cmCollRecord rec{};
  std::memcpy(rec.size, "256", 4);
  rec.major = static_cast<uint8_t>(major);
  rec.minor = static_cast<uint8_t>(minor);
  cmStars(rec.fill, sizeof rec.fill);
  const char* kws[2] = {"CASE-INSENSITIVE-SORT", "CASE-SENSITIVE-SORT"};
  uint8_t* dst[2] = {rec.caseInsensitive, rec.caseSensitive};
  for (int k = 0; k < 2; ++k) {
    if (!keywordLine(c, kws[k], nullptr, 0)) return 1;
    std::vector<uint32_t> vals;
    int rows = 0;
    const Rows r = readRows(c, nullptr, vals, wantRows, rows, byteField(kws[k]));
    if (r == Rows::Reported) return 1;
    if (r == Rows::Bad || rows != wantRows) {
      msgn(894, {c.fileName(), wantRows});
      ccLineError(c);
      return 1;
    }
    for (size_t i = 0; i < vals.size(); ++i) dst[k][i] = static_cast<uint8_t>(vals[i]);
  }
  if (!endMarker(c, "ENDCOLLATION")) return 1;
  ccEntry e;
  cmPutName(e.name1, cp);
  cmPutName(e.name2, name);
  e.kind = CM_KIND_COLL;
  e.type = rec.major;
  e.flag = rec.minor;
  e.record = static_cast<int>(c.colls.size());
  c.colls.push_back(rec);
  c.entries.push_back(e);
  return 0;
}

int readInclude(ccCompile& c) {
  char name[301];
  if (!keywordLine(c, "INCLUDE-FILE", name, sizeof name - 1)) return 1;
  if (c.incFile) {
    msgn(8267, {c.fileName()});
    ccLineError(c);
    return 1;
  }
  std::string path = name;
  const size_t slash = c.mainName.rfind('/');
  if (slash != std::string::npos) path = c.mainName.substr(0, slash + 1) + name;
  // Only a regular file: a FIFO would hold the compile at its open and a
  // device such as /dev/zero would feed it without end.
  filex* f = fopenxRegular(path.c_str(), "rb");
  if (!f) {
    if (errno == UT_ENOTREG)
      msgn(kMsgNotRegularFile, {path});
    else
      msgn(98, {path});
    return 1;
  }
  msgn(8268, {name});
  c.incFile = f;
  c.incName = name;
  c.incLine = 0;
  return 0;
}

}  // namespace

bool ccSameName(const char* a, const char* b) { return ::strcasecmp(a, b) == 0; }

uint64_t ccTableNumber(const char* w) {
  constexpr uint64_t kCap = kCcNumberTooLarge;  // saturates: no reading wraps
  const char* p = w;
  while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint64_t d = 0;
  for (; *p >= '0' && *p <= '9'; ++p) d = std::min<uint64_t>(d * 10 + static_cast<uint64_t>(*p - '0'), kCap);
  if (d != 0) return negative ? kCap : d;
  p = w;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  uint64_t h = 0;
  for (; std::isxdigit(static_cast<unsigned char>(*p)); ++p) {
    const int digit = std::isdigit(static_cast<unsigned char>(*p))
                          ? *p - '0'
                          : std::toupper(static_cast<unsigned char>(*p)) - 'A' + 10;
    h = std::min<uint64_t>(h * 16 + static_cast<uint64_t>(digit), kCap);
  }
  return h;
}

bool ccNotANumber(ccCompile& c, const std::string& what, const char* word, const char* form) {
  msgn(kMsgNotANumber, {what, c.lineNo(), c.fileName(), word, form});
  return false;
}

bool ccHexNumberWhole(const char* w) {
  if (w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) w += 2;
  if (*w == '\0') return false;
  for (; *w; ++w)
    if (!std::isxdigit(static_cast<unsigned char>(*w))) return false;
  return true;
}

bool ccTableNumberWhole(const char* w) {
  if (decimalWord(w)) return true;
  // The hexadecimal reading is taken only when the decimal one gives 0:
  // "1F" is read as 1.
  const char* p = w;
  if (*p == '+' || *p == '-') ++p;
  while (*p == '0') ++p;
  if (*p >= '1' && *p <= '9') return false;
  return ccHexNumberWhole(w);
}

void ccLineError(const ccCompile& c) { msgn(1706, {c.lineNo()}); }

bool ccNextLine(ccCompile& c, ccLine& line, bool betweenSections) {
  for (;;) {
    filex* f = c.incFile ? c.incFile : c.mainFile;
    if (!f) return false;
    const int length = fgetsxLen(line.text, kLineRead, f);
    const bool got = length >= 0;
    // A read that failed (a folder named as the source, an I/O error) is
    // not the source's end, nor is the part of a line read before it: the
    // map would hold only what came before.
    auto readFailed = [&] {
      c.readError = errno != 0 ? errno : EIO;
      msgn(4773, {c.fileName(), c.readError});
      return false;
    };
    if (f->flags & FX_ERROR) return readFailed();
    if (!got) {
      if (c.incFile) {
        msgn(8269, {c.incName});
        fclosex(c.incFile);
        c.incFile = nullptr;
        continue;
      }
      return false;
    }
    ++(c.incFile ? c.incLine : c.mainLine);
    // The line's text would end at the NUL: the rest would be dropped, or
    // read as a line of its own, and a line starting with one skipped.
    if (std::memchr(line.text, '\0', static_cast<size_t>(length)) != nullptr) {
      c.readError = EINVAL;
      msgn(17954, {c.lineNo(), c.fileName()});
      return false;
    }
    const bool whole = wholeLine(line.text, length, f);
    if (f->flags & FX_ERROR) return readFailed();
    if (!whole) {
      // The rest would be read as a line of its own and compiled silently.
      c.readError = E2BIG;
      msgn(17971, {c.lineNo(), c.fileName(), kLineRead - 1});
      return false;
    }
    const unsigned char first = static_cast<unsigned char>(line.text[0]);
    if (first == '#' || first == '\n' || first == '\0') continue;
    if (betweenSections && (first == '\r' || first == 0x1A)) continue;
    const int len = static_cast<int>(std::strlen(line.text));
    line.count = utstrparse(line.text, len, std::span<char*>(line.word, 21), 20);
    if (line.count == TOKENS_OPEN) line.count = -1;
    if (line.count == 0) continue;
    return true;
  }
}

int ccReadSource(ccCompile& c) {
  ccLine l;
  while (ccNextLine(c, l, true)) {
    if (l.count < 0 || l.count > 2) {
      msgn(814, {c.fileName()});
      ccLineError(c);
      return 1;
    }
    const char* w = l.word[0];
    const char* w2 = l.count == 2 ? l.word[1] : nullptr;
    int rc;
    if (is(w, "CONVERT") && (!w2 || is(w2, "NOINVERSE"))) {
      rc = readConvert(c, w2 != nullptr);
    } else if (is(w, "CASE") && (!w2 || is(w2, "NON-ASCII"))) {
      rc = readCase(c, w2 != nullptr);
    } else if (!w2 && is(w, "CODEPAGE")) {
      rc = readCodePage(c);
    } else if (!w2 && is(w, "COLLATION")) {
      rc = readCollation(c);
    } else if (!w2 && is(w, "INCLUDE")) {
      rc = readInclude(c);
    } else {
      msgn(813, {w2 ? w2 : w, c.fileName()});
      ccLineError(c);
      return 1;
    }
    if (rc != 0) return 1;
  }
  return ccVerifyTables(c);
}

}  // namespace dak
