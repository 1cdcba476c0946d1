// The conversion-map compiler's double-byte sections: the constants and
// data sub-sections of a conversion of type 17 or 18, the code and inverse
// arrays of the three DBCS blocks (InitTables, FillTables), and the packed
// inverse with its page array (PackUnicodeToCjisTable). Format: dbcs.h.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "codepage/cpcompile_int.h"
#include "codepage/dbcs.h"
#include "codepage/utf8.h"
#include "runtime/msg/msg.h"
#include "runtime/numconv.h"

namespace dak {

namespace {

bool is(const char* word, const char* kw) { return word && ::strcasecmp(word, kw) == 0; }

// A negative constant or one beyond 32 bits reads as above every field,
// never as its low 32 bits, which could fit.
int64_t constantNumber(const char* w) { return static_cast<int64_t>(ccTableNumber(w)); }

// The largest value the numbered constant's field holds: ten 16-bit
// numbers, the 32-bit words of the range list, then bytes.
int64_t constantLimit(int n) { return n <= 10 ? 0xFFFF : n <= 26 ? 0xFFFFFFFF : 0xFF; }

// One block while it is read.
struct Block {
  ccDbcsBlock b{};
  std::vector<uint16_t> code;     // by dense index
  std::vector<uint16_t> inverse;  // by compressed value - base
  uint32_t base = 0;
  bool made = false;
};

bool fail811(ccCompile& c, const char* text = nullptr) {
  if (text) msgn(811, {text});
  else msgn(811, {c.fileName()});
  ccLineError(c);
  return false;
}

// Stores the numbered constant (1-based) into the block.
void setConstant(ccDbcsBlock& b, int n, uint32_t v) {
  if (n <= 10) {
    uint16_t* fields[10] = {&b.nullCode, &b.indexBase, &b.gapStart, &b.gapLength, &b.codeCount,
                            &b.lowest, &b.highest, &b.pageShift, &b.packShift, &b.substitute};
    *fields[n - 1] = static_cast<uint16_t>(v);
  } else if (n <= 26) {
    b.range[n - 11] = v;
  } else if (n <= 30) {
    b.lead[n - 27] = static_cast<uint8_t>(v);
  } else {
    b.trail[n - 31] = static_cast<uint8_t>(v);
  }
}

bool readConstants(ccCompile& c, Block& blk, const std::string& section) {
  int n = 0;
  ccLine l;
  for (;;) {
    if (!ccNextLine(c, l, false)) {
      msgn(4768, {c.fileName()});
      ccLineError(c);
      return false;
    }
    if (l.count < 0) return fail811(c);
    if (l.count == 1 && is(l.word[0], "ENDCONSTANTS")) break;
    for (int i = 0; i < l.count; ++i) {
      if (++n > 36) return fail811(c);
      // "1x" would be read as 1: the block would hold another value than
      // the source gave.
      if (!ccTableNumberWhole(l.word[i]))
        return ccNotANumber(c, section, l.word[i], "a decimal or hexadecimal number");
      // Cut to its field, a constant would give the block other values
      // than the source says.
      const int64_t v = constantNumber(l.word[i]);
      if (v < 0 || v > constantLimit(n)) return fail811(c);
      setConstant(blk.b, n, static_cast<uint32_t>(v));
    }
  }
  // Shifts beyond 15 would make pages and runs wider than a 16-bit entry.
  if (blk.b.pageShift > 15 || blk.b.packShift > 15) return fail811(c);
  ccDbcsDerive(blk.b);
  return true;
}

// InitTables: the arrays of a block, at its data line.
bool initTables(Block& blk, int which) {
  const ccDbcsBlock& b = blk.b;
  blk.base = which == 2 ? b.lowest : 0;
  // The index of the last code the ranges allow.
  const int lastLead = b.lead[3] >= b.lead[2] ? b.lead[3] : b.lead[1];
  int lastTrail = b.trail[1];
  if (b.trail[3] >= b.trail[2]) lastTrail = b.trail[3];
  if (b.trail[5] >= b.trail[4]) lastTrail = b.trail[5];
  const uint16_t top = ccSjisToCjis(b, static_cast<uint32_t>(lastLead << 8 | lastTrail));
  const size_t codes = top == 0xFFFF ? 0xFFFF : size_t{top} + 1;
  try {
    blk.inverse.assign(65536 - blk.base, 0xFFFF);
    blk.inverse.back() = 0;
    blk.code.assign(codes, 0xFFFF);
  } catch (const std::bad_alloc&) {
    msgn(6058);
    msgn(1450);
    return false;
  }
  blk.made = true;
  return true;
}

// A data line's code or value, hexadecimal. One with more digits than 32
// bits hold reads as 0xFFFFFFFF, never as its last eight digits, which may
// well be a code or a character of the page.
uint32_t dataNumber(const char* w) {
  const char* p = w;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  while (*p == '0') ++p;
  int digits = 0;
  while (std::isxdigit(static_cast<unsigned char>(p[digits]))) ++digits;
  return digits > 8 ? 0xFFFFFFFF : atohex(w, 64);
}

struct Flags {
  bool doubleLow = false;   // a double-byte code maps to 127 or less
  bool singleHigh = false;  // a single-byte code maps above 0xFFFF
};

// FillTables: the data lines of a block up to ENDTABLE. A value that is no
// Unicode character (a surrogate, or above U+10FFFF through a range of the
// block) fails the compile (17947): the conversion would write it as a form
// no reader takes.
bool fillTables(ccCompile& c, Block& blk, Flags& f, const char* source, const char* target,
                const std::string& section) {
  ccLine l;
  for (;;) {
    if (!ccNextLine(c, l, false)) {
      msgn(4768, {c.fileName()});
      ccLineError(c);
      return false;
    }
    if (l.count == 1 && is(l.word[0], "ENDTABLE")) return true;
    if (l.count < 0) return fail811(c);
    // A code without its value, or words after the value, would be dropped
    // unread.
    if (l.count != 2) {
      msgn(17859, {c.lineNo(), c.fileName(), l.count, section, 2});
      return false;
    }
    for (int i = 0; i < 2; ++i)
      if (!ccHexNumberWhole(l.word[i]))
        return ccNotANumber(c, section, l.word[i], "a hexadecimal number");
    const uint32_t code = dataNumber(l.word[0]);
    const uint32_t value = dataNumber(l.word[1]);
    const uint16_t index = ccSjisToCjis(blk.b, code);
    if (index == 0xFFFF || index >= blk.code.size()) {
      fail811(c, "unicode value too large, line ignored");
      continue;
    }
    if (!ccIsUnicodeScalar(value)) {
      char codeText[16], valueText[16];
      std::snprintf(codeText, sizeof codeText, "0x%X", code);
      std::snprintf(valueText, sizeof valueText, "U+%04X", value);
      msgn(17947, {source, target, c.fileName(), codeText, valueText,
                   value > 0x10FFFF ? "above U+10FFFF, no character" : "a surrogate, no character"});
      ccLineError(c);
      return false;
    }
    const int64_t comp = ccDbcsCompress(blk.b, value);
    if (comp < 0 || comp > 0xFFFF) return fail811(c, "bad unicode value");
    if (comp < blk.base) {
      fail811(c, "unicode value too large, line ignored");
      continue;
    }
    blk.code[index] = static_cast<uint16_t>(blk.b.supplementary ? comp : value);
    blk.inverse[static_cast<size_t>(comp - blk.base)] = index;
    if (code > 0xFF && value <= 127) f.doubleLow = true;
    if (code <= 0xFF && value > 0xFFFF) f.singleHigh = true;
  }
}

bool tooLarge(ccCompile& c, const char* text) {
  msgn(17675, {c.fileName(), text});
  return false;
}

// PackUnicodeToCjisTable: the packed inverse and the page array of the
// first and second blocks; the third keeps a plain inverse.
bool packTables(ccCompile& c, Block& blk, int which, std::vector<uint16_t> out[3]) {
  ccDbcsBlock& b = blk.b;
  while (!blk.code.empty() && blk.code.back() == 0xFFFF) blk.code.pop_back();
  const size_t count = blk.code.size();
  b.codeCount = static_cast<uint16_t>(count);
  if (count == 0) {
    // Nothing mapped: the block has no arrays and is skipped at run time.
    b.pageCount = b.invCount = 0;
    return true;
  }
  b.packShift = static_cast<uint16_t>(__builtin_clz(static_cast<unsigned>(count)) - 16);
  b.runMask = static_cast<uint16_t>((1u << b.packShift) - 1);
  out[DBCS_CODE] = blk.code;
  const uint32_t lowest = b.lowest, highest = b.highest;
  if (highest < lowest) return fail811(c);
  if (which == 2) {
    const uint32_t span = highest - lowest + 1;
    if (span > 0xFFFF) return tooLarge(c, "its inverse spans more than 65535 values");
    out[DBCS_INVERSE].assign(blk.inverse.begin() + (lowest - blk.base),
                             blk.inverse.begin() + (lowest - blk.base) + span);
    b.invCount = static_cast<uint16_t>(span);
    b.pageCount = 0;
    return true;
  }
  const uint32_t mask = b.pageMask;
  const size_t maxPacked = count + 2000;
  const size_t maxPages = ((highest - lowest) >> b.pageShift) + 1;
  std::vector<uint16_t>& packed = out[DBCS_INVERSE];
  std::vector<uint16_t>& pages = out[DBCS_PAGE];
  pages.push_back(0);
  auto stored = [&](uint32_t v) {
    return v == lowest || v == highest || (v & mask) == 0 || blk.inverse[v] != 0xFFFF;
  };
  for (uint32_t v = lowest; v <= highest; ++v) {
    if (v != lowest && (v & mask) == 0) {
      if (pages.size() >= maxPages) return tooLarge(c, "its inverse spans more than 65535 values");
      pages.push_back(static_cast<uint16_t>(packed.size()));
    }
    if (!stored(v)) continue;
    auto entry = static_cast<uint16_t>(blk.inverse[v] << b.packShift);
    if (v == highest) {
      packed.push_back(entry);
      break;
    }
    uint32_t next = v + 1;
    while (!stored(next)) ++next;
    const uint32_t run = next - v;
    if (run <= b.runMask) {
      packed.push_back(static_cast<uint16_t>(entry | run));
    } else {
      packed.push_back(entry);
      packed.push_back(static_cast<uint16_t>(run));
    }
    if (packed.size() > maxPacked || packed.size() > 0xFFFF)
      return tooLarge(c, "its packed inverse holds more than 65535 entries");
  }
  b.invCount = static_cast<uint16_t>(packed.size());
  b.pageCount = static_cast<uint16_t>(pages.size());
  return true;
}

int blockOf(const char* w, const char* suffix) {
  static constexpr const char* kNames[3] = {"FIRST-", "SECOND-", "THIRD-"};
  for (int k = 0; k < 3; ++k) {
    const size_t n = std::strlen(kNames[k]);
    if (::strncasecmp(w, kNames[k], n) == 0 && ::strcasecmp(w + n, suffix) == 0) return k;
  }
  return -1;
}

}  // namespace

int ccGetUnicodeDbcsContents(ccCompile& c, ccConvRec& rec, int& type, const char* source,
                             const char* target) {
  Block blocks[3];
  Flags flags;
  ccLine l;
  for (;;) {
    if (!ccNextLine(c, l, false)) {
      msgn(4768, {c.fileName()});
      ccLineError(c);
      return 1;
    }
    if (l.count != 1) {
      fail811(c);
      return 1;
    }
    const char* w = l.word[0];
    if (is(w, "ENDDATA")) break;
    if (const int k = blockOf(w, "CONSTANTS"); k >= 0) {
      if (!readConstants(c, blocks[k], w)) return 1;
      continue;
    }
    const int k = blockOf(w, "DATA");
    if (k < 0) {
      fail811(c);
      return 1;
    }
    if (!initTables(blocks[k], k) || !fillTables(c, blocks[k], flags, source, target, w) ||
        !packTables(c, blocks[k], k, rec.arrays[k]))
      return 1;
    blocks[k].code.clear();
    blocks[k].inverse.clear();
    blocks[k].code.shrink_to_fit();
    blocks[k].inverse.shrink_to_fit();
  }
  // An unmapped value becomes the first block's substitute code: without a
  // first block it is 0, and a two-byte code whose second byte is 0 puts a
  // terminator into the text. The reader refuses such a map's conversion
  // from Unicode (17732); it is refused here already, before any map is
  // written.
  if (const uint16_t sub = blocks[0].b.substitute; sub == 0 || (sub > 0xFF && (sub & 0xFF) == 0)) {
    msgn(17732, {source, target, c.fileName()});
    return 1;
  }
  bool supplementaryRange = false;
  for (int k = 0; k < 3; ++k) {
    ccDbcsBlock& b = blocks[k].b;
    supplementaryRange = supplementaryRange || b.supplementary;
    if (!rec.arrays[k][DBCS_CODE].empty()) std::memset(b.fill, '*', sizeof b.fill);
    std::memcpy(rec.rec.table + (kCmDbcsBlockStart - 4) + k * sizeof(ccDbcsBlock), &b,
                sizeof b);
    for (const auto& a : rec.arrays[k])
      if (!a.empty()) c.dbcsRegionBytes += cmRegionSize(static_cast<uint32_t>(a.size()));
  }
  if (!flags.doubleLow) type |= 0x20;
  if (flags.singleHigh) type |= 0x08;
  if (supplementaryRange) type |= 0x40;
  return 0;
}

}  // namespace dak
