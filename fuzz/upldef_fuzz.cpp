// Arbitrary bytes as a collation or word-rules definition: the first byte
// chooses the compiler (collation, word rules, word rules with "calc"),
// the rest is the definition file. Nothing may read or write out of
// bounds, and a compile that succeeds must have written a file of the
// documented layout: 1030 bytes of a 6-byte header (header length 6,
// format 7) and four 256-byte tables for a collation; for word rules the
// short form (header length 6, the format byte, 256 classes of at most 8,
// then an optional name and code page of 20 bytes each) or the long form
// (L, the version, NUL-padded name and code page, a type with ten zero
// bytes, 256 classes, all non-zero for a type above 1, and when L > 308 a
// count of 1 to 499 multi-byte entries, strictly ascending, with distinct
// codes and keyword classes, exactly filling L). The file is then read
// back: a definition printed from it compiles to the same bytes.
// With DAKCONV naming a conversion map, long forms of a type above 1 also
// take classes from code pages.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codepage/cpreader.h"
#include "codepage/upl.h"
#include "runtime/msg/msgout.h"
#include "runtime/globals.h"

#include "fuzzsupport.h"

namespace {

using dakfuzz::check;

std::vector<uint8_t> slurp(const char* name) {
  std::vector<uint8_t> v;
  FILE* f = std::fopen(name, "rb");
  if (!f) return v;
  uint8_t buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) v.insert(v.end(), buf, buf + n);
  std::fclose(f);
  return v;
}

void writeText(const char* name, const std::string& text) {
  check(dakfuzz::writeInput(name, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

size_t be16(const std::vector<uint8_t>& f, size_t at) { return (size_t{f[at]} << 8) | f[at + 1]; }

const char* const kClassWords[] = {nullptr,         "TERMINATOR",   "LETTER",
                                   "DIGIT",         "USE_IT",       "BEFORE_LETTER",
                                   "BEFORE_DIGIT",  "BEFORE_LET_DIG", "IGNORE"};

// A text field (NUL-padded, `width` bytes) as a token that stores it
// again: a word (a letter, "-" or "_", then letters, digits, "_" and "-")
// or a decimal number; false when the text has no such spelling.
bool fieldToken(const std::vector<uint8_t>& f, size_t at, size_t width, std::string* token) {
  token->clear();
  size_t i = 0;
  for (; i < width && f[at + i]; ++i) token->push_back(static_cast<char>(f[at + i]));
  for (size_t j = i; j < width; ++j) check(f[at + j] == 0);  // NUL-padded
  if (token->empty()) return false;
  auto wordChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  };
  bool digits = true;
  for (char c : *token) {
    if (!wordChar(c)) return false;
    digits = digits && c >= '0' && c <= '9';
  }
  const char c0 = (*token)[0];
  return digits || !(c0 >= '0' && c0 <= '9');
}

// The collation file, and a definition printing its four tables.
bool checkCollation(const std::vector<uint8_t>& f, std::string* def) {
  check(f.size() == 1030);
  check(f[0] == 0 && f[1] == 6 && f[2] == 7 && f[3] == 0 && f[4] == 0 && f[5] == 0);
  static const char* const names[] = {"user_uppercase", "user_lowercase", "user_weight",
                                      "user_cs_weight"};
  for (int t = 0; t < 4; ++t) {
    *def += names[t];
    *def += " {";
    for (int i = 0; i < 256; ++i) {
      *def += i ? ", " : " ";
      *def += std::to_string(f[6 + 256 * t + i]);
    }
    *def += " }\n";
  }
  return true;
}

// The classes as a word_attr group (codes of class 9 and above are the
// code page's, given again by the compiler); false when none is left.
bool classGroup(const std::vector<uint8_t>& f, size_t at, std::string* def) {
  std::string entries;
  for (int c = 0; c < 256; ++c) {
    const uint8_t k = f[at + c];
    if (k == 0 || k > 8) continue;
    entries += entries.empty() ? " " : ", ";
    entries += std::to_string(c) + ", " + kClassWords[k];
  }
  if (entries.empty()) return false;
  *def += "word_attr {" + entries + " }\n";
  return true;
}

// A word-rules file of `format`, and a definition printing it; false when
// it has no printed form (a name that no token spells, no class at all).
bool checkWordRules(const std::vector<uint8_t>& f, int format, std::string* def) {
  check(f.size() >= 6 && f[3] == 0 && f[4] == 0 && f[5] == 0);
  const size_t length = be16(f, 0);
  std::string name, page;
  if (length == 6) {  // short form
    check(f[2] == format);
    check(f.size() == 262 || f.size() == 282 || f.size() == 302);
    for (size_t c = 0; c < 256; ++c) check(f[6 + c] <= 8);
    if (f.size() >= 282) {
      if (!fieldToken(f, 262, 20, &name)) return false;
      *def += "wordrules-name = " + name;
      if (f.size() == 302) {
        if (!fieldToken(f, 282, 20, &page)) return false;
        *def += " codepage = " + page;
      }
      *def += " }\n";
    }
    return classGroup(f, 6, def);
  }
  check(f.size() == 6 + length && length >= 308);
  const size_t type = be16(f, 46);
  for (size_t i = 48; i < 58; ++i) check(f[i] == 0);
  for (size_t c = 0; c < 256; ++c) {
    check(type > 1 ? f[58 + c] != 0 : f[58 + c] <= 8);
    check(f[58 + c] <= 11);
  }
  size_t count = 0;
  if (length > 308) {
    check(length >= 312);
    count = be16(f, 314);
    check(be16(f, 316) == 0);
    check(count >= 1 && count <= 499 && length == 312 + 4 * count);
    for (size_t e = 0; e < count; ++e) {
      const size_t at = 318 + 4 * e;
      const size_t cls = be16(f, at + 2);
      check(cls >= 1 && cls <= 8);
      if (e) check(be16(f, at - 4) < be16(f, at));  // ascending, codes distinct
    }
  }
  if (!fieldToken(f, 6, 20, &name) || !fieldToken(f, 26, 20, &page)) return false;
  *def += "version = " + std::to_string(f[2]) + " wordrules-name = " + name +
          " codepage = " + page + " type = " + std::to_string(type);
  if (count) {
    *def += " mbyte_attr = {";
    for (size_t e = 0; e < count; ++e) {
      const size_t at = 318 + 4 * e;
      *def += e ? ", " : " ";
      *def += std::to_string(be16(f, at)) + ", " + kClassWords[be16(f, at + 2)];
    }
    *def += " }\n";
  } else {
    *def += " }\n";
  }
  return classGroup(f, 58, def);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    dakfuzz::quietProcess();
    if (std::getenv("DAKCONV")) dak::ccOpenConvMap();
    return dakfuzz::scratchDir("dakuplfuzz");
  }();
  if (size < 1 || size > 1 << 16) return 0;
  // Outputs go to the current directory: work in a private one.
  const dakfuzz::InDir in(dir);
  if (!dakfuzz::writeInput("input.def", data + 1, size - 1)) return 0;

  const int mode = data[0] % 3;
  std::string def;
  if (mode == 0) {
    if (dak::uplang_compiler(nullptr, "input.def") == 0) {
      const std::vector<uint8_t> out = slurp("dakcoll.dat");
      if (checkCollation(out, &def)) {
        unlink("dakcoll.dat");
        writeText("printed.def", def);
        check(dak::uplang_compiler(nullptr, "printed.def") == 0);
        check(slurp("dakcoll.dat") == out);
      }
    }
    unlink("dakcoll.dat");
  } else {
    const int format = mode == 1 ? dak::kWordRulesFormat : dak::kWordRulesCalc;
    if (dak::upword(nullptr, "input.def", 7, format) == 0) {
      const std::vector<uint8_t> out = slurp("dakword.7");
      if (checkWordRules(out, format, &def)) {
        unlink("dakword.7");
        writeText("printed.def", def);
        if (dak::upword(nullptr, "printed.def", 7, format) != 0 || slurp("dakword.7") != out) {
          std::fprintf(stderr, "upldef_fuzz: the printed definition does not compile back:\n%s",
                       def.c_str());
          std::abort();
        }
        if (std::getenv("UPLDEF_TRACE")) std::fprintf(stderr, "upldef_fuzz: read back\n%s", def.c_str());
      }
    }
    unlink("dakword.7");
  }
  return 0;
}
