// Index arithmetic of the DBCS blocks: codes to dense indices and back,
// indices to Unicode through the code array, Unicode to indices through
// the packed and the plain inverse, and codes to Unicode and back through
// all three blocks (format: dbcs.h).
#include "codepage/dbcs.h"

#include "codepage/convmap.h"

namespace dak {

namespace {

struct Ranges {
  int n[3] = {};      // bytes in each range (0: absent)
  int start[3] = {};
};

Ranges leadRanges(const ccDbcsBlock& b) {
  Ranges r;
  r.start[0] = b.lead[0];
  r.n[0] = b.lead[1] >= b.lead[0] ? b.lead[1] - b.lead[0] + 1 : 0;
  r.start[1] = b.lead[2];
  r.n[1] = b.lead[3] >= b.lead[2] ? b.lead[3] - b.lead[2] + 1 : 0;
  return r;
}

Ranges trailRanges(const ccDbcsBlock& b) {
  Ranges r;
  for (int k = 0; k < 3; ++k) {
    r.start[k] = b.trail[2 * k];
    r.n[k] = b.trail[2 * k + 1] >= b.trail[2 * k] ? b.trail[2 * k + 1] - b.trail[2 * k] + 1 : 0;
  }
  return r;
}

// Offset of byte v among the bytes of the ranges, or -1.
int offsetIn(const Ranges& r, int v) {
  int base = 0;
  for (int k = 0; k < 3; ++k) {
    if (r.n[k] && v >= r.start[k] && v < r.start[k] + r.n[k]) return base + v - r.start[k];
    base += r.n[k];
  }
  return -1;
}

// The byte at offset o of the ranges, or -1.
int byteAt(const Ranges& r, int o) {
  for (int k = 0; k < 3; ++k) {
    if (o < r.n[k]) return r.start[k] + o;
    o -= r.n[k];
  }
  return -1;
}

int total(const Ranges& r) { return r.n[0] + r.n[1] + r.n[2]; }

}  // namespace

void ccDbcsDerive(ccDbcsBlock& b) {
  int64_t prevUpper = -1, gap = 0;
  b.supplementary = 0;
  for (int k = 0; k < 5 && b.range[3 * k] != 0; ++k) {
    const uint32_t upper = b.range[3 * k], lower = b.range[3 * k + 1];
    gap += static_cast<int64_t>(lower) - prevUpper - 1;
    b.range[3 * k + 2] = static_cast<uint32_t>(gap);
    prevUpper = upper;
    if (upper > 0xFFFF) b.supplementary = 1;
  }
  const int shift = b.pageShift & 15;
  b.pageMask = static_cast<uint16_t>((1u << shift) - 1);
  b.lowest = static_cast<uint16_t>(b.lowest & ~b.pageMask);
  b.span = static_cast<uint16_t>(b.highest - b.lowest + 1);
  b.runMask = static_cast<uint16_t>((1u << (b.packShift & 15)) - 1);
  const Ranges l = leadRanges(b), t = trailRanges(b);
  b.leadGap = static_cast<uint8_t>(l.n[1] ? b.lead[2] - b.lead[1] - 1 : 0);
  b.leadCount = static_cast<uint8_t>(total(l));
  b.trailGap = static_cast<uint8_t>(t.n[1] ? b.trail[2] - b.trail[1] - 1 : 0);
  b.trailsPerLead = static_cast<uint8_t>(total(t));
  b.trailGap2 = static_cast<uint8_t>(b.trailGap + (t.n[2] ? b.trail[4] - b.trail[3] - 1 : 0));
}

uint16_t ccSjisToCjis(const ccDbcsBlock& b, uint32_t code) {
  if (code == b.nullCode) return 0;
  if (code > 0xFFFF) return 0xFFFF;
  const Ranges l = leadRanges(b), t = trailRanges(b);
  const int lo = offsetIn(l, static_cast<int>(code >> 8));
  const int to = offsetIn(t, static_cast<int>(code & 0xFF));
  const int tpl = total(t);
  if (lo < 0 || to < 0 || tpl == 0) return 0xFFFF;
  int64_t index = int64_t{lo} * tpl + to - b.indexBase + 1;
  if (index <= 0) return 0xFFFF;
  if (index > b.gapStart) {
    if (index - b.gapLength <= b.gapStart) return 0xFFFF;
    index -= b.gapLength;
  }
  return index >= 0xFFFF ? 0xFFFF : static_cast<uint16_t>(index);
}

uint32_t ccCjisToSjis(const ccDbcsBlock& b, uint16_t index) {
  if (index == 0) return b.nullCode;
  int64_t i = index;
  if (i > b.gapStart) i += b.gapLength;
  const int64_t d = i + b.indexBase - 1;
  const Ranges l = leadRanges(b), t = trailRanges(b);
  const int tpl = total(t);
  if (d < 0 || tpl == 0) return 0xFFFF;
  const int lead = byteAt(l, static_cast<int>(d / tpl));
  const int trail = byteAt(t, static_cast<int>(d % tpl));
  if (lead < 0 || trail < 0) return 0xFFFF;
  return static_cast<uint32_t>(lead << 8 | trail);
}

int64_t ccDbcsCompress(const ccDbcsBlock& b, uint32_t value) {
  if (b.range[0] == 0) return value;
  for (int k = 0; k < 5 && b.range[3 * k] != 0; ++k)
    if (value >= b.range[3 * k + 1] && value <= b.range[3 * k])
      return int64_t{value} - b.range[3 * k + 2];
  return -1;
}

uint32_t CjisToUnicode(const ccDbcsBlock& b, uint16_t index) {
  const uint16_t* code = ccDbcsArray(b, DBCS_CODE);
  if (!code || index >= b.codeCount) return 0xFFFF;
  const uint32_t e = code[index];
  if (e == 0xFFFF || !b.supplementary) return e;
  for (int k = 0; k < 5 && b.range[3 * k] != 0; ++k)
    if (b.range[3 * k] >= e + b.range[3 * k + 2]) return e + b.range[3 * k + 2];
  return e;
}

namespace {

// Whether the code array gives `value` back for the inverse's answer. Its
// 0xFFFF is "unmapped", never the value U+FFFF: the inverse's last entry
// (index 0, the null code) would otherwise send U+FFFF to the null code.
bool answers(const ccDbcsBlock& b, uint16_t index, uint32_t value) {
  const uint32_t back = CjisToUnicode(b, index);
  return back != 0xFFFF && back == value;
}

}  // namespace

uint16_t UnicodeToCjis(const ccDbcsBlock& b, uint32_t value) {
  const uint16_t* pages = ccDbcsArray(b, DBCS_PAGE);
  const uint16_t* inv = ccDbcsArray(b, DBCS_INVERSE);
  const int64_t c = ccDbcsCompress(b, value);
  if (!pages || !inv || c < b.lowest || c > b.highest) return 0xFFFF;
  const int shift = b.pageShift & 15;
  const uint32_t page = ccPageIndex(static_cast<uint32_t>(c), b.lowest, shift);
  if (page >= b.pageCount) return 0xFFFF;
  uint32_t pos = pages[page];
  // Page 0 starts at the lowest value, every other page at a multiple of
  // the page size.
  int64_t d = page == 0 ? c - b.lowest : c & ((1 << shift) - 1);
  while (d > 0) {
    if (pos >= b.invCount) return 0xFFFF;
    uint32_t run = inv[pos++] & b.runMask;
    if (run == 0) {
      if (pos >= b.invCount) return 0xFFFF;
      run = inv[pos++];
      if (run == 0) return 0xFFFF;  // a run is never empty: a damaged array
    }
    d -= run;
  }
  if (d != 0 || pos >= b.invCount) return 0xFFFF;
  const auto index = static_cast<uint16_t>(inv[pos] >> (b.packShift & 15));
  return answers(b, index, value) ? index : 0xFFFF;
}

int32_t UnicodeToDbcs(const ccDbcsBlock& b, uint32_t value) {
  const uint16_t* inv = ccDbcsArray(b, DBCS_INVERSE);
  const int64_t c = ccDbcsCompress(b, value);
  if (!inv || c < b.lowest || c > b.highest) return -1;
  const auto pos = static_cast<uint32_t>(c - b.lowest);
  if (pos >= b.invCount) return -1;
  const uint16_t index = inv[pos];
  if (index == 0xFFFF || !answers(b, index, value)) return -1;
  return index;
}

namespace {

uint32_t blocksToUnicode(const ccDbcsMap& m, uint32_t code) {
  static constexpr int kOrder[3] = {2, 0, 1};
  for (int k : kOrder) {
    const ccDbcsBlock& b = m.block[k];
    if (!ccDbcsArray(b, DBCS_CODE)) continue;
    const uint16_t index = ccSjisToCjis(b, code);
    if (index == 0xFFFF) continue;
    const uint32_t v = CjisToUnicode(b, index);
    if (v != 0xFFFF) return v;
  }
  return 0xFFFFFFFF;
}

uint32_t blocksToCode(const ccDbcsMap& m, uint32_t value) {
  const ccDbcsBlock& third = m.block[2];
  // Values above 0xFFFF too: a third block with supplementary ranges
  // answers them through its compressed values, as it does the other way.
  if (ccDbcsArray(third, DBCS_CODE)) {
    const int32_t index = UnicodeToDbcs(third, value);
    if (index >= 0) {
      const uint32_t code = ccCjisToSjis(third, static_cast<uint16_t>(index));
      if (code != 0xFFFF) return code;
    }
  }
  for (int k = 0; k < 2; ++k) {
    const ccDbcsBlock& b = m.block[k];
    if (!ccDbcsArray(b, DBCS_CODE)) continue;
    const uint16_t index = UnicodeToCjis(b, value);
    if (index == 0xFFFF) continue;
    const uint32_t code = ccCjisToSjis(b, index);
    if (code != 0xFFFF) return code;
  }
  return 0xFFFFFFFF;
}

}  // namespace

uint32_t ccDbcsCodeToUnicode(const ccDbcsMap& m, uint32_t code) {
  if (code == 0) return 0;
  const uint32_t v = blocksToUnicode(m, code);
  if (v != 0xFFFFFFFF) return v;
  if (code <= 0x7F) return code;
  if (code == 0x80 && m.attr && (m.attr->flags & CP_CP936)) return 0x20AC;
  return 0xFFFFFFFF;
}

uint32_t ccDbcsUnicodeToCode(const ccDbcsMap& m, uint32_t value) {
  if (value == 0) return 0;
  const uint32_t code = blocksToCode(m, value);
  if (code != 0xFFFFFFFF) return code;
  if (value <= 0x7F) return value;
  if (value == 0x20AC && m.attr && (m.attr->flags & CP_CP936)) return 0x80;
  return 0xFFFFFFFF;
}

}  // namespace dak
