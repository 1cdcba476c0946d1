// Word rules from arbitrary bytes. Mode 0: the bytes are rules file 7
// (named through DAKWD7); the command's reader and the environment's table
// build read it, and a table that is built must have the length its header
// gives; it then becomes a connection's private table over a single-byte,
// UTF-8 or double-byte page, and the same bytes are extracted as words,
// CONTAINS tokens and a word-index key list. Mode 1: the first 256 bytes
// are a class table and the rest a text scanned word by word. Nothing may
// read past a buffer, no word may exceed 184 bytes, and every word must
// move the scan forward within the text.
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

  std::vector<uint8_t> dest;
  uint16_t crc = 0;
  const bool read = dak::qwrdttbl(7, (mode & 2) ? &dest : nullptr, &crc) == 0;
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
  const int32_t dbType = (mode & 8) ? dak::kWbTempDbType : 1;
  if (dak::wbBuildTable(nullptr, &mb, dbType, 7, alloc, &table) != 0) return 0;
  check(table != nullptr);
  dak::wbTable head;
  std::memcpy(&head, table, sizeof head);
  uint32_t len = 0;
  for (size_t i = 0; i < blocks.size(); ++i)
    if (blocks[i].get() == table) len = lengths[i];
  check(len == dak::wbTableLength(head.format, head.size));

  dak::dbctl* b = dak::dradbctl();
  dak::dsmContextCreate(&b->storageContext);
  dak::dbContextInit(b->storageContext);
  b->storageContext->pdbcontext->wordTable = table;
  b->cpAttributes = page;
  b->langCodePage = page->name;
  dak::qwGetClientWbTable(page->name);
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
