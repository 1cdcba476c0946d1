// Session code-page record, its derived flags and the byte-class tests that
// keep string routines on character boundaries.
#include "runtime/cpattrib.h"

#include <cstring>

namespace dak {

const cpAttrib* pGlobCpAttrib = nullptr;
int16_t isDbcs = 0, isUtf8 = 0, isAsian = 0, isJapanese = 0, isKorean = 0;

void cpSetSession(const cpAttrib* rec) {
  pGlobCpAttrib = rec;
  const uint16_t f = rec ? rec->flags : 0;
  isDbcs = (f & CP_MULTIBYTE) ? 1 : 0;
  isUtf8 = (f & CP_UTF8) ? 1 : 0;
  isAsian = (isDbcs && !(f & (CP_UTF8 | CP_UTF16 | CP_UCS4))) ? 1 : 0;
  isJapanese = (f == (CP_MULTIBYTE | CP_JAPANESE_BIT)) ? 1 : 0;
  isKorean = (f & CP_KOREAN) ? 1 : 0;
}

static void setName(cpAttrib& r, const char* name) {
  std::strncpy(r.name, name ? name : "", sizeof r.name - 1);
  r.name[sizeof r.name - 1] = '\0';
}

cpAttrib cpMakeSingleByte(const char* name) {
  cpAttrib r;
  setName(r, name);
  for (int c = 'A'; c <= 'Z'; ++c) r.isAlpha[c] = r.isAlpha[c + 0x20] = 1;
  for (int c = 0xC0; c <= 0xFF; ++c) r.isAlpha[c] = (c != 0xD7 && c != 0xF7);
  return r;
}

cpAttrib cpMakeUtf8() {
  cpAttrib r;
  setName(r, "UTF-8");
  r.flags = CP_MULTIBYTE | CP_UTF8;
  for (int c = 'A'; c <= 'Z'; ++c) r.isAlpha[c] = r.isAlpha[c + 0x20] = 1;
  for (int c = 0xC0; c <= 0xDF; ++c) r.leadByte[c] = 1;
  for (int c = 0xE0; c <= 0xEF; ++c) r.leadByte[c] = 2;
  for (int c = 0xF0; c <= 0xF4; ++c) r.leadByte[c] = 3;
  for (int c = 0x80; c <= 0xBF; ++c) r.trailByte[c] = 1;
  return r;
}

cpAttrib cpMakeDbcs(const char* name, uint8_t leadLo, uint8_t leadHi,
                    uint8_t trailLo, uint8_t trailHi) {
  cpAttrib r;
  setName(r, name);
  r.flags = CP_MULTIBYTE;
  for (int c = 'A'; c <= 'Z'; ++c) r.isAlpha[c] = r.isAlpha[c + 0x20] = 1;
  for (int c = leadLo; c <= leadHi; ++c) r.leadByte[c] = 1;
  for (int c = trailLo; c <= trailHi; ++c) r.trailByte[c] = 1;
  return r;
}

cpSessionScope::cpSessionScope(const cpAttrib* rec) : saved_(pGlobCpAttrib) {
  cpSetSession(rec);
}
cpSessionScope::~cpSessionScope() { cpSetSession(saved_); }

static bool multibyte(const cpAttrib* r) {
  return r && (r->flags & CP_MULTIBYTE);
}

int IS_SB(uint8_t) { return 0; }

int IS_LB(uint8_t c) {
  return multibyte(pGlobCpAttrib) ? (pGlobCpAttrib->leadByte[c] & LB_TRAILMASK)
                                  : 0;
}

int IS_TRAIL(uint8_t c) {
  return multibyte(pGlobCpAttrib) ? pGlobCpAttrib->trailByte[c] : 0;
}

int IS_ALPHA(uint8_t c) {
  return pGlobCpAttrib ? pGlobCpAttrib->isAlpha[c] : 1;
}

int dbut_IS_ALPHA(uint8_t c, const cpAttrib* rec) {
  return rec ? rec->isAlpha[c] : 1;
}

int cpFirstByte(const cpAttrib* rec, const char* pos, const char* start) {
  if (!multibyte(rec) || pos == start) return 1;
  if (rec->flags & CP_UTF8) {
    // Lead and trail bytes are told apart: `pos` continues a character when
    // it is a trail byte that a lead before it reaches over trail bytes
    // only (the third byte of a three-byte character follows a trail byte,
    // which the pairing below would take for a boundary).
    if (!rec->trailByte[static_cast<uint8_t>(*pos)]) return 1;
    int back = 1;
    for (const char* p = pos; p > start && back <= LB_TRAILMASK; ++back) {
      --p;
      const uint8_t c = static_cast<uint8_t>(*p);
      if (const int t = rec->leadByte[c] & LB_TRAILMASK) return t >= back ? 0 : 1;
      if (!rec->trailByte[c]) return 1;
    }
    return 1;
  }
  // Lead-byte-valued bytes pair up (lead, trail) from the last byte that can
  // only be a one-byte character; an odd run means `pos` is a trail byte.
  int k = 0;
  for (const char* p = pos; p > start;) {
    --p;
    if (rec->leadByte[static_cast<uint8_t>(*p)] == 0) break;
    ++k;
  }
  return (k % 2 == 0) ? 1 : 0;
}

int firstByte(const char* pos, const char* start) {
  if (!pGlobCpAttrib || !isDbcs || pos == start) return 1;
  return cpFirstByte(pGlobCpAttrib, pos, start);
}

int dbut_firstByte(const char*, const char*) { return 1; }

}  // namespace dak
