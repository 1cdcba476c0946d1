// Probe calls that follow a database from one process to the next: a
// change of block bytes made through a logged note with a registered undo
// (so that a rollback restores them), the bytes read back through the
// buffer pool or raw from the extent file, the master block and the
// database's files read raw from disk, the master block left as a crash
// leaves it, and a second smprobe process run over the same scratch
// directory.
#include "processprobe.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbiopen.h"
#include "engine/log/rlbiwrite.h"
#include "engine/log/rlnote.h"
#include "engine/log/rlundo.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkrepl.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"
#include "support/testdb.h"

namespace dak::probe {

namespace {

// The bytes note: a logical note (flag "L") of a spare code whose
// do-routine does nothing; the change itself is the block-replace note that
// follows it. Its registered undo puts the old bytes back through another
// block replace, as a module's logical undo redoes the opposite change.
//   32  4 area     36  2 offset in the block     38  2 length n
//   40  8 dbkey
// data: the n old bytes, then the n new ones.
constexpr uint8_t kBytesNoteCode = 92;
constexpr uint8_t kBytesNoteLen = 48;
constexpr size_t kArea = 32, kOffset = 36, kLength = 38, kDbkey = 40;

void (*sayLine)(const std::string&) = nullptr;

int32_t num(const std::string& s) { return static_cast<int32_t>(std::stoll(s, nullptr, 0)); }

std::string hexOf(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// The dbkey of block `block` of `area`, or -1 when the area is unknown.
int64_t dbkeyOf(dsmContext* c, int32_t area, int64_t block) {
  const dbcontext* db = c->pdbcontext;
  if (!db->pbkAreas || area < 1 || area > db->pbkAreas->highest || !db->pbkAreas->areas[area]) return -1;
  return block << db->pbkAreas->areas[area]->recbits;
}

void bytesUndo(dsmContext* c, uint8_t* note, uint32_t dlen, const uint8_t* data) {
  int32_t area = 0;
  int64_t dbkey = 0;
  uint16_t offset = 0, length = 0;
  std::memcpy(&area, note + kArea, 4);
  std::memcpy(&offset, note + kOffset, 2);
  std::memcpy(&length, note + kLength, 2);
  std::memcpy(&dbkey, note + kDbkey, 8);
  if (sayLine) sayLine("  undo 92 area=" + std::to_string(area) + " dbkey=" + std::to_string(dbkey) +
                       " offset=" + std::to_string(offset) + " old=" +
                       (data && dlen >= 2u * length ? hexOf(data, length) : std::string("none")));
  if (!data || dlen < 2u * length) return;
  const QP q = bmLocateBuffer2(c, area, dbkey, BM_EXCL, nullptr, nullptr, nullptr);
  if (!q) return;
  bkReplace(c, q, bmGetBlockPointer(c, q) + offset, data, length);
  bmReleaseBuffer(c, q);
}

// The master block of database `base` read from its schema extent: the
// block size from the extent header, the master block in block 1.
bool readMaster(const std::string& base, MSTRBLK* mb, off_t* at) {
  const int fd = ::open((base + ".d1").c_str(), O_RDONLY);
  if (fd < 0) return false;
  uint16_t version = 0;
  bool ok = ::pread(fd, &version, 2, 16) == 2;
  *at = off_t(version & DBBLKSIZE_MASK);
  ok = ok && *at > 0 && ::pread(fd, mb, sizeof *mb, *at) == ssize_t(sizeof *mb);
  ::close(fd);
  return ok;
}

// The database's files as they were at the last "filesum" (lock file and
// database log excluded: they are the open's own).
std::map<std::string, std::map<std::string, std::string>> recorded;

std::map<std::string, std::string> filesOf(const std::string& dir, const std::string& name) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string f = e.path().filename().string();
    if (f.rfind(name + ".", 0) != 0 && f.rfind(name + "_", 0) != 0) continue;
    const std::string ext = e.path().extension().string();
    if (ext == ".lk" || ext == ".lg") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[f] = bytes.str();
  }
  return files;
}

// Runs this probe again over SCRIPT, in the same scratch directory; its
// lines print indented after "|".
int secondProcess(const std::string& script, const std::string& scratch, std::string* out) {
  std::ifstream f(script);
  if (!f || scratch.empty()) return -1;
  std::ostringstream text;
  text << "usedir " << scratch << "\n" << f.rdbuf();
  int in[2], back[2];
  if (::pipe(in) != 0) return -1;
  if (::pipe(back) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return -1;
  }
  std::cout << std::flush;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(back[1], 1);
    ::close(in[0]);
    ::close(in[1]);
    ::close(back[0]);
    ::close(back[1]);
    ::execl("/proc/self/exe", "smprobe", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(back[1]);
  const std::string s = text.str();
  // The script is far below a pipe's capacity: written whole before reading.
  bool written = ::write(in[1], s.data(), s.size()) == ssize_t(s.size());
  ::close(in[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(back[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  ::close(back[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (size_t at; (at = got.find(scratch)) != std::string::npos;) got.replace(at, scratch.size(), "<dir>");
  std::istringstream lines(got);
  for (std::string line; std::getline(lines, line);) sayLine("  | " + line);
  *out = "status=" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return written ? 0 : -1;
}

}  // namespace

bool runProcess(const std::vector<std::string>& w, dsmContext* (*ctxOf)(const std::string&),
                std::string* scratch, void (*say)(const std::string&), std::string* out, int* rc) {
  const std::string& op = w[0];
  sayLine = say;
  auto arg = [&](size_t i) -> const std::string& {
    static const std::string none;
    return i < w.size() ? w[i] : none;
  };
  if (op == "setbytes") {  // C AREA BLOCK OFFSET HEX
    dsmContext* c = ctxOf(arg(1));
    if (!c || !c->pusrctl || !rlBiCtl(c) || !bmPoolOf(c)) {
      *rc = DSM_S_INVALID_CONTEXT;
      return true;
    }
    rlUndoRegister(kBytesNoteCode, bytesUndo);
    const int32_t area = num(arg(2));
    const int64_t dbkey = dbkeyOf(c, area, num(arg(3)));
    const uint16_t offset = uint16_t(num(arg(4)));
    std::vector<uint8_t> bytes;
    const std::string& hex = arg(5);
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    const uint16_t length = uint16_t(bytes.size());
    const QP q = dbkey < 0 ? 0 : bmLocateBuffer2(c, area, dbkey, BM_EXCL, nullptr, nullptr, nullptr);
    if (!q) {
      *rc = 1;
      return true;
    }
    if (offset + length > c->pdbcontext->pdbpub->blockSize || length == 0 || length > BKREPL_MAXLEN) {
      bmReleaseBuffer(c, q);
      *rc = -1;
      return true;
    }
    uint8_t* block = bmGetBlockPointer(c, q);
    uint8_t note[kBytesNoteLen];
    rlInitNote(note, kBytesNoteLen, kBytesNoteCode, RL_LOGBI, 1);
    std::memcpy(note + kArea, &area, 4);
    std::memcpy(note + kOffset, &offset, 2);
    std::memcpy(note + kLength, &length, 2);
    std::memcpy(note + kDbkey, &dbkey, 8);
    std::vector<uint8_t> data(block + offset, block + offset + length);
    data.insert(data.end(), bytes.begin(), bytes.end());
    rlLogAndDo(c, note, 0, uint32_t(data.size()), data.data());
    bkReplace(c, q, block + offset, bytes.data(), length);
    bmReleaseBuffer(c, q);
    *out = "old=" + hexOf(data.data(), length);
    *rc = 0;
    return true;
  }
  if (op == "getbytes") {  // C AREA BLOCK OFFSET LENGTH: through the buffer pool
    dsmContext* c = ctxOf(arg(1));
    if (!c || !c->pusrctl || !bmPoolOf(c)) {
      *rc = DSM_S_INVALID_CONTEXT;
      return true;
    }
    const int32_t area = num(arg(2));
    const int64_t dbkey = dbkeyOf(c, area, num(arg(3)));
    const int32_t offset = num(arg(4)), length = num(arg(5));
    const QP q = dbkey < 0 ? 0 : bmLocateBuffer2(c, area, dbkey, BM_SHARE, nullptr, nullptr, nullptr);
    if (!q) {
      *rc = 1;
      return true;
    }
    if (offset < 0 || length < 0 || offset + length > c->pdbcontext->pdbpub->blockSize) {
      *rc = -1;
    } else {
      *out = hexOf(bmGetBlockPointer(c, q) + offset, size_t(length));
      *rc = 0;
    }
    bmReleaseBuffer(c, q);
    return true;
  }
  if (op == "filebytes") {  // NAME AREA BLOCK OFFSET LENGTH: from the extent file, no pool
    const std::string base = *scratch + "/" + arg(1);
    MSTRBLK mb{};
    off_t blockSize = 0;
    const int32_t offset = num(arg(4)), length = num(arg(5));
    *rc = -1;
    if (!readMaster(base, &mb, &blockSize) || offset < 0 || length <= 0 || offset + length > blockSize) {
      return true;
    }
    const int fd = ::open(daktest::extentPath(base, num(arg(2)), 1).c_str(), O_RDONLY);
    if (fd < 0) return true;
    std::vector<uint8_t> bytes(size_t(length), 0);
    if (::pread(fd, bytes.data(), bytes.size(), off_t(num(arg(3))) * blockSize + offset) == ssize_t(length)) {
      *out = hexOf(bytes.data(), bytes.size());
      *rc = 0;
    }
    ::close(fd);
    return true;
  }
  if (op == "master") {  // NAME: the master block on disk
    MSTRBLK mb{};
    off_t at = 0;
    *rc = readMaster(*scratch + "/" + arg(1), &mb, &at) ? 0 : -1;
    if (*rc == 0) {
      char text[160];
      std::snprintf(text, sizeof text, "state=%u flags=0x%x bistate=%u reopen=%lld/%u",
                    unsigned(mb.mb_dbstate), unsigned(mb.mb_flags), unsigned(mb.mb_bistate),
                    static_cast<long long>(mb.mb_biReopenBlock), unsigned(mb.mb_biReopenOffset));
      *out = text;
    }
    return true;
  }
  if (op == "unclean") {  // NAME open|livelog: the master block as a crash leaves it
    const std::string base = *scratch + "/" + arg(1);
    MSTRBLK mb{};
    off_t at = 0;
    *rc = -1;
    if (!readMaster(base, &mb, &at)) return true;
    if (arg(2) == "open") {
      mb.mb_dbstate = DBOPEN;
    } else if (arg(2) == "livelog") {  // a live log without a reopen position
      mb.mb_bistate = BIEXIST;
      mb.mb_flags = uint16_t(mb.mb_flags & ~(MBF_REDO_CLEAN | MBF_SKIP_RECOVER));
    } else {
      return true;
    }
    const int fd = ::open((base + ".d1").c_str(), O_RDWR);
    if (fd >= 0 && ::pwrite(fd, &mb, sizeof mb, at) == ssize_t(sizeof mb)) *rc = 0;
    if (fd >= 0) ::close(fd);
    return true;
  }
  if (op == "filesum") {  // NAME: whether its files changed since the last filesum
    const std::map<std::string, std::string> now = filesOf(*scratch, arg(1));
    auto it = recorded.find(arg(1));
    *out = "files=" + std::to_string(now.size());
    if (it == recorded.end()) {
      *out += " recorded";
    } else {
      std::string changed;
      for (const auto& [file, bytes] : now) {
        auto was = it->second.find(file);
        if (was == it->second.end() || was->second != bytes) changed += " " + file;
      }
      for (const auto& [file, bytes] : it->second)
        if (!now.count(file)) changed += " " + file + "(gone)";
      *out += changed.empty() ? " unchanged" : " changed:" + changed;
    }
    recorded[arg(1)] = now;
    *rc = 0;
    return true;
  }
  if (op == "process") {  // SCRIPT: a second smprobe over SCRIPT, same scratch directory
    *rc = secondProcess(arg(1), *scratch, out);
    return true;
  }
  if (op == "usedir") {  // DIR: the scratch directory of the process that started this one
    *rc = std::filesystem::is_directory(arg(1)) ? 0 : -1;
    if (*rc == 0) *scratch = arg(1);
    return true;
  }
  return false;
}

}  // namespace dak::probe
