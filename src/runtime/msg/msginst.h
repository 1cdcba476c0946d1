// The message instance: the one per-process record of the message layer.
// It holds the writer slots through which formatted texts leave (terminal,
// log, substitution hook, notifications), the host record the start-up
// hands over, the message-file fields of the lookup, the output switches,
// the history rings and the log code page.
//
// Class flags: the value `msgsub` returns and `msgout` routes by.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "runtime/msg/msg.h"

namespace dak {

struct globcntxt;

// ---- class flags ------------------------------------------------------------
inline constexpr int MSG_CORE = 0x0002;      // write a core file at the fatal exit
inline constexpr int MSG_LOWWARN = 0x0010;   // low-priority warning (%W9)
inline constexpr int MSG_OTHER = 0x0020;     // "other" class (%O); no routing effect
inline constexpr int MSG_WARNING = 0x0100;   // warning (%W)
inline constexpr int MSG_DEBUGALERT = 0x0200;  // added for the echo writer (-debugalert)
inline constexpr int MSG_SIGEXIT = 0x0400;   // the process is exiting by a signal
inline constexpr int MSG_TERMINAL = 0x1000;  // write to the terminal
inline constexpr int MSG_LOG = 0x2000;       // write to the log
inline constexpr int MSG_FATAL = 0x4000;     // end the process after output
inline constexpr int MSG_TEXT = 0x8000;      // text message (msgt); no routing effect

inline constexpr int kMsgOutMax = 511;   // text bytes of a formatted message
inline constexpr int kMsgBufSize = 512;  // formatted-text buffers
inline constexpr int kMsgRawMax = 400;   // bytes of an assembled message-file text
inline constexpr int kMsgHistory = 25;   // entries of each history ring
inline constexpr int kMsgMaxDepth = 10;  // nested lookups / outputs served

// ---- writer slots -----------------------------------------------------------
// Slot 0: writes a text to the terminal; `end` is the byte that ends the line
// (a newline, or a blank after "%M").
using MsgTermWriter = int (*)(globcntxt* gc, int flags, const char* text, int len,
                              char end, int number);
// Slot 1: offers a text to the log; 0 when it was logged, non-zero when not.
// `text` is the formatted text; the log-type marker ("%F", "%W" or "%I")
// follows its terminating NUL when msgsub left one.
using MsgLogWriter = int (*)(globcntxt* gc, int logFlag, const char* text, int len,
                             char end);
// Slot 2: serves "%K" and "%k": writes at `pos` (never past `end`) and
// returns the new position; `arg` is the argument it consumes (null when the
// caller passed none).
using MsgSubHook = char* (*)(char letter, char* pos, char* end, const MsgArg* arg);
using MsgNotify = void (*)();
using MsgPreExit = void (*)(int a, int b, int c);
using MsgExitHook = void (*)(int flags, int status);
using MsgEchoWriter = void (*)(void* handle, int flags, int number, const char* text);

// The overrides `msgLoad` copies over the template (null keeps the template's).
struct MsgSlots {
  MsgTermWriter terminal = nullptr;    // slot 0
  MsgLogWriter log = nullptr;          // slot 1
  MsgSubHook subst = nullptr;          // slot 2
  MsgNotify reopened = nullptr;        // slot 3
  MsgNotify alternate = nullptr;       // slot 4 (never called)
  MsgExitHook exitHook = nullptr;      // slot 5
  MsgPreExit preExit = nullptr;        // slot 6
  MsgEchoWriter echo = nullptr;        // slot 7
};

// What the host hands over at `msgLoad`.
struct MsgHost {
  void* common = nullptr;       // the session record
  int32_t logPlain = 0;         // offer class-less messages to the log writer
  void* errhanSlot = nullptr;   // the process's error-handler slot
  void* echoHandle = nullptr;   // set: the echo writer is called after output
  void* pvm_context = nullptr;  // the session's warning-list holder
};

struct msgInst {
  MsgSlots slots;
  MsgHost host;
  bool loaded = false;  // msgLoad has run (the start-up owns the layer)

  // Message-file fields (lookup).
  int fd = -1;                 // the open message file, -1 when none
  int depth = 0;               // message lookups under way
  int version = 0;             // format version of the header
  char cpName[21] = {};        // code page of the texts ("" = not converted)
  int highest = 0;             // highest message number, 0 = not known
  std::string sessCp;          // session code page (msgSetData type 4)
  bool convActive = false;     // a file-to-session conversion is in force
  const void* conv = nullptr;  // its handle (codepage/convert.h), null: none
  std::string fileName;        // the name under which the file was found

  int outDepth = 0;            // msgout calls under way
  bool noNewline = false;      // the last substitution saw "%M"
  uint8_t suppressAll = 0;     // drop every warning
  uint8_t noTerminal = 0;      // never write to the terminal
  uint8_t termToStderr = 0;    // the terminal's texts go to standard error
  uint8_t termPipeGone = 0;    // standard output's reader is gone: numbered messages to standard error
  bool historyOn = false;      // the host asks for the history

  std::array<int16_t, kMsgHistory> numHist{};
  int numPos = 0;
  std::array<char*, kMsgHistory> textHist{};
  int textPos = 0;

  std::string logCp;           // log code page (msgSetData type 6)
  bool logConvActive = false;  // a session-to-log conversion is in force
  const void* logConv = nullptr;  // its handle, null: none
  const void* termConv = nullptr;  // session to terminal (msgIomsgw), null: none
};

// The process's instance (it exists from the start; msgLoad fills it).
msgInst* findLogmsgInstance();

// Makes the instance from the template: each non-null override replaces its
// slot; the host record is copied. Returns 0.
int msgLoad(const MsgSlots* overrides, const MsgHost* host);

// The template's writers.
int msgIomsgw(globcntxt* gc, int flags, const char* text, int len, char end, int number);
int msgLogmsgw(globcntxt* gc, int logFlag, const char* text, int len, char end);
char* msgIomsgsub(char letter, char* pos, char* end, const MsgArg* arg);

}  // namespace dak
