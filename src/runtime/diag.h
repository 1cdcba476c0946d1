// Diagnostics: the trace file with its header and symbolic stack traceback,
// the core dump of a fatal exit with the rotation of an old core file, the
// recorded command line, and the overlap-safe buffer copies.
//
// Trace file contract: created with mode 0600 (it holds the command line),
// opened for appending with synchronous data writes; it holds the line
// "QUORVANE stack trace as of " and the clock text, the command-line record
// (secret option values shown as "******"), "Startup parameters:" and the
// startup-parameter text, then one line per return address:
//   "#<n>   [0x<address>] <function>+0x<offset>  from <module>"
// or "[0x<address>] <module>" when no function symbol is found. Function
// names come from the symbol table of the file on disk that holds the
// address (the running executable or a shared library), read only when it
// is a regular file.
//
// Signal safety: `uttrace`, `uttraceback`, `dbut_uttrace` and the core
// routines use only system calls, fixed buffers and the dynamic linker's
// object list; they allocate nothing and use no stdio, so a signal handler
// may call them. The clock text uses the local-time offset taken when the
// command line was recorded (or the module was loaded).
#pragma once

#include <cstddef>
#include <cstdint>

#include <string>
#include <string_view>

namespace dak {

inline constexpr size_t kCommandLineSize = 1024;
// The warning that the recorded command line was cut (not the command).
inline constexpr int kMsgCommandLineCut = 17103;
inline constexpr size_t kSymNameSize = 256;  // buffer of find_symbol_name

// "command line not initialized" until utSetCommandLine.
extern char command_line[kCommandLineSize];

// Builds `command_line`: "Command line arguments are\n", each argument and
// a blank (secret option values masked), then two newlines. Arguments that
// would pass 1024 bytes are left out (with a message saying so).
void utSetCommandLine(int argc, const char* const* argv);
// The masking of secret option values in that record, a hook the driver
// fills at start-up with its option table's masking: `word` is one argument,
// `afterSecret` says the argument before named a secret option whose value
// is this word; the function returns the text to record and sets
// `*secretNext` when `word` names a secret option whose value is the next
// word. With no hook (null) the record masks conservatively: any argument
// that begins with "-p" or "-P", or that holds "pass" in any case, keeps
// its first two bytes and "******" replaces the rest, and "******" replaces
// the whole argument after it, so no secret is ever written in the clear.
using UtMaskWordFn = std::string (*)(std::string_view word, bool afterSecret,
                                     bool* secretNext);
void utSetMaskWord(UtMaskWordFn fn);
// The startup-parameter text (null clears it). Not copied: it must live on.
void utSetStartupParam(const char* text);
const char* utGetStartupParam();
// A function called with the trace's descriptor after the traceback.
using UtStackInfoFn = void (*)(int fd);
void utSetAdditionalStackInfo(UtStackInfoFn fn);
// The traceback's program name (null: unchanged).
void utSaveArgv(const char* name);

// Writes a trace to `path` (null: standard output).
void uttrace(const char* path);
// Writes the symbolic traceback of the calling stack to `fd`.
void uttraceback(int fd);
void dbut_uttraceback(int fd);

// Describes `addr` into `buf` (kSymNameSize bytes, terminated).
void find_symbol_name(char* buf, uintptr_t addr);
// The lowest function address in the symbol table of `path`, or -1.
int64_t getBaseAddr(const char* path);
// 1 when `name` is a file along PATH (its path in `buf`, at most 255 bytes
// and a terminator), else 0.
int searchWhich(const char* name, char* buf);
uintptr_t get_fnc_addr(uintptr_t value);

// Moves an old "core" of the current directory aside (to "core.<ddHHMMSS>"
// of its status-change time, or that name with ".1" to ".4"; when all are
// taken it stays), writes the process's trace file
// "daktrace.<pid>" and dumps core unless "-nocore" was given.
void utcore();
// Dumps core unless "-nocore": default SIGQUIT action, set-user-id rights
// given up, SIGQUIT sent to itself.
void utcore_dbe();
// As utcore with the engine's trace, always dumping core.
void dbut_utcore();
// The engine's trace to "daktrace.<pid>".
void dbut_uttrace();

// ---- overlap-safe copies --------------------------------------------------------

// Copies `count` bytes (areas may overlap); a negative count calls utcore
// and copies nothing.
void bufcop(void* dst, const void* src, long count);
void bufcopl(void* dst, const void* src, long count);
// Copies `count` 32-bit words, overlap-safe.
void utblkcp(void* dst, const void* src, long count);
// Moves the bytes of [start, end) by `shift` bytes (towards higher
// addresses when positive).
void bufmov(char* start, char* end, long shift);

}  // namespace dak
