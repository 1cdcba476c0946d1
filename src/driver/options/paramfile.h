// Parameter files (-pf), the start-up file, the early scan for -ininame and
// -zduz, the server-group property file and the logging set-up after the
// parse.
//
// Parameter-file lines: each read and parsed whole, at most kPfLineLimit
// bytes besides the newline (a longer line, or one holding a NUL byte, fails the file with
// 17141 or 17140 rather than being cut), split by the line tokeniser (runtime/tokenise.h:
// blanks, quotes, backslash and tilde escapes, "#" comments), at most 256
// words a line, each line parsed as option words. A pass phrase
// (-KeyStorePassPhrase) inside a file is refused and ignored. Files that
// name further files are read where they are named, nested at most
// kMaxPfDepth deep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/absent/absent_props.h"
#include "driver/dbctl.h"

namespace dak {

inline constexpr int kPfLineMax = 255;     // bytes of a logging entry-type list
inline constexpr int kPfLineLimit = 32768; // bytes of one parameter-file line
inline constexpr int kPfMaxWords = 256;    // words of one line
inline constexpr int kMaxPfDepth = 16;     // nesting of -pf files
inline constexpr int kIniNameMax = 260;    // bytes of the initialisation-file name
inline constexpr int kStartupEnvMax = 299; // bytes of DAKSTARTUP
inline constexpr int kDuzPathMax = 308;    // bytes of the installation directory

// Reads one parameter file: 0 when every line was accepted, the first
// non-zero line result otherwise, -1 when it cannot be opened (message 1247),
// a read of it fails (3543), a line holds a NUL byte (17140) or is longer
// than kPfLineLimit (17141), or it is nested too deep (the nesting limit's
// inline text).
int drpfile(const char* file, int flags);
// Called with each buffer a parameter file's bytes passed through (the
// line, the stream's buffer, the copy of a line refused before its words
// were parsed) just before it is released or given up; null: nothing.
// For tests, which look there for what a freed buffer would still show.
using PfReleaseHook = void (*)(const void* data, size_t size);
void drSetPfReleaseHook(PfReleaseHook hook);
// Splits one line into words and parses them: drargs's result, 0 for an
// empty line, -1 for too many words (1248) or an open quote or escape (1249).
int drpargs(char* line, int length, int flags);
// Reads the start-up file (DAKSTARTUP, else "startup.pf" in the
// installation directory); over-long names end the process with status 2.
int drstartpf(int flags);
// The early scan of the command line for -ininame and -zduz: 1, or 0 when
// one of them lacks its value (message 1403).
int drScanIni(char** words);
// Keeps the initialisation-file name: 0, or -1 when longer than 260 bytes.
int drSetIniName(const char* name);
const char* drGetIniName();
// Applies the server group's properties: 0 or 1. The readers
// (driver/absent/absent_props.h) supply name/value pairs: the group's
// "configuration" names the configuration to read; "serverType" ("4gl",
// "sql", "both"; message 14468 otherwise) and "ipver" ("IPv4", "IPv6";
// message 14467 otherwise) are read here; "serviceName" cancels single-user
// mode and, outside keep mode, is applied as -S with -N "TCP"; every name in
// the property table (propertyOptions) is applied as its option word would
// be (a switch only for the text "true"; "R" clears -R for "true"), with
// that option's checks and messages. Other names are ignored.
int drProcessPropertyFile(dbctl* b, int flags);
// The names a property reader may supply that are applied as options.
const char* const* propertyOptions(size_t* count);
// Replaces the property readers (null: the system's own); for tests.
using PropertyReader = int (*)(const char* file, const char* name, PropertyList* out,
                               std::string* error);
void drSetPropertyReaders(PropertyReader group, PropertyReader config, PropertyReader db);
// The logging set-up after the parse (with `level` above 0 the settings are
// applied): 1 when the default logging context cannot take them (this
// system: it has no entry-type table), else drSetLoggingCtx's result.
int drSetLogging(const char* entryTypes, int level, int unused);

// One entry type of a logging context: its name ("4GL", "4GL.Trans" ...) and
// the mask bits it selects.
struct LogEntryType {
  const char* name;
  uint64_t bits;
};

struct EnhLogCtx;
// The context's writer of log lines (none: nothing is written).
using EnhLogWriter = void (*)(EnhLogCtx* ctx, const char* line);

// The default logging context.
struct EnhLogCtx {
  const char* logFile = nullptr;
  int32_t level = 0;
  int32_t threshold = 0;
  uint8_t thresholdOn = 0;
  int32_t numFiles = 3;
  uint8_t append = 1;
  uint8_t enabled = 0;
  // The entry-type table (this system's default context has none).
  const LogEntryType* entryTypes = nullptr;
  int numEntryTypes = 0;
  bool allowEntryTypes = false;  // -logentrytypes is taken outside web mode
  bool allowLevel = false;       // the level may be set and lowered
  uint64_t mask = 0;             // the activated entry types' bits
  uint8_t levels[64] = {};       // per bit: the level of its entry type
  uint64_t ownLevelBits = 0;     // bits whose entry was given a level
  bool entryHasLevel = false;    // an entry type has a level above 1
  std::string activated;         // the activated entries, comma-separated
  EnhLogWriter writer = nullptr;
};
extern EnhLogCtx defaultEnhLogCtx;
extern EnhLogCtx* p_defaultEnhLogCtx;

// Applies the parse's logging settings to `ctx` (level 0: only enables a
// context that has a log file and a level): 0, or 1 without an entry-type
// table ("ERROR: Invalid logging context") or when an entry was refused.
int drSetLoggingCtx(EnhLogCtx* ctx, const char* entryTypes, int level);
// Checks the comma-separated entries (at most 255 bytes) against the table:
// "name", "name:level", "prefix.*" (every type named prefix or prefix.x);
// an unknown entry gives message 11069. The accepted entries make the
// activated list and the mask. 0, or 1 when an entry was refused.
int drValidateLogEntryTypes(EnhLogCtx* ctx, const char* entryTypes, int unused);
// Applies one entry's bits: 0, or 1 when refused (11072 without a level
// while the context's level is 1 or less, 11070 ":" without a level, 11071
// a level of 1 or less). The first accepted entry clears the mask and levels.
int drSetLoggingBitMask(EnhLogCtx* ctx, bool* first, uint64_t bits, const char* entry,
                        bool hasLevel, const char* levelText);

}  // namespace dak
