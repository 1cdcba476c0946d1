// Parameter files, the start-up file, the early scan for -ininame and
// -zduz, the server-group property file, and the logging options with the
// logging set-up after the parse.
#include "driver/paramfile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/absent_props.h"
#include "driver/argglobals.h"
#include "driver/dashkws.h"
#include "driver/exit.h"
#include "driver/instpaths.h"
#include "driver/msg.h"
#include "driver/optimpl.h"
#include "driver/options.h"
#include "runtime/fileio.h"
#include "runtime/globals.h"
#include "runtime/paths.h"
#include "runtime/stream.h"
#include "runtime/tokenise.h"

namespace dak {

EnhLogCtx defaultEnhLogCtx;
EnhLogCtx* p_defaultEnhLogCtx = &defaultEnhLogCtx;

namespace {

// Raised by drpfile just before its read loop and lowered right after it, so it counts the files
// open above the current line.
int pfDepth = 0;  // parameter files being read, nested
char savename[kIniNameMax + 1] = "";

// Occurrences of the logging options (web mode counts only the first).
int nLogLevel = 0, nLogThreshold = 0, nLogEntryTypes = 0, nNumLogFiles = 0;

// Looked up afresh for each option, so a logging option parsed while argweb is still 0 follows the
// ordinary rules even if -web comes later in the words.
bool webMode() { return argweb != 0; }

// The copy includes the terminating NUL and comes from pgstpool, because the globals and the
// logging context keep the pointer after the parsed word is done with.
char* genCopy(const char* text) {
  size_t n = std::strlen(text);
  char* c = static_cast<char*>(ST_GET(pgstpool, static_cast<uint32_t>(n + 1)));
  std::memcpy(c, text, n + 1);
  return c;
}

// An empty string counts as blank too; a tab does not.
bool blankName(const char* s) {
  for (; *s; ++s)
    if (*s != ' ') return false;
  return true;
}

}  // namespace

// Also empties the kept initialisation-file name, so it has to run before drScanIni, not after it.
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
  // Exactly `length` bytes are copied, without relying on a NUL in the line; the terminator is
  // added separately in the extra byte.
  std::memcpy(text, line, static_cast<size_t>(length));
  text[length] = 0;
  // One slot more than the word limit, all null at first: drargs gets no count, so even a line of
  // 256 words needs a null entry to end the list.
  char* tokens[kPfMaxWords + 1] = {};
  const int n = utstparse(text, length, std::span<char*>(tokens, kPfMaxWords + 1), kPfMaxWords, 0);
  if (n == TOKENS_TOO_MANY) {
    msgn(1248);
    return -1;
  }
  if (n == TOKENS_OPEN) {
    msgn(1249);
    return -1;
  }
  if (n == 0) return 0;
  // A file's words never start a new first parse of their own.
  return drargs(tokens, (flags | DRA_NOSKIP) & ~(DRA_FIRST | DRA_CURRENT));
}

// The first line with a non-zero result stops the reading and becomes the result. The "(end .pf)"
// mark is recorded even then, but not for a file that was nested too deep or could not be opened.
int drpfile(const char* file, int flags) {
  if (!file) return -1;
  // Tested before the file is opened. The outermost file sees depth 0 and the sixteenth sees 15; a
  // seventeenth sees 16 and is refused.
  if (pfDepth >= kMaxPfDepth) {
    // A file that names itself, directly or through others, would be read
    // without end.
    msgd("%BParameter file %s is nested more than %i files deep; it is not read.",
         {file, kMaxPfDepth});
    return -1;
  }
  filex* f = nullptr;
  // A failed check leaves f null, so it ends in the same message 1247 as a failed open.
  if (utfchk(file, 4) == 0) f = fopenx(file, "r");
  if (!f) {
    msgn(1247, {file, errno});
    return -1;
  }
  // Saved rather than simply cleared afterwards: when a nested file ends, the refusal of pass
  // phrases must stay in force for the remaining lines of the file that named it.
  const int savedReject = RejectPassPhrase;
  RejectPassPhrase = 1;
  ++pfDepth;
  int result = 0;
  char line[kPfLineMax + 1];
  while (result == 0 && fgetsx(line, sizeof line, f))
    result = drpargs(line, static_cast<int>(std::strlen(line)), flags);
  --pfDepth;
  RejectPassPhrase = savedReject;
  fclosex(f);
  drAddParamToStr("(end .pf)", 1);
  return result;
}

int drstartpf(int flags) {
  std::string file;
  const char* env = std::getenv("DAKSTARTUP");
  if (env) {
    // 299 bytes still pass; 300 end the process.
    if (std::strlen(env) > static_cast<size_t>(kStartupEnvMax)) {
      msgd("The DAKSTARTUP environment variable exceeds its maximum length of %i bytes",
           {kStartupEnvMax});
      drexit(0, 2);
    }
    file = env;
  } else {
    InstPaths* ip = instPaths();
    // The installation directory may not have been worked out yet at this point, and the default
    // path is built from it.
    if (!ip->duzSet) drdpath(pgc);
    if (ip->duz.size() > static_cast<size_t>(kDuzPathMax)) {
      msgd("The DUZ environment variable exceeds it's maximum length of %i bytes (11001).",
           {kDuzPathMax});
      drexit(0, 2);
    }
    file = ip->duz + "/startup.pf";
  }
  // Recorded as though -pf had been given, and before the read, so the name precedes whatever the
  // file's own lines add.
  drAddParamToStr("-pf", 0);
  drAddParamToStr(file.c_str(), 2);
  return drpfile(file.c_str(), flags);
}

int drSetIniName(const char* name) {
  // The length test is what makes the strcpy fit: 260 bytes and the NUL fill savename's 261. A
  // refused name leaves the earlier one in place.
  if (!name || std::strlen(name) > static_cast<size_t>(kIniNameMax)) return -1;
  std::strcpy(savename, name);
  return 0;
}

// Points at the static buffer itself, so a later drSetIniName or drresetlogcounts changes the text
// the caller holds.
const char* drGetIniName() { return savename; }

int drScanIni(char** words) {
  if (!words || !words[0]) return 1;
  for (int i = 1; words[i]; ++i) {
    const char* w = words[i];
    if (w[0] != '-' || !w[1]) continue;
    char copy[DASHOPT_BUFSIZE + 1] = {};
    // At most DASHOPT_BUFSIZE bytes go into a zeroed buffer one byte larger, so the copy stays
    // terminated even when a long word is cut.
    std::strncpy(copy, w, DASHOPT_BUFSIZE);
    char opt[DASHOPT_BUFSIZE] = {};
    const kwtbl* row = utdashlookupkeep(copy, opt);
    if (!row || (row->code != opt_ininame && row->code != opt_zduz)) continue;
    const char* next = words[i + 1];
    // A following word that starts with "-" counts as a missing value: "-ininame -zduz x" gives
    // 1403 for -ininame and ends the scan.
    if (!next || next[0] == '-') {
      msgn(1403, {opt});
      return 0;
    }
    if (row->code == opt_ininame)
      drSetIniName(next);
    else
      instPaths()->zduz = next;
    // Steps over the value so that it is not examined as an option.
    ++i;
  }
  return 1;
}

int drProcessPropertyFile(dbctl* b, int) {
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
  // The order matters: the group's properties name the configuration that the next reader is asked
  // for. Each failure returns before anything in b is changed.
  if (ReadSrvrGrpProperties(file.c_str(), group, &groupProps, &error) != 0) {
    msgd("Error reading server group %s out of %r file %s, error %s",
         {group, file, error});
    return 1;
  }
  std::string config;
  // There is no early exit, so the last "configuration" entry wins; without one the name stays
  // empty.
  for (const auto& [name, value] : groupProps)
    if (name == "configuration") config = value;
  if (ReadConfigProperties(file.c_str(), config.c_str(), &configProps, &error) != 0) {
    msgd("Error reading configuration %s out of %r file %s, error %s",
         {config, file, error});
    return 1;
  }
  if (ReadDBProperties(file.c_str(), group, &dbProps, &error) != 0) {
    msgd("Error reading server group %s out of %r file %s, error %s",
         {group, file, error});
    return 1;
  }
  // `config` is local to this call, so b needs its own copy of the name.
  b->configName = drpoolcopy(b, config.c_str());
  // The readers of this system supply no values; with none there is no
  // server-type or IP-version text either.
  b->servtype = 3;
  argipver = 0;
  return 0;
}

// Returns 0 for an option that was applied or deliberately ignored, 1 for a refused value, and
// kNotMine for codes it does not handle.
int handlelogarg(const kwtbl* row, int32_t n, char* text, int, dbctl*) {
  EnhLogCtx& ctx = *p_defaultEnhLogCtx;
  switch (row->code) {
    case opt_logginglevel:
      // The count moves only in web mode: the first occurrence sees 0 and is applied, the second
      // sees 1, gets message 11064 and is ignored without failing the parse.
      if (webMode() && nLogLevel++ > 0) {
        msgn(11064, {"-logginglevel"});
        return 0;
      }
      arglogginglevel = n;
      ctx.level = n;
      if (webMode() && n > 0) ctx.enabled = 1;
      return 0;
    case opt_logappend:
      // Web mode always appends, whatever value was given.
      arglogappend = webMode() ? 1 : n;
      ctx.append = static_cast<uint8_t>(arglogappend);
      return 0;
    case opt_logthreshold:
      // Zero is accepted, 499999 is refused and 500000 is the smallest real threshold. The test
      // precedes the count, so a refused value does not use up web mode's single occurrence.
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
      if (ctx.hasEntryTypes) {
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
        // In web mode only the global is set; the context keeps its own number of files.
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
      // Only opt_OUTPUT redirects the context's log file; opt_dslog sets its own global alone.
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

// Without entry types, logging is switched off and the level is zeroed in both the context and the
// global, so the two agree. Message 11066 appears only if a non-empty list was asked for.
int drSetLogging(const char* entryTypes, int, int) {
  EnhLogCtx& ctx = *p_defaultEnhLogCtx;
  if (!ctx.hasEntryTypes) {
    if (entryTypes && *entryTypes) msgn(11066);
    ctx.enabled = 0;
    ctx.level = 0;
    arglogginglevel = 0;
    return 1;
  }
  return 0;
}

}  // namespace dak
