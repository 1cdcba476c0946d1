// Reading the byte conversion table file: counted lines in pieces, the two
// keyword lines and the 16 table rows.
#include "driver/commands/convtable.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/commands/cmdmsg.h"
#include "runtime/fileio.h"
#include "runtime/tokenise.h"

namespace dak {

namespace {

constexpr int kMsgEofBeforeKeyword = 4766;
constexpr int kMsgExpectedKeyword = 4767;
constexpr int kMsgEofInTable = 4768;
constexpr int kMsgRowWords = 4769;
constexpr int kMsgRowValue = 17004;
constexpr int kMsgReadFailed = 4773;
constexpr int kMsgLineTooLong = 17994;

constexpr int kRowWords = 17;  // a label and 16 byte values
constexpr int kRows = 16;

// Reads the next piece of at most `max` bytes into `buf` (max + 1 bytes; a
// NUL follows the piece): bytes up to and including a newline. Returns its
// length; 0 at end of file (or on a read error) with nothing read. `*cut`
// says whether the line goes on past the piece.
size_t readPiece(FILE* fp, char* buf, size_t max, bool* cut) {
  size_t n = 0;
  *cut = false;
  while (n < max) {
    const int c = utGetcRetry(fp);
    if (c == EOF) break;
    buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[n] = '\0';
  if (n == max && buf[n - 1] != '\n') {
    // A line of exactly `max` is whole: its newline is the next piece.
    const int c = utGetcRetry(fp);
    if (c != EOF) {
      *cut = c != '\n';
      std::ungetc(c, fp);
    }
  }
  return n;
}

// Skips the rest of a line that went on past its piece.
void skipRestOfLine(FILE* fp) {
  for (int c = utGetcRetry(fp); c != EOF && c != '\n'; c = utGetcRetry(fp)) {
  }
}

// The next piece that counts as a line (not empty, not beginning with "#",
// a newline or a NUL), split into words. Returns the number of words, a
// negative utstparse result for a line that does not split, kNoMoreLines
// at end of file, kReadFailed when a read failed (said, with its errno), or
// kLineTooLong for a line longer than its piece (said).
constexpr int kNoMoreLines = -100;
constexpr int kReadFailed = -101;
constexpr int kLineTooLong = -102;

int nextCountedLine(const ConvTableFile& tf, char* buf, size_t max,
                    std::array<char*, kConvMaxWords + 1>& words) {
  for (;;) {
    bool cut = false;
    const size_t n = readPiece(tf.fp, buf, max, &cut);
    // A file that cannot be read (a folder, an I/O error) is not one that
    // ended: the reason is the administrator's clue.
    if (std::ferror(tf.fp)) {
      cmdMsgn(tf.ctx, kMsgReadFailed, {tf.name, errno != 0 ? errno : EIO});
      return kReadFailed;
    }
    if (n == 0) return kNoMoreLines;
    // A comment is skipped whole, however long: its rest was read as a
    // line of its own and refused the file.
    if (buf[0] == '#' || buf[0] == '\n' || buf[0] == '\0') {
      if (cut) skipRestOfLine(tf.fp);
      continue;
    }
    // A longer line would be read as two: a number cut at the piece's end
    // gave another byte (the last row's, whose rest is never read, was
    // taken so and the file converted with it).
    if (cut) {
      cmdMsgn(tf.ctx, kMsgLineTooLong, {tf.name, static_cast<int>(max)});
      return kLineTooLong;
    }
    return utstparse(buf, static_cast<int>(n), words, kConvMaxWords, 0);
  }
}

}  // namespace

int convTableByte(const char* word, uint8_t* byte) {
  const char* p = word;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (*p == '\0') return -1;
  // Arithmetic modulo 256 keeps exactly the low 8 bits of any length of
  // number (unsigned wrap-around, no overflow).
  unsigned v = 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    v = (v * 10 + static_cast<unsigned>(*p - '0')) & 0xffu;
  }
  if (negative) v = (0x100u - v) & 0xffu;
  *byte = static_cast<uint8_t>(v);
  return 0;
}

int read_kywd(const char* keyword, char* value, ConvTableFile& tf) {
  char line[kConvKeywordPiece + 1];
  std::array<char*, kConvMaxWords + 1> words{};
  const int n = nextCountedLine(tf, line, kConvKeywordPiece, words);
  if (n == kReadFailed || n == kLineTooLong) return 1;
  if (n == kNoMoreLines) {
    cmdMsgn(tf.ctx, kMsgEofBeforeKeyword, {keyword, tf.name});
    return 1;
  }
  if (n < 2 || std::strcmp(words[0], keyword) != 0) {
    cmdMsgn(tf.ctx, kMsgExpectedKeyword, {keyword, tf.name});
    return 1;
  }
  const size_t len = std::min(std::strlen(words[1]), kConvValueSize - 1);
  std::memcpy(value, words[1], len);
  value[len] = '\0';
  return 0;
}

int read_tbl(uint8_t* table, ConvTableFile& tf) {
  char line[kConvRowPiece + 1];
  std::array<char*, kConvMaxWords + 1> words{};
  for (int r = 0; r < kRows; ++r) {
    const int n = nextCountedLine(tf, line, kConvRowPiece, words);
    if (n == kReadFailed || n == kLineTooLong) return 1;
    if (n == kNoMoreLines) {
      cmdMsgn(tf.ctx, kMsgEofInTable, {tf.name});
      return 1;
    }
    if (n != kRowWords) {
      cmdMsgn(tf.ctx, kMsgRowWords, {tf.name});
      return 1;
    }
    for (int c = 0; c < kRows; ++c) {
      // A word that is no number must not quietly become byte 0: the
      // conversion would overwrite data with it.
      if (convTableByte(words[c + 1], &table[r * kRows + c]) != 0) {
        cmdMsgn(tf.ctx, kMsgRowValue, {tf.name, words[c + 1]});
        return 1;
      }
    }
  }
  return 0;
}

}  // namespace dak
