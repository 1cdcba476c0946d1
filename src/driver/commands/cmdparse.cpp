// The command-word parser: the first -C word, then each later word by the
// rules of its command, with the small grammars of roll forward (and its
// time syntax), aimage query and epolicy.
#include "driver/commands/cmdparse.h"

#include <climits>
#include <cstring>

#include "driver/commands/cmdtable.h"
#include "driver/commands/cmdwords.h"
#include "driver/drexit.h"
#include "driver/options/options.h"
#include "runtime/msg/msg.h"
#include "runtime/datetime.h"
#include "runtime/numconv.h"
#include "runtime/strcase.h"
#include "schema/rcodekey.h"

namespace dak {

namespace {

// Taking the table by reference lets N be deduced, so the span handed to utlookup has the table's
// own length. Callers read a result of 0 as "not in this table".
template <size_t N>
int lookup(const char* word, const kwtbl (&table)[N]) {
  return utlookup(word, kwspan(table));
}

// The word's number, read whole within low..high; false after 11996 or
// 17104, the command refused. Read up to its first other byte, a number
// past 32 bits wrapped onto another (4294967297 was 1) and 10x gave 10:
// the command ran on an extent, a transaction or a count nobody typed.
bool numberWord(dbutlctx& u, const char* word, int32_t low, int32_t high, int32_t* out) {
  // A refused number clears commandCode, which druargStatus later turns into kCmdRefused. The
  // caller must still stop using the value when this returns false.
  if (drNumberWord(word, u.commandName.get(), low, high, out) == 0) return true;
  u.commandCode = 0;
  return false;
}

// An empty word is not a number. For "2024.a3" the digit run is 4 of 7 characters, so the answer
// is false.
bool allDigits(const char* word) {
  const size_t n = std::strlen(word);
  return n > 0 && std::strspn(word, "0123456789") == n;
}

bool sameWord(const char* word, const char* expected) { return sticmp(word, expected) == 0; }

// Index selections (and bulkload's description file) are kept in a 301-byte
// buffer. A longer word is refused, never cut: its first 300 bytes name
// another table, index or file, which the command would then work on.
void setIndexList(dbutlctx& u, const char* word) {
  const size_t n = std::strlen(word);
  if (n > kIndexListMax) {
    msgn(17725, {u.commandName.get(), static_cast<int>(n), static_cast<int>(kIndexListMax)});
    u.commandCode = 0;
    return;
  }
  u.indexList.set(word);
}

// Bits of the generic qualifier table into the qualifier; unknown is junk.
void prutBits(dbutlctx& u, const char* word) {
  // Bits are added with OR, so several qualifier words can follow one another in any order and a
  // repeated word changes nothing. tableCode is left alone: the command keeps its own row in
  // dbuttbl.
  const int code = lookup(word, prutoptns);
  if (code == 0) {
    junk_arg(u, word);
    return;
  }
  u.qualifier |= code;
}

// Aimage qualifier codes that are options, not table rows.
constexpr int kAiVerbose = 1001;
constexpr int kAiBuffered = 1002;
constexpr int kAiUnbuffered = 1003;
constexpr int kAiAudit = 1004;
constexpr int kAiExtent = 1005;
constexpr int kAiAioff = 75;
constexpr int kAiBegin = 76;
constexpr int kAiEmpty = 77;
constexpr int kAiEnd = 78;
constexpr int kAiQuery = 83;
constexpr int kAiBlockdump = 161;

// The qualifier read so far decides what the next word means. After aioff, query or blockdump,
// words belong to that qualifier's own grammar and never reach the lookup in utaiOptns; otherwise
// a word is a qualifier, an option, or the operand of "empty".
void aimageWord(dbutlctx& u, const char* word) {
  if (u.qualifier == kAiAioff) {
    const int bits = lookup(word, aioffOptions);
    if (bits == 0) {
      junk_arg(u, word);
      return;
    }
    u.aiOffOptions = static_cast<int16_t>(u.aiOffOptions | bits);
    return;
  }
  if (u.qualifier == kAiQuery) {
    if (rfQueryArgs(u, word) != 0) u.commandCode = 0;
    return;
  }
  if (u.qualifier == kAiBlockdump) {
    int32_t n = 0;
    // The upper limit INT16_MAX keeps the cast to the 16-bit field from losing anything.
    if (numberWord(u, word, 0, INT16_MAX, &n)) u.aiBlockdumpNumber = static_cast<int16_t>(n);
    return;
  }
  const int code = lookup(word, utaiOptns);
  switch (code) {
    case 0:
      if (u.qualifier == kAiEmpty) {
        // Digits alone are the extent's number, anything else its file: a
        // file 2024.a3 was taken for extent 2024.
        u.aiExtentNumber = 0;
        // "12" sets aiExtentNumber to 12 and leaves operand1 unset. A word with other characters,
        // or a number equal to 0, leaves the field at 0 and is stored as text in operand1.
        if (allDigits(word) && !numberWord(u, word, 0, INT32_MAX, &u.aiExtentNumber)) return;
        if (u.aiExtentNumber == 0) u.operand1.set(word);
        return;
      }
      junk_arg(u, word);
      return;
    case kAiVerbose:
      u.aiVerbose = 1;
      return;
    case kAiBuffered:
    case kAiUnbuffered: {
      // The dak:: prefix looks among the namespace's direct members first, so the table codes 1002
      // and 1003 declared above under the same names do not hide the mode values that are stored.
      const int32_t mode = code == kAiBuffered ? dak::kAiBuffered : dak::kAiUnbuffered;
      // Naming the same mode twice is accepted; only two different modes conflict. 0 means that no
      // mode was given yet.
      if (u.aiBufferMode != 0 && u.aiBufferMode != mode) {
        msgn(588);
        u.commandCode = 0;
        return;
      }
      u.aiBufferMode = mode;
      return;
    }
    case kAiAudit:
    case kAiExtent:
      return;
    default:
      break;
  }
  // This pair is tested before the general rule below so that it gets its own message, 576, in
  // place of 417.
  if ((code == kAiBegin && u.qualifier == kAiEnd) || (code == kAiEnd && u.qualifier == kAiBegin)) {
    msgn(576);
    u.commandCode = 0;
    return;
  }
  // druarg starts with tableCode equal to commandCode, so equality means no qualifier was read
  // yet. Repeating the same qualifier passes, since tableCode then equals code.
  if (u.tableCode != u.commandCode && u.tableCode != code) {
    junk_arg(u, word);  // a second, different qualifier
    return;
  }
  u.qualifier = code;
  u.tableCode = code;
}

void truncateWord(dbutlctx& u, const char* word) {
  // Qualifier 89 takes one operand. Storing it moves the command to row 90 of the table while the
  // qualifier stays 89; once operand1 is set, a further word is looked up as a qualifier again.
  if (u.qualifier == 89 && !u.operand1.has()) {
    u.operand1.set(word);
    u.tableCode = 90;
    return;
  }
  const int code = lookup(word, utTruncOptns);
  u.qualifier = code;
  u.tableCode = code;
  if (code == 0) junk_arg(u, word);
}

// The words come in a fixed order: first an option from utIdxRprOptns, which makes the qualifier
// nonzero, then the index selection. Once the selection is stored, further words are ignored.
void idxrprWord(dbutlctx& u, const char* word) {
  if (u.indexList.has()) return;
  if (u.qualifier == 0) {
    const int bits = lookup(word, utIdxRprOptns);
    if (bits == 0) {
      junk_arg(u, word);
      return;
    }
    u.qualifier |= bits;
    return;
  }
  setIndexList(u, word);
}

// The word-break compiler's rules number, which names the file it writes:
// decimal digits alone, from 1 to 255. Read as a number, a word past 32
// bits wrapped onto another number and a word with more than digits gave
// its digits, and the compiler wrote over that rules file.
int32_t rulesNumberWord(const char* word) {
  const size_t n = std::strlen(word);
  // At most 10 digits are converted, and 9999999999 still fits 64 bits, so the conversion cannot
  // overflow. A word that is not whole gets the value 0 and fails the same range test as a typed
  // 0. Leading zeros are accepted: "007" gives 7.
  const bool whole = n > 0 && n <= 10 && std::strspn(word, "0123456789") == n;
  const int64_t value = whole ? dbut_atoll(word, static_cast<int>(n)) : 0;
  if (value < 1 || value > 255) {
    msgn(3614);
    drexit(kExitNormal, 2);
  }
  return static_cast<int32_t>(value);
}

// The compilers' usage, said after the word that does not fit.
constexpr int kMsgCodePageCompilerUsage = 17702;
constexpr int kMsgCollationCompilerUsage = 17703;
constexpr int kMsgWordBreakCompilerUsage = 17704;

// A word past what a compiler takes is refused with its usage: ignored, a
// mistyped line (a third file, a word before the rules number's "calc")
// compiled something other than what was meant.
void compilerJunk(dbutlctx& u, const char* word, int usage) {
  junk_arg(u, word);
  msgn(usage);
}

// Shared by codes 24 and 31. Both take the definition file first; 24 takes nothing more, while 31
// goes on with the rules number and then "calc". Which word is expected next is read from the
// fields already filled, not from a counter.
void compilerWord(dbutlctx& u, const char* word) {
  if (!u.operand3.has()) {
    u.operand3.set(word);
    return;
  }
  if (u.commandCode != 31) {
    compilerJunk(u, word, kMsgCollationCompilerUsage);
    return;
  }
  // -1 means no number was read. rulesNumberWord returns 1 to 255 or ends the process, so this
  // branch is taken once and the next word can only be "calc".
  if (u.number == -1) {
    u.number = rulesNumberWord(word);
    return;
  }
  // The comparison is exact, so "CALC" is refused. The value 128 is what dbusWordBreakCompile
  // later tests to choose the calc form.
  if (u.wbreakCalc == 0 && std::strcmp(word, "calc") == 0) {
    u.wbreakCalc = 128;
    return;
  }
  compilerJunk(u, word, kMsgWordBreakCompilerUsage);
}

// The first two words are keys; for the re-key command each later word is a file that is processed
// at once, during parsing. The command function that runs afterwards only reads wordCount and the
// two result flags set here, so the flags and the count must stay in step with it.
void keyWord(dbutlctx& u, const char* word, const char* dbName) {
  const int32_t w = u.wordCount;
  if (u.commandCode == 26 && w >= 2) return;  // dbauthkey: two words
  ++u.wordCount;
  if (w == 0) {
    if (dbName != nullptr) u.databaseName.set(dbName);
    u.operand3.set(word);
    // The flags are cleared with the first key because they accumulate over the files that follow.
    u.rcodekeyResult = 0;
    u.rcodekeyUnavailable = 0;
    return;
  }
  if (w == 1) {
    u.operand4.set(word);
    return;
  }
  // Result 1 ends the process, so the files after this one are not tried. The other two results
  // only raise flags that later files do not lower: one success is enough for rcodekeyResult, and
  // one kRcodekeyUnavailable makes dbusRcodeKey fail even when other files succeeded, as it tests
  // that flag first.
  const int r = rcodekey(u.operand3.get(), u.operand4.get(), u.databaseName.get(), word);
  if (r == 1) drexit(kExitNormal, 2);
  if (r == 0) u.rcodekeyResult = 1;
  if (r == kRcodekeyUnavailable) u.rcodekeyUnavailable = 1;
}

// bigrow's one word, its count of clusters. Read as a number, another word
// gave 0 and a long one wrapped, and the run grew what nobody asked for.
void bigrowWord(dbutlctx& u, const char* word) {
  // The sign is split off so that "-5" can be told from a word that is no number: the first gets
  // message 6588 and ends the process, the second is junk.
  const bool negative = word[0] == '-';
  const char* digits = negative ? word + 1 : word;
  const size_t n = std::strlen(digits);
  const bool whole = n > 0 && std::strspn(digits, "0123456789") == n;
  // number is -1 until a count is stored, so a second word is refused here whatever it holds, a
  // negative number included.
  if (u.number != -1 || !whole) {
    junk_arg(u, word);
    return;
  }
  if (negative) {
    msgn(6588);
    drexit(kExitNormal, 2);
  }
  // More than 10 digits are not converted but replaced by INT32_MAX + 1, which the next test
  // refuses. Up to 10 digits fit 64 bits, so 2147483647 is accepted and 2147483648 is refused
  // instead of wrapping.
  const int64_t value = n > 10 ? int64_t{INT32_MAX} + 1 : dbut_atoll(digits, static_cast<int>(n));
  if (value > INT32_MAX) {
    junk_arg(u, word);
    return;
  }
  u.number = static_cast<int32_t>(value);
}

void twophaseWord(dbutlctx& u, const char* word) {
  if (u.qualifier == 0) {
    const int code = lookup(word, ut2phaseOptns);
    u.qualifier = code;
    u.tableCode = code;
    if (code == 0) msgn(2020);
    return;
  }
  // Only functions 93 and 98 take a number, and -1 stands for "not read yet". The full 32-bit
  // range is allowed in the read so that a negative number for 93 is answered by message 2012
  // below.
  if ((u.qualifier == 93 || u.qualifier == 98) && u.number == -1) {
    if (!numberWord(u, word, INT32_MIN, INT32_MAX, &u.number)) return;
    if (u.qualifier == 93 && u.number < 0) {
      msgn(2012);
      u.commandCode = 0;
      u.tableCode = 0;
    }
    return;
  }
  junk_arg(u, word);
}

// The order is function, then operand3, then operand4, the last only for function 100. Unlike
// convfileWord, this also sets tableCode, so the function word selects the row of dbuttbl that
// runs.
void convcharWord(dbutlctx& u, const char* word) {
  const int32_t w = u.wordCount++;
  if (w == 0) {
    const int code = save_function(u, word);
    u.qualifier = code;
    u.tableCode = code;
  } else if (w == 1) {
    u.operand3.set(word);
  } else if (w == 2 && u.qualifier == 100) {
    u.operand4.set(word);
  } else {
    junk_arg(u, word);
  }
}

// convfile: file, function, then [USING] the target code page.
void convfileWord(dbutlctx& u, const char* word) {
  const int32_t w = u.wordCount++;
  switch (w) {
    case 0:
      u.operand3.set(word);
      // 256 is kConvfileReport: a file name alone asks for the plain census, and the next word, if
      // there is one, replaces this value.
      u.qualifier = 256;
      return;
    case 1:
      u.qualifier = save_function(u, word);
      return;
    case 2:
      // Neither analyze (100) nor the plain census (256) takes a table, so a third word leaves the
      // switch and is refused as junk.
      if (u.qualifier == 100 || u.qualifier == 256) break;
      if (sameWord(word, "USING")) return;  // the next word is the code page
      u.operand4.set(word);
      // The table came without USING, so the count skips position 3 and a further word is junk.
      // With "FILE convert USING T" the count passes 2 for USING and T is stored at position 3.
      u.wordCount = 4;
      return;
    case 3:
      u.operand4.set(word);
      return;
    default:
      break;
  }
  junk_arg(u, word);
}

void biscanWord(dbutlctx& u, const char* word) {
  // Each option raises its own flag, so both may be given together; the qualifier stays 0.
  const int code = lookup(word, biscanOptions);
  if (code == 159) {
    u.biscanCheck = 1;
    u.qualifier = 0;
  } else if (code == 160) {
    u.biscanDisplay = 1;
    u.qualifier = 0;
  } else {
    junk_arg(u, word);
  }
}

void idxcompactWord(dbutlctx& u, const char* word) {
  if (!u.operand3.has()) {
    u.operand3.set(word);
    return;
  }
  int32_t n = 0;
  // The whole 32-bit range is read so that numbers such as 49 or -5 are answered by the
  // utilization text below. 50 and 100 themselves are accepted. Both kinds of refusal end the
  // process here instead of leaving it to druargStatus.
  if (!numberWord(u, word, INT32_MIN, INT32_MAX, &n)) drexit(kExitNormal, 2);
  if (n < 50 || n > 100) {
    msgd("%BIndex utilization parameter must be greater");
    msgd("%Bthan or equal to %d and less than or equal", {50});
    msgd("%Bto %d", {100});
    drexit(kExitNormal, 2);
  }
  u.idxcompactUtil = n;
}

// Three words form a condition, then comes either the directory or "AND", a second condition of
// three words' space and the directory. With AND, positions 4 and 5 fill operand7 and operand8,
// and position 6 fills operand3.
void dumpspecifiedWord(dbutlctx& u, const char* word) {
  const int32_t w = u.wordCount++;
  switch (w) {
    case 0: u.operand4.set(word); return;
    case 1: u.operand5.set(word); return;
    case 2: u.operand6.set(word); return;
    case 3:
      if (sameWord(word, "AND")) return;
      u.operand3.set(word);  // no second condition: this is the directory
      // The count is already 4 here, so adding 3 gives 7, past the last position: a word after the
      // directory is refused.
      u.wordCount += 3;
      return;
    case 4: u.operand7.set(word); return;
    case 5: u.operand8.set(word); return;
    case 6: u.operand3.set(word); return;
    default:
      junk_arg(u, word);
      msgn(10056);
      return;
  }
}

void replicationWord(dbutlctx& u, const char* word) {
  if (sameWord(word, "source")) {
    u.qualifier = 1;
    return;
  }
  if (sameWord(word, "target")) {
    u.qualifier = 2;
    return;
  }
  // junk_arg prints commandName, so it is set to the command word before the message is written.
  u.commandName.set(u.commandWord.view());
  junk_arg(u, word);
  drexit(kExitNormal, kCmdRefused);
}

void auditingWord(dbutlctx& u, const char* word) {
  if (u.wordCount++ == 0) {
    prutBits(u, word);
    return;
  }
  // Operands are filled before words are looked up: bit 16384 claims the next word for operand1,
  // then bit 256 claims one for operand3. With bit 512 set, whatever is left over is ignored.
  if ((u.qualifier & 16384) && !u.operand1.has()) {
    u.operand1.set(word);
  } else if ((u.qualifier & 256) && !u.operand3.has()) {
    u.operand3.set(word);
  } else if (u.qualifier & 512) {
    return;
  } else {
    prutBits(u, word);
    // This point is reached only while bit 512 is clear, so finding it set means the current word
    // added it. Given as the first word, it does not set auditDeactivate.
    if (u.qualifier & 512) u.auditDeactivate = 1;
  }
}

void aiarchiveWord(dbutlctx& u, const char* word) {
  // The table is asked first, so a word that matches an option is taken as one even where an
  // operand of qualifier 130 could stand.
  const int code = lookup(word, utaiArchiveOptns);
  if (code != 0) {
    u.qualifier = code;
    u.tableCode = code;
  } else if (u.qualifier == 130) {
    if (!u.operand3.has()) {
      u.operand3.set(word);
      // Resetting operand4 with the first operand leaves it set only if a second one follows. A
      // third operand would replace the second.
      u.operand4.reset();
    } else {
      u.operand4.set(word);
    }
  } else {
    msgn(12613, {word});
    u.commandCode = 0;
  }
}

void aiarchiverWord(dbutlctx& u, const char* word) {
  const int code = lookup(word, utaiArchiverOptns);
  // Qualifier 127 takes a text and 138 a whole number not below 0; under either, a repeated value
  // replaces the earlier one. A word that is no option under another qualifier is refused.
  if (code != 0) {
    u.qualifier = code;
    u.tableCode = code;
  } else if (u.qualifier == 127) {
    u.operand6.set(word);
  } else if (u.qualifier == 138) {
    numberWord(u, word, 0, INT32_MAX, &u.aiarchiverInterval);
  } else {
    msgn(12614);
    u.commandCode = 0;
  }
}

void idxactivateWord(dbutlctx& u, const char* word) {
  if (!u.operand3.has()) {
    u.operand3.set(word);
    return;
  }
  // The qualifier holds the option that is waiting for its value: 1 a text, 2 and 4 a count.
  // Storing the value sets it back to 0, so the next word is looked up as an option again. If the
  // field is already filled, the break sends the word to that lookup too.
  switch (u.qualifier) {
    case 1:
      if (u.operand4.has()) break;
      u.operand4.set(word);
      u.qualifier = 0;
      return;
    case 2:
    case 4: {
      int16_t& count = u.qualifier == 2 ? u.idxactRecs : u.idxactRefresh;
      if (count != 0) break;
      int32_t n = 0;
      // INT16_MAX as the limit makes the cast exact. The qualifier is cleared even when the number
      // is refused, as commandCode is 0 by then.
      if (numberWord(u, word, 0, INT16_MAX, &n)) count = static_cast<int16_t>(n);
      u.qualifier = 0;
      return;
    }
    default:
      break;
  }
  const int code = lookup(word, indexOptions);
  if (code == 0) {
    junk_arg(u, word);
    return;
  }
  u.qualifier = code;
}

void aiverifyWord(dbutlctx& u, const char* word) {
  const int code = lookup(word, utaiVerifyOptns);
  if (code == 0) {
    junk_arg(u, word);
    return;
  }
  u.qualifier = code;
  u.tableCode = code;
}

// --- epolicy -------------------------------------------------------------

constexpr int kEpManage = 1, kEpScan = 2, kEpView = 4, kEpAutostart = 8, kEpArea = 16,
              kEpIndex = 32, kEpLob = 64, kEpInfo = 256, kEpKeystore = 512, kEpTable = 1024;

// Both codes are cleared, and either one alone makes druargStatus refuse the command.
void epolicyRefused(dbutlctx& u, const char* word) {
  msgd("%s not recognized following -C %s %s",
       {word, u.commandName.get(), u.commandWord.get()});
  u.commandCode = 0;
  u.tableCode = 0;
}

void epolicyObjectName(dbutlctx& u, const char* word) {
  // The name goes to the operand of the object kind chosen by an earlier word, so
  // epolicyLastSelection must still hold that kind and not the sub-command.
  switch (u.epolicyLastSelection) {
    case kEpTable: u.operand5.set(word); return;
    case kEpArea: u.operand4.set(word); return;
    case kEpIndex: u.operand6.set(word); return;
    case kEpLob: u.operand7.set(word); return;
    case kEpKeystore:
    case kEpAutostart:
      // Under view, a keystore or autostart selection takes no name and the word is refused; under
      // the other selections the word is ignored.
      if (u.qualifier & kEpView) {
        junk_arg(u, word);
        u.tableCode = 0;
      }
      return;
    default:
      junk_arg(u, word);
      u.commandCode = 0;
      u.tableCode = 0;
      return;
  }
}

// wordCount is the stage: 0 the selection, 1 the object kind, 2 the sub-command, 3 the object's
// name. Manage with a table goes through all four, leaving the qualifier at 1,
// epolicyLastSelection at 1024, then the sub-command and the name in operand5. Scan and view have
// no sub-command, so their name comes at stage 2.
void epolicyWord(dbutlctx& u, const char* word, int32_t delay) {
  const int32_t w = u.wordCount;
  if (w == 3) {
    epolicyObjectName(u, word);
    return;
  }
  if (w == 2 && (u.qualifier & (kEpScan | kEpView))) {
    // Moving to stage 3 sends any further word to epolicyObjectName as well.
    u.wordCount = 3;
    epolicyObjectName(u, word);
    return;
  }
  if (w == 2) {
    const int code = lookup(word, epolicySubOptions);
    if (code == 0) {
      msgd("%BNot a recognized epolicy sub command selection.");
      junk_arg(u, word);
      u.commandCode = 0;
      u.tableCode = 0;
      return;
    }
    // The check needs wordCount still at 2, because epolicyArgs matches the sub-command with the
    // object kind only at that stage.
    if (epolicyArgs(u, word, code) != 0) {
      epolicyRefused(u, word);
      return;
    }
    u.epolicySubCommand = static_cast<int16_t>(code);
    u.wordCount = 3;
    return;
  }
  const int code = lookup(word, epolicyOptions);
  if (code == 0) {
    epolicyRefused(u, word);
    msgd("%BNot a recognized epolicy command selection.");
    return;
  }
  if (u.qualifier == 0) {
    u.qualifier = code;
    if (w == 0) {
      if (delay != 0) u.delay = delay;
      // The first word must be one of the four selections that can open the command; an object
      // kind such as table or area is refused here.
      if (code != kEpManage && code != kEpScan && code != kEpView && code != kEpInfo) {
        junk_arg(u, word);
        u.tableCode = 0;
        return;
      }
      // epolicyArgs, which records the bits of later words, is not called for the first word, so
      // info is recorded here.
      if (code == kEpInfo) u.selectionBits |= kEpInfo;
      u.commandWord.set(word);
    } else if (epolicyArgs(u, word, code) != 0) {
      epolicyRefused(u, word);
      return;
    }
  } else if (epolicyArgs(u, word, code) != 0) {
    epolicyRefused(u, word);
    return;
  }
  u.epolicyLastSelection = static_cast<int16_t>(code);
  ++u.wordCount;
}

}  // namespace

// --- the sub-grammars ----------------------------------------------------

void junk_arg(dbutlctx& u, const char* word) {
  // This only reports and marks the command refused. It returns to the caller, which must leave
  // its own branch; the process ends here only where a caller adds drexit.
  msgn(417, {word, u.commandName.get()});
  u.commandCode = 0;
}

int save_function(dbutlctx& u, const char* word) {
  const int code = lookup(word, utConvCharOptns);
  if (code == 0) {
    msgn(3684, {word});
    u.commandCode = 0;
  }
  return code;
}

// Returns the length of the whole digit run, even when the copy in out is cut to fit, so the
// caller can refuse a run that is too long. For "2024:03" it copies "2024", returns 4 and sets
// atEnd to false.
int nextTimeComponent(char* out, size_t outSize, const char* text, bool* atEnd) {
  size_t n = 0;
  while (text[n] >= '0' && text[n] <= '9') ++n;
  if (atEnd != nullptr) *atEnd = text[n] == '\0';
  if (n == 0 || outSize == 0) {
    if (outSize > 0) out[0] = '\0';
    return 0;
  }
  const size_t kept = n < outSize - 1 ? n : outSize - 1;
  std::memcpy(out, text, kept);
  out[kept] = '\0';
  return static_cast<int>(n);
}

// Reads year:month:day:hour:minute:second and returns 0 after a message when the text is refused.
// The longest valid form has 4 + 5 * 2 digits and 5 colons, 19 characters, so 20 or more are
// refused at once and the 20-byte digit buffer below holds any run.
time_t stringToTime(const char* text) {
  if (std::strlen(text) >= 20) {
    msgn(6636, {text});
    return 0;
  }
  struct Component {
    int msg;
    int minDigits, maxDigits;
    int low, high;
  };
  static constexpr Component kParts[6] = {
      {6637, 4, 4, 1990, 3000}, {6639, 1, 2, 1, 12}, {6643, 1, 2, 1, 31},
      {6646, 1, 2, 0, 23},      {6648, 1, 2, 0, 59}, {6651, 1, 2, 0, 59},
  };
  int values[6] = {};
  const char* p = text;
  for (int i = 0; i < 6; ++i) {
    char digits[20];
    bool atEnd = false;
    const int n = nextTimeComponent(digits, sizeof digits, p, &atEnd);
    const Component& c = kParts[i];
    // An empty component gives n = 0, below every minimum, so the conversion after this test sees
    // at least one digit.
    if (n < c.minDigits || n > c.maxDigits) {
      msgn(c.msg, {text});
      return 0;
    }
    values[i] = atoin(digits, n);
    if (values[i] < c.low || values[i] > c.high) {
      msgn(c.msg, {text});
      return 0;
    }
    // Digits only: each component ends with ":" and the last with the
    // text; a text that ends early lacks the next component.
    const char next = p[n];
    if (i == 5 ? next != '\0' : next != ':') {
      // If the text ended here, i is below 5, since the end is what the last component requires; i
      // + 1 therefore stays inside the table. "2024:03" stops after the month and gets the day's
      // message, 6643.
      msgn(next == '\0' ? kParts[i + 1].msg : c.msg, {text});
      return 0;
    }
    p += n + 1;
  }
  struct tm tm = {};
  // struct tm counts years from 1900 and months from 0, so 2024:03 becomes 124 and 2.
  tm.tm_year = values[0] - 1900;
  tm.tm_mon = values[1] - 1;
  tm.tm_mday = values[2];
  tm.tm_hour = values[3];
  tm.tm_min = values[4];
  tm.tm_sec = values[5];
  // A negative value is the C library's way of saying that it is not known whether daylight saving
  // time applies.
  tm.tm_isdst = -1;
  const time_t t = utTmToTime(&tm);
  if (t > time(nullptr)) {
    msgn(6654, {text});
    return 0;
  }
  return t;
}

int rfArgs(dbutlctx& u, const char* word, int code) {
  constexpr int kEndtime = 1, kEndtrans = 2, kOplock = 32, kOpunlock = 64;
  // Locking and unlocking exclude each other whichever comes first. The returned 1 becomes message
  // 417 in druarg.
  if ((code == kOplock && (u.selectionBits & kOpunlock)) ||
      (code == kOpunlock && (u.selectionBits & kOplock)))
    return 1;
  if (code != 0) {
    u.selectionBits |= code;
    return 0;
  }
  // A word with code 0 is a value for an option read earlier. A field of 0 means that the value is
  // still owed, so each is taken once; if both are owed, the time is read first. A word that
  // nothing waits for is refused at the end.
  if ((u.selectionBits & kEndtime) && u.rfEndTime == 0) {
    const time_t t = stringToTime(word);
    if (t == 0) return 1;
    u.rfEndTime = static_cast<int32_t>(t);
    return 0;
  }
  if ((u.selectionBits & kEndtrans) && u.rfEndTrans == 0) {
    int32_t n = 0;
    // 0 is refused because it would look like a transaction number not read yet.
    if (!numberWord(u, word, INT32_MIN, INT32_MAX, &n) || n == 0) return 1;
    u.rfEndTrans = n;
    return 0;
  }
  return 1;
}

int rfQueryArgs(dbutlctx& u, const char* word) {
  // Four words are expected: a selection, "by", a search key and its value. Each stage fills a
  // field that was 0, and the first field still at 0 tells which word is due.
  if (u.aiQuerySelection == 0) {
    const int code = lookup(word, queryOptions);
    if (code == 0) {
      msgn(12255, {word});
      return 1;
    }
    u.aiQuerySelection = code;
    return 0;
  }
  if (u.aiQueryBy == 0) {
    const size_t n = std::strlen(word);
    // Only the typed length is compared, so "b" is accepted for "by"; the limit of 2 keeps longer
    // words out.
    if (n == 0 || n > 2 || kwstncmpc(word, "by", static_cast<int>(n)) != 0) {
      msgn(12252);
      return 1;
    }
    u.aiQueryBy = 1;
    return 0;
  }
  if (u.aiQuerySearch == 0) {
    const int code = lookup(word, searchOptions);
    if (code == 0) {
      msgn(12253, {word});
      return 1;
    }
    u.aiQuerySearch = code;
    return 0;
  }
  // The value is tested as text before the search key is considered, so "0" is refused for a name
  // as well as for a number.
  if (word[0] == '\0' || std::strcmp(word, "0") == 0) {
    msgn(12254, {word});
    return 1;
  }
  switch (u.aiQuerySearch) {
    case 4: u.operand1.set(word); return 0;  // name
    case 9: return numberWord(u, word, INT32_MIN, INT32_MAX, &u.aiExtentNumber) ? 0 : 1;
    case 2: return numberWord(u, word, INT32_MIN, INT32_MAX, &u.aiQuerySequence) ? 0 : 1;
    default: return 0;
  }
}

int epolicyArgs(dbutlctx& u, const char* /*word*/, int code) {
  u.selectionBits |= code;
  const int32_t a = u.selectionBits;
  const int p = u.epolicyLastSelection;
  switch (u.qualifier) {
    case kEpManage:
      // The mask lists the selections allowed with this qualifier. Under scan, the mask 0x472
      // holds table (0x400) but not keystore (0x200), so scan with only a keystore is refused;
      // view's mask 0x6FC holds both.
      if ((a & 0x6F9) == 0) return 1;
      // Before stage 2 the word is an object kind and the mask is enough. At stage 2 it is a
      // sub-command, and the switch checks that it suits the kind chosen just before.
      if (u.wordCount != 2) return 0;
      switch (code) {
        case 1: case 3: case 4: case 5:  // cipher, encrypt, rekey, update
          return (p == kEpTable || p == kEpIndex || p == kEpLob || p == kEpArea) ? 0 : 1;
        case 6: case 7: case 8: case 9:  // reconstruct, rebind, userphrase, adminphrase
          return p == kEpKeystore ? 0 : 1;
        case 10: case 11: case 12:  // user, admin, disable
          return p == kEpAutostart ? 0 : 1;
        default:  // decrypt, and anything above 12
          return 1;
      }
    case kEpScan:
      return (a & 0x472) ? 0 : 1;
    case kEpView:
      return (a & 0x6FC) ? 0 : 1;
    default:
      return 1;
  }
}

// --- the parser ------------------------------------------------------------

int druargStatus(const dbutlctx& u) {
  // The bounds are checked before tableCode is used as an index below. A commandCode of -1,
  // meaning no command word was read, is refused here too.
  if (u.commandCode <= 0 || u.tableCode <= 0 || u.tableCode >= DBUT_TABLE_SIZE) return kCmdRefused;
  // A row that forms no command (aimage without a qualifier, ...) is an
  // incomplete command.
  const dbusFunc f = dbuttbl[u.tableCode].function;
  if (f == nullptr || f == dbusNull) return kCmdRefused;
  return 0;
}

int druargMissing(const dbutlctx& u) {
  // The count of bigrow can only be found missing after the last word, when number is still -1;
  // bigrowWord sees just the words that exist.
  if (u.commandCode == 43 && u.number < 0) {
    msgn(6588);
    return 2;
  }
  return 0;
}

// Takes one command word per call, in the order typed; everything remembered between calls is in
// u. While commandCode is -1 the word names the command, and afterwards commandCode selects the
// rule for each word. Refusals mostly just clear commandCode, so druargStatus has to be asked once
// the words are read.
void druarg(dbutlctx& u, const char* word, const char* dbName, int32_t delay) {
  if (word == nullptr) return;
  if (u.commandCode == -1) {
    u.commandName.set(word);
    const int code = lookup(word, utcmds);
    if (code == 0) msgn(348, {word});
    u.commandCode = code;
    u.tableCode = code;
    u.commandWord.set(word);
    return;
  }
  switch (u.commandCode) {
    case 1:
      aimageWord(u, word);
      return;
    case 2:
      // Of the whole aimage table, this command accepts only the word with code 86.
      if (lookup(word, utaiOptns) == 86) {
        u.qualifier = 86;
        u.tableCode = 86;
      } else {
        junk_arg(u, word);
      }
      return;
    case 3:
      // An unknown word gives code 0, which rfArgs tries as the value of an option read before,
      // such as an end time.
      if (rfArgs(u, word, lookup(word, rfOptions)) != 0) junk_arg(u, word);
      return;
    case 5:
      truncateWord(u, word);
      return;
    case 7:
    case 10:
      idxrprWord(u, word);
      return;
    case 9:
    case 12:
    case 13:
    case 36:
      u.operand1.set(word);
      return;
    case 21:
      // A second selection is refused with 1523 here, while code 52 below keeps the first and
      // ignores the rest.
      if (!u.indexList.has()) {
        setIndexList(u, word);
      } else {
        msgn(1523);
        u.commandCode = 0;
      }
      return;
    case 24:
    case 31:
      compilerWord(u, word);
      return;
    case 25:
    case 26:
      keyWord(u, word, dbName);
      return;
    case 28:
      twophaseWord(u, word);
      return;
    case 32:
      // 0 the built-in rules, 1 to 255 a rules file, more asks the number.
      numberWord(u, word, 0, INT32_MAX, &u.number);
      return;
    case 33:
      convcharWord(u, word);
      return;
    case 34:
      convfileWord(u, word);
      return;
    case 35:
      if (!u.operand3.has()) {
        u.operand3.set(word);
      } else if (!u.operand4.has()) {
        u.operand4.set(word);
      } else {
        compilerJunk(u, word, kMsgCodePageCompilerUsage);
      }
      return;
    case 40:
      biscanWord(u, word);
      return;
    case 43:
      bigrowWord(u, word);
      return;
    case 46:
      if (!u.operand4.has()) {
        u.operand4.set(word);
      } else {
        u.operand3.set(word);
      }
      return;
    case 47:
      if (!u.operand4.has()) {
        u.operand4.set(word);
      } else {
        prutBits(u, word);
      }
      return;
    case 49:
      if (!u.operand3.has()) {
        u.operand3.set(word);
      } else if (!u.operand4.has()) {
        u.operand4.set(word);
      } else if (!u.operand5.has()) {
        u.operand5.set(word);
      }
      return;
    case 50:
      if (!u.operand3.has()) {
        u.operand3.set(word);
      } else {
        u.operand4.set(word);
      }
      return;
    case 51:
      idxcompactWord(u, word);
      return;
    case 52:
      // If the list is too long, setIndexList leaves it unset and clears commandCode, so the
      // command is still refused.
      if (!u.indexList.has()) setIndexList(u, word);
      return;
    case 53:
    case 59:
    case 64:
    case 141:
    case 143:
    case 145:
    case 147:
    case 158:
      return;
    case 56:
      dumpspecifiedWord(u, word);
      return;
    case 57:
    case 58:
      replicationWord(u, word);
      return;
    case 62:
    case 63:
    case 65:
      if (!u.operand3.has()) {
        u.operand3.set(word);
      } else {
        u.operand4.set(word);
      }
      return;
    case 66:
    case 67:
    case 68:
    case 69:
    case 70:
    case 71:
    case 72:
      if (!u.operand3.has()) {
        // Code 72 takes a single operand and the other codes of this group take two; words beyond
        // that are ignored.
        u.operand3.set(word);
      } else if (u.commandCode != 72 && !u.operand4.has()) {
        u.operand4.set(word);
      }
      return;
    case 73:
      auditingWord(u, word);
      return;
    case 123:
      aiarchiveWord(u, word);
      return;
    case 124:
      aiarchiverWord(u, word);
      return;
    case 132:
      idxactivateWord(u, word);
      return;
    case 133:
      msgd("%BIdxdeactivate option is not supported.");
      return;
    case 135:
      if (!u.operand5.has()) {
        u.operand5.set(word);
      } else {
        u.operand6.set(word);
      }
      return;
    case 136:
      u.operand5.set(word);
      return;
    case 140:
    case 155:
    case 156:
      if (!u.operand3.has()) u.operand3.set(word);
      return;
    case 148:
      aiverifyWord(u, word);
      return;
    case 152:
      // Only the first word is read as a qualifier; later ones are counted and ignored.
      if (u.wordCount++ == 0) prutBits(u, word);
      return;
    case 154:
      epolicyWord(u, word, delay);
      return;
    default:
      // A command already refused has code 0 and also arrives here if another word follows.
      // prutBits may change the qualifier but never restores commandCode, so the refusal stands.
      prutBits(u, word);
      return;
  }
}

}  // namespace dak
