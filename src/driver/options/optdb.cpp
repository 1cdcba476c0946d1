// The option handler's database and engine parameters: buffers, users,
// locks, before-image and after-image settings, block sizes, shared-memory
// segments and the crash-test and consistency-check switches, with their
// range checks and adjustments.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/options/argglobals.h"
#include "driver/options/dashkws.h"
#include "runtime/msg/msg.h"
#include "driver/options/optimpl.h"
#include "driver/options/options.h"

namespace dak {

// Stores the database and engine options, one per call, after applyOption has read the value and
// handlearg has found that handleidarg does not know the code. handledbarg picks the case by the
// row's code and writes to the database's dbpub or dbctl block or to a process-wide setting; the
// helpers above it check or convert a value and report a refusal themselves. Most checks here see
// one option alone. Limits and defaults that depend on several options wait for drcargs and
// drcdbargs, which must run after the whole parse. argMmValue carries -Mm to drcargs, and
// drresetparse clears it separately because it is in no settings list.
int32_t argMmValue = 0;

namespace {

// Bounds -B and -B2 together. options.cpp has its own constant of the same value, with which
// drcdbargs clamps the final counts, so the two must change together.
constexpr int32_t kMaxBuffers = 1000000000;
constexpr int32_t kDefaultZdboCode = 47215936;

// Cuts without a message: 1500 with limit 1000 gives 1000. The limit itself must fit 16 bits, or
// the cast would change the value.
int16_t atMost16(int32_t n, int32_t limit) { return static_cast<int16_t>(n > limit ? limit : n); }

// Stores `n` into a 16-bit field: 0, or 1 with the field unchanged past it.
int set16(const kwtbl* row, int32_t n, const char* text, int16_t* field) {
  // The check must come before the cast: 40000 would otherwise be stored as -25536.
  if (!optNumberFits(row, n, text, INT16_MAX)) return 1;
  *field = static_cast<int16_t>(n);
  return 0;
}

// True when either of the two low bits is set or the high byte is 7, so 0x0700 counts and 0x04
// does not. drcargs repeats this test to choose where -Mm goes, and the two must agree.
bool serverBlock(const dbctl* b) {
  return (b->userType & 0x03) || (b->userType >> 8) == 7;
}

// The access code of -zdbo: DAKZDBOCODE when set to a number, else the
// built-in default.
int32_t zdboCode() {
  const char* env = std::getenv("DAKZDBOCODE");
  if (env && *env) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    // The number must reach the end of the text; a value such as "12x" falls back to the built-in
    // code.
    if (end && !*end) return static_cast<int32_t>(v);
  }
  return kDefaultZdboCode;
}

constexpr int kMsgBlockSizeCut = 17670;

// -biblocksize, -aiblocksize: kilobytes, 0 for 1; a value past 16 is taken
// as 16 and the user is told so.
int blockSizeOf(int32_t n, const char* text) {
  // The result is in bytes, so 8 gives 8192. Because 0 becomes 1024, a setting still at its
  // default 0 shows that the option was not given.
  if (n == 0) return 1024;
  if (n <= 16) return n * 1024;
  msgn(kMsgBlockSizeCut, {text, curarg});
  return 16384;
}

// -shmsegsize: megabytes, "g" or "G" for gigabytes; 1024 times a power of
// two from 1024 to 32768.
int shmSegSize(const char* text) {
  const size_t len = std::strlen(text);
  // Five characters are enough for "32768", and they keep the product below within 32 bits: at
  // most 99999, or 9999 * 1024 with a suffix.
  if (len > 5) {
    msgn(14383);
    return 1;
  }
  std::string digits(text);
  int32_t scale = 1;
  if (!digits.empty() && (digits.back() == 'g' || digits.back() == 'G')) {
    digits.pop_back();
    scale = 1024;
  }
  int32_t size = 0;
  // Empty for no text and for a bare "g"; both are refused below, with size still 0 in the
  // message.
  bool numeric = !digits.empty();
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) numeric = false;
  }
  // "2g" gives 2 * 1024 = 2048, the same as "2048".
  if (numeric) size = std::atoi(digits.c_str()) * scale;
  if (!numeric || size < 1024 || size > 32768) {
    msgn(13739, {size});
    return 1;
  }
  // A power of two has a single bit set, so this is 0 for 2048 (2048 & 2047) but 2048 for 3072
  // (3072 & 3071), which is refused.
  if (size & (size - 1)) {
    msgn(13741, {2, 1024, 32768});
    return 1;
  }
  argshmsegsize = size;
  return 0;
}

// -aiencryption / -biencryption: the enable and disable bits of one log.
int encryption(dbctl* b, const char* text, bool afterImage) {
  const uint16_t enable = afterImage ? 0x1 : 0x4;
  const uint16_t disable = afterImage ? 0x2 : 0x8;
  // Works on a copy that starts from the bits of earlier options, so a refusal leaves the block as
  // it was.
  uint16_t bits = b->encryptionBits;
  // Only the first letters are compared, so "enabled" is taken as "enable".
  if (std::strncmp(text, "enable", 6) == 0)
    bits |= enable;
  else if (std::strncmp(text, "disable", 7) == 0)
    bits |= disable;
  else {
    msgd(afterImage ? "Invalid value supplied for -aiencryption."
                    : "Invalid value supplied for -biencryption.");
    return 1;
  }
  // Only an earlier option for the same log can cause this: "enable" leaves 0x1, a later "disable"
  // makes 0x3, and 0x1 stays in the block. The other log's bits do not matter.
  if ((bits & enable) && (bits & disable)) {
    msgd(afterImage ? "Conflicting values supplied for -aiencryption."
                    : "Conflicting values supplied for -biencryption.");
    return 1;
  }
  b->encryptionBits = bits;
  return 0;
}

int checkName(dbctl* b, const char** field, const char* text, int number) {
  // The name may be given once; a second one is refused with the option's own message and the
  // first is kept.
  if (*field) {
    msgn(number);
    return 1;
  }
  *field = drpoolcopy(b, text);
  return 0;
}

}  // namespace

// Returns 0 when the option is taken, 1 when it is refused, or kNotMine. `n` has a meaning only
// for integer options, where `text` is the word it was read from; for an option without a value
// applyOption passes 0 and null.
int handledbarg(const kwtbl* row, int32_t n, char* text, int, dbctl* b) {
  dbpub* p = b->pdbpub;
  switch (row->code) {
    case opt_B:
      // Added in 64 bits, since two large 32-bit counts could overflow. -B and -B2 each check
      // against the other, so whichever comes second is refused when the sum is too large.
      if (static_cast<int64_t>(n) + p->buf2Num > kMaxBuffers) {
        msgn(3659, {n, kMaxBuffers});
        return 1;
      }
      p->bufNum = n;
      return 0;
    case opt_B2:
      if (static_cast<int64_t>(n) + p->bufNum > kMaxBuffers) {
        msgn(3659, {n, kMaxBuffers});
        return 1;
      }
      p->buf2Num = n;
      return 0;
    case opt_Bp:
      // With bit 0x02 set the option is accepted but ignored; otherwise anything below 5 becomes
      // 5.
      if (!(b->userType & 0x02)) b->privateBuffers = n < 5 ? 5 : n;
      return 0;
    case opt_Bpmax: p->privBufNum = n; return 0;
    case opt_L: p->locks = n; return 0;
    case opt_lkhash:
      p->lckTblHsh = n;
      // Makes drcdbargs keep the given size, raised to 13 if smaller, instead of deriving a prime
      // from the lock count. hashGiven does the same for -hash and the buffer counts.
      p->lockHashGiven = 1;
      return 0;
    case opt_hash:
      p->hshPrim = n;
      p->hashGiven = 1;
      return 0;
    case opt_n:
      // For other blocks -n is accepted and dropped without a message.
      if (serverBlock(b)) {
        if (n > 32000) {
          msgn(1406, {32000, 32000});
          n = 32000;
        }
        p->users = n;
      }
      return 0;
    case opt_Mn:
      // Kept plus one and added to the users (at most 32000, and one more)
      // at the end of the parse: a larger count would wrap negative there.
      if (!optNumberFits(row, n, text, INT32_MAX - 32002)) return 1;
      // -Mn 4 is stored as 5. drcdbargs takes the one off again when it works out the clients per
      // server.
      p->maxServs = n + 1;
      return 0;
    case opt_Ma:
      // Kept less one in a 16-bit field of each server's entry.
      if (!optNumberFits(row, n, text, UINT16_MAX + 1)) return 1;
      p->maxClnts = n;
      argmaxcl = n;
      return 0;
    case opt_Mi: p->mnUsers = n; return 0;
    case opt_Mm:
      p->msgBufSize = n;
      // Not checked yet: drcargs requires 350 to 32600 and then copies it to argsdmsg or clsdmsg,
      // depending on the block. A 0 counts as not given.
      argMmValue = n;
      return 0;
    case opt_Mr: argsdbuf = n; return 0;
    case opt_Mf:
      // Checked first, so that argmf and the block's field change together or not at all.
      if (set16(row, n, text, &p->delayedCommit) != 0) return 1;
      argmf = n;
      return 0;
    case opt_c: p->cursors = n; return 0;
    case opt_cs: p->maxCurSiz = atMost16(n, 20); return 0;
    case opt_bibufs: return set16(row, n, text, &p->numBIBufs);
    case opt_aibufs: return set16(row, n, text, &p->numAIBufs);
    case opt_G: p->agetime = n; return 0;
    // Also cancels -R's argR in drcdbargs, whichever of the two options comes first.
    case opt_i: p->integ = 0; return 0;
    case opt_r: p->raw = 0; return 0;
    case opt_R:
      p->raw = 1;
      p->argR = 1;
      return 0;
    case opt_directio: p->directio = 1; return 0;
    case opt_pinshm: p->pinshm = 1; return 0;
    case opt_znolru: p->noLRU = 1; return 0;
    case opt_spin: p->spin = n; return 0;
    case opt_nap: return set16(row, n, text, &p->minMTNap);
    case opt_napinc: return set16(row, n, text, &p->mtNapInc);
    case opt_napmax: return set16(row, n, text, &p->maxMTNap);
    case opt_napstep: return set16(row, n, text, &p->mtNapStep);
    case opt_bwdelay: p->bwdelay = atMost16(n, 1000); return 0;
    case opt_groupdelay: p->grpDelay = atMost16(n, 1000); return 0;
    case opt_ixlru: p->argixlru = atMost16(n, 100); return 0;
    case opt_pwscan: p->pwscan = n; return 0;
    case opt_pwsdelay: {  // kept in a 16-bit field of the shared block
      int16_t v = 0;
      if (set16(row, n, text, &v) != 0) return 1;
      p->pwsdelay = v;
      return 0;
    }
    case opt_pwqdelay: return set16(row, n, text, &p->pwqdelay);
    case opt_pwqmin: return set16(row, n, text, &p->pwqmin);
    case opt_pwwmax: p->pwwmax = n; return 0;
    case opt_lruskips: p->lruSkips = n; return 0;
    case opt_lru2skips: p->lru2Skips = n; return 0;
    // Capped before the cast to 8 bits, where 256 would become 0.
    case opt_Nmsgwait: p->nmsgwait = static_cast<uint8_t>(n > 255 ? 255 : n); return 0;
    case opt_prefetchFactor: p->prefetchFactor = static_cast<uint8_t>(n > 100 ? 100 : n); return 0;
    case opt_prefetchNumRecs: p->prefetchNumRecs = atMost16(n, 32766); return 0;
    case opt_prefetchPriority: p->prefetchPriority = atMost16(n, 32766); return 0;
    case opt_prefetchDelay: p->prefetchDelay = 1; return 0;
    case opt_mux: p->mux = n; return 0;
    case opt_maxxids: p->maxxids = n; return 0;
    case opt_omsize: p->omSize = n; return 0;
    case opt_ecsize: p->ecSize = n; return 0;
    case opt_recspacesearchdepth:
      if (n > 100) {
        msgd("The recspacesearchdepth maximum value of 100 exceeded.");
        return 1;
      }
      p->recSpaceSearchDepth = static_cast<int16_t>(n);
      return 0;
    case opt_maxAreas:
      if (n > 32000) {
        msgn(13666, {n, 32000, 32000});
        n = 32000;
      }
      argMaxAreas = n;
      return 0;
    case opt_Mxs: argxshm = n; return 0;
    case opt_semsets:
      if (n == 0) {
        msgd("Minimum number of semaphore sets is 1, resetting...");
        n = 1;
      } else if (n > 32001) {
        msgd("Maximum number of semaphore sets is %d, resetting...", {32001});
        n = 32001;
      }
      argsemsets = n;
      return 0;
    case opt_shmsegsize: return shmSegSize(text);
    case opt_lkwtmo:
      // One option sets two timeouts with different floors: 30 gives 60 and 30, and 5 gives 60 and
      // 10.
      arglkwtmo = n < 60 ? 60 : n;
      arglkwtweb = n < 10 ? 10 : n;
      return 0;
    case opt_bi:
      // Rounds up to units of 16, so 100 gives 7, and stops at 16383. The sum is in 64 bits
      // because adding 15 could overflow near the top of the range.
      argbisize = static_cast<int32_t>(std::min<int64_t>((static_cast<int64_t>(n) + 15) / 16, 16383));
      return 0;
    case opt_bithold:
      if (n < 3) {
        msgd("%BBefore Image Threshold must be at least 3MB.");
        msgd("%BResetting Before Image Threshold to 3MB.");
        n = 3;
      }
      argbithold = n;
      return 0;
    case opt_bistall: argbistall = 1; return 0;
    case opt_aistall: p->aistall = 1; return 0;
    case opt_biblocksize: argbiblocksize = blockSizeOf(n, text); return 0;
    case opt_aiblocksize: argaiblocksize = blockSizeOf(n, text); return 0;
    // Adjusts rather than refuses: 5000 becomes 4096 with a message, 511 or less becomes 1024, and
    // more than 8192 becomes 8192.
    case opt_blocksize: dbblocksize = drVerBlksz(n); return 0;
    case opt_aiarcdir:
      if (!optValueFits(text, kAiArcDirMax)) return 1;
      // Keeps the pointer and makes no copy here, so the text must outlive the setting.
      pargAIArcDir = text;
      return 0;
    case opt_aiarcdircreate: argAIArcDirCreate = 1; return 0;
    case opt_aiarcinterval:
      // 0 is accepted as it stands; any other value must be from 120 to 86400.
      if (n != 0 && (n < 120 || n > 86400)) {
        msgd("%LInvalid interval specified for -aiarcinterval");
        return 1;
      }
      argAIArcInterval = n;
      return 0;
    case opt_aiencryption: return encryption(b, text, true);
    case opt_biencryption: return encryption(b, text, false);
    case opt_Cipher:
      if (!optNumberFits(row, n, text, UINT16_MAX)) return 1;
      // Without a utility context the number is still checked, then dropped.
      if (b->utilityContext) b->utilityContext->cipher = static_cast<uint16_t>(n);
      return 0;
    case opt_TableCheck: return checkName(b, &p->tableCheckName, text, 15384);
    case opt_IndexCheck: return checkName(b, &p->indexCheckName, text, 15385);
    case opt_AreaCheck: return checkName(b, &p->areaCheckName, text, 15383);
    case opt_MemCheck: p->memCheck = 1; return 0;
    case opt_DbCheck: p->dbCheck = 1; return 0;
    case opt_TXESkipLimit: argTXESkipLimit = n; return 0;
    // Repeated options add their bits, so 1 and then 4 leaves 5; most other numbers here replace
    // the earlier one.
    case opt_dbtrace: tracebits |= n; return 0;
    case opt_W:
      argcrashseed = n;
      // -Z writes the same setting, so the later of the two options decides it.
      argcrashwrites = 1;
      return 0;
    case opt_Z: argcrashwrites = n; return 0;
    case opt_Wb: argcrashback = n; return 0;
    case opt_zdbo: argzdbo = n == zdboCode() ? 1 : 0; return 0;
    case opt_mb:
      // bufMode is 1 after -mb and 2 after -mt. Either may be repeated, but the second kind is
      // refused.
      if (p->bufMode == 2) {
        msgn(2233);
        return 1;
      }
      p->bufMode = 1;
      return 0;
    case opt_mt:
      if (p->bufMode == 1) {
        msgn(2233);
        return 1;
      }
      p->bufMode = 2;
      return 0;
    case opt_ml:
      // Refused after -mb but allowed with -mt; bufMode itself is left alone.
      if (p->bufMode == 1) {
        msgn(2234);
        return 1;
      }
      b->mlFile = drpoolcopy(b, text);
      return 0;
    default:
      // Lets handlearg go on to handleprocarg and handlelogarg; a 0 here would swallow their
      // options.
      return kNotMine;
  }
}

}  // namespace dak
