// Parameter files, the start-up file, the early scan for -ininame and
// -zduz, the server-group property file, and the logging options with the
// logging set-up after the parse.
#include "driver/options/paramfile.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/absent/absent_props.h"
#include "driver/options/argglobals.h"
#include "driver/options/dashkws.h"
#include "driver/drexit.h"
#include "runtime/msg/instpaths.h"
#include "runtime/msg/msg.h"
#include "driver/options/optimpl.h"
#include "driver/options/options.h"
#include "runtime/fileio.h"
#include "runtime/globals.h"
#include "runtime/paths.h"
#include "runtime/realuser.h"
#include "runtime/stream.h"
#include "runtime/tokenise.h"

namespace dak {

EnhLogCtx defaultEnhLogCtx;
EnhLogCtx* p_defaultEnhLogCtx = &defaultEnhLogCtx;

namespace {

int pfDepth = 0;  // parameter files being read, nested
constexpr int kMsgPfLineNul = 17140;
constexpr int kMsgPfLineTooLong = 17141;
char savename[kIniNameMax + 1] = "";

// Occurrences of the logging options (web mode counts only the first).
int nLogLevel = 0, nLogThreshold = 0, nLogEntryTypes = 0, nNumLogFiles = 0;

bool webMode() { return argweb != 0; }

PfReleaseHook pfReleaseHook = nullptr;
constexpr int kMsgPfNoRealUser = 17883;

// Bytes that may hold a secret (a parameter file's line): wiped before
// they are freed, so that no core dump shows them.
class WipedBytes {
 public:
  explicit WipedBytes(size_t size) : data_(std::make_unique<char[]>(size)), size_(size) {}
  ~WipedBytes() {
    explicit_bzero(data_.get(), size_);
    if (pfReleaseHook) pfReleaseHook(data_.get(), size_);
  }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  char* data() { return data_.get(); }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_;
};

// A parameter file's stream, whose buffer is wiped before the close frees
// it: it holds the file's bytes, secrets among them.
struct PfStream {
  filex* f = nullptr;
  PfStream() = default;
  PfStream(const PfStream&) = delete;
  PfStream& operator=(const PfStream&) = delete;
  ~PfStream() {
    if (!f) return;
    if (f->base) {
      explicit_bzero(f->base, kFxReadSize);
      if (pfReleaseHook) pfReleaseHook(f->base, kFxReadSize);
    }
    fclosex(f);
  }
};

char* genCopy(const char* text) {
  size_t n = std::strlen(text);
  char* c = static_cast<char*>(ST_GET(pgstpool, static_cast<uint32_t>(n + 1)));
  std::memcpy(c, text, n + 1);
  return c;
}

bool blankName(const char* s) {
  for (; *s; ++s)
    if (*s != ' ') return false;
  return true;
}

}  // namespace

void drresetlogcounts() {
  nLogLevel = nLogThreshold = nLogEntryTypes = nNumLogFiles = 0;
  pfDepth = 0;
  savename[0] = 0;
}

int drpargs(char* line, int length, int flags) {
  if (!line || length <= 0) return 0;
  // The words outlive the line: options that keep a pointer to their word
  // must not see the next line read over it.
  char* text = static_cast<char*>(ST_GET(pgstpool, static_cast<uint32_t>(length + 1)));
  std::memcpy(text, line, static_cast<size_t>(length));
  text[length] = 0;
  char* tokens[kPfMaxWords + 1] = {};
  const int n = utstparse(text, length, std::span<char*>(tokens, kPfMaxWords + 1), kPfMaxWords, 0);
  if (n == TOKENS_TOO_MANY || n == TOKENS_OPEN) {
    // No word of the line is parsed, so none holds a place in the copy:
    // a secret there would stay in the pool until the process ends.
    explicit_bzero(text, static_cast<size_t>(length) + 1);
    if (pfReleaseHook) pfReleaseHook(text, static_cast<size_t>(length) + 1);
    msgn(n == TOKENS_TOO_MANY ? 1248 : 1249);
    return -1;
  }
  if (n == 0) return 0;
  // A file's words never start a new first parse of their own.
  return drargs(tokens, (flags | DRA_NOSKIP) & ~(DRA_FIRST | DRA_CURRENT));
}

void drSetPfReleaseHook(PfReleaseHook hook) { pfReleaseHook = hook; }

int drpfile(const char* file, int flags) {
  if (!file) return -1;
  if (pfDepth >= kMaxPfDepth) {
    // A file that names itself, directly or through others, would be read
    // without end.
    msgd("%BParameter file %s is nested more than %i files deep; it is not read.",
         {file, kMaxPfDepth});
    return -1;
  }
  PfStream in;
  int noIds = 0;    // the errno of a failed change to the real user's ids
  int openErr = 0;  // the errno of a failed open
  {
    // The real user names the file, and must be allowed to read it: the
    // open itself is made with the real user's rights, so that what is
    // allowed and what is read are the same file (a check of the name
    // before an open with the effective user's rights would read whatever
    // the name became in between, a link to a file only that user reads).
    const UtRealUserFileIds asRealUser;
    struct stat st {};
    if (!asRealUser.held()) {
      noIds = errno;
    } else if (utCheckFname(file) != 0) {
      // A name the file layer never opens (a line end, a wildcard): the
      // system's reason when it names nothing, else that it is no name for
      // a file here.
      errno = ::stat(file, &st) == 0 ? EINVAL : errno;
    } else {
      // Only a regular file: a FIFO or device would block the start-up.
      in.f = fopenxRegular(file, "r");
    }
    if (!in.f && errno == UT_ENOTREG) {
      // A directory is refused with the system's own reason.
      if (::stat(file, &st) == 0 && S_ISDIR(st.st_mode)) errno = EISDIR;
      else errno = UT_ENOTREG;
    }
    openErr = errno;
  }
  filex* f = in.f;
  if (!f) {
    // Said with the effective ids back: the message may go to a log only
    // they may write.
    if (noIds)
      msgn(kMsgPfNoRealUser, {file, noIds});
    else if (openErr == UT_ENOTREG)
      msgn(kMsgNotRegularFile, {file});
    else
      msgn(1247, {file, openErr});
    return -1;
  }
  const int savedReject = RejectPassPhrase;
  RejectPassPhrase = 1;
  ++pfDepth;
  int result = 0;
  // Each line is parsed whole: cut into pieces, a word split at a piece's
  // end would become two option words, and a NUL would end the line early,
  // dropping the options after it without a word. The buffer holds the
  // longest line and one byte more, so it never grows (a grown buffer
  // would leave its old bytes, a secret among them, in freed memory).
  WipedBytes line(static_cast<size_t>(kPfLineLimit) + 1);
  int lineNo = 0;
  for (;;) {
    size_t len = 0;
    // The limit is the line's own bytes: its newline, which the file's last
    // line may lack, does not count.
    int c = 0;
    bool ended = false;
    while (len <= static_cast<size_t>(kPfLineLimit) && (c = fgetcx(f)) >= 0) {
      if (c == '\n') {
        ended = true;
        break;
      }
      line.data()[len++] = static_cast<char>(c);
    }
    if (len == 0 && !ended) break;
    ++lineNo;
    if (len > static_cast<size_t>(kPfLineLimit)) {
      msgn(kMsgPfLineTooLong, {lineNo, file, kPfLineLimit});
      result = -1;
      break;
    }
    if (std::memchr(line.data(), 0, len)) {
      msgn(kMsgPfLineNul, {lineNo, file});
      result = -1;
      break;
    }
    result = drpargs(line.data(), static_cast<int>(len), flags);
    if (result != 0) break;
  }
  // A read that fails ends the lines as the file's end would: the options
  // after it would be dropped without a word.
  if (result == 0 && (f->flags & FX_ERROR)) {
    msgn(3543, {file, errno});
    result = -1;
  }
  --pfDepth;
  RejectPassPhrase = savedReject;
  drAddParamToStr("(end .pf)", 1);
  return result;
}

int drstartpf(int flags) {
  std::string file;
  const char* env = std::getenv("DAKSTARTUP");
  if (env) {
    if (std::strlen(env) > static_cast<size_t>(kStartupEnvMax)) {
      msgd("The DAKSTARTUP environment variable exceeds its maximum length of %i bytes",
           {kStartupEnvMax});
      drexit(0, 2);
    }
    file = env;
  } else {
    InstPaths* ip = instPaths();
    if (!ip->duzSet) drdpath(pgc);
    if (ip->duz.size() > static_cast<size_t>(kDuzPathMax)) {
      msgd("The DUZ environment variable exceeds it's maximum length of %i bytes (11001).",
           {kDuzPathMax});
      drexit(0, 2);
    }
    file = ip->duz + "/startup.pf";
  }
  drAddParamToStr("-pf", 0);
  drAddParamToStr(file.c_str(), 2);
  return drpfile(file.c_str(), flags);
}

int drSetIniName(const char* name) {
  if (!name || std::strlen(name) > static_cast<size_t>(kIniNameMax)) return -1;
  std::strcpy(savename, name);
  return 0;
}

const char* drGetIniName() { return savename; }

int drScanIni(char** words) {
  if (!words || !words[0]) return 1;
  // Each word is read as the option parse reads it (drargs): a value may be
  // joined to its option ("-zduz/opt/x"), options without a value may come
  // first in the same word ("-1-zduz/opt/x"), and the word after an option
  // that takes a value is that value, never an option of its own.
  for (int i = 1; words[i]; ++i) {
    const char* w = words[i];
    if (w[0] != '-' || !w[1] || std::strlen(w) > kMaxWordLen) continue;
    std::string cur(w);
    for (;;) {
      char opt[DASHOPT_BUFSIZE] = {};
      const kwtbl* row = utdashlookupkeep(cur.data(), opt);
      if (!row) break;
      const size_t optLen = std::strlen(opt);
      const bool joined = cur.size() > optLen;
      if ((row->flags & ARG_KINDMASK) == ARG_NOVALUE) {
        if (!joined) break;
        cur.erase(1, optLen - 1);
        continue;
      }
      const char* value = joined ? cur.c_str() + optLen : words[i + 1];
      if (!joined && value) ++i;
      if (row->code != opt_ininame && row->code != opt_zduz) break;
      if (!value || (!joined && value[0] == '-')) {
        msgn(1403, {opt});
        return 0;
      }
      if (row->code == opt_ininame)
        drSetIniName(value);  // a name too long is refused by the parse (17725)
      else
        instPaths()->zduz = value;
      break;
    }
  }
  return 1;
}

namespace {

PropertyReader readGroup = ReadSrvrGrpProperties;
PropertyReader readConfig = ReadConfigProperties;
PropertyReader readDb = ReadDBProperties;

// Property names applied as the option of the same name ("-" + name).
constexpr const char* kPropertyOptions[] = {
    "db", "aistall", "R", "bibufs", "G", "Mf", "bistall", "bithold", "B", "B2", "cplog",
    "cpcase", "cpcoll", "cpinternal", "convmap", "i", "cpdb", "directio", "hash", "L", "Ma",
    "maxport", "Mn", "Mpb", "n", "omsize", "Mi", "minport", "nap", "napmax", "pwwmax",
    "pwqdelay", "pwqmin", "pwscan", "pwsdelay", "semsets", "Mxs", "spin", "aiarcdircreate",
    "pinshm", "mux", "ssl", "nosessioncache", "Mpte", "Bpmax", "aiarcinterval", "maxAreas",
    "shmsegsize", "lkhash", "TXESkipLimit", "napinc", "napstep", "pica", "PendConnTime",
    "indexbase", "indexrangesize", "tablebase", "tablerangesize", "SQLStack", "SQLStmtCache",
    "SQLCursors", "SQLTempBuff", "SQLTempDisk", "SQLTempPgSize", "maxxids", "groupdelay", "hs",
    "aiarcdir", "classpath", "keyalias", "keyaliaspasswd", "H", "Mm"};

bool isKnownProperty(const std::string& name) {
  for (const char* p : kPropertyOptions)
    if (name == p) return true;
  return false;
}

// Parses option words as a parameter file's line would be.
int applyWords(std::vector<std::string> words, int flags) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(genCopy(w.c_str()));
  argv.push_back(nullptr);
  return drargs(argv.data(), (flags | DRA_NOSKIP) & ~(DRA_FIRST | DRA_CURRENT));
}

// Applies one supplied property; 0, or 1 when its option failed.
int applyProperty(dbctl* b, const std::string& name, const std::string& value, int flags) {
  const std::string option = "-" + name;
  char copy[DASHOPT_BUFSIZE + 1] = {};
  std::strncpy(copy, option.c_str(), DASHOPT_BUFSIZE);
  char opt[DASHOPT_BUFSIZE] = {};
  const kwtbl* row = utdashlookupkeep(copy, opt);
  if (!row) return 0;
  if ((row->flags & ARG_KINDMASK) == ARG_NOVALUE) {
    const bool on = value == "true";
    if (row->code == opt_R) {
      if (on && b->pdbpub) b->pdbpub->argR = 0;
      return on ? 0 : applyWords({option}, flags);
    }
    return on ? applyWords({option}, flags) : 0;
  }
  if (row->code == opt_charset) {
    if (applyWords({option, value}, flags) != 0) return 1;
    return applyWords({"-cpstream", value}, flags);
  }
  return applyWords({option, value}, flags);
}

}  // namespace

const char* const* propertyOptions(size_t* count) {
  if (count) *count = std::size(kPropertyOptions);
  return kPropertyOptions;
}

void drSetPropertyReaders(PropertyReader group, PropertyReader config, PropertyReader db) {
  readGroup = group ? group : ReadSrvrGrpProperties;
  readConfig = config ? config : ReadConfigProperties;
  readDb = db ? db : ReadDBProperties;
}

int drProcessPropertyFile(dbctl* b, int flags) {
  if (!b) return 1;
  std::string file;
  if (b->properties) {
    file = b->properties;
  } else {
    InstPaths* ip = instPaths();
    if (!ip->duzSet) drdpath(pgc);
    file = ip->duz + "/properties/conmgr.properties";
  }
  const char* group = b->servergroup ? b->servergroup : "";
  PropertyList groupProps, configProps, dbProps;
  std::string error;
  if (readGroup(file.c_str(), group, &groupProps, &error) != 0) {
    msgd("Error reading server group %s out of %r file %s, error %s",
         {group, file, error});
    return 1;
  }
  std::string config;
  for (const auto& [name, value] : groupProps)
    if (name == "configuration") config = value;
  if (readConfig(file.c_str(), config.c_str(), &configProps, &error) != 0) {
    msgd("Error reading configuration %s out of %r file %s, error %s",
         {config, file, error});
    return 1;
  }
  if (readDb(file.c_str(), group, &dbProps, &error) != 0) {
    msgd("Error reading server group %s out of %r file %s, error %s",
         {group, file, error});
    return 1;
  }
  b->configName = drpoolcopy(b, config.c_str());

  // Later readers override earlier ones: group, configuration, database.
  std::vector<std::pair<std::string, std::string>> props;
  for (const PropertyList* list : {&groupProps, &configProps, &dbProps})
    for (const auto& prop : *list) {
      auto same = std::find_if(props.begin(), props.end(),
                               [&](const auto& p) { return p.first == prop.first; });
      if (same != props.end())
        same->second = prop.second;
      else
        props.push_back(prop);
    }
  const std::string* serverType = nullptr;
  const std::string* ipver = nullptr;
  const std::string* mn = nullptr;
  bool haveMpb = false;
  for (const auto& [name, value] : props) {
    if (name == "serverType") {
      serverType = &value;
    } else if (name == "ipver") {
      ipver = &value;
    } else if (name == "serviceName") {
      b->singleUser = 0;
      if (!(flags & DRA_KEEP) && applyWords({"-S", value, "-N", "TCP"}, flags) != 0) return 1;
    } else if (isKnownProperty(name)) {
      if (name == "Mn") mn = &value;
      haveMpb = haveMpb || name == "Mpb";
      if (applyProperty(b, name, value, flags) != 0) return 1;
    }
  }
  if (mn && !haveMpb) {
    // -Mn 1 leaves no server per broker; -Mpb takes only values above 0.
    const long n = std::strtol(mn->c_str(), nullptr, 10);
    const long mpb = n < 1 ? 4 : n - 1;
    if (mpb >= 1 && applyWords({"-Mpb", std::to_string(mpb)}, flags) != 0) return 1;
  }

  b->servtype = 3;
  if (serverType) {
    if (strcasecmp(serverType->c_str(), "4gl") == 0)
      b->servtype = 2;
    else if (strcasecmp(serverType->c_str(), "sql") == 0)
      b->servtype = 1;
    else if (strcasecmp(serverType->c_str(), "both") == 0)
      b->servtype = 3;
    else {
      msgn(14468, {*serverType});
      b->servtype = 0;
    }
  }
  argipver = 0;
  if (ipver) {
    if (*ipver == "IPv6") {
      argipver = 1;
    } else if (*ipver != "IPv4") {
      msgn(14467, {*ipver});
      argipver = -1;
    }
  }
  return 0;
}

int handlelogarg(const kwtbl* row, int32_t n, char* text, int, dbctl*) {
  EnhLogCtx& ctx = *p_defaultEnhLogCtx;
  switch (row->code) {
    case opt_logginglevel:
      // Counted in every mode: the set-up after the parse asks whether it
      // was given at all.
      if (nLogLevel++ > 0 && webMode()) {
        msgn(11064, {"-logginglevel"});
        return 0;
      }
      arglogginglevel = n;
      ctx.level = n;
      if (webMode() && n > 0) ctx.enabled = 1;
      return 0;
    case opt_logappend:
      arglogappend = webMode() ? 1 : n;
      ctx.append = static_cast<uint8_t>(arglogappend);
      return 0;
    case opt_logthreshold:
      if (n != 0 && n < 500000) {
        msgn(11065, {500000, 2147483647});
        return 1;
      }
      if (webMode() && nLogThreshold++ > 0) {
        msgn(11064, {"-logthreshold"});
        return 0;
      }
      arglogthreshold = n;
      ctx.threshold = n;
      if (n != 0) ctx.thresholdOn = 1;
      return 0;
    case opt_logentrytypes:
      if (webMode()) {
        if (nLogEntryTypes++ > 0) {
          msgn(11064, {"-logentrytypes"});
          return 0;
        }
        arglogentrytypes = genCopy(text);
        return 0;
      }
      if (ctx.entryTypes && ctx.allowEntryTypes) {
        arglogentrytypes = genCopy(text);
        return 0;
      }
      msgn(11066);
      arglogentrytypes = nullptr;
      return 0;
    case opt_numlogfiles:
      if (n == 1) {
        msgn(11067);
        return 1;
      }
      if (n > 999999) {
        msgn(14416, {999999});
        return 1;
      }
      if (webMode()) {
        if (nNumLogFiles++ > 0) {
          msgn(11064, {"-numlogfiles "});
          return 0;
        }
        argnumlogfiles = n;
        return 0;
      }
      argnumlogfiles = n;
      ctx.numFiles = n;
      return 0;
    case opt_logfile:
      arglogfile = genCopy(text);
      ctx.logFile = arglogfile;
      return 0;
    case opt_clearlog:
      if (!webMode()) {
        arglogappend = 0;
        ctx.append = 0;
      }
      return 0;
    case opt_logname:
      argpububname = text;
      return 0;
    case opt_OUTPUT:
    case opt_dslog: {
      if (row->code == opt_OUTPUT && webMode()) return 0;
      const char** target = row->code == opt_OUTPUT ? &argsout : &argsout_ds;
      if (blankName(text)) {
        *target = nullptr;
        return 0;
      }
      if (utCheckFname(text) != 0) {
        msgn(11075, {text});
        return 1;
      }
      *target = genCopy(text);
      if (row->code == opt_OUTPUT) ctx.logFile = *target;
      return 0;
    }
    case opt_web:
      argweb = 1;
      ::sleep(1);
      return 0;
    default:
      return kNotMine;
  }
}

namespace {

bool given(const char* text) { return text && *text; }

// One line of the logging set-up, at most 399 bytes of it.
void writeLog(EnhLogCtx* ctx, const std::string& line) {
  if (ctx->writer) ctx->writer(ctx, line.substr(0, 399).c_str());
}

}  // namespace

int drSetLoggingBitMask(EnhLogCtx* ctx, bool* first, uint64_t bits, const char* entry,
                        bool hasLevel, const char* levelText) {
  int level = 0;
  if (!hasLevel) {
    if (ctx->level <= 1) {
      msgn(11072, {entry});
      return 1;
    }
  } else {
    if (!given(levelText)) {
      msgn(11070, {entry});
      return 1;
    }
    char* end = nullptr;
    const long v = std::strtol(levelText, &end, 10);
    if (*end || v <= 1) {
      msgn(11071);
      return 1;
    }
    level = static_cast<int>(std::min<long>(v, 255));
  }
  if (*first) {
    ctx->mask = 0;
    std::memset(ctx->levels, 0, sizeof ctx->levels);
    ctx->ownLevelBits = 0;
    *first = false;
  }
  ctx->mask |= bits;
  const int byDefault = std::max(ctx->level, 2);
  for (int bit = 0; bit < 64; ++bit) {
    if (!(bits & (uint64_t{1} << bit))) continue;
    ctx->levels[bit] = static_cast<uint8_t>(hasLevel ? level : std::min(byDefault, 255));
    if (hasLevel) ctx->ownLevelBits |= uint64_t{1} << bit;
  }
  if (hasLevel && level > 1) ctx->entryHasLevel = true;
  return 0;
}

int drValidateLogEntryTypes(EnhLogCtx* ctx, const char* entryTypes, int) {
  char text[kPfLineMax + 1] = {};
  std::strncpy(text, entryTypes ? entryTypes : "", kPfLineMax);
  int result = 0;
  bool first = true;
  ctx->activated.clear();
  char* save = nullptr;
  for (char* entry = strtok_r(text, ",", &save); entry; entry = strtok_r(nullptr, ",", &save)) {
    std::string name = entry;
    const char* levelText = nullptr;
    const size_t colon = name.find(':');
    const bool hasLevel = colon != std::string::npos;
    if (hasLevel) {
      levelText = entry + colon + 1;
      name.resize(colon);
    }
    const bool wild = name.size() > 2 && name.compare(name.size() - 2, 2, ".*") == 0;
    if (wild) name.resize(name.size() - 2);
    uint64_t bits = 0;
    bool found = false, hasSub = false;
    for (int i = 0; i < ctx->numEntryTypes; ++i) {
      const std::string type = ctx->entryTypes[i].name;
      bool match = type == name;
      if (wild && !match && type.size() > name.size() && type.compare(0, name.size(), name) == 0 &&
          type[name.size()] == '.') {
        match = true;
        hasSub = true;
      }
      if (match) {
        bits |= ctx->entryTypes[i].bits;
        found = true;
      }
    }
    if (!found) {
      msgn(11069, {entry});
      result = 1;
      continue;
    }
    if (wild && !hasSub)
      msgd("WARNING: %s has no sub-entrytypes but it will be enabled.", {name});
    if (drSetLoggingBitMask(ctx, &first, bits, entry, hasLevel, levelText) != 0) {
      result = 1;
      continue;
    }
    if (!ctx->activated.empty()) ctx->activated += ',';
    ctx->activated += entry;
  }
  return result;
}

int drSetLoggingCtx(EnhLogCtx* ctx, const char* entryTypes, int level) {
  if (!ctx || !ctx->entryTypes) {
    msgd("ERROR: Invalid logging context");
    return 1;
  }
  if (level == 0) {
    if (ctx->logFile && ctx->level > 0) ctx->enabled = 1;
    return 0;
  }
  int result = 0;
  if (given(entryTypes)) result = drValidateLogEntryTypes(ctx, entryTypes, 0);
  const bool levelGiven = nLogLevel > 0;
  if (ctx->allowLevel && (argsout || webMode()) && !levelGiven && ctx->level > 1 &&
      (!given(entryTypes) || !(ctx->ownLevelBits & 1)))
    ctx->level = 1;
  if (ctx->logFile && (ctx->level > 0 || ctx->entryHasLevel)) ctx->enabled = 1;
  writeLog(ctx, "Logging level set to = " + std::to_string(ctx->level));
  if (given(entryTypes)) {
    if (!ctx->activated.empty())
      writeLog(ctx, "Log entry types activated: " + ctx->activated);
    else
      writeLog(ctx, "No entry types are activated");
  }
  return result;
}

int drSetLogging(const char* entryTypes, int level, int) {
  EnhLogCtx& ctx = *p_defaultEnhLogCtx;
  if (!ctx.entryTypes) {
    if (given(entryTypes)) msgn(11066);
    ctx.enabled = 0;
    ctx.level = 0;
    arglogginglevel = 0;
    return 1;
  }
  if (level > 0) {
    if (!ctx.allowLevel) return 0;
    const bool levelGiven = nLogLevel > 0 && arglogginglevel > 0;
    if (!webMode() && !ctx.logFile && (given(entryTypes) || levelGiven)) {
      msgn(11068, {arglogginglevel, 0});
      level = 0;
      ctx.level = 0;
      arglogginglevel = 0;
    }
  }
  return drSetLoggingCtx(&ctx, entryTypes, level);
}

}  // namespace dak
