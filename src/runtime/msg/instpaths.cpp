// Installation and search paths of the process: where installed files are
// found. The start-up fixes them once; drsetpath may replace the search path.
#include "runtime/msg/instpaths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/msg/exit.h"
#include "runtime/msg/msg.h"

namespace dak {

namespace {

// The one record behind this whole file, built on the first call and kept until the process ends.
// The start-up fills its inputs, then drdpath settles the installation directory, drppath builds
// both lists from it, and drsetpath may later swap the search path. The "Set" flags make the first
// result stick, so inputs changed afterwards have no effect.
InstPaths& paths() {
  static InstPaths p;
  return p;
}

const char* envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// An accessible directory. (The file-system layer's validation joins here
// once it exists.)
bool validDirectory(const std::string& path) {
  // stat follows symbolic links, so a link to a directory passes; X_OK on a directory asks for the
  // right to look files up in it.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Entries compare equal when they differ only by one trailing "/".
bool samePath(const char* a, size_t alen, const char* b, size_t blen) {
  // The length test keeps the root "/" from shrinking to an empty entry.
  if (alen > 1 && a[alen - 1] == '/') --alen;
  if (blen > 1 && b[blen - 1] == '/') --blen;
  return alen == blen && std::memcmp(a, b, alen) == 0;
}

// The installation's gui/tty entry, or the base directory that replaces it.
std::string guiEntry(const InstPaths& p, int wsys) {
  if (p.baseADESet) return p.baseADE;
  return p.duz + "/" + (wsys ? "gui" : "tty");
}

void colonsToCommas(std::string& s) {
  for (char& c : s)
    if (c == ':') c = ',';
}

// What a library is; null for the absent procedure-library feature, which
// accepts no file.
DrLibTest libTest = nullptr;

}  // namespace

InstPaths* instPaths() { return &paths(); }

void drdpath(globcntxt*) {
  InstPaths& p = paths();
  if (p.duzSet) return;
  // The -zduz value wins over DUZ, and an empty value of either counts as not given.
  std::string v = !p.zduz.empty() ? p.zduz : std::string(envValue("DUZ"));
  if (v.empty()) {
    p.duz = kDefaultDuz;
    p.duzSet = true;
    return;
  }
  // Printed straight to the terminal: the message file is found through
  // this very directory, so it cannot be open yet.
  if (v.size() > static_cast<size_t>(kDuzMax)) {
    msgd("The DUZ environment variable exceeds it's maximum length of %i bytes (11001).",
         {kDuzMax});
    procExit(kExitNormal, 2);
  }
  if (!validDirectory(v)) {
    msgd("The DUZ environment variable must contain a valid directory/path (11002).");
    procExit(kExitNormal, 2);
  }
  // Later code appends "/bin" or "/tty" to this value, so "/usr/duz/" is stored as "/usr/duz"; a
  // lone "/" stays.
  if (v.size() > 1 && v.back() == '/') v.pop_back();
  p.duz = v;
  p.duzSet = true;
}

void drdbpath(globcntxt*) {
  InstPaths& p = paths();
  if (p.dbdirSet) return;
  const char* v = envValue("DUZDB");
  // With DUZDB unset or empty the flag stays false, so a later call looks at the environment
  // again.
  if (*v) {
    p.dbdir = v;
    p.dbdirSet = true;
  }
}

void drppath(globcntxt* gc, int wsys) {
  InstPaths& p = paths();
  if (p.ppathSet) return;
  // Must come before guiEntry and the lists below, which are all built from p.duz.
  drdpath(gc);
  const char* dakpath = std::getenv("DAKPATH");
  std::string g = guiEntry(p, wsys);

  // With DAKPATH unset the list starts with an empty entry: for the tty case and "/usr/duz" it
  // ends up as ",/usr/duz/tty,/usr/duz,/usr/duz/bin".
  std::string search = dakpath ? dakpath : "";
  if (!g.empty()) {
    search += ":" + g;
    drppathAddLibs(search, g.c_str(), dakpath);
  }
  search += ":" + p.duz + ":" + p.duz + "/bin";
  colonsToCommas(search);
  std::vector<char> buf(search.begin(), search.end());
  buf.push_back('\0');
  drpprmdups(buf.data());
  p.ppath = buf.data();
  p.ppathSet = true;

  // Without the DAKPATH and scanned library entries; it begins with a separator, which drsetpath
  // takes into account when joining.
  std::string lib;
  if (!g.empty()) lib += ":" + g;
  lib += ":" + p.duz + ":" + p.duz + "/bin";
  colonsToCommas(lib);
  p.libpath = lib;

  p.pAddedToBase_ppath = g;
}

void drsetpath(globcntxt*, const char* text) {
  InstPaths& p = paths();
  // No text becomes a lone comma, an empty first entry. Joined to a library path ",/a" it gives
  // ",,/a", which drpprmdups reduces to ",/a".
  std::string s = (text && *text) ? text : ",";
  colonsToCommas(s);
  if (!p.libpath.empty()) {
    if (s.back() != ',' && p.libpath.front() != ',') s += ",";
    s += p.libpath;
  }
  std::vector<char> buf(s.begin(), s.end());
  buf.push_back('\0');
  drpprmdups(buf.data());
  p.ppath = buf.data();
  // This also turns a later drppath into a no-op, so the library path then stays as it is.
  p.ppathSet = true;
}

void drpprmdups(char* list) {
  if (!list) return;
  // Entries [start, end) of the list as it is being rewritten.
  std::vector<std::pair<size_t, size_t>> kept;
  // The list is compacted in place: `in` reads, `out` writes and never overtakes it, so unread
  // entries stay intact. "/a,/b,/a/" becomes "/a,/b", the first spelling surviving.
  size_t in = 0, out = 0;
  const size_t n = std::strlen(list);
  while (true) {
    size_t end = in;
    while (end < n && list[end] != ',') ++end;
    const size_t len = end - in;
    bool dup = false;
    for (const auto& [ks, kl] : kept) {
      if (samePath(list + ks, kl, list + in, len)) {
        dup = true;
        break;
      }
    }
    if (!dup) {
      if (!kept.empty()) list[out++] = ',';
      // Source and target may overlap once an entry has been dropped, hence memmove.
      std::memmove(list + out, list + in, len);
      kept.emplace_back(out, len);
      out += len;
    }
    // Tested after the entry is handled, so a trailing comma still yields a last, empty entry.
    if (end >= n) break;
    in = end + 1;
  }
  list[out] = '\0';
}

// The returned end points at the terminator, so a following call given that pointer overwrites it
// and extends the same text. drdpath must have run, or the directory is still empty.
char* addpath(globcntxt*, char* out, const char* name) {
  const std::string& d = paths().duz;
  *out++ = ':';
  std::memcpy(out, d.data(), d.size());
  out += d.size();
  if (name) {
    *out++ = '/';
    size_t l = std::strlen(name);
    std::memcpy(out, name, l);
    out += l;
  }
  *out = '\0';
  return out;
}

char* addlibpath(char* out, const char* dir) {
  *out++ = ':';
  size_t l = std::strlen(dir);
  std::memcpy(out, dir, l);
  out += l;
  *out = '\0';
  return out;
}

// drppath scans just once, so a replacement has to be in place before it runs.
void drppathSetLibTest(DrLibTest test) { libTest = test; }

int drppathFindDUZ(const char* dakpath, const char* path) {
  if (!dakpath || !path) return 0;
  const size_t plen = std::strlen(path);
  const char* e = dakpath;
  while (true) {
    const char* end = e;
    while (*end && *end != ':' && *end != ',') ++end;
    // Compares whole entries, so a DAKPATH naming only the directory does not match a file inside
    // it.
    if (samePath(e, static_cast<size_t>(end - e), path, plen)) return 1;
    if (!*end) return 0;
    e = end + 1;
  }
}

int drppathFindLib(const char* dir, const char* name) {
  const std::string path = std::string(dir) + "/" + name;
  return libTest && libTest(path.c_str()) ? 1 : 0;
}

int drppathAddLibs(std::string& out, const char* dir, const char* dakpath) {
  DIR* d = ::opendir(dir);
  if (!d) return 0;
  std::vector<std::string> names;
  while (const dirent* ent = ::readdir(d)) {
    const std::string path = std::string(dir) + "/" + ent->d_name;
    struct stat st {};
    // Drops subdirectories, "." and ".."; a link to a regular file is kept because stat follows
    // it.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.emplace_back(ent->d_name);
  }
  ::closedir(d);
  // readdir promises no order; sorting keeps the search path the same from run to run.
  std::sort(names.begin(), names.end());
  int added = 0;
  for (const std::string& n : names) {
    const std::string path = std::string(dir) + "/" + n;
    if (drppathFindLib(dir, n.c_str()) && !drppathFindDUZ(dakpath, path.c_str())) {
      out += ":" + path;
      ++added;
    }
  }
  return added;
}

}  // namespace dak
