// Delimited lists, trims and decimal-string equality.
//
// A delimited list is a NUL-terminated string of entries separated by one
// separator character (one byte, or a whole multibyte character of the
// session code page); entries are numbered from 1 and may be empty. Every
// routine here walks by characters in multibyte sessions, so a separator or
// a set member never matches inside a multibyte character, and a walk stops
// at a NUL even when it falls inside a character.
#pragma once

namespace dak {

struct globcntxt;

// Number of the first entry equal to the key (keylen bytes, whole entry),
// 0 when none. Without exact case, one-byte characters compare through
// GlobalUptable and UTF-8 characters through the session's case maps. A key
// of length 0 finds the first empty entry.
int utLkup(const char* key, int keylen, const char* list, int exactCase,
           const char* sep);
int flkup(const char* key, const char* list, int exactCase, char sep);
// Copies entry n (from 1) with a NUL into d and returns its length; -1 when
// n < 1 or the list has fewer entries. REQUIRES: d holds the entry and NUL.
int utFentry(char* d, int n, const char* list, const char* sep);
int fentry(char* d, int n, const char* list, char sep);  // byte by byte

// Occurrences of the character at ch in s.
int utCountSep(const char* ch, const char* s);
// Characters of s that occur in set (set members may be multibyte).
int utCountSeps(const char* set, const char* s);

// First character of s not in set; with caseFlag each character is
// upper-cased first and the set must be in upper case.
char* utLeftTrim(const char* s, const char* set, int caseFlag);
// Drops from the end of the first len bytes every character in set, writes
// a NUL after the last character kept and returns its address.
// REQUIRES: b holds len + 1 bytes.
char* utRightTrim(char* b, int len, const char* set, int caseFlag);

// 0 when two decimal texts denote the same number, else 1. Each length
// counts the text's bytes plus its terminating NUL; no byte beyond the
// text is read.
int utdeccmp(const char* a, int la, const char* b, int lb);

// The partner of c in the delimiter pairs, 0 when c has none.
char delimiter(char c);

// Duplicates fd onto the lowest free descriptor not below target (closed
// first); fd itself when equal; -1 on failure (errno kept in gc).
int utdup2dll(int fd, int target, globcntxt* gc);
// Moves fd to target: duplicates it and closes fd once the copy exists.
// Returns the new descriptor, or -1 with fd left open.
int utmovfddll(int fd, int target, globcntxt* gc);

}  // namespace dak
