// Power loss at every point of a whole command: the installed executable
// runs once under the journal of support/powerrec.cpp (LD_PRELOAD), and
// the files under the watched folder are then rebuilt as a power loss
// after any prefix of the journal leaves them, for the test to check what
// an administrator would find.
//
// The model of the disk: a write is durable once a flush of its file
// follows it (or at once through O_SYNC/O_DSYNC), a truncation likewise; a
// creation, rename, link or unlink once a flush of its folder follows. What
// is not durable at the crash is lost in one of these ways:
//   Drop   - all of it;
//   Subset - each file change kept or lost as a seeded draw, and a seeded
//            prefix of the folder changes (a journalled file system keeps
//            their order);
//   Last   - every folder change, and of the file changes only the newest
//            (a disk that wrote it before the older ones);
//   Torn   - every folder change, and of the file changes only the first
//            half of the newest.
// The folder changes landing without the data they name is the case of a
// file renamed into place before its bytes were flushed.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/child.h"

namespace powercut {

namespace fs = std::filesystem;

// Keep is no loss: every change lands, as the files were when the run
// ended (the journal's check of itself).
enum class Loss { Drop, Subset, Last, Torn, Keep };
inline const char* name(Loss l) {
  return l == Loss::Drop ? "drop" : l == Loss::Subset ? "subset" : l == Loss::Last ? "last" : l == Loss::Torn ? "torn" : "keep";
}
inline constexpr Loss kLosses[] = {Loss::Drop, Loss::Subset, Loss::Last, Loss::Torn};

struct Op {
  char kind = 0;  // W write, T truncate, S flush, C create, R rename, L link, U unlink
  bool flag = false;  // W: written through; S: a folder flushed
  int64_t at = 0;
  std::string p1, p2, data;
};

inline std::vector<Op> readJournal(const std::string& path) {
  const std::string b = daktest::fileBytes(path);
  std::vector<Op> ops;
  size_t i = 0;
  auto take = [&](void* to, size_t n) {
    if (i + n > b.size()) return false;
    std::memcpy(to, b.data() + i, n);
    i += n;
    return true;
  };
  while (i < b.size()) {
    Op o;
    char k = 0, f = 0;
    uint64_t len = 0;
    uint32_t l1 = 0, l2 = 0;
    if (!take(&k, 1) || !take(&f, 1) || !take(&o.at, 8) || !take(&len, 8) || !take(&l1, 4)) break;
    o.kind = k;
    o.flag = f != 0;
    o.p1 = b.substr(i, l1);
    i += l1;
    if (!take(&l2, 4)) break;
    o.p2 = b.substr(i, l2);
    i += l2;
    if (k == 'W') {
      o.data = b.substr(i, len);
      i += len;
    }
    ops.push_back(std::move(o));
  }
  return ops;
}

using Files = std::map<std::string, std::string>;  // path -> bytes

// Every regular file under `root`.
inline Files snapshot(const std::string& root) {
  Files f;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) f[e.path().string()] = daktest::fileBytes(e.path().string());
  return f;
}

// Puts `files` in place of every file under `root` (folders stay).
inline void restore(const std::string& root, const Files& files) {
  std::vector<fs::path> old;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) old.push_back(e.path());
  for (const auto& p : old) fs::remove(p);
  for (const auto& [p, bytes] : files) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
}

inline std::string folderOf(const std::string& p) { return fs::path(p).parent_path().string(); }

// What the disk holds of the files after a power loss that followed the
// first `k` journal entries.
inline Files imageAt(const std::vector<Op>& ops, size_t k, const Files& before, Loss loss, uint32_t seed) {
  // First pass: the file (inode) each change is made to, and whether it is
  // durable at the crash.
  struct Change {
    const Op* op;        // null: a file made by a call the journal does not wrap
    bool folder;         // a folder change, else a change of file `inode`
    int inode = -1;      // W, T: the file changed; C, L and made: the file named
    std::string dir;     // a folder change's folder
    bool durable = false;
    std::string made;    // the name of a file made unwrapped
  };
  auto change = [](const Op* op, bool folder, int inode, std::string dir, bool durable = false) {
    Change c;
    c.op = op;
    c.folder = folder;
    c.inode = inode;
    c.dir = std::move(dir);
    c.durable = durable;
    return c;
  };
  std::vector<std::string> content;
  std::map<std::string, int> names, on;  // at the crash as the process saw it; as the disk holds it
  for (const auto& [p, bytes] : before) {
    names[p] = on[p] = int(content.size());
    content.push_back(bytes);
  }
  std::vector<Change> changes;
  auto inodeOf = [&](const std::string& p) {
    const auto it = names.find(p);
    if (it != names.end()) return it->second;
    const int n = int(content.size());
    content.emplace_back();
    names[p] = n;
    changes.push_back(change(nullptr, true, n, folderOf(p)));
    changes.back().made = p;
    return n;
  };
  for (size_t i = 0; i < k && i < ops.size(); ++i) {
    const Op& o = ops[i];
    switch (o.kind) {
      case 'W':
      case 'T': {
        const int n = inodeOf(o.p1);
        changes.push_back(change(&o, false, n, {}, o.kind == 'W' && o.flag));
        break;
      }
      case 'S': {
        const auto it = names.find(o.p1);
        for (auto& c : changes) {
          if (o.flag && c.folder && c.dir == o.p1) c.durable = true;
          if (!o.flag && !c.folder && it != names.end() && c.inode == it->second) c.durable = true;
        }
        break;
      }
      case 'C': {
        const int n = int(content.size());
        content.emplace_back();
        names[o.p1] = n;
        changes.push_back(change(&o, true, n, folderOf(o.p1)));
        break;
      }
      case 'R':
        if (names.count(o.p1)) {
          names[o.p2] = names[o.p1];
          names.erase(o.p1);
        }
        changes.push_back(change(&o, true, -1, folderOf(o.p2)));
        break;
      case 'L':
        changes.push_back(change(&o, true, -1, folderOf(o.p2)));
        if (names.count(o.p1)) names[o.p2] = names[o.p1];
        break;
      case 'U':
        names.erase(o.p1);
        changes.push_back(change(&o, true, -1, folderOf(o.p1)));
        break;
      default:
        break;
    }
  }
  // Which changes that are not durable land.
  std::mt19937 pick(seed);
  std::vector<bool> lands(changes.size(), false);
  size_t folderPending = 0, newestData = SIZE_MAX;
  for (size_t c = 0; c < changes.size(); ++c) {
    if (changes[c].durable) continue;
    if (changes[c].folder) ++folderPending;
    else newestData = c;
  }
  const size_t folderPrefix =
      loss == Loss::Drop ? 0 : loss == Loss::Subset ? size_t(pick() % (folderPending + 1)) : folderPending;
  size_t seenFolder = 0;
  for (size_t c = 0; c < changes.size(); ++c) {
    if (changes[c].durable || loss == Loss::Keep) {
      lands[c] = true;
    } else if (changes[c].folder) {
      lands[c] = seenFolder++ < folderPrefix;
    } else if (loss == Loss::Subset) {
      lands[c] = pick() % 2 == 0;
    } else if (loss == Loss::Last || loss == Loss::Torn) {
      lands[c] = c == newestData;
    }
  }
  // Second pass: the changes that land, in order, from the files before.
  // A made file starts empty; the bytes of every file are kept by inode, so
  // that a change to a file no name reaches on disk is simply not seen.
  for (size_t i = before.size(); i < content.size(); ++i) content[i].clear();
  for (size_t c = 0; c < changes.size(); ++c) {
    if (!lands[c]) continue;
    const Change& ch = changes[c];
    if (!ch.op) {
      on[ch.made] = ch.inode;
      continue;
    }
    const Op& o = *ch.op;
    if (!ch.folder) {
      std::string& f = content[size_t(ch.inode)];
      if (o.kind == 'T') {
        f.resize(size_t(o.at), '\0');
        continue;
      }
      size_t len = o.data.size();
      if (loss == Loss::Torn && !ch.durable) len /= 2;
      if (f.size() < size_t(o.at) + len) f.resize(size_t(o.at) + len, '\0');
      std::memcpy(f.data() + o.at, o.data.data(), len);
      continue;
    }
    switch (o.kind) {
      case 'C':
        on[o.p1] = ch.inode;
        break;
      case 'R':
        if (on.count(o.p1)) {
          on[o.p2] = on[o.p1];
          on.erase(o.p1);
        }
        break;
      case 'L':
        if (on.count(o.p1)) on[o.p2] = on[o.p1];
        break;
      case 'U':
        on.erase(o.p1);
        break;
      default:
        break;
    }
  }
  Files out;
  for (const auto& [p, n] : on) out[p] = content[size_t(n)];
  return out;
}

// The journal of one run of `argv` in `cwd` with the files under `root`
// watched.
inline std::vector<Op> record(const std::vector<std::string>& argv, std::map<std::string, std::string> env,
                              const std::string& cwd, const std::string& root, const std::string& journal,
                              daktest::RunResult* result) {
  fs::remove(journal);
  // A sanitized executable is told not to mind that the journal's library
  // loads before its runtime.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  env["ASAN_OPTIONS"] = asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0";
  env["LD_PRELOAD"] = DAK_POWERREC_LIB;
  env["DAKTEST_POWER_ROOT"] = root;
  env["DAKTEST_POWER_LOG"] = journal;
  *result = daktest::run(argv, env, "", daktest::kHangMs, cwd);
  return readJournal(journal);
}

// The journal misses nothing the run changed: replayed whole, it gives
// the files under `root` as the run left them. Empty when it does.
inline std::string missed(const std::vector<Op>& ops, const Files& before, const std::string& root) {
  const Files replayed = imageAt(ops, ops.size(), before, Loss::Keep, 0);
  const Files now = snapshot(root);
  std::string out;
  for (const auto& [p, bytes] : now) {
    const auto it = replayed.find(p);
    if (it == replayed.end()) out += p + " is not in the journal\n";
    else if (it->second != bytes) out += p + " differs from the journal's\n";
  }
  for (const auto& [p, bytes] : replayed)
    if (!now.count(p)) out += p + " is gone, though the journal has it\n";
  return out;
}

// Whether `p` names a lock file or the hidden new file its maker links
// under the lock's name.
inline bool isLockName(const std::string& p) {
  const std::string f = fs::path(p).filename().string();
  return f.rfind(".lk.", 0) == 0 || fs::path(f).extension() == ".lk";
}

// The size of the lock-file record the run wrote (into the new file it
// links under the lock's name, or into the lock file itself where links
// fail), 0 when it wrote none.
inline size_t lockFileSize(const std::vector<Op>& ops) {
  for (const Op& o : ops)
    if (o.kind == 'W' && isLockName(o.p1)) return o.data.size();
  return 0;
}

// The index of the first change the run made to a file other than the
// lock after making the lock file in place: the open going on. 0 when the
// journal makes none in place.
inline size_t openGoesOn(const std::vector<Op>& ops) {
  size_t made = SIZE_MAX;
  for (size_t i = 0; i < ops.size(); ++i) {
    const Op& o = ops[i];
    if (o.kind == 'C' && fs::path(o.p1).extension() == ".lk") made = i;
    else if (made != SIZE_MAX && o.kind != 'S' && !isLockName(o.p1)) return i;
  }
  return 0;
}

inline size_t count(const std::vector<Op>& ops, char kind) {
  size_t n = 0;
  for (const Op& o : ops) n += o.kind == kind;
  return n;
}

}  // namespace powercut
