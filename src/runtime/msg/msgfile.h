// The message file and the lookup of one message's text.
//
// Message file format (read-only here; tools/msgbuild writes it):
//   - an array of 81-byte records; message n (n >= 1) is the record at
//     byte n x 81; record 0 is the header:
//       bytes 0-3   format version, 32-bit big-endian (used when byte 4 is NUL)
//       bytes 4-8   format version as decimal text (used when byte 4 is not NUL)
//       bytes 9-28  code page of the texts, NUL-padded ("" = not converted)
//       bytes 47-54 highest message number as decimal text (NUL or 0 = unknown)
//   - a record whose byte 80 is NUL or newline holds the whole text (up to
//     its first NUL or newline); any other byte 80 marks a continued record:
//     bytes 0-5 hold the decimal number of the continuing record (low 16
//     bits, signed) and bytes 6-80 the next 75 text bytes;
//   - an assembled text is at most 400 bytes; the expected version is 62.
//
// Texts already read are cached (200 chains by number mod 200) in the form
// they have before substitution; messages 140 and 337 never are.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "runtime/msg/msg.h"

namespace dak {

inline constexpr int kMsgRecLen = 81;
inline constexpr int kMsgHeaderLen = 55;
inline constexpr int kMsgVersion = 62;
inline constexpr int kMsgChains = 200;

// A well-known descriptor: a three-letter type printed after descriptor
// numbers ("%n"); "tty" for 0 and 1, the others -1 until set.
struct WellKnownFd {
  const char* type;
  int fd;
};
inline constexpr int kWellKnownFds = 12;
extern std::array<WellKnownFd, kWellKnownFds> wellKnownFds;
// Stores `fd` in the slot of `type` (no effect for an unknown type).
void setWellKnownFd(const char* type, int fd);

// A request record: 8 leading bytes, then the value (a NUL-terminated text,
// or a 16-bit value for msgSetData type 2).
struct MsgRequest {
  uint8_t lead[8] = {};
  char value[256] = {};
};

// Opens (or reopens) the message file. `req` may be null; a name in it (not
// empty, not "?") is used first, else DAKMSGS, else "dakmsgs" in the
// installation directory. Returns 0 on success or when a reopen fails and
// the old file stays, 1 when a first open fails.
int msgOpen(const MsgRequest* req);
// msgOpen, then the reopen notification slot on success.
int msgReopen(const MsgRequest* req);
// Closes the file, forgets its name, frees the history texts and the cache.
void msgClose();

// Reads the text of `number` (cache first) into `raw` (at least 400 bytes),
// substitutes it with `args` into `out` (512 bytes) and returns the class
// flags. A number the file cannot serve yields a substitute text.
int msgfnd(int number, char* raw, char* out, std::span<const MsgArg> args);

// The cache.
struct MsgCacheEntry {
  int32_t msgNum;
  int32_t len;
  MsgCacheEntry* next;
  std::string text;  // the text before substitution
};
int readCachedMsg(int number, char* buf);  // length copied, 0 when not cached
const MsgCacheEntry* getMsg(int number);
void insertMsg(int number, const char* text, int len);
void initMsgTbl();
void freeMsgsTbl();
void freeMsgs(MsgCacheEntry* head);

// 1 when the text of `number` holds the directive "%W", else 0.
int isWarning(int number);

}  // namespace dak
