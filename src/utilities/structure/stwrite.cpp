// The writer of the minimal structure description file: one data extent
// of the schema area and one before-image extent beside the database.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/fileio.h"
#include "runtime/msg/msg.h"
#include "runtime/replacefile.h"
#include "utilities/structure/stfile.h"

namespace dak {

namespace {
constexpr int kMsgCreateFailed = 609;
constexpr int kMsgWriteFailed = 290;
constexpr int kMsgFolderUnsynced = 17970;  // written, the folder not flushed
constexpr int kMsgNotAvailable = 17001;
constexpr int kMsgPathTooLong = 17992;
constexpr int kMsgPathNotCarried = 17897;
constexpr size_t kBaseMax = 74;  // characters of the path the lines carry
}  // namespace

int mvCreateStFile(dsmContext* ctx, const char* path, int) {
  if (path == nullptr) return -1;
  struct stat st {};
  if (::lstat(path, &st) == 0) return 0;
  if (ctx != nullptr) {
    // STANDIN: writing the open database's current structure (structure
    // list) is not built yet; nothing is written.
    msgn(kMsgNotAvailable, {"DAKSTRCT LIST"});
    return -1;
  }
  std::string base = path;
  if (base.size() >= 3 && strcasecmp(base.c_str() + base.size() - 3, ".st") == 0)
    base.resize(base.size() - 3);
  // Cut to fit, the lines would name other files than the database's.
  if (base.size() > kBaseMax) {
    msgn(kMsgPathTooLong, {path, static_cast<int>(base.size()), static_cast<int>(kBaseMax)});
    return -1;
  }
  // The reader ends an unquoted path at a blank or tab and drops a leading
  // "!": such a path is written quoted (after a "!", so that a data line
  // does not take it for an area name). A line end or a carriage return
  // (read as a blank) cannot be carried at all, nor a double quote in a
  // quoted path: written, the lines would name other files.
  const bool quoted = base.find_first_of(" \t") != std::string::npos || base[0] == '!' ||
                      base[0] == '"';
  if (base.find_first_of("\n\r") != std::string::npos ||
      (quoted && base.find('"') != std::string::npos)) {
    msgn(kMsgPathNotCarried, {path});
    return -1;
  }
  const auto line = [&](const char* kind, const char* ext) {
    const std::string file = base + ext;
    return std::string(kind) + (quoted ? " !\"" + file + "\"" : " " + file) + "\n";
  };
  const std::string text = line("d", ".d1") + line("b", ".b1");
  // Written as a new file that takes the name only once it is whole and on
  // disk: a failure at any point leaves no half file that the next create
  // would read as the whole description. A file the program writes for
  // people to read: 0644 at most.
  utReplacement file;
  if (!file.create(path, 0644)) {
    msgn(kMsgCreateFailed, {path, errno});
    return -1;
  }
  // The file layer's write reports each failure with its own message (no
  // room, too large, a failed seek, another error); those end the process,
  // whose exit road removes the new file.
  if (writetob(file.fd(), 0, text.data(), text.size(), 1) != static_cast<ssize_t>(text.size()))
    return -1;
  // A file made at the name meanwhile by someone else is theirs: the commit
  // refuses to replace it, and this call fails (609), since what is there
  // is not the description it was asked for.
  const int fd = file.fd();
  const int err = file.commit();
  if (err != 0) {
    // Data the flush or the close found lost is a failed write; a name the
    // new file could not take is a file not created.
    const char* call = file.failedCall();
    if (file.inPlace())
      msgn(kMsgFolderUnsynced, {path, err});
    else if (call != nullptr && std::strcmp(call, "rename") != 0)
      msgn(kMsgWriteFailed, {err, path, static_cast<long long>(text.size()), fd, 0LL});
    else
      msgn(kMsgCreateFailed, {path, err});
    return -1;
  }
  return 0;
}

}  // namespace dak
