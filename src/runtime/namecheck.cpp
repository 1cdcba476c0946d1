// Name checks (schema names, user ids, database names) and the two chain
// routines; see namecheck.h for the rules.
#include "runtime/namecheck.h"

#include <cctype>
#include <cstring>
#include <string>

#include "runtime/msg/msg.h"
#include "schema/keywords.h"

namespace dak {

namespace {

// The parameter is an unsigned char because std::isalpha is defined only for EOF and values in
// that range. Bytes above "~" are refused before the locale can classify them as letters.
bool isLetter(unsigned char c, int flags) {
  if ((flags & CHK_ASCII_LETTERS) && c > '~') return false;
  return std::isalpha(c) != 0;
}

// The ranges that further characters may lie in besides letters.
bool inRanges(unsigned char c) {
  // Pairs of low and high bounds: "0" to "9", "#" to "&" (which takes in "$" and "%"), then "-"
  // and "_" as ranges of one. The loop steps by two and stops at a NUL in the low place, so the
  // string must keep an even length.
  static constexpr char kRanges[] = "09#&--__";
  for (int i = 0; kRanges[i]; i += 2)
    if (c >= static_cast<unsigned char>(kRanges[i]) &&
        c <= static_cast<unsigned char>(kRanges[i + 1]))
      return true;
  return false;
}

void*& nextOf(void* record) { return *static_cast<void**>(record); }

}  // namespace

// A null or empty name passes here, so chkname refuses those itself before it calls this.
int chknm1(const char* name, int flags) {
  if (!name || !*name) return 0;
  const auto first = static_cast<unsigned char>(name[0]);
  if (!isLetter(first, flags) && !(first == '_' && (flags & CHK_LEADING_UNDERSCORE))) {
    msgn(257, {name, (flags & CHK_LEADING_UNDERSCORE) ? 0 : 1});
    return 1;
  }
  // The scan starts at 0 again, which is harmless: a first byte that got this far is a letter, or
  // a "_" that inRanges accepts. A failure here is thus at position 2 or later ("ab!c" gives 3),
  // and a result of 1 means a bad first character.
  for (int i = 0; name[i]; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (isLetter(c, flags)) continue;
    if (c == '.' && (flags & CHK_ALLOW_DOT)) continue;
    if (inRanges(c)) continue;
    // The character as text: shown escaped when it is a control byte.
    msgn(274, {std::string(1, static_cast<char>(c)), name});
    return i + 1;
  }
  return 0;
}

int chkname(const char* name, int flags, globcntxt*) {
  // A null name counts as length 0, and an empty name is refused even with CHK_NO_LIMIT. The
  // length test must stay ahead of chknm1, which accepts both.
  const size_t len = name ? std::strlen(name) : 0;
  if (len == 0 || (len > static_cast<size_t>(kSchemaNameMax) && !(flags & CHK_NO_LIMIT))) {
    msgn(1700, {kSchemaNameMax});
    return 1;
  }
  if (chknm1(name, flags) != 0) return 1;
  if (!(flags & CHK_RESERVED_OK)) {
    // Only codes from kReservedFirst to kReservedLast refuse the name; any other result of snlkup
    // lets it pass.
    const int code = snlkup(name);
    if (code >= kReservedFirst && code <= kReservedLast) {
      msgn(329, {name});
      return 1;
    }
  }
  return 0;
}

int chkusrid(const char* userId) {
  if (!userId) return 0;
  for (const char* p = userId; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    // std::strchr would also match a NUL, but the loop condition ends the scan before one gets
    // here. Null and empty ids pass.
    if (c < 0x20 || std::strchr("#*,!@", c)) {
      msgn(274, {std::string(1, static_cast<char>(c)), userId});
      return 1;
    }
  }
  return 0;
}

int utckdbname(const char* name, int required, int, const char* dbType) {
  // Tested first, so a name of another database type passes even when it is required and missing.
  // A null type means that the name is checked.
  if (dbType && std::strcmp(dbType, "QUORVANE") != 0) return 0;
  if (!name || !*name) {
    if (required == 1) {
      msgn(300);
      return 1;
    }
    return 0;
  }
  // Only the part after the last "/" is measured, so the directories may be of any length. A ".db"
  // suffix counts: "sales123.db" has 11 bytes and passes, one more byte is refused.
  const char* slash = std::strrchr(name, '/');
  const char* last = slash ? slash + 1 : name;
  // "dir/" names no database: its files would be the hidden ".db", ".lg"
  // and extents without a name, so it is a missing name, required or not.
  if (*last == '\0') {
    msgn(300);
    return 1;
  }
  if (std::strlen(last) > static_cast<size_t>(kDbNameCompMax)) {
    msgn(448, {name});
    return 1;
  }
  return 0;
}

int utckdbnm(const char* name, int required, int unused) {
  return utckdbname(name, required, unused, nullptr);
}

// Blind to case only when `c` is an upper-case letter: "A" (0x41) also finds "a" (0x61), while "a"
// does not find "A".
const char* scanc(const char* s, char c) {
  if (!s) return nullptr;
  const auto want = static_cast<unsigned char>(c);
  const auto lower = static_cast<unsigned char>(want + 0x20);
  for (; *s; ++s) {
    const auto b = static_cast<unsigned char>(*s);
    if (b == want || b == lower) return s;
  }
  return nullptr;
}

// Walks the links rather than the records, so an empty chain needs no special case: the link to
// fill is then the head itself. The record's own next pointer is left alone and must be null or
// lead to a valid chain. Appending a record that is already in the chain would close a loop.
void cht(void** head, void* record) {
  if (!head || !record) return;
  void** link = head;
  while (*link) link = &nextOf(*link);
  *link = record;
}

void chh(void** head, void* record) {
  if (!head || !record) return;
  void* last = record;
  while (nextOf(last)) last = nextOf(last);
  // The old chain is hooked behind the last new record before the head is overwritten; in the
  // other order it would be lost.
  nextOf(last) = *head;
  *head = record;
}

std::string utDbBaseName(std::string name) {
  // "sales.db" becomes "sales". One suffix at most is removed, and the comparison is
  // case-sensitive.
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".db") == 0) name.resize(name.size() - 3);
  return name;
}

}  // namespace dak
