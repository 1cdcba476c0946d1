// The conversion-map compiler's writer: assigns every record its offset in
// the layout of convmap.h, refuses a map beyond the format's limits, and
// writes header, table of contents, the five record groups and the final
// newline.
#include <algorithm>
#include <cstring>
#include <vector>

#include "codepage/cpcompile_int.h"
#include "runtime/msg/msg.h"
#include "runtime/fileio.h"

namespace dak {

namespace {

// Offsets of the first record of each group, in file order; conversion
// records one by one, since array regions follow Unicode/DBCS records.
// Reckoned in 64 bits, so no offset wraps before the limit check sees it.
struct Layout {
  std::vector<uint64_t> convs;
  uint64_t attr, cases, ucCases, colls, end;
};

// Size of the array regions after a conversion record.
uint64_t ccCalcUCS2ConvDataSize(const ccConvRec& r) {
  uint64_t n = 0;
  for (const auto& block : r.arrays)
    for (const auto& a : block)
      if (!a.empty()) n += cmRegionSize(static_cast<uint32_t>(a.size()));
  return n;
}

Layout ccCalcTableOffset(const ccCompile& c) {
  Layout l{};
  uint64_t off = kCmTocStart + 64ull * c.entries.size();
  for (const ccConvRec& r : c.convs) {
    l.convs.push_back(off);
    off += sizeof(cmConvRecord) + ccCalcUCS2ConvDataSize(r);
  }
  l.attr = off;
  off += uint64_t{sizeof(cmAttrRecord)} * c.attrs.size();
  l.cases = off;
  off += uint64_t{sizeof(cmCaseRecord)} * c.cases.size();
  l.ucCases = off;
  off += uint64_t{sizeof(cmUCCaseRecord)} * c.ucCases.size();
  l.colls = off;
  off += uint64_t{sizeof(cmCollRecord)} * c.colls.size();
  l.end = off;
  return l;
}

uint64_t recordOffset(const ccEntry& e, const Layout& l) {
  const auto r = static_cast<uint64_t>(e.record);
  switch (e.kind) {
    case CM_KIND_CONV: return l.convs[r];
    case CM_KIND_ATTR: return l.attr + r * sizeof(cmAttrRecord);
    case CM_KIND_CASE:
      return e.unicodeCase ? l.ucCases + r * sizeof(cmUCCaseRecord)
                           : l.cases + r * sizeof(cmCaseRecord);
    default: return l.colls + r * sizeof(cmCollRecord);
  }
}

template <class T>
void put(std::vector<uint8_t>& img, uint32_t off, const T& rec) {
  std::memcpy(img.data() + off, &rec, sizeof rec);
}

// A conversion record and, for a Unicode/DBCS record, its array regions
// (length text, entries, "*" padding), their offsets set into the blocks.
void ccWriteUCS2ConvDataToTarget(std::vector<uint8_t>& img, uint32_t off, const ccConvRec& r) {
  cmConvRecord rec = r.rec;
  uint32_t region = off + sizeof(cmConvRecord);
  for (int k = 0; k < 3; ++k) {
    uint8_t* blockAt = rec.table + (kCmDbcsBlockStart - 4) + k * kCmDbcsBlockSize;
    for (int w = 0; w < 3; ++w) {
      const std::vector<uint16_t>& a = r.arrays[k][w];
      if (a.empty()) continue;
      std::memcpy(blockAt + 28 + 4 * w, &region, 4);
      uint8_t* p = img.data() + region;
      cmPutNumber(reinterpret_cast<char*>(p), 6, static_cast<uint32_t>(2 * a.size()));
      for (size_t i = 0; i < a.size(); ++i) {
        p[6 + 2 * i] = static_cast<uint8_t>(a[i]);
        p[7 + 2 * i] = static_cast<uint8_t>(a[i] >> 8);
      }
      const uint32_t size = cmRegionSize(static_cast<uint32_t>(a.size()));
      cmStars(reinterpret_cast<char*>(p) + 6 + 2 * a.size(), size - 6 - 2 * a.size());
      region += size;
    }
  }
  put(img, off, rec);
}

}  // namespace

int ccWriteTarget(ccCompile& c, int fd) {
  // The format holds three digits of entries and seven of offsets.
  if (c.entries.size() > static_cast<size_t>(kCmMaxEntries)) {
    msgd("%BThe conversion map would hold %i tables; at most %i fit.",
         {static_cast<int>(c.entries.size()), kCmMaxEntries});
    return 1;
  }
  const Layout l = ccCalcTableOffset(c);
  // Every record must start where the seven digits of its entry can say,
  // checked before the image is made: a refused map is never allocated.
  for (const ccEntry& e : c.entries) {
    if (e.record < 0) continue;
    if (const uint64_t off = recordOffset(e, l); off > kCmMaxOffset) {
      msgd("%BThe table %s %s would start at offset %l; the conversion map holds offsets up to %l.",
           {e.name1, e.name2, static_cast<long>(off), static_cast<long>(kCmMaxOffset)});
      return 1;
    }
  }
  std::vector<uint8_t> img(static_cast<size_t>(l.end) + 1, 0);

  cmHeader h{};
  std::memcpy(h.magic, kCmMagic, 4);
  std::memcpy(h.tocOffset, "16", 2);
  h.version[0] = static_cast<char>('0' + kCmVersion);
  cmPutNumber(h.count, 3, static_cast<uint32_t>(c.entries.size()));
  cmStars(h.fill, sizeof h.fill);
  put(img, 0, h);

  for (size_t i = 0; i < c.entries.size(); ++i) {
    const ccEntry& e = c.entries[i];
    cmTocEntry t{};
    std::memcpy(t.name1, e.name1, 20);
    std::memcpy(t.name2, e.name2, 20);
    if (e.record >= 0) cmPutNumber(t.offset, 7, static_cast<uint32_t>(recordOffset(e, l)));
    t.flag = e.flag == '2' ? '0' : e.flag;
    t.type = e.type;
    t.kind = e.kind;
    cmStars(t.fill, sizeof t.fill);
    put(img, cmTocOffset(static_cast<int>(i)), t);
  }
  // Every record is some entry's, so every offset below passed the check
  // and fits 32 bits.
  for (size_t i = 0; i < c.convs.size(); ++i)
    ccWriteUCS2ConvDataToTarget(img, static_cast<uint32_t>(l.convs[i]), c.convs[i]);
  for (size_t i = 0; i < c.attrs.size(); ++i)
    put(img, static_cast<uint32_t>(l.attr + i * sizeof(cmAttrRecord)), c.attrs[i]);
  for (size_t i = 0; i < c.cases.size(); ++i)
    put(img, static_cast<uint32_t>(l.cases + i * sizeof(cmCaseRecord)), c.cases[i].rec);
  for (size_t i = 0; i < c.ucCases.size(); ++i)
    put(img, static_cast<uint32_t>(l.ucCases + i * sizeof(cmUCCaseRecord)), c.ucCases[i].rec);
  for (size_t i = 0; i < c.colls.size(); ++i)
    put(img, static_cast<uint32_t>(l.colls + i * sizeof(cmCollRecord)), c.colls[i]);
  img.back() = '\n';

  size_t written = 0;
  int err = 0;
  if (dbut_utWriteToFile(fd, 0, img.data(), img.size(), &written, &err) != 0 ||
      written != img.size()) {
    msgn(1295, {c.target, err});
    return 1;
  }
  return 0;
}

}  // namespace dak
