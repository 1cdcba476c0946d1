// The tool form of the command line: a tool word (structure, backup,
// restore, copy, compare, database delete, log) followed by the tool's own
// positional arguments. `dbusSearchMvdbCmd` finds the tool word before
// anything else is parsed; `dbusParseMvdbArgs` hands the words to the
// tool's parser, which fills the utility context (driver/commands/utlctx.h) and the
// control blocks (driver/dbctl.h) of the current block and, for copy and
// compare, of the block chained behind it. Words after a tool's own
// arguments are startup options (driver/options/options.h).
//
// Tool-form fields of the utility context: databaseName (the database),
// commandCode (the tool), tableCode (the command-table row), operand3 (the
// second database, the structure description file, or the log path),
// operand4 (the structure-file path), operand1 (the area of "remove"),
// operand5 (the cluster parameter file), toolOptions (option bits),
// toolMode (copy, compare and log modes), the structure-tool fields, and
// passPhraseFlag.
//
// Results: 0 success; -1 a syntax error; 1 a refused restore argument; 3
// and 20 a database name refused by the name check; 4 a reserved name or
// any refused backup argument (after message 8563).
#pragma once

namespace dak {

// Tool codes.
inline constexpr int kToolCopy = 101;
inline constexpr int kToolBackup = 102;
inline constexpr int kToolRestore = 103;
inline constexpr int kToolCompare = 104;
inline constexpr int kToolDelete = 105;
inline constexpr int kToolStructure = 106;
inline constexpr int kToolLog = 134;

// Backup option bits (toolOptions).
inline constexpr int kBkIncremental = 0x1;
inline constexpr int kBkCompress = 0x2;
inline constexpr int kBkScan = 0x4;
inline constexpr int kBkNoRecover = 0x8;
inline constexpr int kBkEstimate = 0x10;
inline constexpr int kBkVerbose = 0x20;
// Restore option bits (toolOptions).
inline constexpr int kRsFullVerify = 0x1;
inline constexpr int kRsPartialVerify = 0x2;
inline constexpr int kRsList = 0x4;
inline constexpr int kRsVerbose = 0x8;
inline constexpr int kRsNewInstance = 0x10;
inline constexpr int kRsAlign = 0x20;

// The code of the first tool word among argv[1..argc-1], or 0; a tool word
// right after "-db" (or a leading part of it) is a database name, and then
// the line has no tool word.
int dbusSearchMvdbCmd(int argc, char** argv);

// Walks the words to the tool word ("-Z n" and "-z3" may come first) and
// runs its parser on the words from the tool word on. REQUIRES: argv[argc]
// is null and a current control block exists.
int dbusParseMvdbArgs(int argc, char** argv);

// The tool parsers: words[0] is the tool word (for the delete tool the word
// before "dakdel"); words[count] is null. Each returns 0 on success.
int dbusProstrctArgs(int count, char** words, int ignored = 0);
int dbusProbkupArgs(int count, char** words);
int dbusProrestArgs(int count, char** words);
int dbusProcopyArgs(int count, char** words);
int dbusCmpdbArgs(int count, char** words, int ignored = 0);
int dbusPrologArgs(int count, char** words);

}  // namespace dak
