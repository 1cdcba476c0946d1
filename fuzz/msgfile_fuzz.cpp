// Fuzz target for the message file and substitution: arbitrary bytes become
// a message file (its header kept at version 62, long enough and naming a
// highest message within the file, so that opening issues no message of its
// own), several numbers are looked up and substituted with arguments taken
// from the input, and the input's tail is substituted as an inline format.
// Nothing is written or routed, so a fatal class in the data cannot end the
// run. Byte 29 of the file (the header's unused room) picks the session code
// page, from the build's conversion map: a file page other than the
// session's sends every text through the conversion into the session page,
// where it may grow. Each text and its substitution end inside their areas,
// and a second look-up (from the cache) gives the same texts.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codepage/cpreader.h"
#include "codepage/msgtext.h"
#include "runtime/globals.h"
#include "runtime/msg/msg.h"
#include "runtime/msg/msgfile.h"
#include "runtime/msg/msgout.h"
#include "runtime/msg/msginst.h"
#include "runtime/msg/msgsub.h"

#include "fuzzsupport.h"

namespace {

int quietTerminal(dak::globcntxt*, int, const char*, int, char, int) { return 0; }

std::string tempPath() {
  static const std::string p = dakfuzz::scratchFile("dakmsgfuzz.");
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    dak::MsgSlots s;
    s.terminal = &quietTerminal;
    dak::msgLoad(&s, nullptr);
    static const std::string map = dakfuzz::builtMapPath();
    dak::convMapFileName = map.c_str();
    if (dak::ccOpenConvMap() == 0) dak::ccInstallMessageConversions();
    return true;
  }();
  (void)once;
  if (size < 4) return 0;

  // The first two bytes choose how the input splits into file and format.
  const size_t split = 4 + ((data[0] << 8 | data[1]) % (size - 3));
  std::string file(reinterpret_cast<const char*>(data + 4), split - 4);
  const std::string format(reinterpret_cast<const char*>(data + split), size - split);
  if (file.size() < 81) file.resize(81, '\0');
  std::memcpy(&file[4], "62\0\0\0", 5);
  // A header naming a highest message past the file's end is refused at the
  // open; most inputs would stop there, so that number is held within the
  // file (its digits at 47, eight wide, as the reader takes them).
  {
    long highest = 0;
    size_t i = 47;
    while (i < 55 && file[i] == ' ') ++i;
    for (; i < 55 && file[i] >= '0' && file[i] <= '9' && highest <= 99999999; ++i)
      highest = highest * 10 + (file[i] - '0');
    if (file[47] != '\0' && (highest + 1) * long{dak::kMsgRecLen} > static_cast<long>(file.size())) {
      char digits[16];
      std::snprintf(digits, sizeof digits, "%8ld",
                    static_cast<long>(file.size() / dak::kMsgRecLen) - 1);
      std::memcpy(&file[47], digits, 8);
    }
  }
  // Single- and double-byte pages, UTF-8, or no session page at all.
  static const char* const kSessionPages[] = {"UTF-8", "", "IBM850", "SHIFT-JIS", "ISO8859-1"};
  const char* session = kSessionPages[static_cast<uint8_t>(file[29]) % 5];

  {
    const int fd = ::open(tempPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 0;
    if (::write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) {
      ::close(fd);
      return 0;
    }
    ::close(fd);
  }
  // The session page is set once the file is open, as the start-up sets
  // the code pages after it opens the message file.
  dak::msgSetData(4, "");
  dak::msgClose();
  dak::MsgRequest req;
  std::snprintf(req.value, sizeof req.value, "%s", tempPath().c_str());
  if (dak::msgOpen(&req) != 0) return 0;
  dak::msgSetData(4, session);

  const int64_t n = static_cast<int64_t>(data[2]) << 8 | data[3];
  const std::string text(format.substr(0, 40));
  std::vector<dak::MsgArg> args = {dak::MsgArg(static_cast<long long>(n)), dak::MsgArg(text),
                                   dak::MsgArg(static_cast<const void*>(data)),
                                   dak::MsgArg(static_cast<double>(n))};
  const int records = static_cast<int>(file.size() / 81);
  char raw[dak::kMsgRawMax + 1];
  char out[dak::kMsgBufSize];
  for (int number : {1, 2, records - 1, records, records + 1, static_cast<int>(n), 562, 140}) {
    dak::msgfnd(number, raw, out, args);
    // A text, converted or not, ends inside its area, and so does its
    // substitution.
    dakfuzz::check(strnlen(raw, sizeof raw) < sizeof raw);
    dakfuzz::check(strnlen(out, sizeof out) < sizeof out);
    const std::string firstRaw(raw), firstOut(out);
    dak::msgfnd(number, raw, out, args);  // again, from the cache: the same texts
    dakfuzz::check(strnlen(raw, sizeof raw) < sizeof raw);
    dakfuzz::check(strnlen(out, sizeof out) < sizeof out);
    dakfuzz::check(firstRaw == raw && firstOut == out);
    dak::isWarning(number);
  }
  const std::string f(format);
  dak::msgsub(out, f.c_str(), args);
  dakfuzz::check(strnlen(out, sizeof out) < sizeof out);
  dak::msgsub(out, f.c_str(), {});
  dakfuzz::check(strnlen(out, sizeof out) < sizeof out);
  return 0;
}
