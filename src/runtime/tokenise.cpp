// Line tokeniser: one pass over the line, writing each word back over its own
// place, so no buffer is needed and no byte is written ahead of the reader.
#include "runtime/tokenise.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace dak {

namespace {

bool isWhite(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isQuote(unsigned char c) { return c == '"' || c == '\''; }

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The byte a completed one-character escape stands for.
char escaped(unsigned char c) {
  switch (c) {
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'E': return '\x1B';
    default: return static_cast<char>(c);  // '#', quotes, '\\', '~', others
  }
}

enum class Esc { none, pending, octal };

int parse(char* text, int length, std::span<char*> tokens, int max_tokens) {
  if (tokens.empty()) return TOKENS_TOO_MANY;  // not even the null slot fits
  // The slot after the last word must exist, whatever max_tokens says.
  const size_t limit = std::min(static_cast<size_t>(std::max(max_tokens, 0)),
                                tokens.size() - 1);
  size_t n = 0;      // words begun
  int w = 0;         // write position; never past the byte being read
  bool inword = false;
  unsigned char quote = 0;  // the open quote, 0 outside quotes
  Esc esc = Esc::none;
  int octal = 0;  // value and digit count of an octal escape
  int digits = 0;

  // Ends the word being built at w. The bytes from there up to `upto`
  // (exclusive) are read already: an escape left them behind the shorter
  // word, the tail of its text in the clear (a secret's, whose word a
  // caller wipes only up to its NUL), so they are cleared too.
  auto endWord = [&](int upto) {
    text[w] = '\0';
    if (upto > w + 1) std::memset(text + w + 1, 0, static_cast<size_t>(upto - w - 1));
    inword = false;
  };

  // Starts a word at text[start]; false when it is one too many.
  auto begin = [&](int start) {
    if (n == limit) {
      tokens[limit] = text + start;
      return false;
    }
    tokens[n++] = text + start;
    w = start;
    inword = true;
    return true;
  };

  int r = 0;
  for (; r < length && text[r] != '\0'; ++r) {
    const auto c = static_cast<unsigned char>(text[r]);
    if (c == '#' && quote == 0 && esc == Esc::none) break;  // comment

    // Whitespace comes before escapes: a pending escape waits past it.
    if (isWhite(c)) {
      if (quote != 0) {
        text[w++] = static_cast<char>(c);
      } else if (inword) {
        endWord(r + 1);
        ++w;
      }
      continue;
    }

    if (esc == Esc::none && isQuote(c)) {
      if (quote == 0) {
        // Opens a quoted word, ending any word being built.
        if (inword) endWord(r + 1);
        if (!begin(r + 1)) return TOKENS_TOO_MANY;
        quote = c;
        continue;
      }
      if (c == quote) {  // closes it; what follows is a new word
        endWord(r + 1);
        ++w;
        quote = 0;
        continue;
      }
      // The other quote inside quotes is an ordinary byte (below).
    }

    if (!inword && !begin(r)) return TOKENS_TOO_MANY;

    switch (esc) {
      case Esc::octal:
        if (isDigit(c)) {
          octal = octal * 8 + (c - '0');
          if (++digits == 3) {
            text[w++] = static_cast<char>(octal & 0xFF);
            esc = Esc::none;
          }
        } else {
          text[w++] = static_cast<char>(c);
          esc = Esc::none;
        }
        break;
      case Esc::pending:
        if (isDigit(c)) {
          octal = c - '0';
          digits = 1;
          esc = Esc::octal;
        } else {
          text[w++] = escaped(c);
          esc = Esc::none;
        }
        break;
      case Esc::none:
        if (c == '\\' || c == '~') {
          esc = Esc::pending;
        } else {
          text[w++] = static_cast<char>(c);
        }
        break;
    }
  }

  if (quote != 0 || esc != Esc::none) return TOKENS_OPEN;
  if (inword) endWord(r);
  tokens[n] = nullptr;
  return static_cast<int>(n);
}

}  // namespace

int utstparse(char* text, int length, std::span<char*> tokens, int max_tokens,
              int /*unused*/) {
  return parse(text, length, tokens, max_tokens);
}

int utstrparse(char* text, int length, std::span<char*> tokens, int max_tokens) {
  return utstparse(text, length, tokens, max_tokens, 0);
}

int dbut_utstparse(char* text, int length, std::span<char*> tokens,
                   int max_tokens, int /*unused*/) {
  return parse(text, length, tokens, max_tokens);
}

int dbut_utstrparse(char* text, int length, std::span<char*> tokens,
                    int max_tokens) {
  return dbut_utstparse(text, length, tokens, max_tokens, 0);
}

}  // namespace dak
