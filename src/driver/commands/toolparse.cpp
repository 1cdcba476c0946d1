// The tool-form parsers: the search for the tool word, the walk to it, and
// the positional grammar of each tool.
#include "driver/commands/toolparse.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "driver/options/argglobals.h"
#include "driver/commands/cmdwords.h"
#include "driver/dbctl.h"
#include "driver/handle.h"
#include "runtime/msg/msg.h"
#include "driver/options/options.h"
#include "driver/options/utilflags.h"
#include "runtime/namecheck.h"
#include "runtime/numconv.h"
#include "runtime/paths.h"
#include "schema/keywords.h"
#include "utilities/structure/devices.h"

namespace dak {

namespace {

constexpr size_t kStructPathMax = 300;  // structure-file paths
// The database log's path: the engine opens it in a 256-byte buffer, so a
// longer one would end the run from inside the open.
constexpr size_t kLogPathMax = 255;
constexpr size_t kRestorePathMax = 255;
constexpr size_t kBackupNameMax = 256;  // the database name a backup takes
constexpr size_t kCopyNameMax = 255;    // each database name a copy takes
constexpr size_t kCompareNameMax = 300;  // each database name a compare takes
constexpr int kMsgNameTooLong = 17101;
constexpr int kMsgNameMissing = 300;
constexpr int kMsgOptionNotTaken = 17719;
constexpr int kMsgBeforeToolWord = 17147;
constexpr int kMsgBeforeToolWordNotTaken = 17148;

bool is(const char* word, const char* text) { return word != nullptr && std::strcmp(word, text) == 0; }

bool isAnyOf(const char* w, std::initializer_list<const char*> texts) {
  for (const char* t : texts)
    if (is(w, t)) return true;
  return false;
}

int32_t numberOf(const char* word, int maxBytes = INT_MAX) {
  const size_t n = std::strlen(word);
  return atoin(word, static_cast<int>(n < static_cast<size_t>(maxBytes) ? n : maxBytes));
}

// A value word that holds a number: present, digits first.
bool isNumber(const char* word) { return word != nullptr && word[0] >= '0' && word[0] <= '9'; }

// The number a word of digits alone holds, every digit read (INT32_MAX past
// nine), or -1 for a missing word or one with any other byte.
int32_t wholeNumber(const char* word) {
  const size_t digits = word ? std::strspn(word, "0123456789") : 0;
  if (digits == 0 || word[digits] != '\0') return -1;
  return digits > 9 ? INT32_MAX : numberOf(word, static_cast<int>(digits));
}

const char* lastComponent(const char* name) {
  const char* slash = std::strrchr(name, '/');
  return slash ? slash + 1 : name;
}

// The name made absolute (against the current directory) with `suffix`.
std::string absoluteWith(const std::string& name, const char* suffix) {
  std::string out;
  if (name.empty() || name[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) {
      out = cwd;
      if (out.empty() || out.back() != '/') out += '/';
    }
  }
  out += name;
  out += suffix;
  return out;
}

// Whether two database names given to a copy are one database: the same
// structure file by device and inode when both exist (a spelling through a
// linked folder, a hard link), else the same absolute name once "." and
// ".." are folded and a ".db" dropped.
bool sameDatabase(const std::string& a, const std::string& b) {
  std::string pa = absoluteWith(utDbBaseName(a), ".db");
  std::string pb = absoluteWith(utDbBaseName(b), ".db");
  struct stat sa {}, sb {};
  if (::stat(pa.c_str(), &sa) == 0 && ::stat(pb.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  pa.resize(dbut_utfCompressPath(pa.data()));
  pb.resize(dbut_utfCompressPath(pb.data()));
  return pa == pb;
}

// Reserved words and bad characters in the database's own name (its last
// path component): 4 reserved, 3 a bad first character, 20 another bad
// character, 0 acceptable.
int checkDbName(const std::string& name) {
  const char* base = lastComponent(name.c_str());
  const int code = snlkup(base);
  if (code >= kReservedFirst && code <= kReservedLast) {
    msgn(9127, {name});
    return 4;
  }
  const int bad = chknm1(base, 0);
  if (bad == 1) return 3;
  if (bad != 0) return 20;
  return 0;
}

dbutlctx* utilOf(dbctl* b) { return b != nullptr ? b->utilityContext.get() : nullptr; }

// The value of a number option of the tool words, read whole as an
// option's is, from `low` up; a missing value is refused as a word that is
// not a number. 0, or 1 after the message.
int toolNumberWord(const char* option, const char* value, int32_t* out, int32_t low = INT32_MIN) {
  if (value == nullptr) {
    msgn(11996, {option});
    return 1;
  }
  return drNumberWord(value, option, low, INT32_MAX, out);
}

// -Z, the crash tests' write count, wherever a tool form reads it, within
// what the startup option takes (0 and up): read up to its first other
// byte, past 32 bits wrapped, it crashed at another write than the one
// asked for (or at none).
int crashWritesWord(const char* option, const char* value) {
  int32_t n = 0;
  if (toolNumberWord(option, value, &n, 0) != 0) return 1;
  argcrashwrites = n;
  return 0;
}

// Database parameters of the single-user blocks of copy and compare.
void singleUserBlock(dbctl* b) {
  b->pdbpub->raw = 0;
  b->pdbpub->integ = 0;
  b->pdbpub->users = 1;
  b->pdbpub->mnUsers = 1;
  b->singleUser = 1;
  b->userType = 32;
}

void invalidArgument(const char* word) { msgd("%BInvalid argument \"%s\" entered", {word}); }

// The structure tool keeps its thread count and maximum areas in 16 bits:
// a larger number would wrap to another (70000 to 4464, 40000 to a negative
// one). The maximum areas take at most what the startup option takes.
constexpr int32_t kThreadsMax = 32767;
constexpr int32_t kMaxAreasMax = 32000;
constexpr int kMsgCountOutOfRange = 17668;

// The count word `v` (digits first) of `option`: digits alone, at most
// `max`. False after message 17668.
bool countWord(const char* option, const char* v, int32_t max, int16_t* out) {
  const int32_t n = wholeNumber(v);
  if (n < 0 || n > max) {
    msgn(kMsgCountOutOfRange, {v, option, max});
    return false;
  }
  *out = static_cast<int16_t>(n);
  return true;
}

// --- structure tool ----------------------------------------------------------

// The options of create and rbcreate from word `from` on; 0 or -1.
int structCreateOptions(dbutlctx& u, int sub, int count, char** words, int from) {
  for (int i = from; i < count; ++i) {
    const char* w = words[i];
    if (is(w, "-blocksize")) {
      // Digits alone: read up to the first other byte, 0x2000 was 0 (a
      // 1024-byte database) and 4096k or 2048.5 passed for their digits.
      // Every digit is read: a size cut to its first four would make 16384
      // the smallest block size without a word. A size past 32 bits is
      // refused as any number option's is (17104), not taken for the
      // largest block size; one between two block sizes is said (5993),
      // as the startup option says it.
      const char* v = i + 1 < count ? words[i + 1] : nullptr;
      if (wholeNumber(v) < 0) {
        msgd("%BInvalid -blocksize argument entered");
        msgd("%BMissing blocksize value");
        return -1;
      }
      int32_t n = 0;
      if (drNumberWord(v, w, 0, INT32_MAX, &n) != 0) return -1;
      ++i;
      if (n < 1024) {
        dbblocksize = 1024;
        msgn(5991, {1024, 1024});
      } else if (n > 8192) {
        dbblocksize = 8192;
        msgn(5992, {8192, 8192});
      } else {
        int32_t p = 1024;
        int k = 10;
        while (p * 2 <= n) p *= 2, ++k;
        if (p != n) msgn(5993, {p, n, k});
        dbblocksize = p;
      }
    } else if (sub == 107 && is(w, "-validate")) {
      u.validate = 1;
    } else if (sub == 107 && is(w, "-threads")) {
      const char* v = i + 1 < count ? words[i + 1] : nullptr;
      if (!isNumber(v)) {
        msgd("%BInvalid command entered");
        msgd("%BMissing number of threads with -threads option");
        return -1;
      }
      ++i;
      if (!countWord(w, v, kThreadsMax, &u.threads)) return -1;
    } else if (is(w, "-relative")) {
      argrelative = 1;  // where 17147 sends it from before the tool word
    } else if (is(w, "-z") || is(w, "-F")) {
      continue;  // counted already
    } else {
      invalidArgument(w);
      return -1;
    }
  }
  return 0;
}

int structAddOptions(dbutlctx& u, int sub, int count, char** words, int from) {
  for (int i = from; i < count; ++i) {
    const char* w = words[i];
    if (is(w, "-validate")) {
      u.validate = 1;
    } else if (is(w, "-threads") || is(w, "-maxAreas")) {
      const bool threads = is(w, "-threads");
      const char* v = i + 1 < count ? words[i + 1] : nullptr;
      if (!isNumber(v)) {
        msgn(13677);
        msgn(threads ? 13678 : 13679);
        return -1;
      }
      ++i;
      if (!countWord(w, v, threads ? kThreadsMax : kMaxAreasMax, threads ? &u.threads : &u.maxAreas))
        return -1;
    } else if (is(w, "-Passphrase")) {
      u.passPhraseFlag = sub == 112 ? 1 : 0;
    } else if (is(w, "-F") || is(w, "-z")) {
      continue;
    } else {
      invalidArgument(w);
      return -1;
    }
  }
  return 0;
}

}  // namespace

int dbusProstrctArgs(int count, char** words, int /*ignored*/) {
  dbctl* b = curdbctl();
  dbutlctx* up = utilOf(b);
  if (up == nullptr || words == nullptr) return -1;
  dbutlctx& u = *up;
  brverbose = 1;
  u.clusterAction = kClusterEnable;
  int e = 4;
  for (int i = 0; i < count; ++i) {
    if (is(words[i], "-z")) {
      zdebug = 1;
      ++e;
    } else if (is(words[i], "-F")) {
      b->force = 1;
      ++e;
    }
  }
  // An unknown sub-command is named even when it stands alone: "dakstrct
  // bogus" was told it needed more words, as if bogus were a sub-command.
  int sub = count >= 2 ? utlookup(words[1], kwspan(mvstrctcmds)) : 0;
  if (count >= 2 && sub == 0) {
    msgn(6911, {"DAKSTRCT", words[1]});
    return -1;
  }
  if (count < 3) {
    msgn(6910, {"DAKSTRCT"});
    return -1;
  }
  if (sub == 112) {
    if (is(words[1], "addonline")) sub = 121;
    u.clusterUpdate = 1;
    u.clusterAction = kClusterEnable;
  }
  u.tableCode = sub;
  // -T, the temporary-file folder, is a startup option that only dakdel
  // takes (its words after the database are startup options); create,
  // rbcreate and add refuse any word they do not know. Every other form
  // would drop it with the extra words, or without a word when the count
  // still fits: refused by name instead.
  if (sub != 105 && sub != 107 && sub != 108 && sub != 112 && sub != 121) {
    for (int i = 2; i < count; ++i) {
      if (is(words[i], "-T")) {
        msgn(kMsgOptionNotTaken, {words[1], words[i]});
        return -1;
      }
    }
  }

  // The database and the description file.
  int nameAt = 2;
  if (sub == 114) {
    if (count < 4) {
      msgn(6910, {"DAKSTRCT REORDER"});
      return -1;
    }
    nameAt = 3;
  }
  const std::string name = utDbBaseName(words[nameAt]);
  int first = 3;  // the first word after the fixed ones
  if (sub != 114 && sub != 105) {
    if (count > 3 && words[3][0] != '-') {
      u.operand3.set(words[3]);
      first = 4;
    } else {
      u.operand3.set(name.substr(0, kStructPathMax) + ".st");
    }
  }

  switch (sub) {
    case 105:  // database delete
      e = 4;
      if (count >= 4 && drargs(&words[3], DRA_NOSKIP) != 0) return -1;
      // Those words were taken as startup options: none is ignored.
      if (count > e) e = count;
      if (brverbose == 0) u.silent = 1;
      u.passPhraseFlag = b->passPhrase;
      break;
    case 107:
    case 108:
      e += 5;
      if (structCreateOptions(u, sub, count, words, first) != 0) return -1;
      break;
    case 109:
      e = 5;
      if ((count > 3 && is(words[3], "-Passphrase")) || (count > 4 && is(words[4], "-Passphrase")))
        u.passPhraseFlag = 1;
      break;
    case 110:
      e = 5;
      if (first <= 5) {
        for (int i = first; i < e && i < count; ++i) {
          if (is(words[i], "-extents")) u.unlockExtents = 1;
          if (is(words[i], "-Passphrase")) u.passPhraseFlag = 1;
        }
      }
      break;
    case 111:
      e = 4;
      if (first == count - 1 && is(words[first], "-Passphrase")) u.passPhraseFlag = 1;
      break;
    case 112:
    case 121:
      e = 7;
      if (structAddOptions(u, sub, count, words, first) != 0) return -1;
      break;
    case 113: {  // remove: extent kind, then an optional area name
      if (count < e) {
        msgn(6910, {"DAKSTRCT REMOVE"});
        return -1;
      }
      e += 2;
      if (first < count && words[first][0] != '-') u.operand1.set(words[first]);
      const int kind = utlookup(words[3], kwspan(extTypeOptions));
      if (kind == 0) {
        msgd("%BUnrecognized extent type %s for dakstrct remove utility", {words[3]});
        return -1;
      }
      u.extentKind = static_cast<uint8_t>(kind);
      for (int i = 4; i < count; ++i)
        if (is(words[i], "-Passphrase")) u.passPhraseFlag = 1;
      u.clusterUpdate = 1;
      u.clusterAction = kClusterEnable;
      break;
    }
    case 114:
      if (count < e) {
        msgn(6910, {"DAKSTRCT REORDER"});
        return -1;
      }
      if (!is(words[2], "ai")) {
        msgn(12236, {words[2]});
        return -1;
      }
      if (count > 4 && is(words[4], "-Passphrase")) {
        u.passPhraseFlag = 1;
        ++e;
      }
      break;
    case 115:
      e += 1;
      if (first < count && is(words[first], "-Passphrase")) u.passPhraseFlag = 1;
      u.clusterUpdate = 1;
      u.clusterAction = kClusterEnable;
      break;
    case 116:
      e = 7;
      u.clusterUpdate = 1;
      u.clusterAction = kClusterNone;
      if (count > 3) {
        const char* a = words[3];
        if (is(a, "enable")) {
          u.clusterAction = kClusterEnable;
        } else if (is(a, "disable")) {
          u.clusterAction = kClusterDisable;
        } else if (is(a, "clear")) {
          u.clusterAction = kClusterClear;
        } else if (is(a, "set")) {
          u.clusterAction = kClusterSet;
        } else {
          msgn(13961, {a});
          u.clusterUpdate = 0;
          return -1;
        }
      }
      if (count > 5 && is(words[4], "-pf")) u.operand5.set(words[5]);
      if (is(words[count - 1], "-Passphrase")) u.passPhraseFlag = 1;
      u.clusterCommand = 1;
      break;
    case 117: {
      e += 1;
      // -relative, where 17147 sends it from before the tool word, is read
      // wherever it stands after the description file; -Passphrase stands
      // first after it and any -relative.
      int at = first;
      for (int i = first; i < count; ++i) {
        if (!is(words[i], "-relative")) continue;
        argrelative = 1;
        ++e;
        if (i == at) ++at;
      }
      if (at < count && is(words[at], "-Passphrase")) u.passPhraseFlag = 1;
      break;
    }
    default:
      break;
  }
  if (e < count) msgn(6912, {"DAKSTRCT"});

  // The database's name and its structure-file path.
  const int bad = checkDbName(name);
  if (bad != 0) return bad;
  const std::string path = absoluteWith(name, ".db");
  if (path.size() > kStructPathMax) {
    msgn(6914, {static_cast<int>(path.size()), static_cast<int>(kStructPathMax), path});
    return -1;
  }
  u.operand4.set(path);
  u.databaseName.set(name);
  b->pdbpub->raw = 0;
  b->pdbpub->integ = 0;
  b->dbName = drpoolcopy(b, name.c_str());
  const int r = drcdbargs(b);
  if (sub == 109 || sub == 111) b->readOnly = 1;
  return r;
}

// --- backup --------------------------------------------------------------------

int dbusProbkupArgs(int count, char** words) {
  dbctl* b = curdbctl();
  dbutlctx* up = utilOf(b);
  if (up == nullptr || words == nullptr) return -1;
  dbutlctx& u = *up;
  // "incremental" anywhere is read as the option "-incrementa" (same length).
  for (int i = 0; i < count; ++i)
    if (is(words[i], "incremental")) std::memcpy(words[i], "-incrementa", 11);

  auto refuse = [] {
    msgn(8563);
    return 4;
  };
  std::string name;
  bool haveName = false, haveDevice = false;
  for (int i = 1; i < count; ++i) {
    const char* w = words[i];
    if (w[0] == '-') {
      const char* v = i + 1 < count ? words[i + 1] : nullptr;
      // The values are read whole: read up to their first other byte, past
      // 32 bits wrapped, 10x gave 10 and 4294967297 gave 1, and the backup
      // ran with a size or factor nobody typed.
      int32_t n = 0;
      if (isAnyOf(w, {"-bf", "-io", "-red", "-vs"})) {
        ++i;
        if (toolNumberWord(w, v, &n) != 0) return refuse();
      }
      if (is(w, "-bf")) {
        if (n == 1) n = 2;
        if (n < 1) {
          msgn(4539);
          return refuse();
        }
        if (n > 1024) {
          msgn(738, {1024});
          return refuse();
        }
        argblocking = n;
      } else if (is(w, "-Z")) {
        ++i;
        if (crashWritesWord(w, v) != 0) return refuse();
      } else if (is(w, "-com")) {
        argcom = 2;
      } else if (is(w, "-estimate")) {
        argestimate = 16;
      } else if (is(w, "-io")) {
        if (n < 0 || n > 10) {
          msgn(4543);
          return refuse();
        }
        argoverlap = n;
      } else if (std::strncmp(w, "-incrementa", 11) == 0) {
        argincremental = 1;
      } else if (is(w, "-norecover")) {
        argnorecover = 8;
      } else if (is(w, "-red")) {
        if (n < 1) {
          msgn(4544);
          return refuse();
        }
        argred = n;
      } else if (is(w, "-scan")) {
        argscan = 4;
      } else if (is(w, "-verbose")) {
        brverbose = 1;
      } else if (is(w, "-vs")) {
        argvolsize = n;
      } else {
        msgn(4546, {w});
        return refuse();
      }
      continue;
    }
    if (is(w, "zudoraz") || is(w, "dakbkup")) continue;
    if (!haveName) {
      if (std::strlen(w) > kBackupNameMax) {
        msgn(kMsgNameTooLong, {w, static_cast<int>(kBackupNameMax)});
        return refuse();
      }
      name = utDbBaseName(w);
      haveName = true;
      u.databaseName.set(name);
      b->dbName = drpoolcopy(b, name.c_str());
      continue;
    }
    // The device; the words after it are startup options.
    if (mvtPutDeviceName(w, name.c_str()) != 0) return refuse();
    haveDevice = true;
    if (i + 1 < count && drargs(&words[i], 0) != 0) return refuse();
    break;
  }
  if (!haveName) {
    msgn(4547);
    return refuse();
  }
  if (!haveDevice && argestimate == 0) {
    msgn(4548);
    return refuse();
  }
  int opts = 0;
  if (argcom) opts |= kBkCompress;
  if (argincremental) opts |= kBkIncremental;
  if (argnorecover) opts |= kBkNoRecover;
  if (argscan) opts |= kBkScan;
  if (brverbose) opts |= kBkVerbose;
  if (argestimate) {
    opts |= kBkEstimate;
    if (mvVerifyDevices() != 0) return refuse();
  }
  u.toolOptions = opts;
  if (argvolsize != 0 && argvolsize <= argblocking) {
    msgn(4529);
    return refuse();
  }
  if (drcdbargs(b) != 0) return refuse();
  return 0;
}

// --- restore -------------------------------------------------------------------

int dbusProrestArgs(int count, char** words) {
  dbctl* b = curdbctl();
  dbutlctx* up = utilOf(b);
  if (up == nullptr || words == nullptr) return -1;
  dbutlctx& u = *up;
  int opts = 0;
  std::string name;
  bool haveName = false, haveDevice = false;
  for (int i = 1; i < count; ++i) {
    const char* w = words[i];
    if (w[0] == '-' && w[1] != '\0') {
      if (is(w, "-Z")) {
        if (crashWritesWord(w, i + 1 < count ? words[i + 1] : nullptr) != 0) return 1;
        ++i;
      } else if (is(w, "-l") || is(w, "-list")) {
        arglist = 1;
        opts |= kRsList;
        u.tableCode = 119;
      } else if (std::strncmp(w, "-ve", 3) == 0) {
        brverbose = 1;
        opts |= kRsVerbose;
      } else if (is(w, "-vf")) {
        argvf = 1;
        opts |= kRsFullVerify;
      } else if (is(w, "-vp")) {
        argvp = 2;
        opts |= kRsPartialVerify;
        u.tableCode = 120;
      } else {
        msgn(4546, {w});
        return 1;
      }
      continue;
    }
    if (is(w, "devorar") || is(w, "dakrest")) continue;
    if (!haveName) {
      name = utDbBaseName(w);
      haveName = true;
      const int code = snlkup(lastComponent(name.c_str()));
      if (code >= kReservedFirst && code <= kReservedLast) {
        msgn(9127, {name});
        return -1;
      }
      if (utckdbnm(name.c_str(), 1, 1) != 0) return 1;
      b->dbName = drpoolcopy(b, name.c_str());
      u.databaseName.set(name);
      const std::string path = absoluteWith(name, ".db");
      if (path.size() > kRestorePathMax) {
        msgn(332, {static_cast<int>(kRestorePathMax), path});
        return -1;
      }
      u.operand4.set(path);
      continue;
    }
    if (mvtPutDeviceName(w, name.c_str()) != 0) return 1;
    haveDevice = true;
    if (i + 1 < count && drargs(&words[i], 0) != 0) return 1;
    break;
  }
  if (!haveName || !haveDevice) {
    msgn(1370);
    return 1;
  }
  if (argnewinstance) opts |= kRsNewInstance;
  if (argalign) opts |= kRsAlign;
  u.toolOptions = opts;
  b->pdbpub->raw = 0;
  b->pdbpub->integ = 0;
  return drcdbargs(b) != 0 ? -1 : 0;
}

// --- copy ----------------------------------------------------------------------

int dbusProcopyArgs(int count, char** words) {
  dbctl* b = curdbctl();
  dbutlctx* up = utilOf(b);
  if (up == nullptr || words == nullptr || b->next == nullptr || utilOf(b->next) == nullptr) return -1;
  dbutlctx& u = *up;
  dbctl* t = b->next;
  brverbose = 1;
  int mode = 4;
  std::string source, target;
  bool haveSource = false, haveTarget = false;
  int i = 1;
  for (; i < count && !haveTarget; ++i) {
    const char* w = words[i];
    if (i <= 3 && w[0] != '-' && !is(w, "dakcopy")) {
      // A longer name is refused, never cut: its first bytes can name
      // another database, which the copy would then overwrite.
      if (std::strlen(w) > kCopyNameMax) {
        msgn(kMsgNameTooLong, {w, static_cast<int>(kCopyNameMax)});
        return -1;
      }
      const std::string name = w;
      if (!haveSource) {
        source = name;
        haveSource = true;
      } else {
        target = name;
        haveTarget = true;
      }
      continue;
    }
    if (is(w, "dakcopy")) continue;
    // -R overwrites the target without asking, so only the word itself
    // says so; -A and -N, which ask first or never overwrite, may be
    // spelled out. Words after -r and -s other than -relative and -silent
    // are refused: dropped, a mistyped -relative copied to absolute paths,
    // and -Relative overwrote unasked.
    const char kind = w[0] == '-' ? w[1] : '\0';
    switch (kind) {
      case 'A': mode = 4; continue;
      case 'N': mode = 1; continue;
      case 'R':
        if (!is(w, "-R")) break;
        mode = 2;
        continue;
      case 'e':
        if (!is(w, "-exact")) break;
        argexact = 1;
        continue;
      case 'r':
        if (!is(w, "-relative")) break;
        argrelative = 1;
        continue;
      case 's':
        if (!is(w, "-silent")) break;
        brverbose = 0;
        continue;
      default:
        break;
    }
    msgn(6707, {w});
    return -1;
  }
  // The words after the target are start-up options, where -exact,
  // -relative and -silent mean what they mean to the copy; so do -R and -A
  // here. As start-up options they would be lost (-R's raw I/O is reset
  // for both blocks below), and the copy would still ask whether to
  // overwrite, or overwrite on a "y" the caller meant as "ask first".
  if (haveTarget && i < count) {
    std::vector<char*> rest;
    for (int j = i; j < count; ++j) {
      if (is(words[j], "-R")) {
        mode = 2;
      } else if (is(words[j], "-A")) {
        mode = 4;
      } else {
        rest.push_back(words[j]);
      }
    }
    rest.push_back(nullptr);
    if (rest.size() > 1 && drargs(rest.data(), DRA_NOSKIP | DRA_CURRENT) != 0) return -1;
  }
  if (argnewinstance) mode += 8;
  u.passPhraseFlag = b->passPhrase;
  if (!haveTarget) {
    msgn(6712);
    return -1;
  }
  if (absoluteWith(target, "") != target) argrelative = 0;
  const int bad = checkDbName(target);
  if (bad != 0) return bad;
  // Told apart before the target is looked at: the target's checks would
  // ask whether to overwrite the source itself.
  if (sameDatabase(source, target)) {
    msgn(11024);
    return -1;
  }
  u.toolMode = mode;
  u.databaseName.set(source);
  b->dbName = drpoolcopy(b, source.c_str());
  u.operand3.set(target);
  t->dbName = drpoolcopy(t, target.c_str());
  singleUserBlock(b);
  singleUserBlock(t);
  utilOf(t)->tableCode = u.tableCode;
  b->readOnly = 1;
  if (drcdbargs(b) != 0 || drcdbargs(t) != 0) return -1;
  return 0;
}

// --- compare -------------------------------------------------------------------

int dbusCmpdbArgs(int count, char** words, int /*ignored*/) {
  dbctl* b = curdbctl();
  dbutlctx* up = utilOf(b);
  if (up == nullptr || words == nullptr || b->next == nullptr || utilOf(b->next) == nullptr) return -1;
  dbutlctx& u = *up;
  dbctl* t = b->next;
  if (count < 3) {
    msgd("%B%s", {"usage: cmpdb <dbname1> <dbname2> [-t | -l | -l2] [-Passphrase]"});
    return -1;
  }
  // Refused, never cut: a cut name can be another database's.
  for (int i = 1; i <= 2; ++i) {
    if (std::strlen(words[i]) > kCompareNameMax) {
      msgn(kMsgNameTooLong, {words[i], static_cast<int>(kCompareNameMax)});
      return -1;
    }
  }
  const std::string first = utDbBaseName(words[1]);
  const std::string second = utDbBaseName(words[2]);
  u.databaseName.set(first);
  b->dbName = drpoolcopy(b, first.c_str());
  u.operand3.set(second);
  t->dbName = drpoolcopy(t, second.c_str());
  utilOf(t)->tableCode = u.tableCode;
  bool passPhrase = false;
  for (int i = 3; i < count; ++i) {
    if (is(words[i], "-Passphrase")) {
      u.passPhraseFlag = 1;
      passPhrase = true;
      continue;
    }
    const int code = utlookup(words[i], kwspan(cmpdbOptions));
    if (code != 0) {
      u.toolMode = code;
    } else if (!passPhrase) {
      msgd("%BInvalid cmpdb option: %s", {words[i]});
      return -1;
    }
  }
  singleUserBlock(b);
  singleUserBlock(t);
  utilOf(t)->passPhraseFlag = u.passPhraseFlag;
  b->readOnly = 1;
  if (drcdbargs(b) != 0 || drcdbargs(t) != 0) return -1;
  return 0;
}

// --- log tool --------------------------------------------------------------------

int dbusPrologArgs(int count, char** words) {
  dbctl* b = curdbctl();
  dbutlctx* up = utilOf(b);
  if (up == nullptr || words == nullptr) return -1;
  dbutlctx& u = *up;
  auto usage = [](bool withMessage) {
    if (withMessage) msgn(1370);
    msgd("%BUsage is [_dbutil] daklog <dbname> [-online]");
    return -1;
  };
  if (count <= 1) return usage(true);
  const char* db = nullptr;
  if (count == 2) {
    if (is(words[1], "-online")) return usage(false);
    db = words[1];
  } else if (count == 3) {
    if (is(words[1], "-online")) {
      db = words[2];
    } else if (is(words[2], "-online")) {
      db = words[1];
    } else {
      return usage(false);
    }
    u.toolMode |= 1;
  } else {
    return usage(false);
  }
  const std::string name = utDbBaseName(db);
  // "dir/" names no database; its log would be the folder's hidden ".lg".
  if (*lastComponent(name.c_str()) == '\0') {
    msgn(kMsgNameMissing);
    return -1;
  }
  b->dbName = drpoolcopy(b, name.c_str());
  u.databaseName.set(name);
  const std::string path = absoluteWith(name, ".lg");
  if (path.size() > kLogPathMax) {
    msgn(6914, {static_cast<int>(path.size()), static_cast<int>(kLogPathMax), path});
    return -1;
  }
  u.operand3.set(path);
  return 0;
}

// --- the tool word -----------------------------------------------------------------

namespace {

bool isStartupOption(const char* w) {
  if (w == nullptr || w[0] != '-' || std::strlen(w) > kMaxWordLen) return false;
  char word[kMaxWordLen + 1];
  std::strcpy(word, w);
  char opt[DASHOPT_BUFSIZE] = {};
  return utdashlookupkeep(word, opt) != nullptr;
}

// Whether the tool `tool` (its sub-command the word `subWord`) reads `w`
// when it stands after the tool's own words: the advice of 17147 holds
// only then.
bool toolTakesAfter(int tool, const char* subWord, const char* w) {
  switch (tool) {
    case kToolCompare:
      return is(w, "-Passphrase") || utlookup(w, kwspan(cmpdbOptions)) != 0;
    case kToolLog:
      return is(w, "-online");
    case kToolDelete:  // its words after the database are startup options
      return isStartupOption(w);
    case kToolCopy:  // copy options, and startup options after the target
      return (w[0] == '-' && (w[1] == 'A' || w[1] == 'N')) ||
             isAnyOf(w, {"-R", "-exact", "-relative", "-silent"}) || isStartupOption(w);
    case kToolBackup:  // its options anywhere, startup options after the device
      return isAnyOf(w, {"-bf", "-com", "-estimate", "-io", "-norecover", "-red", "-scan",
                         "-verbose", "-vs", "incremental"}) ||
             std::strncmp(w, "-incrementa", 11) == 0 || isStartupOption(w);
    case kToolRestore:
      return isAnyOf(w, {"-l", "-list", "-vf", "-vp"}) || std::strncmp(w, "-ve", 3) == 0 ||
             isStartupOption(w);
    case kToolStructure:
      break;
    default:
      return false;
  }
  if (subWord == nullptr) return false;
  int sub = utlookup(subWord, kwspan(mvstrctcmds));
  if (sub == 112 && is(subWord, "addonline")) sub = 121;
  if (sub != 0 && isAnyOf(w, {"-z", "-F"})) return true;  // counted by every sub-command
  switch (sub) {
    case 107: return isAnyOf(w, {"-blocksize", "-validate", "-threads", "-relative"});
    case 108: return isAnyOf(w, {"-blocksize", "-relative"});
    case 110: return isAnyOf(w, {"-extents", "-Passphrase"});
    case 112: return isAnyOf(w, {"-validate", "-threads", "-maxAreas", "-Passphrase"});
    case 121: return isAnyOf(w, {"-validate", "-threads", "-maxAreas"});  // a pass phrase is cleared
    case 116: return isAnyOf(w, {"-pf", "-Passphrase"});
    case 117: return isAnyOf(w, {"-relative", "-Passphrase"});
    case 109:
    case 111:
    case 113:
    case 114:
    case 115: return is(w, "-Passphrase");
    default: return false;
  }
}

}  // namespace

int dbusSearchMvdbCmd(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) break;
    const int code = utlookup(argv[i], kwspan(mvdbcmds));
    if (code == 0) continue;
    // After "-db" (or a leading part of it, the empty word included) the
    // word is a database name.
    const char* before = argv[i - 1];
    const size_t n = before != nullptr ? std::strlen(before) : 0;
    if (before != nullptr && n <= 3 && std::strncmp(before, "-db", n) == 0) return 0;
    return code;
  }
  return 0;
}

int dbusParseMvdbArgs(int argc, char** argv) {
  if (argc <= 1) {
    msgn(1370);
    msgn(1371);
    return -1;
  }
  if (argc == 2) {
    msgn(1370);
    return -1;
  }
  dbctl* b = curdbctl();
  dbutlctx* u = utilOf(b);
  if (u == nullptr) return -1;
  int tool = 0;
  int at = 0;  // the tool word's position
  const char* stray = nullptr;  // the first word before it that the walk does not read
  for (int i = 1; i < argc; ++i) {
    const char* w = argv[i];
    if (tool != 0) {
      switch (tool) {
        case kToolStructure: return dbusProstrctArgs(argc - at, &argv[at]);
        case kToolBackup: return dbusProbkupArgs(argc - at, &argv[at]);
        case kToolRestore: return dbusProrestArgs(argc - at, &argv[at]);
        case kToolCopy: return dbusProcopyArgs(argc - at, &argv[at]);
        case kToolCompare: return dbusCmpdbArgs(argc - at, &argv[at]);
        case kToolLog: return dbusPrologArgs(argc - at, &argv[at]);
        case kToolDelete: return dbusProstrctArgs(argc - at + 1, &argv[at - 1]);
        default: return -1;
      }
    }
    if (is(w, "-Z")) {
      if (crashWritesWord(w, i + 1 < argc ? argv[i + 1] : nullptr) != 0) return -1;
      ++i;
      continue;
    }
    if (is(w, "-z3")) {
      znfs = 1;
      continue;
    }
    const int code = utlookup(w, kwspan(mvdbcmds));
    if (code != 0) {
      // Only -Z and -z3 are read before the tool word; another word there
      // (-relative, a database name) would be dropped and the tool run
      // without it. The advice to give it after the tool's words only
      // where the tool reads it there: create refuses -silent, list drops
      // -relative.
      if (stray != nullptr) {
        const char* subWord = i + 1 < argc ? argv[i + 1] : nullptr;
        msgn(toolTakesAfter(code, subWord, stray) ? kMsgBeforeToolWord : kMsgBeforeToolWordNotTaken,
             {stray, w});
        return -1;
      }
      tool = code;
      at = i;
      u->commandCode = code;
      u->tableCode = code;
    } else if (stray == nullptr) {
      stray = w;
    }
  }
  if (tool == 0) {
    msgn(1372, {argv[1]});
    msgn(1371);
    return -1;
  }
  return 0;  // the tool word was the last word
}

}  // namespace dak
