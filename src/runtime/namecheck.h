// Name checks and record chains: the checks every name a user gives to a
// database, area, table or user passes before anything is created or
// opened (length, characters, reserved words, database-name length), the
// case-blind search for one letter, and the two routines that link records
// into singly linked chains.
//
// Name characters: the first must be a letter (the platform's
// classification); each further one a letter, a digit, one of "#$%&-_", or
// "." when allowed. Each check reports its own numbered message (257, 274,
// 300, 329, 448, 1700) and returns non-zero; nothing is changed.
//
// Chains: records whose first field is the pointer to the next record,
// addressed by a head pointer; the last record's pointer is null.
#pragma once

#include <string>

namespace dak {

struct globcntxt;

// Flags of chkname / chknm1.
inline constexpr int CHK_LEADING_UNDERSCORE = 0x01;  // a leading "_" is allowed
inline constexpr int CHK_ASCII_LETTERS = 0x02;  // bytes above "~" are not letters
inline constexpr int CHK_ALLOW_DOT = 0x04;      // "." after the first character
inline constexpr int CHK_NO_LIMIT = 0x08;       // no length limit
inline constexpr int CHK_RESERVED_OK = 0x10;    // reserved words are allowed

inline constexpr int kSchemaNameMax = 32;  // longest schema name, in bytes
inline constexpr int kDbNameCompMax = 11;  // longest last component of a database name

// 0 when the schema name is acceptable, 1 after reporting why not (1700 for
// an empty or too long name, 257/274 for a bad character, 329 for a reserved
// word). `context` is accepted, not used.
int chkname(const char* name, int flags, globcntxt* context);
// The database name without its ".db" suffix (a name that is only ".db"
// stays as it is).
std::string utDbBaseName(std::string name);
// 0 when every character is acceptable; 1 after message 257 when the first
// one is not; otherwise the 1-based position of the first bad character,
// after message 274.
int chknm1(const char* name, int flags);
// 0 when the user id holds no byte below 0x20 and none of "#*,!@"; else 1
// after message 274 with the offending byte and the id.
int chkusrid(const char* userId);
// 0 when the database name is acceptable; 1 after message 300 when it is
// required (required == 1) and missing or, required or not, when its last
// path component is empty ("dir/"), or after message 448 when its last
// path component is 12 bytes or longer. With a database type other than
// "QUORVANE" the name is not checked.
int utckdbname(const char* name, int required, int unused, const char* dbType);
int utckdbnm(const char* name, int required, int unused);

// The first byte of `s` equal to `c` or to `c` + 0x20, or null.
const char* scanc(const char* s, char c);

// Appends `record` (and any chain hanging from it) at the end of the chain.
void cht(void** head, void* record);
// Puts `record`'s chain in front of the chain.
void chh(void** head, void* record);

}  // namespace dak
