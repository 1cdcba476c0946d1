// Log writers: `logmsgw`, the message instance's log slot, hands a text to
// the best log available; `dblgm` writes the database log line itself when
// no storage-manager context exists; `dblgopn` / `dblgcls` open and close
// that log; `gwlgopn` / `drgwlgopn` name the gateway and data-server logs.
//
// Log line written by dblgm (at most 592 bytes before its newline):
//   "HH:MM:SS" local time, a blank, the writer prefix, the text, "\n".
// Writer prefix (dblgpfx), 11 bytes: a name padded with blanks, the user or
// server number right-aligned so its last digit is byte 8, ":" and a blank
// (e.g. "Usr    12: "); the padded name alone when no number is known.
// Date line (wrtdate), before the first line of a new day: "\n", 16 blanks
// and the 25-byte ctime text of the current time.
//
// Key brackets (dblpkys, dbmemlp, dballlp): a low and a high key item of one
// index, made on the typed-item stack, between which a scan reads every
// record of the index (kind 2) or those whose first key component is a
// given integer (kind 1). The low key ends in the component that sorts
// before every value (header 254), the high key in the one that sorts after
// every value (255).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace dak {

struct globcntxt;
struct ditem;
struct dbctl;

inline constexpr int kLogLineMax = 592;  // bytes of a log line before "\n"
inline constexpr int kLogPrefixLen = 11;

// What the log writers read of the current database control block. The
// control-block layer fills it as it opens and switches databases.
struct dblgctl {
  bool present = false;         // there is a current control block
  uint16_t userType = 0;        // the block's user type
  bool hasShm = false;          // the block has shared memory
  bool shmGone = false;         // that shared memory has gone
  bool hasServerRec = false;    // a server record exists
  int serverNum = 0;            // its number
  int serverKind = 0;           // its kind (3 = broker)
  int curUserNum = -1;          // number of the current user-control slot, -1 none
  bool singleUser = false;      // single-user session
  bool gateway = false;         // a gateway's control block
  bool gatewayBroker = false;   // ... in a gateway broker
  std::string serviceName;      // the gateway service
  bool hasStorageCtx = false;   // a storage-manager context exists
  bool hasLoggingCtx = false;   // a logging context is attached
  int logFd = -1;               // the database log
  bool logOpen = false;
  int32_t lastDay = 0;          // day of the last line (year*65536 + day of year)
  int timeReads = 0;            // time-reading counter
};

// The current control block's log view.
dblgctl* dblgCurrent();
// Points the log view at block `b` (no block when null). Without it the
// log writers see no database, and nothing reaches the database log.
void dblgFollow(const dbctl* b);

// Slot 1 of the message instance: 0 when the text was logged (or dropped in
// embedded-SQL mode), non-zero when the terminal must show it as well.
int logmsgw(globcntxt* gc, int logFlag, const char* text, int len, char end);
// Writes one log line without a storage context: 0 when written to the
// log file, -1 when not.
int dblgm(const char* text);
// Write the prefixes into `buf` (REQUIRES 11 bytes for dblgpfx, 80 for
// gwlgpfx); return their length.
int dblgpfx(char* buf);
int gwlgpfx(char* buf);
// Writes bytes to a descriptor: 0 when all were written, else -1 (the
// write routine reports a failure).
int wrtmsg(int fd, const char* text, int len);
// Writes the date line.
int wrtdate(int fd);
// Opens `name` + ".lg" for appending as the current block's log: 0 or -1.
int dblgopn(const char* name);
// Closes the current block's log when it is open.
void dblgcls();
// Opens the gateway log ("dataserv" in DSLOGDIR, else here, else
// "ds_<pid>"); its name with ".lg", or null.
const char* gwlgopn();
// The data-server log name (-dslog, DSLOGDIR, UNIQUE_DSLOG), or null.
const char* drgwlgopn(const char* dslog);

// The data-server logging context, rented from the control block's pool
// (400 bytes). Its writers are absent in this program: once set up and
// enabled it holds the name and settings and writes nothing.
struct dblogctx {
  char name[256];      // the log name
  int32_t fd;          // its descriptor: 0, since no writer opens the file
  int32_t numFiles;    // argnumlogfiles
  int32_t threshold;   // arglogthreshold
  uint8_t enabled;
  uint8_t rollOver;    // roll the log over at the threshold
  uint8_t pad[130];
};
static_assert(sizeof(dblogctx) == 400, "the logging context is 400 bytes");

// Sets up the data-server log of `b`: rents and attaches its logging
// context, names the log (drgwlgopn with the -dslog value) and enables it.
// Returns the context's descriptor, or -1 when no log name can be found
// (or it does not fit the context's 255 bytes), the context then detached.
int drgwinitlogging(dbctl* b);

// Key bracket record (160 bytes on the typed-item stack).
struct dbkeybkt {
  ditem* low;       // low key item
  ditem* high;      // high key item
  int32_t index;    // index number
  int32_t zero;     // 0
  int32_t table;    // the caller's table identification
  uint8_t rest[160 - 2 * sizeof(ditem*) - 12];
};
static_assert(sizeof(dbkeybkt) == 160, "a key bracket is 160 bytes");

inline constexpr int kKeyBracketList = 200;  // value bytes of each bracket key

// Pushes the low and the high key of index `index` on the typed-item stack
// and stores them at *low and *high. Kind 1: two components, `value` as an
// integer in sort-key form then the boundary; kind 2: the boundary only.
// 0, or -1 for another kind or a key that cannot be built (the stack is
// then back where it was).
int dblpkys(int index, int32_t value, ditem** low, ditem** high, int kind);
// The bracket of the records whose first key component equals `value`
// (kind 1), or of the whole index (kind 2), pushed behind its keys; null
// when the keys cannot be built.
dbkeybkt* dbmemlp(int32_t table, int index, int32_t value);
dbkeybkt* dballlp(int32_t table, int index);

// The clock the writers read (tests replace it); null restores time().
void dblgSetClock(time_t (*clock)());

}  // namespace dak
