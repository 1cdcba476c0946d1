// Reading a structure description file line by line: the content lines the
// reader parses, with the count of physical lines behind each so that
// messages name the line a user sees in an editor.
#include <unistd.h>

#include <cerrno>

#include "runtime/fileio.h"
#include "runtime/msg/msg.h"
#include "utilities/structure/stfile.h"

#include <cstring>
#include <string>

namespace dak {

namespace {

// The next byte, or -1 at end of file or after a failed read, whose error
// is kept in `in->err`: a description cut short by an unreadable block
// must not pass for a shorter file.
int nextByte(mvStInput* in) {
  if (in->pos == in->len) {
    if (in->eof || in->fd < 0) return -1;
    ssize_t n;
    do {
      n = utIo.read(in->fd, in->buf, sizeof in->buf);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      if (n < 0) in->err = errno != 0 ? errno : EIO;
      in->eof = true;
      return -1;
    }
    in->pos = 0;
    in->len = static_cast<size_t>(n);
  }
  return in->buf[in->pos++];
}

int peekByte(mvStInput* in) {
  const int c = nextByte(in);
  if (c >= 0) --in->pos;  // nextByte left it in the buffer
  return c;
}

// One physical line (or a piece of a long one) into buf; the characters
// stored, or -1 at end of file with nothing read or after a failed read
// (the piece before it is no line).
int physicalLine(char* buf, mvStInput* in, int max) {
  if (in->overlong) return -1;
  int n = 0;
  for (;;) {
    const int c = nextByte(in);
    if (c < 0) {
      if (n == 0 || in->err != 0) return -1;
      break;  // a last line without a newline ends here
    }
    if (c == '\n') {
      ++in->line;
      in->run = 0;
      break;
    }
    if (++in->run > kMvStPhysicalLineMax) {
      in->overlong = true;
      return -1;
    }
    buf[n++] = (c == '\r' || c == '\0') ? ' ' : static_cast<char>(c);
    if (n == max) {
      // Cut: the rest is a further line; a newline right here ends this one.
      if (peekByte(in) == '\n') {
        nextByte(in);
        ++in->line;
        in->run = 0;
      }
      break;
    }
  }
  buf[n] = '\0';
  return n;
}

bool isContent(const char* s) {
  while (*s == ' ' || *s == '\t') ++s;
  return *s != '\0' && *s != '#' && *s != '*' && *s != ':';
}

constexpr int kMsgCannotRead = 3543;
constexpr int kMsgNoLineEnd = 17781;

}  // namespace

bool mvLineGetFailed(const mvStInput* in) {
  if (in->overlong) {
    msgn(kMsgNoLineEnd, {in->line, in->path, static_cast<int>(kMvStPhysicalLineMax)});
    return true;
  }
  if (in->err != 0) {
    msgn(kMsgCannotRead, {in->path, in->err});
    return true;
  }
  return false;
}

int mvLineGet(char* buf, mvStInput* in, int max) {
  if (max < 1) return -1;
  int lines = 0;
  in->cut = false;
  for (;;) {
    // A piece that starts mid-line is the rest of a line cut at `max`:
    // no line of its own (read as one, the rest of a long comment was
    // refused as a line, and a "#" after the first `max` characters of a
    // line made a comment of its type and size). A line of blanks longer
    // than `max` is read on, up to what it holds.
    const bool midLine = in->run != 0;
    if (physicalLine(buf, in, max) < 0) {
      buf[0] = '\0';
      return -1;
    }
    if (!midLine) {
      ++lines;
      in->comment = false;
    }
    if (midLine && in->comment) continue;
    if (!isContent(buf)) {
      in->comment = buf[std::strspn(buf, " \t")] != '\0';
      continue;
    }
    // Cut here: the line is longer than a line may be. Its first `max`
    // characters are returned, marked for the caller to refuse, unless
    // all it holds past them is blanks. (A read that fails or a line past
    // kMvStPhysicalLineMax on the way ends the input at the next call.)
    if (in->run != 0) {
      std::string more(static_cast<size_t>(max) + 1, '\0');
      while (in->run != 0 && physicalLine(more.data(), in, max) >= 0)
        if (more.c_str()[std::strspn(more.c_str(), " \t")] != '\0') in->cut = true;
    }
    return lines;
  }
}

}  // namespace dak
