// Startup-option parsing: the word loop (`drargs`), value reading and
// checks, the two parameter strings, the options that name and reach a
// database, and the two completion steps (`drcargs`, `drcdbargs`).
#include "driver/options/options.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "client/numfmt.h"
#include "driver/options/argglobals.h"
#include "driver/commands/cmdparse.h"
#include "driver/options/dashkws.h"
#include "runtime/common.h"
#include "runtime/msg/msg.h"
#include "driver/options/optimpl.h"
#include "driver/options/paramfile.h"
#include "driver/options/secretopts.h"
#include "engine/env/dbenv.h"
#include "engine/env/dbcontext.h"
#include "runtime/namecheck.h"

namespace dak {

int Cmode = 0;
int QAmode = 0;
int RejectPassPhrase = 0;
char curarg[DASHOPT_BUFSIZE] = "";
dbctl* pdbc = nullptr;
int startParamProcess = 1;

namespace {

std::string pgStartParamStr;

constexpr int32_t kHostMax = 128;
constexpr int32_t kMaxBuffers = 1000000000;
constexpr int32_t kMaxLocks = 48806446;

int kindOf(const kwtbl* row) { return row->flags & ARG_KINDMASK; }
bool takesValue(const kwtbl* row) { return kindOf(row) != ARG_NOVALUE; }
bool isInteger(const kwtbl* row) {
  int k = kindOf(row);
  return k == ARG_POSINT || k == ARG_NONNEGINT || k == ARG_ANYINT;
}

// Strict integer reading: decimal with an optional sign, or hexadecimal
// after "0x"; the whole text, within 32 bits.
// kNumberOk, kNotANumber, or kOutOfRange for a well-formed number that no
// 32-bit integer holds.
enum { kNumberOk = 0, kNotANumber = 1, kOutOfRange = 2 };
constexpr int kMsgNumberRange = 17104;
constexpr int kMsgSecondCommand = 17139;

int readInteger(const char* s, int32_t* out) {
  if (!s || !*s) return kNotANumber;
  errno = 0;
  char* end = nullptr;
  long long v;
  if (s[0] == '0' && s[1] == 'x' && s[2]) {
    // Digits alone: the conversion would take a second "0x" as its prefix.
    if (std::strspn(s + 2, "0123456789abcdefABCDEF") != std::strlen(s + 2)) return kNotANumber;
    v = std::strtoll(s + 2, &end, 16);
  } else {
    const char* d = (*s == '-' || *s == '+') ? s + 1 : s;
    if (!std::isdigit(static_cast<unsigned char>(*d))) return kNotANumber;
    v = std::strtoll(s, &end, 10);
  }
  if (!end || *end) return kNotANumber;
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return kOutOfRange;
  *out = static_cast<int32_t>(v);
  return kNumberOk;
}

char* poolCopy(stpool* pool, const char* text, bool rent) {
  size_t n = std::strlen(text);
  auto len = static_cast<uint32_t>(n + 1);
  char* c = static_cast<char*>(rent ? ST_RENT(pool, len) : ST_GET(pool, len));
  std::memcpy(c, text, n + 1);
  return c;
}

void blank(char* p) {
  for (; *p; ++p) *p = ' ';
}

// Blanks, from word `from` on, each secret as the parse would have read it:
// one joined to its option (after any options without a value) and the
// word after a secret option that stands alone.
void blankSecretsFrom(char** words, int from) {
  bool valueNext = false;
  for (int k = from; words[k]; ++k) {
    char* w = words[k];
    if (valueNext) {
      blank(w);
      valueNext = false;
      continue;
    }
    const SecretWord sw = secretWord(w);
    if (sw.kind == SecretWord::Joined) blank(w + sw.optLen);
    valueNext = sw.kind == SecretWord::Next;
  }
}

const kwtbl* rowOf(int code) {
  for (int i = 0; i < argtblsize; ++i)
    if (dashkws[i].code == code) return &dashkws[i];
  return nullptr;
}

bool endsWith(const char* s, const char* suffix) {
  size_t n = std::strlen(s), m = std::strlen(suffix);
  return n >= m && std::strcmp(s + n - m, suffix) == 0;
}

// The options of Part "identity and reach of a database".
int handleidarg(const kwtbl* row, char* text, int flags, dbctl* b) {
  const bool keep = flags & DRA_KEEP;
  switch (row->code) {
    case opt_db: {
      if (endsWith(text, ".db")) text[std::strlen(text) - 3] = 0;
      b->dbName = text;
      b->physicalName = drpoolcopy(b, text);
      b->pdbpub->dbNameText = text;
      if (!b->userDbName) {
        const char* slash = std::strrchr(text, '/');
        b->userDbName = slash ? slash + 1 : text;
      }
      return 0;
    }
    case opt_ld:
      if (!(keep && b->userDbName)) b->userDbName = text;
      return 0;
    case opt_H:
      if (std::strlen(text) > kHostMax) {
        msgn(12113);
        return 1;
      }
      if (!(keep && b->hostName)) b->hostName = text;
      return 0;
    case opt_S:
      if (std::strlen(text) > kHostMax) {
        msgn(12094);
        return 1;
      }
      if (!(keep && b->serverName)) {
        b->serverName = text;
        b->singleUser = 0;
      }
      return 0;
    case opt_N:
      if (!(keep && b->networkType && *b->networkType)) b->networkType = text;
      return 0;
    case opt_Nd:
      b->ndText = text;
      return 0;
    case opt_DirectConnect:
      if (!b->serverName && b->dbType) {
        if (std::strcmp(b->dbType, "MSS") == 0) b->serverName = "4446";
        if (std::strcmp(b->dbType, "ODBC") == 0) b->serverName = "4444";
        if (std::strcmp(b->dbType, "ORA") == 0) b->serverName = "4445";
      }
      NoNameServer = 1;
      return 0;
    case opt_U:
      if (!(keep && *b->userId)) b->userId = text;
      return 0;
    case opt_P:
      if (!(keep && *b->password)) b->password = text;
      return 0;
    case opt_userid:
      if (!(keep && *b->useridText)) {
        b->useridText = drUnQuote(text);
        b->userId = "";
        b->password = "";
      }
      return 0;
    case opt_password:
      if (!(keep && *b->passwordText)) b->passwordText = drUnQuote(text);
      return 0;
    case opt_domain:
      if (!(keep && *b->domainText)) b->domainText = drUnQuote(text);
      return 0;
    case opt_KeyStorePassPhrase:
      if (RejectPassPhrase) {
        msgn(1610, {row->name});
        return 0;
      }
      b->keyStorePassPhrase = text;
      return 0;
    case opt_Passphrase:
      b->passPhrase = 1;
      return 0;
    case opt_pf:
      if (drpfile(text, flags | DRA_PFILE) != 0) return 1;
      b->parameterFile = drpoolcopy(b, text);
      return 0;
    case opt_cp:
      if (!(keep && b->cpName)) b->cpName = text;
      return 0;
    case opt_cpdb:
      if (!(keep && b->cpdbName)) b->cpdbName = text;
      return 0;
    case opt_dt:
      b->dbType = text;
      return 0;
    case opt_trig:
      b->trigName = text;
      if (endsWith(text, ".pl")) b->trigLibrary = 1;
      return 0;
    case opt_cache:
      if (!(keep && b->cacheFile)) b->cacheFile = text;
      return 0;
    case opt_Sn:
      if (!(keep && b->snName)) b->snName = text;
      return 0;
    case opt_DataService:
      if (!(keep && b->dataService)) b->dataService = text;
      return 0;
    case opt_Dsrv:
      if (b->dsrvText) {
        std::string joined = std::string(b->dsrvText) + "," + text;
        b->dsrvText = drpoolcopy(b, joined.c_str());
      } else {
        b->dsrvText = text;
      }
      return 0;
    case opt_1:
      if (!(b->userType & 0x12) && !b->serverName) {
        b->singleUser = 1;
        b->sharedMemoryFlag = 1;
      }
      return 0;
    case opt_RO:
      b->readOnly = 1;
      b->sharedMemoryFlag = 1;
      return 0;
    case opt_noshm:
      b->noSharedMemory = 1;
      b->sharedMemoryFlag = 1;
      return 0;
    case opt_a: {
      struct stat st {};
      if (::stat(text, &st) != 0 && !endsWith(text, ".ai")) {
        msgn(695, {"after-image", text});
        return 1;
      }
      b->aiFilePath = drpoolcopy(b, text);
      b->aiFilePath2 = drpoolcopy(b, text);
      return 0;
    }
    case opt_certstorepath:
      if (!optValueFits(text, kSslPathMax)) return 1;
      if (flags & DRA_PERDB)
        b->certStorePath = text;
      else
        pcertStorePath = text;
      return 0;
    case opt_C:
      // The words of a second -C would go to the first command, which
      // ignores or refuses them: the second command would never run.
      if (b->utilityContext && b->utilityContext->commandCode > 0) {
        const char* first = b->utilityContext->commandName.get();
        msgn(kMsgSecondCommand, {first ? first : ""});
        return 1;
      }
      Cmode = 1;
      return 0;
    case opt_QA:
      QAmode = 1;
      return 0;
    case opt_ininame:
      // A name past what is kept ended the parse without a word.
      if (!optValueFits(text, static_cast<size_t>(kIniNameMax))) return 1;
      return drSetIniName(text) == 0 ? 0 : 1;
    case opt_zduz:
      return 0;  // taken by the early scan
    default:
      return kNotMine;
  }
}

// The block being built, made when there is none yet.
dbctl* building() {
  if (!pdbc) {
    dbctl* saved = curdbctl();
    dbpub* savedPub = curdbpub();
    pdbc = dradbctl();
    p_dbctl = saved;
    p_dbpub = savedPub;
  }
  return pdbc;
}

// The places a secret's copy is kept until the dispatch wipes it. A copy
// that no place holds after its option is handled (one replaced by a later
// value, one refused or not kept) is never read again: it is wiped at
// once, or it stays in the clear in the pool for any core dump to show.
class SecretSlots {
 public:
  explicit SecretSlots(dbctl* b)
      : slots_{&b->password,          &b->passwordText,         &b->keyStorePassPhrase,
               &pargKeyStorePassword, &pargKeyAliasPassword,    &argproxypassword} {
    for (size_t i = 0; i < slots_.size(); ++i) before_[i] = *slots_[i];
  }
  void wipeUnheld(const char* copy) const {
    for (size_t i = 0; i < slots_.size(); ++i)
      if (before_[i] != *slots_[i]) wipeIfUnheld(before_[i]);
    wipeIfUnheld(copy);
  }

 private:
  // A place may hold the copy from its second byte on (a quote dropped).
  bool held(const char* text, size_t len) const {
    for (const char** s : slots_)
      if (*s && *s >= text && *s <= text + len) return true;
    return false;
  }
  void wipeIfUnheld(const char* text) const {
    const size_t len = text ? std::strlen(text) : 0;
    if (len == 0 || held(text, len)) return;
    // Every secret the parse keeps is its own copy (applyOption).
    explicit_bzero(const_cast<char*>(text), len);
  }
  std::array<const char**, 6> slots_;
  std::array<const char*, 6> before_{};
};

// One option with its value word (null when it takes none or none is left).
// Returns 0, 1 on failure, or 2 when the option was skipped (per-database
// mode) and its value word must be skipped too.
int applyOption(const kwtbl* row, char* valueWord, int flags) {
  if (row->code == opt_db && building()->dbName) {
    dbctl* saved = curdbctl();
    dbpub* savedPub = curdbpub();
    pdbc = dradbctl();
    p_dbctl = saved;
    p_dbpub = savedPub;
  }
  if (row->code == opt_SV) {
    msgn(1610, {row->name});
    return 1;
  }
  // A value in a word of its own is a word of the command line too: held
  // to the same length as the option words, or a path, name or number of
  // any length went on to the option (a temporary directory cut to its
  // first 253 bytes). A secret is blanked all the same.
  if (takesValue(row) && valueWord && std::strlen(valueWord) > kMaxWordLen) {
    const size_t len = std::strlen(valueWord);
    if (isSecretOption(row->name)) blank(valueWord);
    msgn(5901, {static_cast<int>(kMaxWordLen), static_cast<int>(len)});
    return 1;
  }
  dbctl* b = building();
  p_dbctl = b;
  p_dbpub = b->pdbpub;

  if ((flags & DRA_PERDB) && !(row->flags & ARG_PERDB) && row->code != opt_DirectConnect &&
      row->code != opt_certstorepath) {
    msgn(1402, {curarg});
    return takesValue(row) ? 2 : 0;
  }

  int32_t ivalue = 0;
  char* svalue = nullptr;
  if (takesValue(row)) {
    if (!valueWord) {
      msgn(1403, {curarg});
      return 1;
    }
    if (isInteger(row)) {
      if (drNumberWord(valueWord, curarg, INT32_MIN, INT32_MAX, &ivalue) != 0) return 1;
      if (kindOf(row) == ARG_POSINT || kindOf(row) == ARG_NONNEGINT) {
        if (ivalue < 0) {
          msgn(5049, {curarg});
          return 1;
        }
        if (ivalue == 0 && kindOf(row) == ARG_POSINT) {
          msgn(1404, {curarg});
          return 1;
        }
      }
      svalue = valueWord;
    } else {
      const bool secret = isSecretOption(row->name);
      const bool rent = row->flags & ARG_RENT;
      if (row->code == opt_certstorepath)
        svalue = poolCopy((flags & DRA_PERDB) ? b->pool : pgstpool, valueWord, false);
      else if (row->flags & ARG_DBPOOL)
        svalue = poolCopy(b->pool, valueWord, rent);
      else if ((row->flags & ARG_GENPOOL) || secret)
        // A secret is always copied: its word is blanked below.
        svalue = poolCopy(pgstpool, valueWord, rent);
      else
        svalue = valueWord;
      if (secret) blank(valueWord);
    }
  }

  const char* recorded = svalue;
  if (argdefusrtype == 4 && ((row->flags & ARG_PERDB) || row->code == opt_DirectConnect))
    drdbparam(row->flags, row, b, flags, recorded);
  if (!(flags & DRA_NORECORD)) drStartParamStr(row->flags, row, recorded);
  if (!svalue || !isSecretOption(row->name)) return handlearg(row, ivalue, svalue, flags) ? 1 : 0;
  SecretSlots slots(b);
  const int r = handlearg(row, ivalue, svalue, flags) ? 1 : 0;
  slots.wipeUnheld(svalue);
  return r;
}

// The row of the implied -db and of the bare AS.
const kwtbl* dbRow() {
  static const kwtbl* row = rowOf(opt_db);
  return row;
}

}  // namespace

int handlearg(const kwtbl* row, int32_t ivalue, char* svalue, int flags) {
  if (!row) return 0;
  dbctl* b = building();
  int r = handleidarg(row, svalue, flags, b);
  if (r == kNotMine) r = handledbarg(row, ivalue, svalue, flags, b);
  if (r == kNotMine) r = handleprocarg(row, ivalue, svalue, flags, b);
  if (r == kNotMine) r = handlelogarg(row, ivalue, svalue, flags, b);
  if (r == kNotMine) {
    msgn(1610, {row->name});
    return 0;
  }
  return r;
}

int drargs(char** words, int flags) {
  NoNameServer = 0;
  dbctl* savedCtl = curdbctl();
  dbpub* savedPub = curdbpub();
  int i = (flags & DRA_NOSKIP) ? 0 : 1;
  auto finish = [&](int result) {
    p_dbctl = savedCtl;
    p_dbpub = savedPub;
    // A refused word ends the parse: the secrets of the words it did not
    // read are blanked here, as the words it read had theirs.
    if (result == 1 && words && (i == 0 || words[0])) blankSecretsFrom(words, i);
    return result;
  };

  if (flags & DRA_FIRST) {
    pdbc = dradbctl();
    if (!(flags & DRA_NORECORD)) {
      pgStartParamStr.clear();
      pgStartParamStr.reserve(300);
      if (drstartpf(flags) != 0) return finish(1);
    }
  } else if (flags & DRA_CURRENT) {
    if (curdbctl()) pdbc = curdbctl();
  }
  if (!words) return finish(0);

  if (i == 1 && !words[0]) return finish(0);
  for (; words[i]; ++i) {
    char* w = words[i];
    if (!*w || std::strcmp(w, "-") == 0) continue;
    const size_t len = std::strlen(w);
    if (len > kMaxWordLen) {
      msgn(5901, {static_cast<int>(kMaxWordLen), static_cast<int>(len)});
      return finish(1);
    }
    if (w[0] != '-') {
      if (Cmode) {
        dbctl* b = building();
        druarg(*b->utilityContext, w, b->dbName, argzdelay);
        continue;
      }
      if (QAmode) {
        msgn(1610, {"-QA"});
        msgn(3656);
        return finish(1);
      }
      const kwtbl* as = lookupp(w, std::span<const kwtbl>(dashkws, argtblsize), KW_NOCASE);
      if (as && as->name[0] != '-') {
        std::snprintf(curarg, sizeof curarg, "%s", as->name);
        char* value = words[i + 1];
        if (value) ++i;
        if (applyOption(as, value, flags) == 1) return finish(1);
        continue;
      }
      if (building()->dbName) {
        msgn(301, {w});
        return finish(1);
      }
      std::snprintf(curarg, sizeof curarg, "%s", dbRow()->name);
      if (applyOption(dbRow(), w, flags) == 1) return finish(1);
      continue;
    }

    // An option word, possibly followed in the same word by a value or by
    // further option words.
    char* cur = w;
    while (cur && *cur) {
      Cmode = 0;
      char opt[DASHOPT_BUFSIZE] = {};
      const kwtbl* row = utdashlookupkeep(cur, opt);
      if (!row) {
        msgn(301, {cur});
        return finish(1);
      }
      std::memcpy(curarg, opt, sizeof curarg);
      char* rest = cur + std::strlen(opt);  // what the option left of the word
      char* next = nullptr;
      char* value = nullptr;
      bool valueFromNext = false;
      if (takesValue(row)) {
        if (*rest) {
          value = rest;
        } else {
          value = words[i + 1];
          valueFromNext = value != nullptr;
        }
      } else if (*rest) {
        // The rest becomes a further option word of its own, "-" and the
        // rest, in the general pool (the word itself stays as typed).
        const size_t n = std::strlen(rest);
        next = static_cast<char*>(ST_GET(pgstpool, static_cast<uint32_t>(n + 2)));
        next[0] = '-';
        std::memcpy(next + 1, rest, n + 1);
      }
      int r = applyOption(row, value, flags);
      // A joined value after options without a value was read from a copy
      // ("-1Px" gives "-Px"); the copy is blanked, the word as typed holds
      // the same bytes at its end.
      if (value && !valueFromNext && cur != w && isSecretOption(row->name))
        blank(w + std::strlen(w) - std::strlen(value));
      if (r == 1) return finish(1);
      if (valueFromNext) ++i;
      cur = next;
    }
  }
  return finish(0);
}

// ---- parameter strings -------------------------------------------------------

void drAddParamToStr(const char* text, int mode) {
  if (!startParamProcess || !text) return;
  if (mode == 0) {
    pgStartParamStr.assign(text);
    return;
  }
  pgStartParamStr += mode == 1 ? "," : " ";
  pgStartParamStr += text;
}

void drStartParamStr(int rowFlags, const kwtbl* row, const char* value) {
  if (!startParamProcess || !row) return;
  if (!pgStartParamStr.empty()) pgStartParamStr += ',';
  pgStartParamStr += row->name;
  if ((rowFlags & ARG_KINDMASK) != ARG_NOVALUE) {
    pgStartParamStr += ' ';
    if (isSecretOption(row->name))
      pgStartParamStr += kSecretMask;
    else
      pgStartParamStr += value ? value : "";
  }
}

const std::string& drGetStartParamStr() { return pgStartParamStr; }

void drdbparam(int rowFlags, const kwtbl* row, dbctl* b, int flags, const char* value) {
  if (!row || !b || row->code == opt_pf) return;
  if (flags & DRA_KEEP) {
    bool set = false;
    switch (row->code) {
      case opt_H: set = b->hostName != nullptr; break;
      case opt_P: set = b->password && *b->password; break;
      case opt_S: set = b->serverName != nullptr; break;
      case opt_DirectConnect: set = NoNameServer != 0; break;
      case opt_U: set = b->userId && *b->userId; break;
      case opt_ld: set = b->userDbName != nullptr; break;
      case opt_DataService: set = b->dataService != nullptr; break;
      default: break;
    }
    if (set) return;
  }
  std::string entry;
  if (b->paramLen) entry += ',';
  entry += row->name;
  if ((rowFlags & ARG_KINDMASK) != ARG_NOVALUE && !isSecretOption(row->name)) {
    entry += ' ';
    entry += value ? value : "";
  }
  const auto need = static_cast<uint32_t>(b->paramLen + entry.size() + 1);
  if (need > b->paramCap) {
    // Doubled, not grown by a fixed step: the pool keeps each outgrown
    // piece, so a step of 300 bytes made a long parameter file cost memory
    // in the square of its length.
    uint64_t cap = b->paramCap + std::max<uint64_t>({300, entry.size(), b->paramCap});
    if (cap < need) cap = need;
    if (cap > UINT32_MAX) cap = need;
    char* grown = static_cast<char*>(ST_RENT(b->pool, static_cast<uint32_t>(cap)));
    if (b->paramStr) {
      std::memcpy(grown, b->paramStr, b->paramLen + 1);
      ST_VACATE(b->pool, b->paramStr);
    }
    b->paramStr = grown;
    b->paramCap = static_cast<uint32_t>(cap);
  }
  std::memcpy(b->paramStr + b->paramLen, entry.c_str(), entry.size() + 1);
  b->paramLen += static_cast<uint32_t>(entry.size());
}

// ---- small helpers -------------------------------------------------------------

// The environment's prime table (engine/env/dbenv.h).
int32_t drgetprime(int64_t n) {
  const uint32_t clamped = n <= 0 ? 0 : n > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(n);
  return int32_t(dbGetPrime(clamped));
}

// Judged whole: a value past 16 bits is above the largest block size, not
// the block size of its low bits.
int32_t drVerBlksz(int32_t n) {
  if (n <= 511) {
    msgn(5991, {512, 1024});
    return 1024;
  }
  if (n > 8192) {
    msgn(5992, {8192, 8192});
    return 8192;
  }
  int k = 0;
  while ((n >> (k + 1)) > 0) ++k;
  const int32_t pow = 1 << k;
  if (pow != n) msgn(5993, {pow, static_cast<int>(n), k});
  return pow;
}

void drrestr(int code) {
  switch (code) {
    case opt_rx:
    case opt_rc:
      if (!(modtype & 0x20)) modrestr = modtype + 0x18;
      break;
    case opt_rs: restrlevel = 60; break;
    case opt_rp: restrlevel = 40; break;
    case opt_rg: restrlevel = 8; break;
    case opt_rq: restrlevel = 6; break;
    case opt_rr: restrlevel = 1; break;
    default: break;
  }
}

char* drUnQuote(char* text) {
  if (!text || text[0] != '"') return text;
  size_t n = std::strlen(text);
  if (n >= 2) text[n - 1] = 0;  // a lone quote has no last character to drop
  return text + 1;
}

void drresetparse() {
  drfreeall();
  pdbc = nullptr;
  Cmode = 0;
  QAmode = 0;
  RejectPassPhrase = 0;
  curarg[0] = 0;
  startParamProcess = 1;
  pgStartParamStr.clear();
  argMmValue = 0;
  drresetlogcounts();
  drresetargs();
  defaultEnhLogCtx = EnhLogCtx{};
}

// ---- completion ------------------------------------------------------------------

int drcargs(int flags) {
  if (arggw && !(argdefusrtype & 0x11)) {
    msgn(3663);
    return 1;
  }
  if (argMmValue) {
    if (argMmValue < 350 || argMmValue > 32600) {
      msgn(1109, {350, 32600});
      return 1;
    }
    const bool server = pdbc && ((pdbc->userType & 0x03) || (pdbc->userType >> 8) == 7);
    if (server)
      argsdmsg = argMmValue;
    else
      clsdmsg = argMmValue;
  }
  if (!arggw && pdbc && !pdbc->dbName) {
    if (flags & DRA_REQUIRE_DB) {
      msgn(940);
      return 1;
    }
    if (!pdbc->userDbName && !(flags & DRA_KEEPEMPTY)) {
      drfdbctl(pdbc);
      pdbc = nullptr;
    }
  }
  if (argsdbuf < 168 || argsdbuf > 32000) {
    msgn(1108, {168, 32000});
    return 1;
  }
  const char* d = argpdate ? argpdate : "";
  if (std::strlen(d) != 3 || !std::strchr(d, 'm') || !std::strchr(d, 'd') ||
      !std::strchr(d, 'y')) {
    msgn(299);
    return 1;
  }
  if (flags & DRA_FIRST) {
    if (!fmSetNumChars(cArgComma, cArgPeriod)) fmSetNumChars(",", ".");
  }
  sqlmode = ansisql ? 15 : 10;
  pc->divPrecision = static_cast<int16_t>(sqlmode);  // what division and ftod keep
  startParamProcess = 0;
  return 0;
}

int drNumberWord(const char* text, const char* what, int32_t low, int32_t high, int32_t* out) {
  int32_t n = 0;
  const int read = readInteger(text, &n);
  if (read == kNotANumber) {
    msgn(11996, {what});
    return 1;
  }
  if (read == kOutOfRange || n < low || n > high) {
    msgn(kMsgNumberRange, {text, what, low, high});
    return 1;
  }
  *out = n;
  return 0;
}

int drcdbargs(dbctl* b) {
  if (!b || !b->pdbpub) return 1;
  dbpub* p = b->pdbpub;
  const int32_t maxUsers = shmGetMaxUSRCTL();

  if (!b->dbName || std::strcmp(b->dbName, "QUORVANE OID") != 0) {
    if (utckdbname(b->dbName, b->singleUser, 0, b->dbType) != 0) return 1;
    if (!b->userDbName && b->dbName) {
      const char* slash = std::strrchr(b->dbName, '/');
      b->userDbName = slash ? slash + 1 : b->dbName;
    }
  }
  if (!p->integ) p->argR = 0;
  if (b->readOnly) {
    b->singleUser = 1;
    p->argR = 0;
  }
  if (b->singleUser) {
    b->noSharedMemory = 1;
    b->sharedMemoryFlag = 1;
  }
  if (b->userType & 0x02) {
    if (argserver == 1)
      b->servtype = 1;
    else if (argserver == 2 || b->noSharedMemory)
      b->servtype = 2;
    else
      b->servtype = 3;
    if (!b->noSharedMemory && argserver == 0)
      b->userType = static_cast<uint16_t>((b->userType & ~0x02) | 0x01);
  }

  p->totalUsers = p->users + p->maxServs;
  if (p->users < maxUsers) {
    ++p->users;
    ++p->totalUsers;
  }
  if (b->singleUser) p->users = p->totalUsers = 1;

  if (!b->dbType || std::strcmp(b->dbType, "QUORVANE") == 0) {
    if (p->bufNum == 0) p->bufNum = b->singleUser ? 255 : std::max(8 * p->users, 3000);
    p->bufNum = std::clamp(p->bufNum, 10, kMaxBuffers);
    if (p->buf2Num) {
      if (p->buf2Num > kMaxBuffers - p->bufNum) p->buf2Num = kMaxBuffers - p->bufNum;
      if (p->buf2Num < 10) p->buf2Num = 10;
    }
    if (p->privBufNum > p->bufNum / 4) p->privBufNum = p->bufNum / 4;
  }
  if (!p->hashGiven)
    p->hshPrim = drgetprime((static_cast<int64_t>(p->bufNum) + p->buf2Num) / 4);
  else if (p->hshPrim < 13)
    p->hshPrim = 13;

  p->numBIBufs = std::max<int16_t>(p->numBIBufs, b->singleUser ? 3 : 20);
  p->numAIBufs = std::max<int16_t>(p->numAIBufs, b->singleUser ? 5 : 20);

  if (p->cursors == 0) p->cursors = b->singleUser ? 20 : (p->users > 0 ? 4 * p->users : 60);
  if (p->cursors < 0) p->cursors = 999;
  if (p->cursors < 10) p->cursors = 10;

  if (p->locks > kMaxLocks) {
    msgn(649, {p->locks, kMaxLocks});
    p->locks = kMaxLocks;
  }
  if (p->locks < 32) p->locks = 32;
  if (!p->lockHashGiven)
    p->lckTblHsh = drgetprime(p->locks / 8);
  else if (p->lckTblHsh < 13)
    p->lckTblHsh = 13;

  if (p->omSize == 0) p->omSize = 1024;
  if (p->omSize > 65535) p->omSize = 65535;
  p->omHash = drgetprime(p->omSize / 4);
  if (p->omSize < p->omHash) p->omSize = p->omHash;
  if (p->ecSize == 0) p->ecSize = 1000;
  p->ecHash = drgetprime(p->ecSize / 4);
  if (p->ecSize < p->ecHash) p->ecSize = p->ecHash;

  if (p->delayedCommit < 0) {
    const bool broker = b->userType & 0x01;
    p->delayedCommit = (broker || (b->singleUser && argbatch && !sqlhli)) ? 3 : 0;
  }

  if (!(b->userType & 0x03)) {
    bool remote = b->userType & 0x08;
    if (b->singleUser || b->daSetting == 2) remote = false;
    if (b->serverName || NoNameServer || (b->networkType && *b->networkType) ||
        b->daSetting == 1)
      remote = true;
    if (remote) b->userType = static_cast<uint16_t>((b->userType & ~0x04) | 0x08);
    if (b->singleUser) b->userType = static_cast<uint16_t>(b->userType & ~0x04);
  }

  p->maxClient = argmaxusers;
  if (argbatch) b->userType = static_cast<uint16_t>(b->userType | 0x40);

  if (p->maxClnts == 0) {
    const int32_t perServer = p->maxServs - 1;
    p->maxClnts = perServer > 0 ? (p->totalUsers - 1) / perServer : p->totalUsers - 1;
    if (p->maxClnts < p->mnUsers) p->maxClnts = p->mnUsers;
  }

  if (argServerType && strcasecmp(argServerType, "4gl") == 0)
    b->servtype = 2;
  else if (argServerType && strcasecmp(argServerType, "sql") == 0)
    b->servtype = 1;
  else if (b->servtype != 1 && b->servtype != 2)
    b->servtype = 3;
  p->completed = 1;
  return 0;
}

}  // namespace dak
