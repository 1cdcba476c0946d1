// Line tokeniser: splits one line of a parameter file, of a compiler source
// or of a command line into words, in place, with quoting, escapes and
// comments. Used by the parameter-file reader, the code-page compilers and
// (through the `dbut_` copies) the engine's starters of child processes.
//
// Line syntax (byte by byte; no code-page awareness):
//   - whitespace is blank, tab, CR and LF; it separates words outside
//     quotes and is kept inside them;
//   - "#" outside quotes and not escaped starts a comment to the end of line;
//   - '"' and '\'' outside quotes end the word being built and open a quoted
//     word; the same quote closes it (always ending the word, so text right
//     after it is a new word; "" is an empty word); the other quote is an
//     ordinary byte inside; the quote characters are not kept;
//   - '\\' or '~' escapes the next byte that is not whitespace (whitespace
//     right after it is not protected; the escape waits past it): n r t b f E
//     give LF CR TAB BS FF ESC, a digit starts an octal escape, anything else
//     (including '#', both quotes, '\\' and '~') stands for itself;
//   - an octal escape takes exactly three digits ("8" and "9" count with
//     their value) and writes the value's low 8 bits as one byte; a non-digit
//     after one or two digits is written as itself, the digits are dropped.
//     A written 0 byte stays in the word and cuts its C string there.
//
// Results: the number of words; TOKENS_TOO_MANY (-1) when a word would
// exceed max_tokens (its start is then stored in tokens[max_tokens]);
// TOKENS_OPEN (-2) when a quote or an escape is still open at the end. On
// success tokens[n] is null; on failure the words and slots made so far
// stay, with no null slot after them.
//
// Layout of the result: each word is written over its own place in the line
// (an unquoted word from its first byte, a quoted one from the byte after its
// opening quote) and NUL-terminated; escapes only shorten it. The bytes an
// escape left between a word's NUL and the byte that ended it (the tail of
// the word's text, read already) are cleared to 0, so that wiping a word up
// to its NUL wipes all of its text. So on the -1 outcome tokens[max_tokens]
// points at the unread rest of the line, as it was.
//
// Bounds: reading stops after `length` bytes or at a NUL. Every byte written
// lies at or before the byte being read, except one: when `length` bytes are
// read without a NUL and the last word runs to the end, its NUL goes to
// text[length], where a C string of length `length` keeps its terminator.
// Nothing allocates; nothing issues a message.
#pragma once

#include <span>

namespace dak {

inline constexpr int TOKENS_TOO_MANY = -1;
inline constexpr int TOKENS_OPEN = -2;

// Splits text[0..length) into words in place (see above). At most max_tokens
// words, further limited to tokens.size() - 1 so that the slot after the
// last word always exists; an empty `tokens` gives TOKENS_TOO_MANY at once.
// length <= 0 gives 0 words. `unused` is accepted and ignored.
// REQUIRES: text[0..length) writable, and text[length] too unless a NUL lies
// within the first length bytes.
int utstparse(char* text, int length, std::span<char*> tokens, int max_tokens,
              int unused);
// utstparse with 0 as its last argument.
int utstrparse(char* text, int length, std::span<char*> tokens, int max_tokens);

// The storage engine's entry points; the same behaviour.
int dbut_utstparse(char* text, int length, std::span<char*> tokens,
                   int max_tokens, int unused);
int dbut_utstrparse(char* text, int length, std::span<char*> tokens,
                    int max_tokens);

}  // namespace dak
