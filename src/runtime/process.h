// Child processes started by the library: a table of 20 entries that the
// SIGCHLD handling reaps, closing the pipe that led to each ended child, and
// the shell that runs a command in a child.
//
// Table contract (`subptbl`): 20 usable entries followed by a sentinel entry
// (`plastsubp`) that is never a child's. An entry is in use from `utfork`
// until `utwaitp` releases it; `ended` is set when a wait returned its child.
// `badpid` (process id -1) is returned when no child could be started. The
// table serves the main thread and the SIGCHLD handling, without a lock.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace dak {

struct subpent {
  int32_t pid;     // the child, 0 when free (and in the child itself)
  int32_t fd;      // pipe descriptor to close when the child ended, or -1
  uint8_t ended;   // a wait returned this child
  uint8_t inuse;   // from utfork until utwaitp
  int32_t status;  // the wait status once ended, else -1
};

inline constexpr int kMaxChildren = 20;

extern subpent subptbl[kMaxChildren + 1];
extern subpent* const plastsubp;  // the sentinel
extern subpent badpid;

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is
// closed (a command started by cron or a daemon with `<&- >&- 2>&-`), so
// that no file the process opens later takes one of them: a message or a
// question would otherwise write into, or read from, a database file.
// Call before any other file is opened. 0, or -1 when /dev/null cannot be
// opened (the descriptors then stay as they were).
int utOpenStdStreams();
// The descriptors utOpenStdStreams filled (bit 0 input, 1 output, 2 error):
// a stream the caller closed, whatever the command writes there is lost.
int utStdFilled();

// Makes the end of a child wait for its parent's wait: a SIGCHLD set to
// ignored (a disposition that survives exec, so a parent's choice) is set
// back to the default, and an action asking for no zombies loses that flag.
// Either way the kernel would reap children itself, and every wait of this
// program would find none and lose the status. 0, or -1 when the action
// could not be read or set (message 3693).
int utKeepChildStatus();
// Starts a child. In the parent: its entry (process id set); in the child:
// its entry with process id 0 (any pending alarm cancelled). `badpid` when
// the table is full (message 357) or the fork failed (message 358 with
// `report`). `pipefd` is closed by `utdeadp` once the child has ended.
subpent* utfork(int report, int pipefd);
// Waits for the entry's child, at most `secs` seconds when positive, then
// releases the entry. Returns the child's wait status when it ended, -1 when
// it did not (time limit, or no child left to wait for).
int utwaitp(subpent* ent, int secs);
// Reaps children that end within one second and closes their pipes; the
// entries stay in use until utwaitp.
void utdeadp();
// In a child: replaces the process by the shell ($SHELL, else "/bin/sh"),
// with "-c" and the command when it is not empty, else interactive. When
// the shell cannot be started: message 356, the system's error, status 1.
[[noreturn]] void utcmd(const char* command);

}  // namespace dak
