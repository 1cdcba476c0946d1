// Routing of formatted messages and the entry points around it: `msgout`
// sends a text to the log and/or the terminal by its class flags and ends
// the process for a fatal class; the history keeps the last 25 messages;
// `msgGetData` / `msgSetData` read and set the instance's switches.
// `msgn`, `msgd`, `msgt`, `msgp` and `msgb` are declared in msg.h.
#pragma once

#include <cerrno>
#include <cstdint>

#include "runtime/msg/msginst.h"

namespace dak {

// Puts errno back on the way out of a message: a caller that issues one
// between a failing call and its look at errno (to test it, or to name the
// reason in a second message) must see the call's reason, not what the
// message file's read or the writers left there.
class MsgErrnoKeeper {
 public:
  MsgErrnoKeeper() : saved_(errno) {}
  ~MsgErrnoKeeper() { errno = saved_; }
  MsgErrnoKeeper(const MsgErrnoKeeper&) = delete;
  MsgErrnoKeeper& operator=(const MsgErrnoKeeper&) = delete;

 private:
  int saved_;
};

// Routes `text` by `flags`: 1 when the message was suppressed, else 0.
// Does not return for a fatal class.
int msgout(int flags, const char* text, int number);

// History of issued messages (rings of 25).
void msgSave(int number, const char* text);
int msgPrev(int k);               // number saved k messages ago (1-25), else 0
const char* msgPrevText(int k);   // text saved k messages ago, null above 25
// The number of msgout calls under way.
int msgRecursing();
// Writes an already formatted text again (history, terminal, echo).
int msgReIssue(int number, const char* text, int flags, int unused, int extra1,
               int extra2);

// msgGetData: 1 the message-file name, 2 the suppress-all-warnings byte's
// address, 7 the warning list's text; else null.
const void* msgGetData(int type);
// msgSetData: types 1 (reopen under a name), 2 (suppress all warnings),
// 3 (no terminal), 4 (session code page), 5 (terminal writer), 6 (log code
// page), 7 (warning list). 0, or -1 for an unknown type or a refused list.
// A null `data` turns a switch off (types 2, 3), gives the default (4 to
// 7: no code page, the built-in terminal writer, an empty list) or reopens
// by the usual search (1).
int msgSetData(int type, const void* data);

// Standard output refused a write for good (full, a disk error), or a
// listing found it closed: the terminal's texts go to standard error from
// here on, so that what says so reaches someone.
void msgTerminalToStderr();
// Standard output is a pipe its reader closed: from here on a message that
// stands on its own (its text ends with its number, "... (140).") goes to
// standard error, while the lines of a report, which the reader no longer
// wants, go on to the closed pipe (and are dropped there).
void msgTerminalPipeGone();

// Fills the exit slot (slot 5) that `procExit` ends the process through;
// null empties it.
void msgSetExitSlot(MsgExitHook hook);

// The code-page reader's conversion between two code pages: 0 with *handle
// set (null when none is needed), else its failure code. The code-page
// set-up installs it (the message layer sits below the code pages).
using MsgConvLookup = int (*)(const char* from, const char* to, const void** handle);
void msgSetConvLookup(MsgConvLookup lookup);
// The code-page engine's conversion of a text through a handle into `out`
// (`size` bytes, NUL after the result): its length, or -1 when it did not
// fit (out holds what fitted); a text the conversion refuses comes out
// unconverted. Installed with the lookup.
using MsgConverter = int (*)(const void* handle, const char* text, int len, char* out,
                             int size);
void msgSetConverter(MsgConverter convert);
// Converts through the installed converter; without one, or with a null
// handle, copies. The same answers as MsgConverter.
int msgConvert(const void* handle, const char* text, int len, char* out, int size);
// The terminal writer's conversion, session to terminal (null: none); the
// code-page set-up hands it over.
void msgSetTermConv(const void* handle);
// Drops every conversion handle the layer holds (the code-page reader was
// reset, so they are no longer valid); texts are then used unconverted
// until the next set-up.
void msgForgetConversions();

// Builds the conversion from the message file's code page to the session's
// (called after an open and when the session code page changes); none while
// no message file is open.
void msgRebuildConversion();

}  // namespace dak
