// The conversion-map compiler's writer: assigns every record its offset in
// the layout of convmap.h, refuses a map beyond the format's limits, and
// writes header, table of contents, the five record groups and the final
// newline.
#include <cstring>
#include <vector>

#include "codepage/cpcompile_int.h"
#include "driver/msg.h"
#include "runtime/fileio.h"

namespace dak {

namespace {

// Offsets of the first record of each group, in file order.
struct Layout {
  uint32_t conv, attr, cases, ucCases, colls, end;
};

Layout ccCalcTableOffset(const ccCompile& c) {
  Layout l{};
  uint64_t off = kCmTocStart + 64ull * c.entries.size();
  l.conv = static_cast<uint32_t>(off);
  off += uint64_t{sizeof(cmConvRecord)} * c.convs.size() + c.dbcsRegionBytes;
  l.attr = static_cast<uint32_t>(off);
  off += uint64_t{sizeof(cmAttrRecord)} * c.attrs.size();
  l.cases = static_cast<uint32_t>(off);
  off += uint64_t{sizeof(cmCaseRecord)} * c.cases.size();
  l.ucCases = static_cast<uint32_t>(off);
  off += uint64_t{sizeof(cmUCCaseRecord)} * c.ucCases.size();
  l.colls = static_cast<uint32_t>(off);
  off += uint64_t{sizeof(cmCollRecord)} * c.colls.size();
  l.end = static_cast<uint32_t>(std::min<uint64_t>(off, UINT32_MAX));
  return l;
}

uint32_t recordOffset(const ccEntry& e, const Layout& l) {
  const auto r = static_cast<uint32_t>(e.record);
  switch (e.kind) {
    case CM_KIND_CONV: return l.conv + r * sizeof(cmConvRecord);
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

}  // namespace

int ccWriteTarget(ccCompile& c, int fd) {
  // The format holds three digits of entries and seven of offsets.
  if (c.entries.size() > static_cast<size_t>(kCmMaxEntries)) {
    msgd("%BThe conversion map would hold %i tables; at most %i fit.",
         {static_cast<int>(c.entries.size()), kCmMaxEntries});
    return 1;
  }
  const Layout l = ccCalcTableOffset(c);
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
    if (e.record >= 0) {
      const uint32_t off = recordOffset(e, l);
      if (off > kCmMaxOffset || !cmPutNumber(t.offset, 7, off)) {
        msgd("%BThe table %s %s would start at offset %l; the conversion map holds offsets up to %l.",
             {e.name1, e.name2, static_cast<long>(off), static_cast<long>(kCmMaxOffset)});
        return 1;
      }
    }
    t.flag = e.flag == '2' ? '0' : e.flag;
    t.type = e.type;
    t.kind = e.kind;
    cmStars(t.fill, sizeof t.fill);
    put(img, cmTocOffset(static_cast<int>(i)), t);
  }
  for (size_t i = 0; i < c.convs.size(); ++i)
    put(img, l.conv + static_cast<uint32_t>(i * sizeof(cmConvRecord)), c.convs[i].rec);
  for (size_t i = 0; i < c.attrs.size(); ++i)
    put(img, l.attr + static_cast<uint32_t>(i * sizeof(cmAttrRecord)), c.attrs[i]);
  for (size_t i = 0; i < c.cases.size(); ++i)
    put(img, l.cases + static_cast<uint32_t>(i * sizeof(cmCaseRecord)), c.cases[i].rec);
  for (size_t i = 0; i < c.ucCases.size(); ++i)
    put(img, l.ucCases + static_cast<uint32_t>(i * sizeof(cmUCCaseRecord)), c.ucCases[i].rec);
  for (size_t i = 0; i < c.colls.size(); ++i)
    put(img, l.colls + static_cast<uint32_t>(i * sizeof(cmCollRecord)), c.colls[i]);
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
