// Arbitrary bytes as a byte conversion table file: the two keyword lines
// and the 16 rows are read as "-C convfile ... convert" reads them. The
// readers must stay inside their line buffers whatever the line lengths,
// quotes, escapes and NUL bytes, keep the code-page names terminated and
// within their buffers, and answer 0 or 1. A file read whole is written
// again in plain form (names escaped where a byte would split or end a
// word, rows as decimal numbers) and read back: the same names and table.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/commands/convtable.h"
#include "runtime/msg/msgout.h"
#include "runtime/globals.h"

#include "fuzzsupport.h"

namespace {

struct Table {
  char source[dak::kConvValueSize];
  char destination[dak::kConvValueSize];
  uint8_t bytes[dak::kConvTableSize];
};

// Reads the file at `path`: 0 or 1 as the readers answer.
int readTable(const std::string& path, Table* t) {
  FILE* fp = std::fopen(path.c_str(), "r");
  if (!fp) std::abort();
  dak::ConvTableFile tf{fp, "fuzz.tbl", nullptr};
  int rc = dak::read_kywd("SOURCE", t->source, tf);
  if (rc == 0) {
    dakfuzz::check(std::strlen(t->source) < dak::kConvValueSize);
    rc = dak::read_kywd("DESTINATION", t->destination, tf);
  }
  if (rc == 0) {
    dakfuzz::check(std::strlen(t->destination) < dak::kConvValueSize);
    rc = dak::read_tbl(t->bytes, tf);
  }
  dakfuzz::check(rc == 0 || rc == 1);
  std::fclose(fp);
  return rc;
}

// A keyword line with `name` as one word: a byte that is not a plain
// graphic one, or that quotes, escapes or comments, as a 3-digit octal
// escape. False when the line does not fit in one keyword piece.
bool keywordLine(const char* keyword, const char* name, std::string* out) {
  *out = std::string(keyword) + ' ';
  for (const char* p = name; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c > ' ' && c < 0x7f && !std::strchr("#\"'\\~", c)) {
      *out += static_cast<char>(c);
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      *out += esc;
    }
  }
  if (!*name) *out += "\"\"";  // the empty name as an empty quoted word
  *out += '\n';
  return out->size() <= dak::kConvKeywordPiece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = dakfuzz::scratchFile("dakctfuzz");
  static const std::string again = dakfuzz::scratchFile("dakctfuzz");
  dakfuzz::quietProcess();
  if (size > 1 << 16) return 0;
  if (!dakfuzz::writeInput(path, data, size)) return 0;

  Table first;
  if (readTable(path, &first) != 0) return 0;
  std::string text, line;
  if (!keywordLine("SOURCE", first.source, &line)) return 0;
  text += line;
  if (!keywordLine("DESTINATION", first.destination, &line)) return 0;
  text += line;
  for (size_t r = 0; r < 16; ++r) {
    text += "row" + std::to_string(r);
    for (size_t c = 0; c < 16; ++c) text += ' ' + std::to_string(first.bytes[16 * r + c]);
    text += '\n';
  }
  if (!dakfuzz::writeInput(again, reinterpret_cast<const uint8_t*>(text.data()), text.size()))
    return 0;
  Table second;
  dakfuzz::check(readTable(again, &second) == 0);
  dakfuzz::check(std::strcmp(first.source, second.source) == 0 &&
                 std::strcmp(first.destination, second.destination) == 0 &&
                 std::memcmp(first.bytes, second.bytes, sizeof first.bytes) == 0);
  return 0;
}
