// Message substitution: turns a format (a message-file text or an inline
// format) and a typed argument list into the text to show, and reads the
// format's class directives into class flags (msginst.h).
//
// Directives: %% a "%"; class %B %L %G %g %W[digit] %O %M; strings %s %C %F
// %N (up to the first newline or NUL); integers %i %l %D (32-bit signed),
// %d %t %b (low 16 bits, signed), %p (32-bit unsigned), %x %X ("0x" and
// hexadecimal), %j %J (64-bit signed / unsigned), %c (one byte), %n (a
// descriptor and its file name or type); %e an error number with the
// system's text ("errno 21 (Is a directory)"; the number alone for 0 or a
// negative code); %E the current errno; %r a
// newline; %T blanks to the next multiple of 8; %K %k the substitution hook.
// Any other letter is copied with its "%". A "<comment>" right after a
// directive is dropped.
//
// An argument of the wrong kind, or a missing one, is shown as the
// placeholder "<?x>" (x the directive letter) and never read as another kind.
// Text arguments are shown as runtime/showtext.h says: control characters
// and bytes that are no character of the session code page as "\xNN".
//
// The output holds at most 511 bytes and a NUL, cut before the first
// character of the session code page that does not fit whole; with the log
// flag the type marker "%F", "%W" or "%I" follows that NUL when two bytes
// remain.
#pragma once

#include <span>

#include "runtime/msg/msg.h"

namespace dak {

// Substitutes `format` into `out` (REQUIRES 512 bytes); returns the class flags.
int msgsub(char* out, const char* format, std::span<const MsgArg> args);

}  // namespace dak
