// The session code page as the string routines see it: the attribute record
// `cpAttrib` (flags, is-alpha, lead-byte and trail-byte tables), the session
// pointer `pGlobCpAttrib` with the flags derived from it, and the byte-class
// tests every code-page-aware string routine stays on character boundaries
// with (`IS_LB`, `IS_TRAIL`, `IS_ALPHA`, `firstByte`).
//
// Contract of the record (filled from the conversion map by the code-page
// set-up; built here for single-byte, UTF-8 and double-byte test sessions):
//   - lead-byte table: bits 0-2 = number of trailing bytes of a character
//     beginning with this byte (0: one-byte character); bit 0x08: a
//     multibyte character that takes one display column instead of two.
//   - trail-byte table: non-zero when the byte can follow a lead byte.
//   - the lead and trail tables are consulted only when the flags carry
//     `CP_MULTIBYTE`; otherwise every byte is a character of its own.
// A null `pGlobCpAttrib` means a single-byte session; it is the start state.
#pragma once

#include <cstdint>

namespace dak {

// Attribute flag bits.
inline constexpr uint16_t CP_MULTIBYTE = 0x0002;  // double-byte or Unicode
inline constexpr uint16_t CP_JAPANESE_BIT = 0x0004;  // with 0x0002: Japanese
inline constexpr uint16_t CP_UTF8 = 0x0008;
inline constexpr uint16_t CP_UTF16 = 0x0010;
inline constexpr uint16_t CP_KOREAN = 0x0020;
inline constexpr uint16_t CP_UCS4 = 0x0040;       // four-byte units
inline constexpr uint16_t CP_FOURBYTE = 0x0080;   // 4-byte chars in trail table
inline constexpr uint16_t CP_CP936 = 0x8000;

// Lead-byte table entry bits.
inline constexpr uint8_t LB_TRAILMASK = 0x07;  // number of trailing bytes
inline constexpr uint8_t LB_NARROW = 0x08;     // one display column

struct cpAttrib {
  int32_t length = 256;       // table length (256)
  uint16_t flags = 0;         // CP_* bits
  uint8_t isAlpha[256] = {};  // non-zero for letters
  uint8_t leadByte[256] = {};
  uint8_t trailByte[256] = {};
  char name[20] = {};         // upper-case code-page name, NUL-terminated
  uint16_t key = 0;
  cpAttrib* next = nullptr;   // attribute chain
};

// Session state (the code-page set-up owns it; it is process-wide and set
// before threads start).
extern const cpAttrib* pGlobCpAttrib;
extern int16_t isDbcs, isUtf8, isAsian, isJapanese, isKorean;

// Makes `rec` (null: single-byte) the session code page and derives the
// flags from it as the set-up does.
void cpSetSession(const cpAttrib* rec);

// Ready-made records. Each returns a fresh record; the caller keeps it alive
// while it is the session record.
cpAttrib cpMakeSingleByte(const char* name);  // Latin-1 letters in is-alpha
cpAttrib cpMakeUtf8();
// A double-byte code page: every byte in [leadLo, leadHi] is a lead byte with
// one trailing byte; every byte in [trailLo, trailHi] can be a trail byte.
cpAttrib cpMakeDbcs(const char* name, uint8_t leadLo, uint8_t leadHi,
                    uint8_t trailLo, uint8_t trailHi);

// Restores the previous session record (and flags) when it goes out of
// scope. Not copyable.
class cpSessionScope {
 public:
  explicit cpSessionScope(const cpAttrib* rec);
  ~cpSessionScope();
  cpSessionScope(const cpSessionScope&) = delete;
  cpSessionScope& operator=(const cpSessionScope&) = delete;

 private:
  const cpAttrib* saved_;
};

// Byte classes.
int IS_SB(uint8_t c);     // always 0
int IS_LB(uint8_t c);     // trailing bytes of a lead byte; 0 if not multibyte
int IS_TRAIL(uint8_t c);  // trail-byte entry; 0 if not multibyte
int IS_ALPHA(uint8_t c);  // is-alpha entry; 1 with no session record
int dbut_IS_ALPHA(uint8_t c, const cpAttrib* rec);

// 1 when the byte at `pos` begins a character of the string starting at
// `start`: the count of lead-table bytes immediately before it is even; in
// a UTF-8 session, unless it is a trail byte a lead before it reaches (a
// stray trail byte counts on its own).
int firstByte(const char* pos, const char* start);
int cpFirstByte(const cpAttrib* rec, const char* pos, const char* start);
int dbut_firstByte(const char* pos, const char* start);  // always 1

}  // namespace dak
