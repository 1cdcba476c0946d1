// The table readers of the definition language: a collation table of 256
// values, and a group of word-rules settings (classes of single-byte and
// multi-byte codes, the rules' name, code page, version and type).
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "codepage/upl_int.h"

namespace dak {

const uplTable uplCollationList[4] = {{"user_uppercase", UPL_UPPERCASE},
                                      {"user_lowercase", UPL_LOWERCASE},
                                      {"user_weight", UPL_WEIGHT},
                                      {"user_cs_weight", UPL_CSWEIGHT}};

const uplTable uplWordList[6] = {{"word_attr", UPL_WORDATTR}, {"wordrules-name", UPL_WRNAME},
                                 {"codepage", UPL_CODEPAGE},  {"version", UPL_VERSION},
                                 {"type", UPL_TYPE},          {"mbyte_attr", UPL_MBYTE}};

namespace {

// Word-break classes by keyword; the code is the index plus 1.
const char* const kClassWords[kUplClassMax] = {"TERMINATOR",     "LETTER",       "DIGIT",
                                               "USE_IT",         "BEFORE_LETTER", "BEFORE_DIGIT",
                                               "BEFORE_LET_DIG", "IGNORE"};

bool isPunct(const uplToken& t, char ch) { return t.kind == UPL_PUNCT && t.text[0] == ch; }

// A value token with an upper bound; a value beyond it is a syntax error.
int readValue(uplCompile& c, uint32_t limit, uint32_t* value, uplToken* tok = nullptr) {
  uplToken t;
  if (upl_gtok(c, t) == UPL_ERROR) return 1;
  if (uplTokenValue(c, t, value) != 0) return 1;
  if (*value > limit) return upl_snerr(c);
  if (tok) *tok = t;
  return 0;
}

// A punctuation token: 0 with it in *t, else 1 after a message.
int readPunct(uplCompile& c, uplToken* t) {
  const int k = upl_gtok(c, *t);
  if (k == UPL_ERROR) return 1;
  return k == UPL_PUNCT ? 0 : upl_snerr(c);
}

int expectEquals(uplCompile& c) {
  uplToken t;
  const int k = upl_gtok(c, t);
  if (k == UPL_ERROR) return 1;
  return isPunct(t, '=') ? 0 : upl_snerr(c);
}

// A class keyword: 0 with its code, else 1 after a message.
int readClass(uplCompile& c, int* cls) {
  uplToken t;
  const int k = upl_gtok(c, t);
  if (k == UPL_ERROR) return 1;
  if (k != UPL_WORD) return upl_snerr(c);
  for (int i = 0; i < kUplClassMax; ++i) {
    if (::strcasecmp(t.text, kClassWords[i]) == 0) {
      *cls = i + 1;
      return 0;
    }
  }
  return upl_badsm(c, t.text);
}

int addMultiByte(uplCompile& c, const uplToken& tok, uint32_t code, int cls) {
  if (!c.mbAllowed) return upl_snerr(c);
  for (const uplMbEntry& e : c.mbyte)
    if (e.code == code) {
      uplMsg(c.ctx, 3612, {tok.text, c.rd.line});
      return 1;
    }
  if (c.mbyte.size() >= kUplMbyteMax) return upl_snerr(c);
  c.mbyte.push_back({static_cast<uint16_t>(code), static_cast<uint16_t>(cls)});
  return 0;
}

// Entries of code, punctuation, class, punctuation up to the "}" that ends
// the group. In word_attr a code of 256 or more is a multi-byte entry; in
// mbyte_attr every code is.
int readEntries(uplCompile& c, bool multiByteOnly) {
  for (bool first = true;; first = false) {
    uplToken tok;
    const int k = upl_gtok(c, tok);
    if (k == UPL_ERROR) return 1;
    if (first && isPunct(tok, '}')) return 0;  // an empty list
    uint32_t code = 0;
    if (uplTokenValue(c, tok, &code) != 0) return 1;
    // Codes are 16 bits wide.
    if (code > 0xFFFF) return upl_snerr(c);
    uplToken sep;
    int cls = 0;
    if (readPunct(c, &sep) != 0 || readClass(c, &cls) != 0 || readPunct(c, &sep) != 0) return 1;
    if (!multiByteOnly && code < 256) {
      if (c.wordAttr[code] != 0) {
        uplMsg(c.ctx, 3612, {tok.text, c.rd.line});
        return 1;
      }
      c.wordAttr[code] = static_cast<uint8_t>(cls);
    } else if (addMultiByte(c, tok, code, cls) != 0) {
      return 1;
    }
    if (isPunct(sep, '}')) return 0;
  }
}

// "=" and a token whose text (up to 20 characters) is stored.
int readName(uplCompile& c, char (&field)[20]) {
  if (expectEquals(c) != 0) return 1;
  uplToken t;
  if (upl_gtok(c, t) == UPL_ERROR) return 1;
  std::memset(field, 0, sizeof field);
  std::memcpy(field, t.text, std::min(std::strlen(t.text), sizeof field));
  return 0;
}

// "=" and a number no larger than `limit`.
int readNumberSetting(uplCompile& c, uint32_t limit, uint32_t* value) {
  if (expectEquals(c) != 0) return 1;
  uplToken t;
  const int k = upl_gtok(c, t);
  if (k == UPL_ERROR) return 1;
  if (k != UPL_NUMBER || t.value > limit) return upl_snerr(c);
  *value = t.value;
  return 0;
}

const uplTable* findTable(const uplCompile& c, const char* word) {
  for (int i = 0; i < c.listSize; ++i)
    if (::strcasecmp(word, c.list[i].name) == 0) return &c.list[i];
  return nullptr;
}

}  // namespace

int upl_gtab(uplCompile& c, uplTableId table) {
  if (upl_gdel(c, '{') != 0) return 1;
  uint8_t* out = c.coll[table - UPL_UPPERCASE];
  for (int i = 0; i < 256; ++i) {
    uint32_t v = 0;
    // Table entries are bytes.
    if (readValue(c, 255, &v) != 0) return 1;
    out[i] = static_cast<uint8_t>(v);
    if (i == 255) break;
    uplToken sep;
    if (readPunct(c, &sep) != 0) return 1;
    if (isPunct(sep, '}')) return upl_snerr(c);  // fewer than 256 values
  }
  if (upl_gdel(c, '}') != 0) return 1;
  c.defined[table] = true;
  return 0;
}

int upl_gwtab(uplCompile& c, uplTableId first) {
  c.mbAllowed = false;
  for (uplTableId t = first;;) {
    uint32_t v = 0;
    switch (t) {
      case UPL_WORDATTR:
        if (upl_gdel(c, '{') != 0 || readEntries(c, false) != 0) return 1;
        c.defined[t] = true;
        return 0;
      case UPL_MBYTE:
        if (!c.mbAllowed) return upl_snerr(c);
        if (expectEquals(c) != 0 || upl_gdel(c, '{') != 0 || readEntries(c, true) != 0) return 1;
        c.defined[t] = true;
        return 0;
      case UPL_WRNAME:
        if (readName(c, c.wrName) != 0) return 1;
        break;
      case UPL_CODEPAGE:
        if (readName(c, c.codePage) != 0) return 1;
        break;
      case UPL_VERSION:
        if (readNumberSetting(c, 255, &v) != 0) return 1;
        c.version = static_cast<uint8_t>(v);
        c.mbyte.clear();
        c.mbAllowed = true;
        break;
      case UPL_TYPE:
        if (readNumberSetting(c, 0xFFFF, &v) != 0) return 1;
        c.type = static_cast<uint16_t>(v);
        break;
      default:
        return upl_snerr(c);
    }
    c.defined[t] = true;
    // The next table of the group, or "}".
    uplToken tok;
    const int k = upl_gtok(c, tok);
    if (k == UPL_ERROR) return 1;
    if (isPunct(tok, '}')) return 0;
    if (k != UPL_WORD) return upl_snerr(c);
    const uplTable* next = findTable(c, tok.text);
    if (!next) return upl_badsm(c, tok.text);
    t = next->id;
  }
}

int ulcomp(const uplMbEntry& a, const uplMbEntry& b) {
  const uint32_t ka = (uint32_t{a.code} << 16) | a.cls;
  const uint32_t kb = (uint32_t{b.code} << 16) | b.cls;
  return ka < kb ? -1 : ka > kb ? 1 : 0;
}

}  // namespace dak
