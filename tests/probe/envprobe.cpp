// The probe's calls on what the environment open leaves on disk: the master
// block's state marks a refusal reads (`mbset`), the open's stamps
// (`stamps`: the verification flag, how many files carry the master
// block's open date, and whether that date grew since the last call) and
// the lock file's mode and process (`lockinfo`).
#include "envprobe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>

#include "engine/storage/exthdr_format.h"
#include "engine/storage/mstrblk_format.h"

namespace dak::probe {

namespace {

// The open dates seen by the last `stamps` of each database.
std::map<std::string, uint32_t> lastOpen;

bool readAt(const std::string& path, off_t at, void* out, size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool ok = ::pread(fd, out, size, at) == ssize_t(size);
  ::close(fd);
  return ok;
}

// The master block of database `base` and its block size (from the
// structure file's header).
bool master(const std::string& base, MSTRBLK* mb, off_t* at) {
  EXTHDR h{};
  if (!readAt(base + ".db", 0, &h, sizeof h)) return false;
  *at = h.dbVersion & DBBLKSIZE_MASK;
  return readAt(base + ".d1", *at, mb, sizeof *mb);
}

}  // namespace

bool runEnv(const std::vector<std::string>& w, const std::string& scratch, std::string* out, int* rc) {
  const std::string op = w.empty() ? "" : w[0];
  if (op != "mbset" && op != "stamps" && op != "lockinfo") return false;
  *rc = -1;
  if (w.size() < 2) return true;
  const std::string base = scratch + "/" + w[1];
  if (op == "lockinfo") {  // NAME: the lock file's mode and whose it is
    int32_t head[2] = {};
    if (!readAt(base + ".lk", 0, head, sizeof head)) {
      *out = "none";
    } else {
      *out = "mode=" + std::to_string(head[0]) +
             (head[1] == int32_t(::getpid()) ? " pid=self" : " pid=other");
    }
    *rc = 0;
    return true;
  }
  MSTRBLK mb{};
  off_t at = 0;
  if (!master(base, &mb, &at)) return true;
  if (op == "mbset") {  // NAME void|convert|ixbuild|restore|repl N
    const std::string what = w.size() > 2 ? w[2] : "";
    if (what == "void") mb.mb_dbstate = uint16_t(mb.mb_dbstate | DBVOID);
    else if (what == "convert") mb.mb_dbstate = uint16_t(mb.mb_dbstate | 1024);
    else if (what == "ixbuild") mb.mb_tainted = uint16_t(mb.mb_tainted | DBIXBUILD);
    else if (what == "restore") mb.mb_dbstate = uint16_t(mb.mb_dbstate | DBRESTORE);
    else if (what == "repl" && w.size() > 3) mb.mb_replEnabled = uint8_t(std::stoi(w[3]));
    else return true;
    const int fd = ::open((base + ".d1").c_str(), O_RDWR);
    if (fd >= 0 && ::pwrite(fd, &mb, sizeof mb, at) == ssize_t(sizeof mb)) *rc = 0;
    if (fd >= 0) ::close(fd);
    return true;
  }
  // stamps NAME: the structure file's verification flag, the files whose
  // last-open date in that slot is the master block's, and the date's move.
  EXTHDR st{};
  if (!readAt(base + ".db", 0, &st, sizeof st)) return true;
  const int slot = st.dateVerification ? 1 : 0;
  int files = 0, stamped = 0;
  const std::string dir = std::filesystem::path(base).parent_path().string();
  const std::string name = std::filesystem::path(base).filename().string();
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string f = e.path().filename().string();
    if (f.rfind(name, 0) != 0 || f.size() <= name.size()) continue;
    const char next = f[name.size()];
    if (next != '.' && next != '_') continue;
    if (f.ends_with(".lg") || f.ends_with(".lk")) continue;
    EXTHDR h{};
    if (!readAt(e.path().string(), 0, &h, sizeof h)) continue;
    ++files;
    if (h.lastOpenDate[slot] == mb.mb_oppdate) ++stamped;
  }
  auto was = lastOpen.find(w[1]);
  const char* move = was == lastOpen.end() ? "first" : mb.mb_oppdate > was->second ? "grew"
                                                     : mb.mb_oppdate == was->second ? "same" : "fell";
  lastOpen[w[1]] = mb.mb_oppdate;
  *out = "verify=" + std::to_string(st.dateVerification) + " stamped=" + std::to_string(stamped) +
         "/" + std::to_string(files) + " oppdate=" + move;
  *rc = 0;
  return true;
}

}  // namespace dak::probe
