// STANDIN: the statement-keyword table before the schema layer exists. It
// holds only the reserved words of the statement language's core (so the
// name checks refuse them) instead of the full table of keywords with
// abbreviations, and the compile word list is only checked for readability.
#include "schema/keywords.h"

#include <strings.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/fileio.h"
#include "runtime/msg/msg.h"

namespace dak {

namespace {

constexpr int kMsgNoWarningWords = 13993;
constexpr size_t kForgetKeptMax = 256;  // bytes of a forget file's line kept

struct Keyword {
  const char* name;
  int code;
  bool forgotten;
};

std::array<Keyword, 48> kReserved = {{
    {"ACCUMULATE", 6001, false}, {"ALL", 6002, false},      {"AND", 6003, false},
    {"ANY", 6004, false},        {"AS", 6005, false},       {"ASC", 6006, false},
    {"BEGINS", 6007, false},     {"BREAK", 6008, false},    {"BY", 6009, false},
    {"CASE", 6010, false},       {"CREATE", 6011, false},   {"DEFINE", 6012, false},
    {"DELETE", 6013, false},     {"DESC", 6014, false},     {"DISPLAY", 6015, false},
    {"DISTINCT", 6016, false},   {"DO", 6017, false},       {"DROP", 6018, false},
    {"EACH", 6019, false},       {"ELSE", 6020, false},     {"END", 6021, false},
    {"EXISTS", 6022, false},     {"FIND", 6023, false},     {"FIRST", 6024, false},
    {"FOR", 6025, false},        {"FROM", 6026, false},     {"GRANT", 6027, false},
    {"GROUP", 6028, false},      {"IF", 6029, false},       {"IN", 6030, false},
    {"INDEX", 6031, false},      {"INSERT", 6032, false},   {"INTO", 6033, false},
    {"IS", 6034, false},         {"LAST", 6035, false},     {"LIKE", 6036, false},
    {"MATCHES", 6037, false},    {"NOT", 6038, false},      {"NULL", 6039, false},
    {"OF", 6040, false},         {"OR", 6041, false},       {"REPEAT", 6042, false},
    {"SELECT", 6043, false},     {"TABLE", 6044, false},    {"THEN", 6045, false},
    {"UPDATE", 6046, false},     {"WHERE", 6047, false},    {"WITH", 6048, false},
}};

Keyword* find(const char* word) {
  if (!word) return nullptr;
  for (Keyword& k : kReserved)
    if (strcasecmp(k.name, word) == 0) return &k;
  return nullptr;
}

}  // namespace

int snlkup(const char* word) {
  Keyword* k = find(word);
  return k && !k->forgotten ? k->code : 0;
}

int snforgt(const char* file) {
  std::FILE* f = utFopenRead(file);
  if (!f) {
    msgn(720, {file});
    return 1;
  }
  // A line is one word however long, read byte by byte: read in pieces, a
  // tail that spelled a keyword would stop that keyword being reserved.
  // What passes any keyword's length is kept only to be named as unknown;
  // a word holding a NUL byte is no keyword.
  std::string w;
  bool cut = false;  // the line went on past what is kept
  for (int c = 0; c != EOF;) {
    c = utGetcRetry(f);
    if (c != EOF && c != '\n') {
      if (w.size() < kForgetKeptMax)
        w.push_back(static_cast<char>(c));
      else
        cut = true;
      continue;
    }
    if (!cut)
      while (!w.empty() && (w.back() == '\r' || w.back() == ' ')) w.pop_back();
    if (w.empty()) continue;
    Keyword* k = !cut && w.find('\0') == std::string::npos ? find(w.c_str()) : nullptr;
    if (k)
      k->forgotten = true;
    else
      msgn(721, {file, w.c_str()});
    w.clear();
    cut = false;
  }
  // A read that failed is not the file's end: the words after it were
  // never seen.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    msgn(720, {file});
    return 1;
  }
  return 0;
}

int sncwl(const char* file) {
  std::FILE* f = utFopenRead(file);
  if (!f) {
    msgn(kMsgNoWarningWords, {file});
    return 1;
  }
  std::fclose(f);
  return 0;
}

void snresetforgt() {
  for (Keyword& k : kReserved) k.forgotten = false;
}

}  // namespace dak
