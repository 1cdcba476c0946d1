// Startup-option parsing: argument vectors with their databases and
// parameter blocks, value reading (joined, hexadecimal, missing, out of
// range), each option group's checks and adjustments, the options that fail
// and those that warn and go on, secrets, the completion of a database's
// parameters and the end-of-parse checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/ditem.h"
#include "driver/options/argglobals.h"
#include "runtime/common.h"
#include "driver/dbctl.h"
#include "driver/opttest.h"
#include "driver/options/options.h"
#include "driver/options/paramfile.h"
#include "runtime/decimal.h"

namespace {

using namespace dak;
using daktest::OptionTest;
using daktest::ParseRun;

// One argument vector, its result and message, and what it must leave.
struct Case {
  std::vector<std::string> args;
  int rc;
  int msg;  // 0: none expected
  std::function<bool()> holds;
  const char* what;
};

struct Opts : OptionTest {
  // Parses each case afresh: its result, its message (none for a parse
  // that succeeds without one), and what it must leave.
  void expectCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      dak::drresetparse();
      ParseRun r = parse(c.args);
      const std::string label = c.what;
      EXPECT_EQ(r.rc, c.rc) << label << "\n" << r.out;
      if (c.msg) {
        EXPECT_TRUE(r.saw(c.msg)) << label << " lacks message " << c.msg << "\n" << r.out;
      } else if (c.rc == 0) {
        EXPECT_TRUE(r.msgs.empty()) << label << " issued " << r.msgs.front();
      }
      EXPECT_TRUE(c.holds()) << label;
    }
  }
};

TEST_F(Opts, DatabasesWithDbEachHaveTheirOwnBlock) {
  ParseRun r = parse({"-db", "a", "-H", "h1", "-B", "500", "-db", "b.db", "-S", "s2", "-B", "700"});
  ASSERT_EQ(r.rc, 0) << r.out;
  dbctl* a = block(0);
  dbctl* b = block(1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(block(2), nullptr);
  EXPECT_STREQ(a->dbName, "a");
  EXPECT_STREQ(a->hostName, "h1");
  EXPECT_EQ(a->serverName, nullptr);
  EXPECT_EQ(a->pdbpub->bufNum, 500);
  EXPECT_STREQ(b->dbName, "b");  // ".db" removed
  EXPECT_STREQ(b->physicalName, "b");
  EXPECT_STREQ(b->serverName, "s2");
  EXPECT_EQ(b->hostName, nullptr);
  EXPECT_EQ(b->pdbpub->bufNum, 700);
  EXPECT_NE(a->pdbpub, b->pdbpub);
  // The current block is what it was before the parse.
  EXPECT_EQ(curdbctl(), nullptr);
}

TEST_F(Opts, BareWordsAreTheDatabaseThenRefused) {
  ParseRun r = parse({"/data/mydb.db", "-C", "busy"});
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_STREQ(block()->dbName, "/data/mydb");
  EXPECT_STREQ(block()->userDbName, "mydb");  // the logical name: last component
  EXPECT_EQ(block()->utilityContext->commandCode, 6);  // busy

  drresetparse();
  r = parse({"a", "b"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_TRUE(r.saw(301)) << r.out;

  drresetparse();
  r = parse({"mydb", "AS", "logi"});
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_STREQ(block()->userDbName, "logi");

  // A lone dash is no word at all.
  drresetparse();
  r = parse({"mydb", "-", "-B", "5"});
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(block()->pdbpub->bufNum, 5);

  // An option word ends the command's words: a bare word after it is a
  // second database name.
  drresetparse();
  r = parse({"mydb", "-C", "busy", "-B", "5", "other"});
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_TRUE(r.saw(301)) << r.out;
}

dbpub* pub() { return dbctlList ? dbctlList->pdbpub : nullptr; }

TEST_F(Opts, ValuesTheirChecksAndAdjustments) {
  const std::vector<Case> cases = {
      // Reading values.
      {{"-B", "0"}, 1, 1404, [] { return true; }, "zero for a positive integer"},
      {{"-B", "-5"}, 1, 5049, [] { return true; }, "negative value"},
      {{"-B", "-1"}, 1, 5049, [] { return true; }, "the negative value next to zero"},
      {{"-B", "0x100"}, 0, 0, [] { return pub()->bufNum == 256; }, "hexadecimal"},
      {{"-B", "abc"}, 1, 11996, [] { return true; }, "not a number"},
      {{"-B", "12x"}, 1, 11996, [] { return true; }, "trailing letters"},
      {{"-B", "99999999999"}, 1, 17104, [] { return true; }, "beyond 32 bits"},
      // Its low 32 bits would read as 100 buffers.
      {{"-B", "-4294967196"}, 1, 17104, [] { return pub()->bufNum == 0; }, "below 32 bits"},
      {{"-B"}, 1, 1403, [] { return true; }, "missing value"},
      {{"-B1000"}, 0, 0, [] { return pub()->bufNum == 1000; }, "joined value"},
      {{"-Bpm"}, 1, 11996, [] { return true; }, "a value option takes its rest as the value"},
      {{"-1RO"}, 0, 0, [] { return dbctlList->singleUser && dbctlList->readOnly; },
       "a no-value option's rest is read as options"},
      {{"-Q"}, 0, 0, [] { return ansisql == 1; }, "-Q"},
      {{"-~x"}, 1, 301, [] { return true; }, "unknown option"},
      {{"-dumplist" + std::string(291, 't')}, 0, 0,
       [] { return argdumplist && std::strlen(argdumplist) == 291; }, "an option word of 300 bytes"},
      {{"db", "-dumplist" + std::string(292, 't')}, 1, 5901, [] { return argdumplist == nullptr; },
       "an option word of 301 bytes"},
      // Database parameters.
      {{"-B", "600000000", "-B2", "500000000"}, 1, 3659, [] { return true; }, "-B plus -B2"},
      {{"-Bp", "3"}, 0, 0, [] { return dbctlList->privateBuffers == 5; }, "-Bp at least 5"},
      {{"-cs", "50"}, 0, 0, [] { return pub()->maxCurSiz == 20; }, "-cs at most 20"},
      {{"-blocksize", "3000"}, 0, 5993, [] { return dbblocksize == 2048; }, "block size rounded"},
      {{"-blocksize", "256"}, 0, 5991, [] { return dbblocksize == 1024; }, "block size low"},
      {{"-blocksize", "511"}, 0, 5991, [] { return dbblocksize == 1024; }, "block size just low"},
      {{"-blocksize", "16384"}, 0, 5992, [] { return dbblocksize == 8192; }, "block size high"},
      {{"-blocksize", "4096"}, 0, 0, [] { return dbblocksize == 4096; }, "block size exact"},
      {{"-shmsegsize", "2g"}, 0, 0, [] { return argshmsegsize == 2048; }, "segment in gigabytes"},
      {{"-shmsegsize", "3000"}, 1, 13741, [] { return true; }, "segment not a power"},
      {{"-shmsegsize", "64g"}, 1, 13739, [] { return true; }, "segment too big"},
      {{"-shmsegsize", "123456"}, 1, 14383, [] { return true; }, "segment text too long"},
      {{"-semsets", "0"}, 0, 0, [] { return argsemsets == 1; }, "semaphore sets at least 1"},
      {{"-semsets", "40000"}, 0, 0, [] { return argsemsets == 32001; }, "semaphore sets at most"},
      {{"-bi", "100"}, 0, 0, [] { return argbisize == 7; }, "-bi in 16K units"},
      {{"-bi", "1000000"}, 0, 0, [] { return argbisize == 16383; }, "-bi at most"},
      {{"-bithold", "2"}, 0, 0, [] { return argbithold == 3; }, "-bithold at least 3"},
      {{"-biblocksize", "0", "-aiblocksize", "16"}, 0, 0,
       [] { return argbiblocksize == 1024 && argaiblocksize == 16384; }, "log block sizes"},
      // Past 16 kilobytes the largest is taken, and said.
      {{"-biblocksize", "17"}, 0, 17670, [] { return argbiblocksize == 16384; }, "bi block past 16"},
      {{"-aiblocksize", "20"}, 0, 17670, [] { return argaiblocksize == 16384; }, "ai block past 16"},
      {{"-aiencryption", "enabled"}, 0, 0, [] { return dbctlList->encryptionBits == 0x1; },
       "enable prefix"},
      {{"-aiencryption", "enable", "-aiencryption", "disable"}, 1, 0,
       [] { return dbctlList->encryptionBits == 0x1; }, "conflict leaves the first"},
      {{"-biencryption", "maybe"}, 1, 0, [] { return true; }, "bad encryption text"},
      {{"-TableCheck", "a", "-TableCheck", "b"}, 1, 15384,
       [] { return std::strcmp(pub()->tableCheckName, "a") == 0; }, "second table check"},
      {{"-aiarcinterval", "60"}, 1, 0, [] { return true; }, "interval too short"},
      {{"-aiarcinterval", "86400"}, 0, 0, [] { return argAIArcInterval == 86400; }, "interval max"},
      {{"-aiarcdir", "/" + std::string(253, 'a')}, 0, 0,
       [] { return pargAIArcDir && std::strlen(pargAIArcDir) == 254; }, "archive directory longest"},
      {{"-aiarcdir", "/" + std::string(254, 'a')}, 1, 17725, [] { return true; },
       "archive directory too long"},
      {{"-maxAreas", "40000"}, 0, 13666, [] { return argMaxAreas == 32000; }, "areas at most"},
      {{"-recspacesearchdepth", "101"}, 1, 0, [] { return true; }, "search depth"},
      {{"-groupdelay", "5000", "-ixlru", "500", "-Nmsgwait", "300"}, 0, 0,
       [] { return pub()->grpDelay == 1000 && pub()->argixlru == 100 && pub()->nmsgwait == 255; },
       "capped values"},
      {{"-lkwtmo", "30"}, 0, 0, [] { return arglkwtmo == 60 && arglkwtweb == 30; }, "-lkwtmo"},
      {{"-Mn", "4"}, 0, 0, [] { return pub()->maxServs == 5; }, "-Mn stored plus one"},
      {{"-mb", "-mt"}, 1, 2233, [] { return true; }, "-mb then -mt"},
      // Utility settings.
      {{"-TB", "48"}, 0, 0, [] { return tempbksz == 31744; }, "-TB without idxbuild"},
      {{"-TB", "8"}, 0, 0, [] { return tempbksz == 8192; }, "-TB small"},
      {{"-TM", "1"}, 0, 0, [] { return argnumMergeBufs == 8; }, "-TM out of range"},
      {{"-TM", "16"}, 0, 0, [] { return argnumMergeBufs == 16; }, "-TM in range"},
      {{"-SG", "100"}, 0, 0, [] { return argixsortgroup == 48; }, "-SG out of range"},
      {{"-pfactor", "50"}, 0, 0, [] { return argixfactor == 60; }, "-pfactor low"},
      {{"-pfactor", "150"}, 0, 0, [] { return argixfactor == 100; }, "-pfactor high"},
      {{"-shutdownTimeout", "2h"}, 0, 0, [] { return argshutdownTimeout == 7200; }, "hours"},
      {{"-shutdownTimeout", "5m"}, 0, 0, [] { return argshutdownTimeout == 300; }, "minutes"},
      {{"-shutdownTimeout", "30s"}, 1, 0, [] { return argshutdownTimeout == 0; }, "too short"},
      {{"-shutdownTimeout", "max"}, 0, 0, [] { return argshutdownTimeout == -2; }, "maximum"},
      {{"-shutdownTimeout", "imm"}, 0, 0, [] { return argshutdownTimeout == -1; }, "immediate"},
      {{"-shutdownTimeout", "12345678"}, 1, 0, [] { return true; }, "text too long"},
      {{"-cluster", "protected"}, 0, 0, [] { return clusterAction == 2; }, "cluster"},
      {{"-cluster", "stop"}, 1, 14433, [] { return true; }, "cluster refused"},
      {{"-tmpbsize", "6"}, 0, 0, [] { return argTmpDbBlkSize == 6144; }, "-tmpbsize"},
      {{"-tmpbsize", "5"}, 1, 0, [] { return argTmpDbBlkSize == 4096; }, "-tmpbsize refused"},
      {{"-h", "300"}, 0, 0, [] { return argnumdbs == 240; }, "-h at most 240"},
      {{"-Bt", "5"}, 0, 5160, [] { return argbtbuf == 10; }, "-Bt at least 10"},
      {{"-T", "/tmp"}, 0, 0, [] { return std::strcmp(tempdir, "/tmp/") == 0; }, "-T separator"},
      {{"-keybuildtype", "2"}, 1, 14439, [] { return true; }, "-keybuildtype"},
      {{"-zMmc", "4"}, 1, 11236, [] { return true; }, "compression buffer"},
      // Network settings.
      {{"-bf", "1"}, 0, 0, [] { return argblocking == 2; }, "-bf 1 gives 2"},
      {{"-bf", "2000"}, 1, 738, [] { return true; }, "-bf too big"},
      {{"-nb", "10"}, 1, 5907, [] { return true; }, "-nb too small"},
      {{"-minport", "80"}, 1, 5653, [] { return true; }, "-minport"},
      {{"-ipver", "ipv6"}, 0, 0, [] { return argipver == 1; }, "-ipver case-blind"},
      {{"-ipver", "IPv5"}, 1, 14657, [] { return true; }, "-ipver refused"},
      {{"-Nv", "1000"}, 1, 2513, [] { return true; }, "-Nv"},
      {{"-pica", "3"}, 1, 0, [] { return true; }, "-pica"},
      {{"-pica", "8"}, 0, 0, [] { return dbctlList->picaValue == 8192; }, "-pica kilobytes"},
      {{"-opaque", "2"}, 1, 14355, [] { return true; }, "-opaque"},
      {{"-E"}, 0, 0, [] { return std::strcmp(cArgComma, ".") == 0; }, "European format"},
      // The edges of the ranges: the last value each option takes, the first
      // it refuses or leaves.
      {{"-TM", "2"}, 0, 0, [] { return argnumMergeBufs == 2; }, "-TM lowest"},
      {{"-TM", "32"}, 0, 0, [] { return argnumMergeBufs == 32; }, "-TM highest"},
      {{"-TF", "99"}, 0, 0, [] { return mergePoolFraction == 99; }, "-TF highest"},
      {{"-TF", "100"}, 0, 0, [] { return mergePoolFraction == 50; }, "-TF past it unchanged"},
      {{"-SG", "8"}, 0, 0, [] { return argixsortgroup == 8; }, "-SG lowest"},
      {{"-SG", "64"}, 0, 0, [] { return argixsortgroup == 64; }, "-SG highest"},
      {{"-pfactor", "70", "-pfactor", "100"}, 0, 0, [] { return argixfactor == 100; },
       "-pfactor 100 is taken"},
      {{"-pfactor", "70", "-pfactor", "101"}, 0, 0, [] { return argixfactor == 70; },
       "-pfactor past 100 leaves the value"},
      {{"-L", "500", "-recs", "500"}, 0, 0, [] { return argrecs == 500; }, "-recs up to -L"},
      {{"-L", "500", "-recs", "501"}, 0, 0, [] { return argrecs == 100; }, "-recs past -L"},
      {{"-keybuildtype", "0"}, 0, 0, [] { return argkeybuildtype == 0; }, "-keybuildtype 0"},
      {{"-tmpbsize", "0"}, 0, 0, [] { return argTmpDbBlkSize == 1024; }, "-tmpbsize 0"},
      {{"-tmpbsize", "8"}, 0, 0, [] { return argTmpDbBlkSize == 8192; }, "-tmpbsize highest"},
      {{"-tmpbsize", "9"}, 1, 0, [] { return argTmpDbBlkSize == 4096; }, "-tmpbsize past it"},
      {{"-zMmc", "32"}, 0, 0, [] { return cmprBufsize == 32768; }, "compression buffer highest"},
      {{"-zMmc", "33"}, 1, 11236, [] { return cmprBufsize == 0; }, "compression buffer past it"},
      {{"-zLmc", "9"}, 0, 0, [] { return cmprLevel == 9; }, "compression level highest"},
      {{"-zLmc", "10"}, 1, 11237, [] { return true; }, "compression level past it"},
      {{"-zMminmc", "32000"}, 0, 0, [] { return cmprMinSize == 32000; }, "compressed size highest"},
      {{"-zMminmc", "32001"}, 1, 11238, [] { return cmprMinSize == -1; }, "compressed size past it"},
      {{"-Autostart", "USER"}, 0, 0, [] { return argAutostart == 1 && argAutostartKind == 1; },
       "-Autostart case-blind"},
      {{"-Autostart", "Admin"}, 0, 0, [] { return argAutostartKind == 2; }, "-Autostart admin"},
      {{"-Autostart", "root"}, 1, 15680, [] { return true; }, "-Autostart refused"},
      {{"-Bt", "100000000"}, 0, 0, [] { return argbtbuf == 100000000; }, "-Bt highest"},
      {{"-Bt", "100000001"}, 0, 3660, [] { return argbtbuf == 100000000; }, "-Bt past it"},
      {{"-Bt", "10"}, 0, 0, [] { return argbtbuf == 10; }, "-Bt lowest"},
      {{"-md5mode", "2"}, 0, 0, [] { return !pg_pvm || pg_pvm->md5mode == 2; }, "-md5mode 2"},
      {{"-md5mode", "3"}, 1, 0, [] { return true; }, "-md5mode refused"},
      {{"-minport", "1026", "-maxport", "65534"}, 0, 0,
       [] { return argminport == 1026 && argmaxport == 65534; }, "ports at their edges"},
      {{"-minport", "1025"}, 1, 5653, [] { return true; }, "-minport below"},
      {{"-maxport", "65535"}, 1, 5652, [] { return true; }, "-maxport above"},
      {{"-nb", "20000"}, 0, 0, [] { return argarmax == 20000; }, "-nb highest"},
      {{"-nb", "20001"}, 1, 5907, [] { return argarmax == 100; }, "-nb past it"},
      {{"-bf", "1024"}, 0, 0, [] { return argblocking == 1024; }, "-bf highest"},
      {{"-Nn", "999"}, 0, 0, [] { return dbctlList->nnValue == 999; }, "-Nn highest"},
      {{"-Nn", "1000"}, 1, 1995, [] { return true; }, "-Nn past it"},
      {{"-Nv", "1006"}, 0, 0, [] { return dbctlList->nvValue == 1006; }, "-Nv highest"},
      {{"-Nv", "1007"}, 1, 2513, [] { return true; }, "-Nv past it"},
      {{"-pids", "5"}, 0, 0, [] { return dbctlList->pidsValue == 5; }, "-pids lowest"},
      {{"-pids", "4"}, 1, 0, [] { return dbctlList->pidsValue == 10; }, "-pids below"},
      {{"-AdminMsgTimeout", "30000"}, 0, 0, [] { return argAdminMsgTimeout == 30000; },
       "message timeout highest"},
      {{"-AdminMsgTimeout", "30001"}, 1, 10161, [] { return true; }, "message timeout past it"},
      {{"-AdminMsgTimeout", "9"}, 1, 10161, [] { return true; }, "message timeout below"},
      {{"-ttmarshal", "5"}, 0, 0, [] { return argttmarshal == 5; }, "-ttmarshal highest"},
      {{"-ttmarshal", "6"}, 1, 14354, [] { return true; }, "-ttmarshal past it"},
      {{"-lbimod", "2"}, 1, 14357, [] { return true; }, "-lbimod past it"},
      {{"-checkwidth", "3"}, 1, 0, [] { return true; }, "-checkwidth past it"},
      {{"-Q2", "-Q"}, 0, 0, [] { return ansisql == 2; }, "-Q after -Q2 keeps 2"},
      {{"-tstamp", "-crc"}, 0, 0, [] { return (dbctlList->tstampFlags & 1) == 0; },
       "-crc clears the time-stamp bit"},
      {{"-crc", "-tstamp"}, 0, 0, [] { return (dbctlList->tstampFlags & 1) == 1; },
       "-tstamp sets it again"},
      {{"-blocksize", "8192"}, 0, 0, [] { return dbblocksize == 8192; }, "block size highest"},
      {{"-blocksize", "512"}, 0, 0, [] { return dbblocksize == 512; }, "block size lowest"},
      {{"-mb", "-ml", "f"}, 1, 2234, [] { return dbctlList->mlFile == nullptr; }, "-ml after -mb"},
      {{"-QA", "word"}, 1, 3656, [] { return true; }, "a bare word after -QA"},
      // Absent, refused and informational options.
      {{"-Mv", "3", "-B", "100"}, 0, 1610, [] { return pub()->bufNum == 100; }, "-Mv goes on"},
      {{"-ERO", "-B", "100"}, 1, 11170, [] { return pub()->bufNum == 0; }, "-ERO ends it"},
      {{"-SV"}, 1, 1610, [] { return true; }, "-SV refused"},
      {{"-usewidgetid"}, 0, 12681, [] { return true; }, "informational"},
      // Identity options.
      {{"-H", std::string(129, 'h')}, 1, 12113, [] { return dbctlList->hostName == nullptr; },
       "host too long"},
      {{"-H", std::string(128, 'h')}, 0, 0, [] { return dbctlList->hostName != nullptr; },
       "host of 128 bytes"},
      {{"-1", "-S", "svc"}, 0, 0, [] { return dbctlList->singleUser == 0; },
       "-S cancels single-user"},
      {{"-dt", "ORA", "-DirectConnect"}, 0, 0,
       [] { return std::strcmp(dbctlList->serverName, "4445") == 0 && NoNameServer == 1; },
       "-DirectConnect service"},
      {{"-userid", "\"bob\"", "-U", "x", "-P", "y", "-userid", "al"}, 0, 0,
       [] {
         return std::strcmp(dbctlList->useridText, "al") == 0 && !*dbctlList->userId &&
                !*dbctlList->password;
       },
       "-userid clears -U and -P"},
      {{"-trig", "lib.pl"}, 0, 0, [] { return dbctlList->trigLibrary == 1; }, "-trig library"},
      {{"-Dsrv", "a=1", "-Dsrv", "b=2"}, 0, 0,
       [] { return std::strcmp(dbctlList->dsrvText, "a=1,b=2") == 0; },
       "a second -Dsrv is added to the first"},
      {{"-ld", "logi", "-db", "/d/name"}, 0, 0,
       [] {
         return std::strcmp(dbctlList->userDbName, "logi") == 0 &&
                std::strcmp(dbctlList->dbName, "/d/name") == 0;
       },
       "-db keeps a logical name given before it"},
      {{"-a", "/nonexistent/log"}, 1, 695, [] { return true; }, "-a missing"},
      {{"-a", "/nonexistent/log.ai"}, 0, 0, [] { return dbctlList->aiFilePath != nullptr; },
       "-a with suffix"},
      // Logging.
      {{"-logthreshold", "100000"}, 1, 11065, [] { return true; }, "threshold"},
      {{"-logthreshold", "500000"}, 0, 0, [] { return arglogthreshold == 500000; }, "threshold ok"},
      {{"-logthreshold", "0"}, 0, 0, [] { return arglogthreshold == 0; }, "threshold 0"},
      {{"-numlogfiles", "1"}, 1, 11067, [] { return true; }, "one log file"},
      {{"-numlogfiles", "1000000"}, 1, 14416, [] { return argnumlogfiles == 3; },
       "more log files than the most, the default kept"},
      {{"-numlogfiles", "999999"}, 0, 0, [] { return argnumlogfiles == 999999; },
       "the most log files"},
      {{"-clientlog", "run*.lg"}, 1, 11075, [] { return argsout == nullptr; },
       "a log name with a wildcard"},
      {{"-clientlog", "run.lg"}, 0, 0, [] { return argsout && std::strcmp(argsout, "run.lg") == 0; },
       "a log name"},
      {{"-clientlog", "run.lg", "-clientlog", "  "}, 0, 0, [] { return argsout == nullptr; },
       "a blank log name drops the one before"},
      {{"-logentrytypes", "x"}, 0, 11066, [] { return arglogentrytypes == nullptr; },
       "no entry types"},
      // Recorded settings.
      {{"-wrttries", "3", "-nocore", "-t", "-s", "4", "-hs", "77"}, 0, 0,
       [] { return argwrttries == 3 && argnocore == 1 && argnpred == 1 && argstk == 9 && argheapsiz == 77; },
       "settings the runtime reads"},
      {{"-utf8chardisp", "3"}, 0, 0, [] { return (arg1 & 0x40040000) == 0x40040000; }, "arg1 bits"},
      {{"-basetable", "-5"}, 0, 0, [] { return argtablebase == -5; }, "either sign"},
  };
  expectCases(cases);
}

// A number is the whole word, decimal with one optional sign or hexadecimal
// after "0x", and within 32 bits: the edges of the range are taken, one past
// them is refused by its range (17104), and text the conversion would skip
// or take as a sign (a blank, a sign after "0x") is not a number (11996).
TEST_F(Opts, NumbersAreWholeWordsWithin32Bits) {
  const auto base = [](int32_t v) { return [v] { return argtablebase == v; }; };
  const std::vector<Case> cases = {
      {{"-basetable", "2147483647"}, 0, 0, base(INT32_MAX), "the largest"},
      {{"-basetable", "-2147483648"}, 0, 0, base(INT32_MIN), "the smallest"},
      {{"-basetable", "0x7fffffff"}, 0, 0, base(INT32_MAX), "the largest in hexadecimal"},
      {{"-basetable", "+5"}, 0, 0, base(5), "a plus sign"},
      {{"-basetable", "2147483648"}, 1, 17104, base(0), "one past the largest"},
      {{"-basetable", "-2147483649"}, 1, 17104, base(0), "one below the smallest"},
      {{"-basetable", "0x80000000"}, 1, 17104, base(0), "one past in hexadecimal"},
      {{"-basetable", "0x-5"}, 1, 11996, base(0), "a sign after 0x"},
      {{"-basetable", "0x 5"}, 1, 11996, base(0), "a blank after 0x"},
      {{"-basetable", " 5"}, 1, 11996, base(0), "a leading blank"},
      {{"-basetable", "\t5"}, 1, 11996, base(0), "a leading tab"},
      {{"-basetable", "0x"}, 1, 11996, base(0), "0x alone"},
      // The hexadecimal conversion takes a second "0x" as its own prefix:
      // 0x0x10 was 16.
      {{"-basetable", "0x0x10"}, 1, 11996, base(0), "0x twice"},
      {{"-basetable", "0x0X10"}, 1, 11996, base(0), "0x, then 0X"},
  };
  expectCases(cases);
}

// The largest value each bounded option takes and the first it refuses.
TEST_F(Opts, BoundedValuesAtTheirEdges) {
  // Service names of `lengths` bytes given with -pi, one option each.
  const auto services = [](const std::vector<size_t>& lengths) {
    std::vector<std::string> args;
    char letter = 'a';
    for (size_t n : lengths) {
      args.push_back("-pi");
      args.push_back(std::string(n, letter++));
    }
    return args;
  };
  const auto listLength = [](size_t n) {
    return [n] { return dbctlList && std::strlen(dbctlList->serviceList) == n; };
  };
  // 17 names (15 of 15 bytes, 7 and 8) and 16 commas: 256 bytes, the most.
  const std::vector<size_t> most = {15, 15, 15, 15, 15, 15, 15, 15, 15,
                                              15, 15, 15, 15, 15, 15, 7,  8};
  const std::vector<size_t> past = {15, 15, 15, 15, 15, 15, 15, 15, 15,
                                              15, 15, 15, 15, 15, 15, 8,  8};
  const std::vector<Case> cases = {
      {{"-B", "1000000000"}, 0, 0, [] { return pub()->bufNum == 1000000000; }, "-B at the most"},
      {{"-B2", "1", "-B", "999999999"}, 0, 0, [] { return pub()->bufNum == 999999999; },
       "-B and -B2 together at the most"},
      {{"-B2", "2", "-B", "999999999"}, 1, 3659, [] { return pub()->bufNum == 0; },
       "-B and -B2 one past it"},
      {{"-shmsegsize", "32768"}, 0, 0, [] { return argshmsegsize == 32768; },
       "segment of five digits"},
      {{"-shutdownTimeout", "1m"}, 0, 0, [] { return argshutdownTimeout == 60; }, "the shortest"},
      {{"-shutdownTimeout", "59"}, 1, 0, [] { return argshutdownTimeout == 0; }, "below it"},
      {{"-shutdownTimeout", "24h"}, 0, 0, [] { return argshutdownTimeout == 86400; }, "the longest"},
      {{"-shutdownTimeout", "86401"}, 1, 0, [] { return argshutdownTimeout == 0; }, "past it"},
      {{"-shutdownTimeout", "maximum"}, 0, 0, [] { return argshutdownTimeout == -2; },
       "maximum in full"},
      {services({15}), 0, 0, listLength(15), "a service name of 15 bytes"},
      {services({16}), 1, 0, listLength(0), "a service name of 16 bytes"},
      {services(most), 0, 0, listLength(256), "a service list of 256 bytes"},
      {services(past), 1, 0, listLength(248), "a service list of 257 bytes, the last refused"},
      {{"-S", std::string(128, 's')}, 0, 0, [] { return dbctlList->serverName != nullptr; },
       "service of 128 bytes"},
      {{"-S", std::string(129, 's')}, 1, 12094, [] { return dbctlList->serverName == nullptr; },
       "service too long"},
  };
  expectCases(cases);
}

// A value in a word of its own is a word of the command line: past 300
// bytes it is refused as an option word is (5901), whatever the option
// takes (a path, a number, a name, a code page, a secret), and nothing is
// set. It went to the option whole: a 5000-byte -T was cut to its first
// 253 bytes and taken, a number of 5000 leading zeros read as its last
// digit. -T and -directory keep at most 253 bytes, so a longer directory
// is refused by its option (17725) instead of cut to another one; 253
// bytes are still kept.
TEST_F(Opts, ValueWordsAreHeldToTheWordLength) {
  const std::string dir300 = "/" + std::string(299, 'd');
  const std::string dir301 = "/" + std::string(300, 'd');
  const std::string dir253 = "/" + std::string(252, 'd');
  const std::string dir254 = "/" + std::string(253, 'd');
  static std::string expect;
  const std::vector<Case> cases = {
      {{"-dumplist", dir300}, 0, 0, [] { return argdumplist && std::strlen(argdumplist) == 300; },
       "a path of 300 bytes"},
      {{"-dumplist", dir301}, 1, 5901, [] { return argdumplist == nullptr; }, "a path of 301"},
      {{"-convmap", std::string(5000, 'c')}, 1, 5901, [] { return convMapFileName == nullptr; },
       "a map path of 5000"},
      {{"-pf", std::string(5000, 'p')}, 1, 5901, [] { return true; }, "a parameter file of 5000"},
      {{"-B", std::string(300, '0')}, 1, 1404, [] { return pub()->bufNum == 0; },
       "a number of 300 bytes is read"},
      {{"-B", std::string(300, '0') + "7"}, 1, 5901, [] { return pub()->bufNum == 0; },
       "a number of 301 bytes"},
      {{"-B", std::string(4999, '0') + "7"}, 1, 5901, [] { return pub()->bufNum == 0; },
       "a number of 5000 bytes"},
      {{"-lng", std::string(301, 'n')}, 1, 5901, [] { return arglang == nullptr; }, "a name of 301"},
      {{"-cpinternal", std::string(301, 'x')}, 1, 5901, [] { return clientSwitchName == nullptr; },
       "a code page of 301"},
      {{"-cpcoll", std::string(5000, 'x')}, 1, 5901, [] { return xcCollationName == nullptr; },
       "a collation of 5000"},
      {{"-db", "/" + std::string(300, 'b')}, 1, 5901, [] { return dbctlList->dbName == nullptr; },
       "a database of 301"},
      {{"mydb", "AS", std::string(301, 'a')}, 1, 5901,
       [] { return std::strcmp(dbctlList->userDbName, "mydb") == 0; }, "AS with a name of 301"},
      {{"-T", dir254}, 1, 17725, [] { return tempdir[0] == 0; }, "-T of 254 bytes"},
      {{"-T", dir301}, 1, 5901, [] { return tempdir[0] == 0; }, "-T of 301 bytes"},
      {{"-T", std::string(5000, 't')}, 1, 5901, [] { return tempdir[0] == 0; }, "-T of 5000"},
      {{"-T" + dir254}, 1, 17725, [] { return tempdir[0] == 0; }, "-T joined, 254 bytes"},
      {{"-T", dir253}, 0, 0,
       [] { return std::string(tempdir) == "/" + std::string(252, 'd') + "/"; },
       "-T of 253 bytes is kept, with its separator"},
      {{"-directory", dir254}, 1, 17725, [] { return argdir == nullptr; }, "-directory of 254"},
      {{"-directory", dir253}, 0, 0, [] { return argdir && std::strlen(argdir) == 253; },
       "-directory of 253"},
      // The initialisation-file name keeps 260 bytes: a longer one ended
      // the parse without a word.
      {{"-ininame", "/" + std::string(260, 'i')}, 1, 17725,
       [] { return drGetIniName()[0] == 0; }, "-ininame of 261"},
      {{"-ininame", "/" + std::string(259, 'i')}, 0, 0,
       [] { return std::strlen(drGetIniName()) == 260; }, "-ininame of 260"},
  };
  expectCases(cases);
  // The refusal names the length and the limit of the option.
  drresetparse();
  ParseRun r = parse({"-T", dir254});
  EXPECT_NE(r.out.find("The value of -T is 254 bytes long; it may be at most 253 bytes (17725)."),
            std::string::npos)
      << r.out;
  // A secret refused for its length is blanked in the word all the same.
  drresetparse();
  r = parse({"-P", std::string(301, 's')});
  EXPECT_EQ(r.rc, 1);
  EXPECT_TRUE(r.saw(5901)) << r.out;
  EXPECT_EQ(word(2), std::string(301, ' '));
}

// The security texts and the archive directory go to fields of a fixed
// size (254 bytes for the paths, 79 for the alias, its password, the key
// store's password and the cipher list): a longer value is refused by its
// option (17725) instead of cut there, where a path names another file and
// a password is another password. The longest that fits is kept whole.
TEST_F(Opts, TextsForFixedFieldsAreRefusedRatherThanCut) {
  const struct {
    const char* option;
    size_t max;
    const char* const* value;
  } options[] = {
      {"-aiarcdir", 254, &pargAIArcDir},       {"-certstorepath", 254, &pcertStorePath},
      {"-keystorepath", 254, &pkeyStorePath},  {"-keyalias", 79, &pargKeyAlias},
      {"-keyaliaspasswd", 79, &pargKeyAliasPassword},
      {"-keystorepasswd", 79, &pargKeyStorePassword},
      {"-sslalgorithms", 79, &pargSSLAlgorithms},
  };
  for (const auto& o : options) {
    SCOPED_TRACE(o.option);
    for (const size_t len : {o.max, o.max + 1}) {
      drresetparse();
      const std::string text = "/" + std::string(len - 1, 'v');
      const ParseRun r = parse({"db", o.option, text});
      if (len == o.max) {
        EXPECT_EQ(r.rc, 0) << r.out;
        EXPECT_TRUE(*o.value && std::string(*o.value) == text) << r.out;
      } else {
        EXPECT_EQ(r.rc, 1) << r.out;
        EXPECT_TRUE(r.saw(17725)) << r.out;
        EXPECT_NE(r.out.find("The value of " + std::string(o.option) + " is " + std::to_string(len) +
                             " bytes long; it may be at most " + std::to_string(o.max) + " bytes"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find(text), std::string::npos) << "the value was shown: " << r.out;
      }
      // A secret's word is blanked, refused or not.
      if (std::strstr(o.option, "passwd")) {
        EXPECT_EQ(word(3), std::string(len, ' '));
      }
    }
  }
}

// The internal and the stream code page have two spellings each: the one
// typed is kept, so that a refusal of the page names it (-charset nosuch
// was refused as given to -cpinternal).
TEST_F(Opts, CodePageOptionsKeepTheirSpelling) {
  struct Spelling {
    const char* option;
    const char* const* page;
    const char* const* spelling;
  } const cases[] = {
      {"-charset", &clientSwitchName, &clientSwitchOption},
      {"-cpinternal", &clientSwitchName, &clientSwitchOption},
      {"-stream", &streamSwitchName, &streamSwitchOption},
      {"-cpstream", &streamSwitchName, &streamSwitchOption},
  };
  for (const Spelling& c : cases) {
    SCOPED_TRACE(c.option);
    drresetparse();
    ParseRun r = parse({c.option, "koi8-r"});
    ASSERT_EQ(r.rc, 0) << r.out;
    ASSERT_NE(*c.page, nullptr);
    EXPECT_STREQ(*c.page, "koi8-r");
    ASSERT_NE(*c.spelling, nullptr);
    EXPECT_STREQ(*c.spelling, c.option);
  }
  // The last one given speaks for the page.
  drresetparse();
  ParseRun r = parse({"-charset", "a", "-cpinternal", "b"});
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_STREQ(clientSwitchName, "b");
  EXPECT_STREQ(clientSwitchOption, "-cpinternal");
}

// Options whose value lands in a field narrower than the 32 bits read: the
// field's largest value is kept as given, and a larger one is refused with
// the field's range (17104) and leaves the field as it was. Stored as it
// came, the field kept the value's low bits: -bibufs 65539 gave 3 buffers,
// -bibufs 32768 a negative count, -blocksize 69632 a 4096-byte block with
// no word that 69632 was not taken.
TEST_F(Opts, ValuesPastANarrowFieldAreNotCut) {
  struct Field {
    const char* option;
    int64_t low, high;                 // what the field holds of the option's values
    std::function<int64_t()> value;    // the field after the parse
  };
  const Field fields[] = {
      {"-bibufs", 1, INT16_MAX, [] { return pub()->numBIBufs; }},
      {"-aibufs", 1, INT16_MAX, [] { return pub()->numAIBufs; }},
      {"-Mf", 0, INT16_MAX, [] { return pub()->delayedCommit; }},
      {"-nap", 1, INT16_MAX, [] { return pub()->minMTNap; }},
      {"-napinc", 1, INT16_MAX, [] { return pub()->mtNapInc; }},
      {"-napmax", 1, INT16_MAX, [] { return pub()->maxMTNap; }},
      {"-napstep", 1, INT16_MAX, [] { return pub()->mtNapStep; }},
      {"-pwqdelay", 1, INT16_MAX, [] { return pub()->pwqdelay; }},
      {"-pwqmin", 1, INT16_MAX, [] { return pub()->pwqmin; }},
      {"-pwsdelay", 1, INT16_MAX, [] { return pub()->pwsdelay; }},
      {"-Cipher", 0, UINT16_MAX, [] { return dbctlList->utilityContext->cipher; }},
      // The servers' entries: -Mp and -Mpb as they are, -Ma less one.
      {"-Mp", 1, UINT16_MAX, [] { return argmaxpr; }},
      {"-Mpb", 1, UINT16_MAX, [] { return argmaxprb; }},
      {"-Ma", 1, UINT16_MAX + 1, [] { return pub()->maxClnts; }},
  };
  for (const Field& f : fields) {
    drresetparse();
    ParseRun kept = parse({f.option, std::to_string(f.high)});
    EXPECT_EQ(kept.rc, 0) << f.option << "\n" << kept.out;
    EXPECT_TRUE(kept.msgs.empty()) << f.option << "\n" << kept.out;
    EXPECT_EQ(f.value(), f.high) << f.option;

    // Just past the field, and past it by a whole 16 bits and 3 (read as 3).
    for (int64_t past : {f.high + 1, int64_t{65539}, int64_t{INT32_MAX}}) {
      drresetparse();
      ParseRun first = parse({});  // the field's value without the option
      ASSERT_EQ(first.rc, 0);
      const int64_t before = f.value();
      drresetparse();
      const std::string text = std::to_string(past);
      ParseRun r = parse({f.option, text});
      EXPECT_EQ(r.rc, 1) << f.option << " " << text << "\n" << r.out;
      EXPECT_TRUE(r.saw(17104)) << f.option << " " << text << "\n" << r.out;
      EXPECT_NE(r.out.find("The value " + text + " of " + f.option + " is outside the range " +
                           std::to_string(f.low) + " to " + std::to_string(f.high)),
                std::string::npos)
          << r.out;
      EXPECT_EQ(f.value(), before) << f.option << " " << text;
    }
  }

  // The block size takes any value and says what it uses instead; a value
  // past 16 bits is above the largest block size, not its low bits.
  for (const char* size : {"32768", "65536", "69632", "66560", "2147483647"}) {
    drresetparse();
    ParseRun r = parse({"-blocksize", size});
    EXPECT_EQ(r.rc, 0) << size << "\n" << r.out;
    EXPECT_TRUE(r.saw(5992)) << size << "\n" << r.out;
    EXPECT_EQ(dbblocksize, 8192) << size;
  }
}

TEST_F(Opts, TheSortBlockDependsOnTheCommandWord) {
  ParseRun r = parse({"db", "-C", "idxbuild", "-TB", "48"});
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(tempbksz, 49152);
  drresetparse();
  r = parse({"db", "-TB", "64", "-C", "idxbuild"});
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(tempbksz, 31744);  // the command word came after the option
}

TEST_F(Opts, SecretsAreBlankedAndMasked) {
  // Recording on: the start-up file comes from DAKSTARTUP (an empty file).
  char tmpl[] = "/tmp/dakopt.XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ::setenv("DAKSTARTUP", tmpl, 1);
  ParseRun r = parse({"db", "-P", "hunter2", "-KeyStorePassPhrase", "kpp", "-passwordpw9",
                      "-keystorepasswd", "ks", "-B", "100"},
                     DRA_FIRST);
  ::unsetenv("DAKSTARTUP");
  ::unlink(tmpl);
  ASSERT_EQ(r.rc, 0) << r.out;
  dbctl* b = block();
  EXPECT_STREQ(b->password, "hunter2");
  EXPECT_STREQ(b->keyStorePassPhrase, "kpp");
  EXPECT_STREQ(b->passwordText, "pw9");
  EXPECT_STREQ(pargKeyStorePassword, "ks");
  // The values are gone from the argument vector...
  EXPECT_EQ(word(3), "       ");
  EXPECT_EQ(word(5), "   ");
  EXPECT_EQ(word(6), "-pa" + std::string("ssword") + "   ");
  EXPECT_EQ(word(8), "  ");
  // ... and every record shows them masked.
  const std::string& s = drGetStartParamStr();
  for (const char* secret : {"hunter2", "kpp", "pw9", "ks "}) EXPECT_EQ(s.find(secret), std::string::npos) << s;
  EXPECT_NE(s.find("-P ******"), std::string::npos) << s;
  EXPECT_NE(s.find("-password ******"), std::string::npos) << s;
  EXPECT_NE(s.find("-B 100"), std::string::npos) << s;
  std::string perDb = b->paramStr ? b->paramStr : "";
  EXPECT_EQ(perDb.find("hunter2"), std::string::npos) << perDb;
  EXPECT_NE(perDb.find("-P"), std::string::npos) << perDb;
}

// A secret given again (a parameter file read after the command line, or
// the same option twice) replaces the value kept before, which nothing
// reads any more: its copy is wiped at once. It stayed in the clear in the
// block's pool, past the wipe of the kept values, for any core dump.
TEST_F(Opts, ASecretGivenAgainWipesTheOneItReplaces) {
  ParseRun r = parse({"db", "-P", "first1", "-password", "\"first2\"", "-KeyStorePassPhrase",
                      "first3", "-keystorepasswd", "first4", "-keyaliaspasswd", "first5",
                      "-proxyPassword", "first6"});
  ASSERT_EQ(r.rc, 0) << r.out;
  dbctl* b = block();
  const char* before[] = {b->password,    b->passwordText,       b->keyStorePassPhrase,
                          pargKeyStorePassword, pargKeyAliasPassword, argproxypassword};
  for (const char* s : before) {
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(std::string(s).substr(0, 5), "first");
  }
  r = parse({"-P", "again1", "-password", "again2", "-KeyStorePassPhrase", "again3",
             "-keystorepasswd", "again4", "-keyaliaspasswd", "again5", "-proxyPassword",
             "again6"},
            DRA_CURRENT | DRA_NORECORD);
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_EQ(block(), b);
  const char* after[] = {b->password,    b->passwordText,       b->keyStorePassPhrase,
                         pargKeyStorePassword, pargKeyAliasPassword, argproxypassword};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::string(after[i]), "again" + std::to_string(i + 1));
    EXPECT_EQ(std::string(before[i], 6), std::string(6, '\0'));
  }
  // The same option twice in one parse keeps the last value.
  drresetparse();
  r = parse({"db", "-P", "one", "-P", "two"});
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_STREQ(block()->password, "two");
}

TEST_F(Opts, SecretsAfterOptionsWithoutValueAreBlankedToo) {
  // A word may start with options that take no value; the rest of it is read
  // as a further option, whose joined value lives in a copy of the word. The
  // secret is blanked in the word as typed all the same.
  struct Case {
    std::vector<std::string> args;
    size_t index;          // the word that carried the secret
    std::string blanked;   // that word after the parse
    bool passwordText;     // -password (else -P)
  } cases[] = {
      {{"db", "-1Phunter2"}, 2, "-1P       ", false},
      {{"db", "-iRO1passwordhunter2"}, 2, "-iRO1password       ", true},
      {{"db", "-1P", "hunter2"}, 3, "       ", false},
  };
  for (const Case& c : cases) {
    drresetparse();
    ParseRun r = parse(c.args);
    ASSERT_EQ(r.rc, 0) << r.out;
    const dbctl* b = block();
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(c.passwordText ? b->passwordText : b->password, "hunter2") << c.args[1];
    EXPECT_EQ(word(c.index), c.blanked) << c.args[1];
  }
}

TEST_F(Opts, ZdboAccessCodeIsASetting) {
  EXPECT_EQ(parse({"-zdbo", "47215936"}).rc, 0);
  EXPECT_EQ(argzdbo, 1);
  drresetparse();
  ::setenv("DAKZDBOCODE", "1234", 1);
  parse({"-zdbo", "47215936"});
  EXPECT_EQ(argzdbo, 0);
  drresetparse();
  ::setenv("DAKZDBOCODE", "1234", 1);
  parse({"-zdbo", "1234"});
  EXPECT_EQ(argzdbo, 1);
  ::unsetenv("DAKZDBOCODE");
}

TEST_F(Opts, PerDatabaseModeSkipsProcessOptions) {
  ParseRun r = parse({"-B", "300", "-T", "/x", "-bf", "3", "-DirectConnect", "-certstorepath", "/c"},
                     DRA_FIRST | DRA_NORECORD | DRA_PERDB);
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(r.saw(1402));
  EXPECT_EQ(pub()->bufNum, 300);
  ASSERT_NE(dbctlList->certStorePath, nullptr);  // accepted, and kept by the block
  EXPECT_STREQ(dbctlList->certStorePath, "/c");
  EXPECT_STREQ(tempdir, "");  // skipped together with its value
  EXPECT_EQ(argblocking, 34);
  EXPECT_EQ(NoNameServer, 1);
}

TEST_F(Opts, KeepModeLeavesValuesAlreadySet) {
  ASSERT_EQ(parse({"db", "-H", "first", "-ld", "one", "-P", "pw1", "-fc", "5", "-U", "u1",
                   "-password", "tp1", "-Nn", "7"})
                .rc,
            0);
  dbctl* b = block();
  ASSERT_NE(b->paramStr, nullptr);
  const std::string before = b->paramStr;
  p_dbctl = b;
  ASSERT_EQ(parse({"-H", "second", "-ld", "two", "-S", "svc", "-P", "pw2", "-fc", "9", "-U", "u2",
                   "-password", "tp2", "-Nn", "8"},
                  DRA_CURRENT | DRA_NORECORD | DRA_KEEP)
                .rc,
            0);
  EXPECT_STREQ(b->hostName, "first");
  EXPECT_STREQ(b->userDbName, "one");
  EXPECT_STREQ(b->password, "pw1");
  EXPECT_STREQ(b->userId, "u1");
  EXPECT_STREQ(b->passwordText, "tp1");
  EXPECT_EQ(b->nnValue, 7);
  EXPECT_EQ(b->fcValue, 5);
  EXPECT_STREQ(b->serverName, "svc");
  // The block's own record keeps what it took, not what keep mode passed over.
  const std::string after = b->paramStr;
  EXPECT_EQ(after.find("second"), std::string::npos) << after;
  EXPECT_EQ(after.find("two"), std::string::npos) << after;
  EXPECT_NE(after.find("-S svc"), std::string::npos) << after;
  EXPECT_EQ(after.compare(0, before.size(), before), 0) << after;
  p_dbctl = nullptr;

  // A first entry past the record's first 300 bytes is kept whole, within
  // what the record holds.
  drresetparse();
  const std::string name(300, 'n');
  ASSERT_EQ(parse({"-db", name}).rc, 0);
  b = block();
  ASSERT_NE(b->paramStr, nullptr);
  EXPECT_EQ(std::string(b->paramStr), "-db " + name);
  EXPECT_GT(b->paramCap, std::strlen(b->paramStr));

  // Values still unset, the default -fc among them, are taken in keep mode.
  drresetparse();
  ASSERT_EQ(parse({"db"}).rc, 0);
  b = block();
  p_dbctl = b;
  ASSERT_EQ(parse({"-H", "h", "-P", "pw", "-fc", "9"}, DRA_CURRENT | DRA_NORECORD | DRA_KEEP).rc, 0);
  EXPECT_STREQ(b->hostName, "h");
  EXPECT_STREQ(b->password, "pw");
  EXPECT_EQ(b->fcValue, 9);
  p_dbctl = nullptr;
}

// -n sets the users of a server's block, at most 32000 (message 1406 past it);
// a client's block ignores it.
TEST_F(Opts, ServerUsersAtMost32000) {
  struct Case {
    int usertype;
    const char* n;
    int users;  // after the parse
    bool warned;
  } cases[] = {{2, "32000", 32000, false}, {2, "32001", 32000, true}, {2, "7", 7, false},
               {4, "7", 20, false}};
  for (const Case& c : cases) {
    drresetparse();
    argdefusrtype = c.usertype;
    ParseRun r = parse({"db", "-n", c.n});
    EXPECT_EQ(r.rc, 0) << c.n << r.out;
    EXPECT_EQ(r.saw(1406), c.warned) << c.usertype << " " << c.n << r.out;
    EXPECT_EQ(pub()->users, c.users) << c.usertype << " " << c.n;
  }
}

TEST_F(Opts, CompletionDerivesTheParameters) {
  struct Derived {
    std::vector<std::string> args;
    int usertype;
    std::function<bool(const dbctl*)> holds;
    const char* what;
  };
  const std::vector<Derived> cases = {
      {{"db", "-n", "10", "-Mn", "2"}, 2,
       [](const dbctl* b) { return b->pdbpub->users == 11 && b->pdbpub->totalUsers == 14; },
       "users and servers"},
      {{"db", "-n", "10", "-Mn", "2", "-1"}, 2,
       [](const dbctl* b) { return b->singleUser == 0 && b->pdbpub->users == 11; },
       "a server ignores -1"},
      {{"db", "-Mn", "2", "-1"}, 4,
       [](const dbctl* b) { return b->pdbpub->users == 1 && b->pdbpub->totalUsers == 1; },
       "single-user"},
      {{"db", "-n", "100"}, 2, [](const dbctl* b) { return b->pdbpub->bufNum == 3000; },
       "buffers from users"},
      {{"db", "-n", "500"}, 2, [](const dbctl* b) { return b->pdbpub->bufNum == 8 * 501; },
       "buffers eight per user"},
      {{"db", "-1"}, 4,
       [](const dbctl* b) {
         return b->pdbpub->bufNum == 255 && b->pdbpub->numBIBufs == 3 && b->pdbpub->numAIBufs == 5 &&
                b->pdbpub->cursors == 20 && b->sharedMemoryFlag == 1 && b->pdbpub->delayedCommit == 0;
       },
       "single-user defaults"},
      {{"db", "-1", "-b"}, 4, [](const dbctl* b) { return b->pdbpub->delayedCommit == 3; },
       "delayed commit in single-user batch mode"},
      {{"db", "-B", "10000"}, 4, [](const dbctl* b) { return b->pdbpub->hshPrim == 3407; },
       "hash from buffers"},
      {{"db", "-B", "10000", "-hash", "5"}, 4, [](const dbctl* b) { return b->pdbpub->hshPrim == 13; },
       "given hash at least 13"},
      {{"db", "-B", "20", "-Bpmax", "64"}, 4, [](const dbctl* b) { return b->pdbpub->privBufNum == 5; },
       "private buffers a quarter of -B"},
      {{"db", "-L", "800"}, 4,
       [](const dbctl* b) { return b->pdbpub->locks == 800 && b->pdbpub->lckTblHsh == 113; },
       "lock hash"},
      {{"db", "-L", "10"}, 4, [](const dbctl* b) { return b->pdbpub->locks == 32; }, "locks at least 32"},
      {{"db", "-omsize", "70000"}, 4, [](const dbctl* b) { return b->pdbpub->omSize == 65535; },
       "object cache at most 65535"},
      {{"db", "-n", "32000"}, 2,
       [](const dbctl* b) { return b->pdbpub->users == 32000 && b->pdbpub->totalUsers == 32005; },
       "users already at the most do not grow"},
      {{"db", "-n", "31999"}, 2,
       [](const dbctl* b) { return b->pdbpub->users == 32000 && b->pdbpub->totalUsers == 32005; },
       "users grow up to the most"},
      {{"db", "-omsize", "20", "-ecsize", "40000"}, 4,
       [](const dbctl* b) {
         return b->pdbpub->omSize == 20 && b->pdbpub->omHash == 13 && b->pdbpub->ecHash == 13063;
       },
       "object and encryption caches"},
      {{"db", "-i", "-R"}, 4, [](const dbctl* b) { return b->pdbpub->argR == 0; }, "-i clears -R"},
      {{"db", "-S", "svc"}, 4, [](const dbctl* b) { return (b->userType & 0x0c) == 0x08; },
       "a service makes the block remote"},
      {{"db"}, 4, [](const dbctl* b) { return b->pdbpub->cursors == 4 * 21 && b->pdbpub->users == 21; },
       "defaults"},
  };
  for (const Derived& c : cases) {
    drresetparse();
    argdefusrtype = c.usertype;
    ParseRun r = parse(c.args);
    ASSERT_EQ(r.rc, 0) << c.what << r.out;
    ParseRun done = complete();
    EXPECT_EQ(done.rc, 0) << c.what << done.out;
    const dbpub* p = block()->pdbpub;
    EXPECT_TRUE(c.holds(block())) << c.what << ": B " << p->bufNum << " bi " << p->numBIBufs
                                  << " ai " << p->numAIBufs << " c " << p->cursors << " users "
                                  << p->users << "/" << p->totalUsers;
  }

  drresetparse();
  parse({"db", "-L", "50000000"});
  ParseRun r = complete();
  EXPECT_TRUE(r.saw(649));
  EXPECT_EQ(block()->pdbpub->locks, 48806446);
  drresetparse();
  parse({"db", "-L", "48806446"});
  r = complete();
  EXPECT_TRUE(r.msgs.empty()) << r.out;
  EXPECT_EQ(block()->pdbpub->locks, 48806446);
}

TEST_F(Opts, EndOfParseChecks) {
  struct End {
    std::vector<std::string> args;
    int flags;
    int rc;
    int msg;
  };
  const std::vector<End> cases = {
      {{"db", "-Mm", "100"}, DRA_FIRST, 1, 1109},
      {{"db", "-Mm", "1024"}, DRA_FIRST, 0, 0},
      {{"db", "-Mm", "350"}, DRA_FIRST, 0, 0},
      {{"db", "-Mm", "32600"}, DRA_FIRST, 0, 0},
      {{"db", "-Mm", "32601"}, DRA_FIRST, 1, 1109},
      {{"db", "-Mr", "100"}, DRA_FIRST, 1, 1108},
      {{"db", "-Mr", "168"}, DRA_FIRST, 0, 0},
      {{"db", "-Mr", "32000"}, DRA_FIRST, 0, 0},
      {{"db", "-Mr", "32001"}, DRA_FIRST, 1, 1108},
      {{"db", "-d", "mdx"}, DRA_FIRST, 1, 299},
      {{"db", "-d", "mdyy"}, DRA_FIRST, 1, 299},  // three characters, no more
      {{"db", "-d", "dmy"}, DRA_FIRST, 0, 0},
      {{"db", "-d", "ymd"}, DRA_FIRST, 0, 0},
      {{"db", "-Gw"}, DRA_FIRST, 1, 3663},
      {{"-B", "10"}, DRA_FIRST | DRA_REQUIRE_DB, 1, 940},
      {{"db", "-numsep", "44", "-numdec", "44"}, DRA_FIRST, 0, 8904},
  };
  for (const End& c : cases) {
    drresetparse();
    ASSERT_EQ(parse(c.args).rc, 0);
    ParseRun r = complete(c.flags);
    EXPECT_EQ(r.rc, c.rc) << c.args[1] << r.out;
    if (c.msg) {
      EXPECT_TRUE(r.saw(c.msg)) << c.args[1] << r.out;
    }
  }
  drresetparse();
  parse({"-B", "10"});
  EXPECT_EQ(complete().rc, 0);
  EXPECT_EQ(dbctlList, nullptr);  // a block without names is dropped
  drresetparse();
  parse({"-B", "10"});
  EXPECT_EQ(complete(DRA_FIRST | DRA_KEEPEMPTY).rc, 0);
  ASSERT_NE(dbctlList, nullptr);  // unless asked to keep it
  EXPECT_EQ(dbctlList->pdbpub->bufNum, 10);
  drresetparse();
  parse({"db", "-Q2"});
  complete();
  EXPECT_EQ(sqlmode, 15);
  EXPECT_EQ(startParamProcess, 0);

  // The start-up record holds the options up to the first complete parse;
  // the words parsed later (a tool form's) are not added to it.
  drresetparse();
  ASSERT_EQ(parse({"db"}).rc, 0);
  ASSERT_EQ(parse({"-H", "h"}, DRA_CURRENT).rc, 0);
  EXPECT_EQ(drGetStartParamStr(), "-H h");
  ASSERT_EQ(complete().rc, 0);
  ASSERT_EQ(parse({"-B", "7"}, DRA_CURRENT).rc, 0);
  EXPECT_EQ(drGetStartParamStr(), "-H h");
}

TEST_F(OptionTest, SqlModeSetsTheDivisionPrecision) {
  // 1/3 keeps P + 1 digits after the point: 16 under -Q or -Q2, else 11.
  struct Case {
    std::vector<std::string> args;
    int precision;
    const char* third;
  } cases[] = {{{"db", "-Q"}, 15, "0.3333333333333333"},
               {{"db", "-Q2"}, 15, "0.3333333333333333"},
               {{"db"}, 10, "0.33333333333"}};
  const int16_t saved = pc->divPrecision;
  for (const Case& c : cases) {
    drresetparse();
    ASSERT_EQ(parse(c.args).rc, 0);
    ASSERT_EQ(complete().rc, 0);
    EXPECT_EQ(pc->divPrecision, c.precision) << c.args.back();
    std::vector<uint64_t> ma(64), mb(64);
    auto* a = reinterpret_cast<ditem*>(ma.data());
    auto* b = reinterpret_cast<ditem*>(mb.data());
    a->size = b->size = 300;
    ASSERT_EQ(decFromText(a, "1", 1), 0);
    ASSERT_EQ(decFromText(b, "3", 1), 0);
    ASSERT_EQ(fmdivd(a, b), 0);
    char text[400];
    ASSERT_GE(decToText(a, text, sizeof text), 0);
    EXPECT_STREQ(text, c.third) << c.args.back();
  }
  pc->divPrecision = saved;
}

TEST(OptionHelpers, PrimesBlockSizesAndQuotes) {
  EXPECT_EQ(drgetprime(0), 13);
  EXPECT_EQ(drgetprime(13), 13);
  EXPECT_EQ(drgetprime(14), 17);
  EXPECT_EQ(drgetprime(2500), 3407);
  EXPECT_EQ(drgetprime(1767847973), 1767847973);
  EXPECT_EQ(drgetprime(2000000000), 1767847973);
  // Every value is a prime and the table ascends: an independent check.
  int32_t last = 0;
  for (int64_t n = 0; n <= 1767847973; n = static_cast<int64_t>(last) + 1) {
    int32_t p = drgetprime(n);
    ASSERT_GT(p, last);
    for (int64_t d = 2; d * d <= p; ++d) ASSERT_NE(p % d, 0) << p;
    last = p;
  }
  char q1[] = "\"a b\"";
  char q2[] = "plain";
  char q3[] = "\"";
  EXPECT_STREQ(drUnQuote(q1), "a b");
  EXPECT_STREQ(drUnQuote(q2), "plain");
  EXPECT_STREQ(drUnQuote(q3), "");
}

// Values the reading takes whole but whose setting cannot hold them: none
// may be stored wrapped or cut to another value.
TEST_F(Opts, ValuesPastTheirSettingAreNeitherWrappedNorCut) {
  // -fc keeps 16 bits: 70000 became 4464, 32768 a negative value.
  for (const char* v : {"32768", "70000"}) {
    drresetparse();
    ParseRun r = parse({"-fc", v});
    EXPECT_EQ(r.rc, 1) << v << r.out;
    EXPECT_TRUE(r.saw(17104)) << v << r.out;
    EXPECT_EQ(dbctlList->fcValue, 128) << v;
  }
  // -numsep and -numdec name one character: 300 became the comma (300 - 256).
  for (const char* o : {"-numsep", "-numdec"}) {
    drresetparse();
    const char* const sep = cArgComma;
    const char* const dec = cArgPeriod;
    ParseRun r = parse({o, "256"});
    EXPECT_EQ(r.rc, 1) << o << r.out;
    EXPECT_TRUE(r.saw(17104)) << o << r.out;
    EXPECT_TRUE(cArgComma == sep && cArgPeriod == dec) << o << " taken as '" << cArgComma << cArgPeriod << "'";
    drresetparse();
    r = parse({o, "255"});
    EXPECT_EQ(r.rc, 0) << o << r.out;
    EXPECT_EQ(uint8_t((std::string(o) == "-numsep" ? cArgComma : cArgPeriod)[0]), 255) << o;
  }
  // -Mn is kept plus one, and the servers are added to the users (at most
  // 32000, and one more): the largest values wrapped to negative counts.
  // The largest value kept leaves both positive; one more is refused.
  drresetparse();
  argdefusrtype = 4;
  ParseRun r = parse({"db", "-Mn", "2147451645"});
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(pub()->maxServs, 2147451646);
  ParseRun done = complete();
  EXPECT_GT(pub()->totalUsers, pub()->maxServs) << done.out;
  for (const char* v : {"2147451646", "2147483647"}) {
    drresetparse();
    argdefusrtype = 4;
    r = parse({"db", "-Mn", v});
    EXPECT_EQ(r.rc, 1) << v << r.out;
    EXPECT_TRUE(r.saw(17104)) << v << r.out;
  }
  // -asyncqueuesize is rounded up to 8192-byte units, the largest value too.
  for (const auto& [v, units] : {std::pair{"2147483647", 262144}, {"8193", 2}, {"8192", 1}}) {
    drresetparse();
    r = parse({"-asyncqueuesize", v});
    EXPECT_EQ(r.rc, 0) << v << r.out;
    EXPECT_EQ(argasyncqueuesize, units) << v;
  }
}

// A refused word ends the parse, and the secrets of the words it did not
// read leave the argument list all the same, as the ones it read do: in a
// word of its own, joined to its option (after options without a value),
// and joined in a word refused for its length. (Their bytes are not "s":
// "-Ps" is an option of its own, so "-Pss..." names no secret.)
TEST_F(Opts, SecretsPastARefusedWordAreBlankedToo) {
  ParseRun r = parse({"db", "-P" + std::string(299, '9')});
  EXPECT_EQ(r.rc, 1);
  EXPECT_TRUE(r.saw(5901)) << r.out;
  EXPECT_EQ(word(2), "-P" + std::string(299, ' ')) << "the secret is still in the argument list";

  drresetparse();
  r = parse({"db", "-B", "x", "-P", "secret1", "-1P22", "-KeyStorePassPhrase", "k3", "-H", "h"});
  EXPECT_EQ(r.rc, 1) << r.out;
  const std::vector<std::string> want = {"prog", "db", "-B", "x", "-P", "       ", "-1P  ",
                                         "-KeyStorePassPhrase", "  ", "-H", "h"};
  for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(word(k), want[k]) << k;
}

}  // namespace
