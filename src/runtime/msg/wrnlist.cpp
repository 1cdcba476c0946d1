// The warning-suppression list: parsing and checking its entries (from a
// text or the -swl file), and the binary search that msgout asks.
#include "runtime/msg/wrnlist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/fileio.h"
#include "runtime/realuser.h"
#include "runtime/msg/msg.h"
#include "runtime/msg/msgfile.h"
#include "runtime/msg/msgout.h"

namespace dak {

namespace {

constexpr int kMsgSwlNoRealUser = 17986;
constexpr int kMsgReadFailed = 3543;
constexpr int kMsgSwlNul = 17923;

// A read-only stream on a regular file only: a named pipe is refused at
// once (UT_ENOTREG) instead of holding the start-up until a writer comes,
// and so is a folder or device.
FILE* openRegular(const char* path) {
  if (!path) {
    errno = ENOENT;
    return nullptr;
  }
  const int fd = utOpenRetry(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st {};
  int e = 0;
  if (::fstat(fd, &st) != 0)
    e = errno;
  else if (!S_ISREG(st.st_mode))
    e = UT_ENOTREG;
  else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    e = errno;
  FILE* f = e ? nullptr : ::fdopen(fd, "r");
  if (!f) {
    if (!e) e = errno;
    ::close(fd);
    errno = e;
  }
  return f;
}

struct WarningList {
  std::string text;
  std::vector<long> numbers;  // ascending
};

WarningList& list() {
  static WarningList w;
  return w;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Checks the comma-separated entries of `text` and appends their numbers;
// false (after the invalid-entry message) at the first bad one.
bool parseEntries(const std::string& text, std::vector<long>* out) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string e = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (e.empty()) continue;
    bool digits = e.size() <= 9 &&
                  std::all_of(e.begin(), e.end(), [](char c) { return c >= '0' && c <= '9'; });
    long n = digits ? std::strtol(e.c_str(), nullptr, 10) : 0;
    if (!digits || n < 1 || !isWarning(static_cast<int>(n))) {
      msgd("The entry %s in the warning list is invalid.\n", {e});
      return false;
    }
    out->push_back(n);
  }
  return true;
}

}  // namespace

int setWarningList(const char* text) {
  std::vector<long> nums;
  std::string t = text ? text : "";
  if (!parseEntries(t, &nums)) return -1;
  std::sort(nums.begin(), nums.end());
  list().text = t;
  list().numbers = std::move(nums);
  return 0;
}

char* removeCommentsFrmWrnlist(char* line) {
  char* p = line;
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '#') return nullptr;
  if (char* hash = std::strchr(line, '#')) *hash = '\0';
  return line;
}

int set_swlparmWarningList(const char* swlFile) {
  FILE* f = nullptr;
  int noIds = 0;  // the errno of a failed change to the real user's ids
  {
    // The real user names the file, and only what that user may read is
    // read: the open is made with the real user's rights (a set-user-id
    // run would otherwise read, and show entry by entry in its refusals,
    // a file only the effective user may read).
    const UtRealUserFileIds asRealUser;
    if (!asRealUser.held())
      noIds = errno;
    else
      f = openRegular(swlFile);
  }
  // Said with the effective ids back: the message may go to a log only
  // they may write.
  if (noIds) {
    msgn(kMsgSwlNoRealUser, {swlFile ? swlFile : "", noIds});
    return -1;
  }
  if (!f && errno == UT_ENOTREG) {
    msgn(kMsgNotRegularFile, {swlFile});
    return -1;
  }
  if (!f) {
    msgd("Couldn't open supress warning list file");
    return -1;
  }
  std::vector<long> nums;
  // Judged a whole line at a time, however long: a piece's boundary would
  // cut an entry in two or turn a long comment's tail into entries. A NUL
  // byte refuses the file: a reader that stops at it would take the next
  // line for the rest of this one ("12", NUL, ",15" and "30" as 1230).
  std::string line;
  bool ok = true;
  int lineNo = 0;
  while (ok) {
    line.clear();
    int c;
    while ((c = utGetcRetry(f)) != EOF) {
      line.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    if (line.empty()) break;
    ++lineNo;
    if (line.find('\0') != std::string::npos) {
      msgn(kMsgSwlNul, {lineNo, swlFile});
      ok = false;
      break;
    }
    if (line[0] == '#') continue;
    if (!removeCommentsFrmWrnlist(line.data())) continue;
    ok = parseEntries(line.c_str(), &nums);
  }
  // A read that fails (or is interrupted) is no end of the list: the
  // entries after it would be dropped without a word, and a part of the
  // list taken for all of it.
  if (ok && !std::feof(f)) {
    msgn(kMsgReadFailed, {swlFile, errno});
    ok = false;
  }
  std::fclose(f);
  if (!ok) return -1;
  if (!nums.empty()) {
    std::sort(nums.begin(), nums.end());
    std::string text;
    for (long n : nums) {
      if (!text.empty()) text += ',';
      text += std::to_string(n);
    }
    list().text = text;
    list().numbers = std::move(nums);
  }
  return 0;
}

const char* getWarningList() { return list().text.c_str(); }

int drinit_wrnlist(const char* swlFile, int suppressAll) {
  int rc = 0;
  if (swlFile && *swlFile) rc = set_swlparmWarningList(swlFile);
  if (suppressAll) {
    MsgRequest req;
    const uint16_t on = 1;
    std::memcpy(req.value, &on, sizeof on);
    msgSetData(2, &req);
  }
  return rc;
}

void drfree_wrnlist() {
  list().text.clear();
  list().numbers.clear();
}

int sesswarninglist_longcmp(const void* a, const void* b) {
  const long x = *static_cast<const long*>(a), y = *static_cast<const long*>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

int needSuppress(int number) {
  const auto& v = list().numbers;
  return std::binary_search(v.begin(), v.end(), static_cast<long>(number)) ? 1 : 0;
}

}  // namespace dak
