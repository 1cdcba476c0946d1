// The extent file name builder: "<base>.<letter><extent number>" in the
// directory a structure description line names, or checked against the
// file path it names.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/msg/msg.h"
#include "runtime/paths.h"
#include "utilities/structure/stfile.h"

namespace dak {

namespace {

constexpr int kMsgPathTooLong = 6856;
constexpr int kMsgNameMismatch = 6857;
constexpr int kMsgNoWorkingFolder = 17927;

char kindLetter(uint8_t flags) {
  switch (flags & MVST_KIND_MASK) {
    case MVST_KIND_DATA: return 'd';
    case MVST_KIND_BI: return 'b';
    case MVST_KIND_TL: return 't';
    default: return 'a';
  }
}

// Equal ignoring case and trailing blanks.
bool sameName(const char* a, const char* b) {
  size_t la = std::strlen(a), lb = std::strlen(b);
  while (la > 0 && a[la - 1] == ' ') --la;
  while (lb > 0 && b[lb - 1] == ' ') --lb;
  return la == lb && strncasecmp(a, b, la) == 0;
}

// `path` made absolute and compressed: 0, else the message number of the
// refusal (said when `report`). A working folder that cannot be had (removed
// under the run, a folder on the way it may not read) is said as such: it is
// not a path too long.
int absolute(std::string& path, bool report) {
  if (path.empty() || path[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      if (report) msgn(kMsgNoWorkingFolder, {path, errno});
      return kMsgNoWorkingFolder;
    }
    path = std::string(cwd) + "/" + path;
  }
  std::string work = path;
  work.resize(dbut_utfCompressPath(work.data()));
  path = work.c_str();
  return 0;
}

// Where a relative path puts an extent: beside the structure file, in the
// folder of the base (the database name), where every open resolves the
// "./name" recorded for it.
std::string besideDatabase(const char* base, const char* name) {
  const char* slash = std::strrchr(base, '/');
  return (slash ? std::string(base, size_t(slash - base) + 1) : std::string("./")) + name;
}

int tooLong(const std::string& path, bool report) {
  if (report) msgn(kMsgPathTooLong, {static_cast<int>(path.size()), kMvStPathMax, path});
  return kMsgPathTooLong;
}

}  // namespace

int mvBuildName(mvStExtent* ext, uint32_t extentNumber, const char* written, const char* base,
                bool report) {
  // The extent name from the last component of the base; a component that
  // leaves no room in the name's buffer is refused, never cut.
  const char* slash = std::strrchr(base, '/');
  const char* last = slash ? slash + 1 : base;
  const std::string built =
      std::string(last) + "." + kindLetter(ext->flags) + std::to_string(extentNumber);
  if (built.size() >= static_cast<size_t>(kMvStExtNameBuf)) {
    if (report) msgn(kMsgPathTooLong, {static_cast<int>(built.size()), kMvStExtNameBuf - 1, built});
    return kMsgPathTooLong;
  }
  char name[kMvStExtNameBuf];
  std::memcpy(name, built.c_str(), built.size() + 1);

  struct stat st {};
  const bool exists = ::stat(written, &st) == 0;
  std::string path = written;
  if (exists && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
    // A raw device keeps its name, made absolute: an open resolves a
    // relative one in another folder than this read's, reaching another
    // node or none.
    if (const int rc = absolute(path, report); rc != 0) return rc;
  } else if (exists && S_ISDIR(st.st_mode)) {
    if (mvRelativePaths()) {
      path = besideDatabase(base, name);
    } else {
      if (path.empty() || path.back() != '/') path += '/';
      path += name;
      if (const int rc = absolute(path, report); rc != 0) return rc;
    }
  } else {
    const size_t cut = path.rfind('/');
    const std::string tail = cut == std::string::npos ? path : path.substr(cut + 1);
    if (!sameName(tail.c_str(), name)) {
      if (report) msgn(kMsgNameMismatch, {written, name});
      return kMsgNameMismatch;
    }
    if (mvRelativePaths()) {
      path = besideDatabase(base, name);
    } else if (const int rc = absolute(path, report); rc != 0) {
      return rc;
    }
  }
  if (path.size() > static_cast<size_t>(kMvStPathMax)) return tooLong(path, report);
  std::memcpy(ext->path, path.c_str(), path.size() + 1);
  return 0;
}

bool mvRelativePaths() {
  const char* env = std::getenv("RODAVEZI_RELATIVE");
  return mvstSettings.relative != 0 || (env != nullptr && *env != '\0');
}

std::string mvStoredExtentPath(const mvStExtent& ext) {
  if ((ext.flags & MVST_RAW) || !mvRelativePaths()) return ext.path;
  const char* slash = std::strrchr(ext.path, '/');
  return std::string("./") + (slash ? slash + 1 : ext.path);
}

int bldnam(mvStExtent* ext, uint32_t extentNumber, const char* written, const char* base) {
  return mvBuildName(ext, extentNumber, written, base, true) == 0 ? 0 : 1;
}

}  // namespace dak
