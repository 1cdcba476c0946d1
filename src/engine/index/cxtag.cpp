// Tags of leaf entries: the last rowid byte of every rowid that shares a
// key and the leading rowid bytes, kept as an ascending list of up to 32
// bytes or as a 33-byte map (count byte, 256-bit bitmap). A 33rd tag turns
// the list into a map; a map left with 32 tags turns back into a list.
#include <bit>
#include <cassert>
#include <cstring>

#include "engine/index/cxblock.h"

namespace dak {

namespace {

bool mapHas(const uint8_t* map, int tag) { return (map[1 + (tag >> 3)] >> (tag & 7)) & 1; }

// The tags a map holds: its bits. The count byte beside them is kept by
// every change, but a damaged one must not decide what the map holds.
int mapBits(const uint8_t* map) {
  int bits = 0;
  for (int i = 1; i < CX_MAP_SIZE; ++i) bits += std::popcount(map[i]);
  return bits;
}

}  // namespace

int cxAddBit(uint8_t* map, uint8_t tag) {
  if (mapHas(map, tag)) return 0;
  map[1 + (tag >> 3)] = static_cast<uint8_t>(map[1 + (tag >> 3)] | (1u << (tag & 7)));
  map[0] = static_cast<uint8_t>(map[0] + 1);  // 255 + 1 wraps to 0, meaning 256
  return 1;
}

int cxDeleteBit(uint8_t* map, uint8_t tag) {
  if (!mapHas(map, tag)) return 0;
  map[1 + (tag >> 3)] = static_cast<uint8_t>(map[1 + (tag >> 3)] & ~(1u << (tag & 7)));
  map[0] = static_cast<uint8_t>(map[0] - 1);  // 0 (256) - 1 is 255
  return 1;
}

void cxToMap(uint8_t* info) {
  uint8_t map[CX_MAP_SIZE] = {};
  for (int i = 0; i < CX_MAP_SIZE; ++i) cxAddBit(map, info[i]);
  std::memcpy(info, map, CX_MAP_SIZE);
}

int cxToList(uint8_t* info) {
  // By the bits: a count byte below them cut the list at 32 tags and the
  // rest were lost.
  if (mapBits(info) > CX_MAX_LIST) return -1;
  uint8_t list[CX_MAX_LIST];
  int n = 0;
  for (int t = 0; t < 256; ++t)
    if (mapHas(info, t)) list[n++] = static_cast<uint8_t>(t);
  std::memset(info, 0, CX_MAP_SIZE);
  std::memcpy(info, list, static_cast<size_t>(n));
  return n;
}

int cxInfoCount(const uint8_t* info, int size) {
  if (size == CX_MAP_SIZE) return info[0] == 0 ? 256 : info[0];
  return size;
}

int cxFindTag(const uint8_t* entry, int tag, int mode) {
  const uint8_t* info = cxEntryInfo(entry);
  const int size = cxEntryInfoSize(entry);
  if (size == CX_MAP_SIZE) {
    switch (mode) {
      case CX_TAG_LOWEST:
        for (int t = 0; t < 256; ++t)
          if (mapHas(info, t)) return t;
        return -1;
      case CX_TAG_HIGHEST:
        for (int t = 255; t >= 0; --t)
          if (mapHas(info, t)) return t;
        return -1;
      case CX_TAG_NEXT:
        for (int t = tag + 1; t < 256; ++t)
          if (mapHas(info, t)) return t;
        return -1;
      case CX_TAG_PREV:
        for (int t = tag - 1; t >= 0; --t)
          if (mapHas(info, t)) return t;
        return -1;
      default:
        return tag >= 0 && tag < 256 && mapHas(info, tag) ? 0 : -1;
    }
  }
  if (size > CX_MAX_LIST) return -1;  // neither a list nor a map
  switch (mode) {
    case CX_TAG_LOWEST:
      return size > 0 ? info[0] : -1;
    case CX_TAG_HIGHEST:
      return size > 0 ? info[size - 1] : -1;
    case CX_TAG_NEXT:
      for (int i = 0; i < size; ++i)
        if (info[i] > tag) return info[i];
      return -1;
    case CX_TAG_PREV:
      for (int i = size - 1; i >= 0; --i)
        if (info[i] < tag) return info[i];
      return -1;
    default:
      for (int i = 0; i < size; ++i)
        if (info[i] == tag) return 0;
      return -1;
  }
}

int cxInfoAddTag(uint8_t* info, int size, uint8_t tag) {
  if (size == CX_MAP_SIZE) return cxAddBit(info, tag) ? CX_MAP_SIZE : -1;
  assert(size >= 0 && size <= CX_MAX_LIST);
  int at = 0;
  while (at < size && info[at] < tag) ++at;
  if (at < size && info[at] == tag) return -1;
  std::memmove(info + at + 1, info + at, static_cast<size_t>(size - at));
  info[at] = tag;
  if (size + 1 == CX_MAP_SIZE) cxToMap(info);
  return size + 1;
}

int cxInfoRemoveTag(uint8_t* info, int size, uint8_t tag) {
  if (size == CX_MAP_SIZE) {
    if (!cxDeleteBit(info, tag)) return -1;
    if (mapBits(info) <= CX_MAX_LIST) return cxToList(info);
    return CX_MAP_SIZE;
  }
  int at = 0;
  while (at < size && info[at] != tag) ++at;
  if (at == size) return -1;
  std::memmove(info + at, info + at + 1, static_cast<size_t>(size - at - 1));
  return size - 1;
}

}  // namespace dak
