// Word rules from arbitrary bytes. Mode 0: the bytes are rules file 7
// (named through DAKWD7); the command's reader and the environment's table
// build read it. A model of the file format written here decides which
// refusal each must give (its message number, or the reader's short-file
// text) and the rules' CRC (CRC-16/ARC steps from seed 9592, computed
// bitwise here); a file that is accepted must read back unchanged: the
// command's copy holds the file's class bytes or long-form data, and the
// built table has the file's format, size, flags and classes (long form:
// its data) and zeros elsewhere; the temporary database's table after a
// refusal is the built-in one or the file's, as the model says. The table
// then becomes a connection's private table over a single-byte, UTF-8 or
// double-byte page, whose class area keeps every non-zero class of a
// short-form file, and the same bytes are extracted as words, CONTAINS
// tokens and a word-index key list. Mode 1: the first 256 bytes are a
// class table and the rest a text scanned word by word. Nothing may read
// past a buffer, no word may exceed 184 bytes, and every word must move
// the scan forward within the text.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/ditem.h"
#include "codepage/wordtab.h"
#include "driver/dbctl.h"
#include "runtime/msg/instpaths.h"
#include "runtime/msg/msgout.h"
#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/cpattrib.h"
#include "runtime/globals.h"
#include "codepage/sortkey.h"

#include "fuzzsupport.h"

namespace {

using dakfuzz::check;

// Every message the process issues while one input runs, as the terminal
// writer receives it.
std::vector<std::string> issued;
int recordMessage(dak::globcntxt*, int, const char* text, int len, char, int) {
  issued.emplace_back(text, len < 0 ? 0 : static_cast<size_t>(len));
  return 0;
}

// The number a message ends with ("... (2737)."), or 0 for a text
// without one; -1 when none was issued.
int firstNumber() {
  if (issued.empty()) return -1;
  const std::string& t = issued.front();
  const size_t open = t.rfind('(');
  if (open == std::string::npos) return 0;
  return std::atoi(t.c_str() + open + 1);
}

// A refusal must be told by its documented message first (`number`, or
// with `text` the short-file text of the command's reader); a success by
// none.
void expectMessage(bool refused, int number, bool text) {
  bool ok;
  if (!refused)
    ok = issued.empty();
  else if (text)
    ok = !issued.empty() &&
         issued.front().find("** Unable to read word-break rule file 7") != std::string::npos;
  else
    ok = firstNumber() == number;
  if (!ok) {
    std::fprintf(stderr, "wordrules_fuzz: expected %s %d, got %zu messages, first [%s]\n",
                 refused ? "refusal" : "success", number, issued.size(),
                 issued.empty() ? "" : issued.front().c_str());
    std::abort();
  }
  issued.clear();
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// CRC-16/ARC (polynomial 0x8005, reflected, no final XOR) from `seed`.
uint16_t crc16(uint16_t seed, const uint8_t* p, size_t n) {
  uint32_t crc = seed;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return static_cast<uint16_t>(crc);
}

// What a rules file holds, by the format: the header's length field and
// format byte, then 256 class bytes at the length field (short forms), or
// L = the length field data bytes from 6 (long form 9: name, code page,
// type at data offset 40, the classes at 52, and when L > 308 a count at
// 308 and count four-byte entries from 312, all within L; L below 308 is
// refused as a wrong format).
struct RulesModel {
  bool headerRead = false;
  uint8_t format = 0;
  uint16_t lengthField = 0;
  bool engineFormat = false;   // 6 to 9 or 128
  bool commandFormat = false;  // 6, 7, 9 or 128
  int engineRefusal = 0;       // message of the table build's read, 0 when read
  int commandRefusal = 0;      // the command's reader's; 0 with `commandText`
  bool commandText = false;    // the command's short-file text
  const uint8_t* data = nullptr;
  uint32_t dataLength = 0;
  uint16_t crc = 0;
};

RulesModel modelRules(const uint8_t* f, size_t n) {
  RulesModel m;
  if (n < 6) {
    m.engineRefusal = m.commandRefusal = 8529;
    return m;
  }
  m.headerRead = true;
  m.format = f[2];
  m.lengthField = be16(f);
  m.engineFormat = (m.format >= 6 && m.format <= 9) || m.format == 128;
  m.commandFormat = m.engineFormat && m.format != 8;
  if (!m.engineFormat) m.engineRefusal = 2737;
  if (!m.commandFormat) m.commandRefusal = 2737;
  if (!m.engineFormat) return m;
  if (m.format != 9) {
    if (n < size_t{m.lengthField} + 256) {
      m.engineRefusal = 8529;
      if (m.commandFormat) m.commandText = true;
      return m;
    }
    m.data = f + m.lengthField;
    m.dataLength = 256;
    m.crc = crc16(9592, m.data, 256);
    return m;
  }
  const uint32_t len = m.lengthField;
  int refusal = 0;
  if (len < 308) {
    refusal = 2737;
  } else if (n < 6 + size_t{len}) {
    refusal = 8529;
  } else if (len > 308 && (len < 312 || 312 + 4 * uint32_t{be16(f + 6 + 308)} > len)) {
    refusal = 2737;
  } else if (be16(f + 6 + 40) >= 4) {
    refusal = 8530;
  }
  m.engineRefusal = m.commandRefusal = refusal;
  if (refusal) return m;
  m.data = f + 6;
  m.dataLength = len;
  m.crc = crc16(9592, m.data + 20, len - 20);
  return m;
}

// The built-in rules: space and tab TERMINATOR; "." "," "-" BEFORE_DIGIT;
// "'" IGNORE; "#" "$" "%" "@" "_" USE_IT.
void checkBuiltin(const uint8_t* t) {
  uint8_t want[318] = {7, 32, 0, 0, 0, 0, 1, 0};
  const uint16_t size = 256, offset = 60;
  std::memcpy(want + 2, &size, 2);
  std::memcpy(want + 4, &offset, 2);
  for (int c : {32, 9}) want[60 + c] = dak::WB_TERMINATOR;
  for (int c : {'.', ',', '-'}) want[60 + c] = dak::WB_BEFORE_DIGIT;
  want[60 + '\''] = dak::WB_IGNORE;
  for (int c : {'#', '$', '%', '@', '_'}) want[60 + c] = dak::WB_USE_IT;
  check(std::memcmp(t, want, sizeof want) == 0);
}

// The table of an accepted file: header fields, then the file's classes
// (or long-form data) in place and zeros elsewhere.
void checkFileTable(const uint8_t* t, uint32_t len, const RulesModel& m) {
  const bool longForm = m.format == 9;
  check(len == (longForm ? m.dataLength + 62u : 318u));
  dak::wbTable head;
  std::memcpy(&head, t, sizeof head);
  check(head.format == m.format && head.terminator == 32);
  check(head.size == (longForm ? m.lengthField : 256) && head.classOffset == 60);
  check(head.flags == (1 | ((longForm || m.format >= 128) ? 2 : 0)) && head.zero == 0);
  const uint32_t at = longForm ? 8 : 60;
  for (uint32_t i = 8; i < len; ++i) {
    const bool inData = i >= at && i < at + m.dataLength;
    check(t[i] == (inData ? m.data[i - at] : 0));
  }
}

// Scans [p, end) word by word with qwnxtwrd or under `rules`.
void scanWords(const uint8_t* p, const uint8_t* end, const dak::qwScanRules* rules) {
  uint8_t w[dak::kWbMaxWord + 1];
  while (p < end) {
    const int32_t r = rules ? dak::qwScanWord(*rules, p, end, w) : dak::qwnxtwrd(p, end, w);
    if (r < 0) break;
    check(r > 0 && r <= end - p && w[0] <= dak::kWbMaxWord);
    p += r;
  }
}

void tokens(const uint8_t* text, uint32_t len, uint8_t flags, const dak::cpAttrib* attr) {
  dak::qwScanner s;
  dak::qwScanInit(&s, text, len, flags);
  uint8_t t[dak::kWbMaxWord + 1] = {};
  for (uint32_t guard = 0; guard <= len + 1; ++guard) {
    const int r = dak::qwGetTok(&s, t, attr);
    check(s.pos >= text && s.pos <= text + len);
    if (r == dak::QW_TOK_END) return;  // no token is written at the end
    check(t[0] <= dak::kWbMaxWord);
  }
  check(false);  // every token moves the scan forward
}

void keyList(const uint8_t* text, uint32_t len, uint16_t capacity) {
  if (len > 250) len = 250;
  alignas(8) uint8_t item[16 + 256] = {};
  auto* it = reinterpret_cast<dak::ditem*>(item);
  it->type = dak::DT_CHAR;
  it->size = 255;
  it->len = static_cast<int16_t>(len);
  std::memcpy(it->value(), text, len);
  std::unique_ptr<uint8_t[]> key(new uint8_t[8 + capacity]());
  auto* k = reinterpret_cast<dak::srtkey*>(key.get());
  k->capacity = capacity;
  if (dak::qwSort(k, it, nullptr, nullptr) == 0) check(k->len < capacity || capacity == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = dakfuzz::scratchDir("dakwrfuzz");
  static const std::string file = dir + "/rules";
  static const dak::cpAttrib latin = dak::cpMakeSingleByte("ISO8859-1");
  static const dak::cpAttrib utf8 = dak::cpMakeUtf8();
  static const dak::cpAttrib dbcs = dak::cpMakeDbcs("SJISLIKE", 0x81, 0x9F, 0x40, 0xFC);
  static bool ready = [] {
    dakfuzz::quietProcess();
    dak::msgSetData(5, reinterpret_cast<const void*>(&recordMessage));
    ::setenv("DAKWD7", file.c_str(), 1);
    dak::instPaths()->duz = dir;
    dak::instPaths()->duzSet = true;
    return true;
  }();
  (void)ready;
  if (size < 1 || size > 1 << 16) return 0;
  const uint8_t mode = data[0];
  const uint8_t* rest = data + 1;
  const size_t n = size - 1;
  const dak::cpAttrib* pages[] = {&latin, &utf8, &dbcs};
  const dak::cpAttrib* page = pages[(mode >> 4) % 3];

  if (mode & 1) {
    uint8_t classes[256] = {};
    const size_t c = n < 256 ? n : 256;
    std::memcpy(classes, rest, c);
    const dak::qwScanRules rules{classes, (mode & 2) != 0, (mode & 4) != 0};
    std::unique_ptr<uint8_t[]> text(new uint8_t[n - c + 1]);
    std::memcpy(text.get(), rest + c, n - c);
    scanWords(text.get(), text.get() + (n - c), &rules);
    return 0;
  }

  if (!dakfuzz::writeInput(file, rest, n)) return 0;
  const RulesModel model = modelRules(rest, n);
  issued.clear();

  std::vector<uint8_t> dest;
  uint16_t crc = 0;
  const bool read = dak::qwrdttbl(7, (mode & 2) ? &dest : nullptr, &crc) == 0;
  const bool commandReads = model.commandFormat && !model.commandRefusal && !model.commandText;
  check(read == commandReads);
  expectMessage(!read, model.commandRefusal, model.commandText);
  if (read) {
    check(crc == model.crc);
    if (mode & 2) {
      check(dest.size() == model.dataLength);
      check(std::memcmp(dest.data(), model.data, model.dataLength) == 0);
    }
  }
  dak::MSTRBLK mb{};
  mb.mb_wrd = 7;
  mb.mb_wdcrc = read && !(mode & 4) ? crc : static_cast<uint16_t>(crc ^ 1);
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  std::vector<uint32_t> lengths;
  const dak::wbAllocator alloc = [&](uint32_t len) {
    blocks.emplace_back(new uint8_t[len]());
    lengths.push_back(len);
    return blocks.back().get();
  };
  uint8_t* table = nullptr;
  const bool temp = (mode & 8) != 0;
  const int32_t dbType = temp ? dak::kWbTempDbType : 1;
  if (temp) mb.mb_wrd = 0;
  const int built = dak::wbBuildTable(nullptr, &mb, dbType, 7, alloc, &table);
  // The engine reads the file, then compares the CRC.
  const bool fileRead = !model.engineRefusal;
  const bool crcMatches = fileRead && model.crc == mb.mb_wdcrc;
  const int refusal = !fileRead ? model.engineRefusal : crcMatches ? 0 : 2739;
  check(mb.mb_wrd == 7);
  if (!temp) {
    check((built == 0) == (refusal == 0));
    check((table != nullptr) == (built == 0));
    expectMessage(refusal != 0, refusal, false);
  } else {
    check(built == 0 && table != nullptr);
    if (refusal) {
      check(firstNumber() == refusal && issued.size() >= 2);
      check(issued.back().find("(9258)") != std::string::npos);
    } else {
      check(issued.empty());
    }
    issued.clear();
  }
  if (built != 0) return 0;
  uint32_t len = 0;
  for (size_t i = 0; i < blocks.size(); ++i)
    if (blocks[i].get() == table) len = lengths[i];
  if (std::getenv("WORDRULES_TRACE"))
    std::fprintf(stderr, "wordrules_fuzz: format %d table from the %s\n", model.format,
                 fileRead ? "file" : "built-in rules");
  if (fileRead) {
    checkFileTable(table, len, model);
  } else {
    check(len >= 318);
    checkBuiltin(table);
  }
  dak::wbTable head;
  std::memcpy(&head, table, sizeof head);
  check(len == dak::wbTableLength(head.format, head.size));

  dak::dbctl* b = dak::dradbctl();
  dak::dsmContextCreate(&b->storageContext);
  dak::dbContextInit(b->storageContext);
  b->storageContext->pdbcontext->wordTable = table;
  b->cpAttributes = page;
  b->langCodePage = page->name;
  dak::qwGetClientWbTable(page->name);
  check(b->wordTable != nullptr);
  // The private class area keeps every non-zero class of a short-form file.
  if (fileRead && model.format != 9)
    for (int c = 0; c < 256; ++c) check(!model.data[c] || b->wordTable[60 + c] == model.data[c]);
  if (b->wordTable) {
    std::unique_ptr<uint8_t[]> text(new uint8_t[n + 1]);
    std::memcpy(text.get(), rest, n);
    scanWords(text.get(), text.get() + n, nullptr);
    tokens(text.get(), static_cast<uint32_t>(n), mode & 0x40 ? dak::QW_SEGMENTS : 0, page);
    keyList(text.get(), static_cast<uint32_t>(n), static_cast<uint16_t>(mode & 0x80 ? 400 : 12));
  }
  dak::dsmContextDelete(b->storageContext);
  dak::drfdbctl(b);
  return 0;
}
