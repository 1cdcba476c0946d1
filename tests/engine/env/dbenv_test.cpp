// The environment open of the first process on the private road, over the
// databases `smprobe mkdb` makes: the lock file while the open holds (read
// by Python), the open and close lines, the open stamped on the extent
// headers and the master block (read by Python's struct), the refusals
// that leave every file as it was, the installation-directory check, and
// the parameters the open completes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmuser.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/env/shpool.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/msg/msg.h"
#include "runtime/sysinfo.h"
#include "support/child.h"
#include "support/forked.h"
#include "support/oracle.h"
#include "support/testdb.h"

using namespace dak;

namespace {

constexpr uint32_t kSingleFullOpen = 0x7;  // files, full open, single-user
constexpr int kMasterOffset = 156;         // mb_oppdate

// A message as the open issued it: its number and its arguments as text.
struct Seen {
  int number;
  std::vector<std::string> args;
};
std::vector<Seen> seen;

int keep(void*, int kind, const char*, int number, const char*, char*, MsgArgs args) {
  if (kind != 1) return 0;
  Seen s{number, {}};
  for (const MsgArg& a : args)
    s.args.push_back(a.kind() == MsgArg::Kind::Text ? std::string(a.asText())
                                                    : std::to_string(a.asInt()));
  seen.push_back(s);
  return 0;
}

const Seen* find(int number) {
  for (const Seen& s : seen)
    if (s.number == number) return &s;
  return nullptr;
}

std::string messages() {
  std::string all;
  for (const Seen& s : seen) {
    all += " " + std::to_string(s.number);
    for (const std::string& a : s.args) all += "," + a;
  }
  return all;
}

// A context set up as a single-user command sets one up: the private
// environment of one self-service user.
struct Opener {
  dsmContext* ctx = nullptr;
  explicit Opener(const std::string& base) {
    dsmContextCreate(&ctx);
    dbContextInit(ctx);
    dsmContextSetVoidFunction(ctx, DSM_TAGCONTEXT_MSGCALLBACK, reinterpret_cast<dsmVoidFunction>(&keep));
    dsmContextSetString(ctx, DSM_TAGCONTEXT_DBNAME, int(base.size()), base.c_str());
    dbcontext* db = ctx->pdbcontext;
    db->shmemFlag = 1;
    db->dbCode = 1;
    db->singleUsr = 1;
    db->pdbpub->totalUsers = 1;
    db->usrType = 0x0004;
  }
  ~Opener() { dsmContextDelete(ctx); }
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;
  dbcontext* db() const { return ctx->pdbcontext; }
  int open(uint32_t mode = kSingleFullOpen) {
    seen.clear();
    return dsmUserSecureConnect(ctx, "truncate", mode, nullptr);
  }
  int close() { return dsmUserDisconnect(ctx, 8); }
};

// What `smprobe mkdb NAME` makes, at `blockSize`.
std::string makeDb(const daktest::ScratchDir& dir, int32_t blockSize = 1024) {
  const std::string base = dir / "db";
  if (daktest::makeObjectDb(base, blockSize, daktest::typeOneAreas()) != 0) return "";
  return base;
}

std::vector<std::string> filesOf(const std::string& base) {
  return {base + ".db", base + ".b1", base + ".d1", base + "_7.d1"};
}

// Python's reading of the open's marks: the structure file's verification
// flag, the master block's mb_oppdate, and each file's last-open date in
// the slot the flag names.
std::string pyStamps(const std::string& base, int blockSize) {
  std::string files;
  for (const std::string& f : filesOf(base)) files += "'" + f + "',";
  return daktest::python(
      "import struct\n"
      "B=" + std::to_string(blockSize) + "\n"
      "def hdr(p):\n"
      "  b=open(p,'rb').read(40)\n"
      "  return struct.unpack_from('<H',b,22)[0], struct.unpack_from('<II',b,32)\n"
      "dv,_=hdr('" + base + ".db')\n"
      "m=open('" + base + ".d1','rb').read()[B:2*B]\n"
      "opp,=struct.unpack_from('<I',m," + std::to_string(kMasterOffset) + ")\n"
      "print(dv, opp, ' '.join(str(hdr(p)[1][dv]) for p in [" + files + "]))\n");
}

// Python's digest of every file of the database but its log and lock file.
std::string pyDigest(const std::string& base) {
  const std::string dir = std::filesystem::path(base).parent_path().string();
  return daktest::python(
      "import hashlib,os\n"
      "d='" + dir + "'\n"
      "for n in sorted(os.listdir(d)):\n"
      "  if n.endswith('.lg') or n.endswith('.lk'): continue\n"
      "  print(n, hashlib.sha256(open(os.path.join(d,n),'rb').read()).hexdigest())\n");
}

// Python's reading of the lock file: its mode and process id.
std::string pyLock(const std::string& base) {
  return daktest::python(
      "import struct\n"
      "b=open('" + base + ".lk','rb').read()\n"
      "print('%d %d' % struct.unpack_from('<ii',b,0))\n");
}

// Rewrites fields of the master block on disk, as a tool or a crash leaves
// them.
bool patchMaster(const std::string& base, int blockSize, void (*patch)(MSTRBLK*)) {
  MSTRBLK mb{};
  const int fd = ::open((base + ".d1").c_str(), O_RDWR);
  if (fd < 0) return false;
  bool ok = ::pread(fd, &mb, sizeof mb, blockSize) == ssize_t(sizeof mb);
  patch(&mb);
  ok = ok && ::pwrite(fd, &mb, sizeof mb, blockSize) == ssize_t(sizeof mb);
  ::close(fd);
  return ok;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> w;
  std::string cur;
  for (char c : line) {
    if (c == ' ' || c == '\n') {
      if (!cur.empty()) w.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) w.push_back(cur);
  return w;
}

TEST(DbEnv, AnOpenHoldsTheLockFileStampsTheFilesAndTheCloseLeavesNoLock) {
  daktest::ScratchDir dir;
  const std::string base = makeDb(dir);
  ASSERT_FALSE(base.empty());
  const std::vector<std::string> before = words(pyStamps(base, 1024));
  ASSERT_EQ(before.size(), 6u);
  Opener o(base);
  ASSERT_EQ(o.open(), 0) << messages();
  // While the open holds: a single-user lock of this process.
  EXPECT_EQ(pyLock(base), "1 " + std::to_string(::getpid()) + "\n");
  const Seen* line = find(451);
  ASSERT_NE(line, nullptr);
  ASSERT_EQ(line->args.size(), 3u);
  EXPECT_EQ(line->args[0], "truncate");
  EXPECT_FALSE(line->args[1].empty());
  EXPECT_FALSE(line->args[2].empty());
  EXPECT_EQ(find(333), nullptr);
  ASSERT_EQ(o.close(), 0);
  EXPECT_NE(find(334), nullptr);
  EXPECT_FALSE(std::filesystem::exists(base + ".lk"));
  // The flag flipped; every file stamped with the master block's new open
  // date, which grew.
  const std::vector<std::string> after = words(pyStamps(base, 1024));
  ASSERT_EQ(after.size(), 6u);
  EXPECT_NE(after[0], before[0]);
  EXPECT_GT(std::stoul(after[1]), std::stoul(before[1]));
  for (size_t i = 2; i < after.size(); ++i) EXPECT_EQ(after[i], after[1]) << filesOf(base)[i - 2];
  // A second open flips the flag back and stamps the other slot (of the
  // files alone: the log the close kept waits for the warm start).
  ASSERT_EQ(o.open(0x5), 0) << messages();
  ASSERT_EQ(o.close(), 0);
  const std::vector<std::string> again = words(pyStamps(base, 1024));
  ASSERT_EQ(again.size(), 6u);
  EXPECT_EQ(again[0], before[0]);
  EXPECT_GT(std::stoul(again[1]), std::stoul(after[1]));
  for (size_t i = 2; i < again.size(); ++i) EXPECT_EQ(again[i], again[1]);
}

// Open times only grow: a master block whose last open lies ahead of the
// clock is followed by the next second, not by the clock.
TEST(DbEnv, TheOpenDateFollowsALaterRecordedOne) {
  daktest::ScratchDir dir;
  const std::string base = makeDb(dir);
  ASSERT_FALSE(base.empty());
  ASSERT_TRUE(patchMaster(base, 1024, [](MSTRBLK* mb) {
    mb->mb_oppdate = uint32_t(std::time(nullptr)) + 100000;
  }));
  const uint64_t ahead = std::stoul(words(pyStamps(base, 1024))[1]);
  Opener o(base);
  ASSERT_EQ(o.open(), 0);
  ASSERT_EQ(o.close(), 0);
  const std::vector<std::string> after = words(pyStamps(base, 1024));
  EXPECT_EQ(std::stoul(after[1]), ahead + 1);
  for (size_t i = 2; i < after.size(); ++i) EXPECT_EQ(after[i], after[1]);
}

// Each refusal of the master block's state: the open fails after its
// message, no lock file is left and no byte of the database changed.
TEST(DbEnv, RefusalsLeaveTheDatabaseAsItWas) {
  struct Case {
    const char* what;
    void (*patch)(MSTRBLK*);
    int message;
  } cases[] = {
      {"void", [](MSTRBLK* m) { m->mb_dbstate = uint16_t(m->mb_dbstate | DBVOID); }, 613},
      {"database conversion", [](MSTRBLK* m) { m->mb_dbstate = uint16_t(m->mb_dbstate | 512); }, 1115},
      {"code-page conversion", [](MSTRBLK* m) { m->mb_dbstate = uint16_t(m->mb_dbstate | 1024); }, 1115},
      {"index build", [](MSTRBLK* m) { m->mb_tainted = uint16_t(m->mb_tainted | DBIXBUILD); }, 2356},
      {"roll-forward begun", [](MSTRBLK* m) { m->mb_flags = uint16_t(m->mb_flags | 0x1000); }, 14076},
      {"replication source", [](MSTRBLK* m) { m->mb_replEnabled = 1; }, 10356},
      {"replication target", [](MSTRBLK* m) { m->mb_replEnabled = 2; }, 10356},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daktest::ScratchDir dir;
    const std::string base = makeDb(dir);
    ASSERT_FALSE(base.empty());
    ASSERT_TRUE(patchMaster(base, 1024, c.patch));
    const std::string digest = pyDigest(base);
    Opener o(base);
    EXPECT_NE(o.open(), 0);
    EXPECT_NE(find(c.message), nullptr);
    EXPECT_EQ(find(451), nullptr);
    EXPECT_FALSE(std::filesystem::exists(base + ".lk"));
    EXPECT_EQ(pyDigest(base), digest);
  }
}

// The feature check of the bitmaps as read, before anything changes: each
// answer of the check gives its own message. Python patches the bitmaps
// (enabled at 260, active at 252) and, unless the case is a wrong check
// value, recomputes both check values (their set bits, at 680 and 682).
TEST(DbEnv, TheFeatureCheckRefusesBeforeAnythingChanges) {
  struct Case {
    const char* what;
    const char* patch;  // Python statements on e (enabled) and a (active)
    bool fixCrc;
    int message;
  } cases[] = {
      {"unknown feature enabled", "e |= 1 << 40", true, 11810},
      {"unknown feature active", "a |= 1 << 40", true, 11813},
      {"enabled check value", "ec += 1", false, 11812},
      {"active check value", "ac += 1", false, 11811},
      {"unsupported feature enabled", "e |= 1 << 4", true, 11638},
      {"unsupported feature active", "a |= 1 << 4", true, 11640},
      {"required feature inactive", "a &= ~1", true, 11644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daktest::ScratchDir dir;
    const std::string base = makeDb(dir);
    ASSERT_FALSE(base.empty());
    daktest::python(std::string("import struct\n"
                                "p='") + base + ".d1'\n"
                    "b=bytearray(open(p,'rb').read())\n"
                    "m=1024\n"
                    "a,e=struct.unpack_from('<QQ',b,m+252)\n"
                    "ec,ac=struct.unpack_from('<HH',b,m+680)\n" +
                    c.patch + "\n" + (c.fixCrc ? "ec=bin(e).count('1'); ac=bin(a).count('1')\n" : "") +
                    "struct.pack_into('<QQ',b,m+252,a,e)\n"
                    "struct.pack_into('<HH',b,m+680,ec,ac)\n"
                    "open(p,'wb').write(b)\n");
    const std::string digest = pyDigest(base);
    Opener o(base);
    EXPECT_NE(o.open(), 0);
    EXPECT_NE(find(c.message), nullptr) << messages();
    EXPECT_EQ(find(451), nullptr);
    EXPECT_FALSE(std::filesystem::exists(base + ".lk"));
    EXPECT_EQ(pyDigest(base), digest);
  }
}

// The first open by this release enables feature 9 in the master block
// (13890); a database that has it already is not touched for it.
TEST(DbEnv, TheFirstOpenByThisReleaseEnablesFeatureNine) {
  daktest::ScratchDir dir;
  const std::string base = makeDb(dir);
  ASSERT_FALSE(base.empty());
  const std::string read = "import struct\n"
                           "b=open('" + base + ".d1','rb').read()[1024:]\n"
                           "a,e=struct.unpack_from('<QQ',b,252)\n"
                           "ec,=struct.unpack_from('<H',b,680)\n"
                           "print(e>>9&1, ec==bin(e).count('1'))\n";
  EXPECT_EQ(daktest::python(read), "1 True\n");
  daktest::python("import struct\n"
                  "p='" + base + ".d1'\n"
                  "b=bytearray(open(p,'rb').read())\n"
                  "e,=struct.unpack_from('<Q',b,1024+260)\n"
                  "e&=~(1<<9)\n"
                  "struct.pack_into('<Q',b,1024+260,e)\n"
                  "struct.pack_into('<H',b,1024+680,bin(e).count('1'))\n"
                  "open(p,'wb').write(b)\n");
  EXPECT_EQ(daktest::python(read), "0 True\n");
  Opener o(base);
  // A read-only open (mode bit 0x10) leaves it to the first that writes.
  ASSERT_EQ(o.open(0x5 | 0x10), 0) << messages();
  EXPECT_EQ(find(13890), nullptr);
  ASSERT_EQ(o.close(), 0);
  EXPECT_EQ(daktest::python(read), "0 True\n");
  ASSERT_EQ(o.open(0x5), 0) << messages();
  EXPECT_NE(find(13890), nullptr);
  ASSERT_EQ(o.close(), 0);
  EXPECT_EQ(daktest::python(read), "1 True\n");
  ASSERT_EQ(o.open(0x5), 0);
  EXPECT_EQ(find(13890), nullptr);
  ASSERT_EQ(o.close(), 0);
}

// A void database opens when the mode allows it.
TEST(DbEnv, AVoidDatabaseOpensWhenTheModeAllowsIt) {
  daktest::ScratchDir dir;
  const std::string base = makeDb(dir);
  ASSERT_FALSE(base.empty());
  ASSERT_TRUE(patchMaster(base, 1024, [](MSTRBLK* m) { m->mb_dbstate = uint16_t(m->mb_dbstate | DBVOID); }));
  Opener o(base);
  ASSERT_EQ(o.open(kSingleFullOpen | DBOPEN_ALLOWVOID), 0);
  EXPECT_EQ(find(613), nullptr);
  EXPECT_EQ(o.close(), 0);
}

// A database another open holds: 263 and the held one untouched.
TEST(DbEnv, ALiveLockRefusesTheOpenAndChangesNothing) {
  daktest::ScratchDir dir;
  const std::string base = makeDb(dir);
  ASSERT_FALSE(base.empty());
  Opener holder(base);
  ASSERT_EQ(holder.open(), 0);
  const std::string digest = pyDigest(base);
  const std::string lock = pyLock(base);
  Opener second(base);
  EXPECT_NE(second.open(), 0);
  EXPECT_NE(find(263), nullptr);
  EXPECT_EQ(pyDigest(base), digest);
  EXPECT_EQ(pyLock(base), lock);
  EXPECT_EQ(holder.close(), 0);
  EXPECT_FALSE(std::filesystem::exists(base + ".lk"));
}

// A block-check name (-AreaCheck, -TableCheck, -IndexCheck) that the open
// cannot resolve: it is named (14010) and a user's open is refused (14009),
// its lock file gone.
TEST(DbEnv, ABlockCheckNameTheOpenCannotResolveRefusesIt) {
  const struct {
    const char* what;
    const char* dbshm::*name;
  } cases[] = {{"area", &dbshm::areaCheckName},
               {"table", &dbshm::tableCheckName},
               {"index", &dbshm::indexCheckName}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    daktest::ScratchDir dir;
    const std::string base = makeDb(dir);
    ASSERT_FALSE(base.empty());
    Opener o(base);
    o.db()->pdbpub->*c.name = "Orders";
    EXPECT_NE(o.open(), 0);
    const Seen* named = find(14010);
    ASSERT_NE(named, nullptr) << messages();
    EXPECT_EQ(named->args.at(0), "Orders");
    EXPECT_NE(find(14009), nullptr) << messages();
    EXPECT_FALSE(std::filesystem::exists(base + ".lk"));
  }
}

class DuzEnv {
 public:
  explicit DuzEnv(const std::string& value) {
    if (const char* was = std::getenv("DUZ")) saved_ = was, had_ = true;
    ::setenv("DUZ", value.c_str(), 1);
  }
  ~DuzEnv() {
    if (had_) ::setenv("DUZ", saved_.c_str(), 1);
    else ::unsetenv("DUZ");
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// The installation directory: a database in it or below it is refused
// (1379, nothing changed), unless -zallowduz is set or the open is
// read-only; a directory that only starts with the DUZ text is elsewhere.
TEST(DbEnv, ADatabaseInsideTheInstallationDirectoryIsRefused) {
  struct Case {
    const char* what;
    std::string (*duz)(const std::string& dir);
    bool allow;
    bool refused;
  } cases[] = {
      {"the directory itself", [](const std::string& d) { return d; }, false, true},
      {"with a trailing slash", [](const std::string& d) { return d + "/"; }, false, true},
      {"its parent", [](const std::string& d) { return std::filesystem::path(d).parent_path().string(); }, false, true},
      {"a longer name", [](const std::string& d) { return d.substr(0, d.size() - 1); }, false, false},
      {"-zallowduz", [](const std::string& d) { return d; }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daktest::ScratchDir dir;
    const std::string sub = dir / "in";
    std::filesystem::create_directory(sub);
    const std::string base = sub + "/db";
    ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
    const std::string digest = pyDigest(base);
    DuzEnv duz(c.duz(sub));
    Opener o(base);
    o.db()->zallowduz = c.allow ? 1 : 0;
    const int rc = o.open();
    EXPECT_EQ(rc != 0, c.refused);
    EXPECT_EQ(find(1379) != nullptr, c.refused);
    if (c.refused) {
      EXPECT_EQ(pyDigest(base), digest);
      EXPECT_FALSE(std::filesystem::exists(base + ".lk"));
    } else {
      EXPECT_EQ(o.close(), 0);
    }
  }
}

// The limits the block size and the "Large Keys" feature set (a mkdb
// database has it enabled, as Python reads from its master block).
TEST(DbEnv, TheBlockSizeSetsTheObjectLimitsAndTheKeySize) {
  struct Case {
    int32_t blockSize;
    bool largeKeys;
    int32_t create, toss, keySize;
  } cases[] = {{1024, true, 75, 150, 213},   {2048, true, 150, 300, 213},  {4096, true, 150, 300, 1991},
               {8192, true, 150, 300, 1991}, {4096, false, 150, 300, 213}, {8192, false, 150, 300, 213}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.blockSize) + (c.largeKeys ? " with" : " without") + " large keys");
    daktest::ScratchDir dir;
    const std::string base = makeDb(dir, c.blockSize);
    ASSERT_FALSE(base.empty());
    // Without the feature: bit 10 cleared in both bitmaps, their check
    // values (at 682 and 680) recounted.
    if (!c.largeKeys)
      daktest::python("import struct\n"
                      "p='" + base + ".d1'\n"
                      "B=" + std::to_string(c.blockSize) + "\n"
                      "b=bytearray(open(p,'rb').read())\n"
                      "for o,k in ((252,682),(260,680)):\n"
                      "  m=struct.unpack_from('<Q',b,B+o)[0]&~(1<<10)\n"
                      "  struct.pack_into('<Q',b,B+o,m)\n"
                      "  struct.pack_into('<H',b,B+k,bin(m).count('1'))\n"
                      "open(p,'wb').write(b)\n");
    EXPECT_EQ(daktest::python("import struct\n"
                              "m=open('" + base + ".d1','rb').read()[" + std::to_string(c.blockSize) +
                              ":]\n"
                              "print(struct.unpack_from('<Q',m,260)[0]>>10&1)\n"),
              c.largeKeys ? "1\n" : "0\n");
    Opener o(base);
    ASSERT_EQ(o.open(), 0);
    const dbshm* pub = o.db()->pdbpub;
    EXPECT_EQ(pub->blockSize, c.blockSize);
    EXPECT_EQ(pub->defCreateLimit, c.create);
    EXPECT_EQ(pub->defTossLimit, c.toss);
    EXPECT_EQ(pub->maxKeySize, c.keySize);
    EXPECT_EQ(pub->keyEntryLimit, 255);
    EXPECT_EQ(o.close(), 0);
  }
}

// The master block's backup counter (mb_buseq, at 146) against its block
// header's (at 6), as Python writes them: 0 takes the header's and keeps
// it, one below it is warned about (1553) and left as it is, one at or
// above it is silent.
TEST(DbEnv, TheBackupCounterIsTakenFromOrComparedWithTheHeaders) {
  struct Case {
    int buseq, incr;
    bool warned;
    int after;
  } cases[] = {{0, 7, false, 7}, {3, 7, true, 3}, {6, 7, true, 6}, {7, 7, false, 7}, {9, 7, false, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.buseq) + " against " + std::to_string(c.incr));
    daktest::ScratchDir dir;
    const std::string base = makeDb(dir);
    ASSERT_FALSE(base.empty());
    const std::string file = "p='" + base + ".d1'\n";
    daktest::python("import struct\n" + file +
                    "b=bytearray(open(p,'rb').read())\n"
                    "struct.pack_into('<H',b,1024+146," + std::to_string(c.buseq) + ")\n"
                    "struct.pack_into('<H',b,1024+6," + std::to_string(c.incr) + ")\n"
                    "open(p,'wb').write(b)\n");
    Opener o(base);
    ASSERT_EQ(o.open(), 0) << messages();
    EXPECT_EQ(find(1553) != nullptr, c.warned) << messages();
    EXPECT_EQ(int(o.db()->pmstrblk->mb_buseq), c.after);
    ASSERT_EQ(o.close(), 0);
    EXPECT_EQ(daktest::python("import struct\n" + file +
                              "print(struct.unpack_from('<H',open(p,'rb').read(),1024+146)[0])\n"),
              std::to_string(c.after) + "\n");
  }
}

// A read-only open of a database whose log still holds work (not
// truncated) warns that what it reads may miss that work; one over a
// truncated log says nothing. Nothing is written either way.
TEST(DbEnv, AReadOnlyOpenWarnsOfALogNotTruncated) {
  for (const int bistate : {19, 20}) {
    SCOPED_TRACE(bistate);
    daktest::ScratchDir dir;
    const std::string base = makeDb(dir);
    ASSERT_FALSE(base.empty());
    daktest::python("import struct\np='" + base + ".d1'\n"
                    "b=bytearray(open(p,'rb').read())\n"
                    "struct.pack_into('<B',b,1024+138," + std::to_string(bistate) + ")\n"
                    "open(p,'wb').write(b)\n");
    const std::string digest = pyDigest(base);
    Opener o(base);
    o.db()->readOnly = 1;
    ASSERT_EQ(o.open(0x1), 0) << messages();
    EXPECT_EQ(find(1552) != nullptr, bistate != 19) << messages();
    ASSERT_EQ(o.close(), 0);
    EXPECT_EQ(pyDigest(base), digest);
  }
}

// A broker, server, remote client, shutdown user, monitor or online backup
// may not open read-only; nothing is touched, not even the lock file.
TEST(DbEnv, AReadOnlyOpenByAServerKindOfUserIsRefused) {
  for (const int type : {0x0001, 0x0002, 0x0008, 0x0010, 0x0104, 0x0204}) {
    SCOPED_TRACE(type);
    daktest::ScratchDir dir;
    const std::string base = makeDb(dir);
    ASSERT_FALSE(base.empty());
    const std::string digest = pyDigest(base);
    Opener o(base);
    o.db()->readOnly = 1;
    o.db()->usrType = type;
    EXPECT_NE(o.open(0x1), 0);
    EXPECT_NE(find(1689), nullptr);
    EXPECT_FALSE(std::filesystem::exists(base + ".lk"));
    EXPECT_EQ(pyDigest(base), digest);
  }
}

struct Params {
  int32_t B, B2, n, hash, locks, lockHash, semsets, total;
  bool single;
};

// In a forked child: the address space limited to what the process uses
// now and `room` bytes more, as on a machine with only that much memory,
// then an open of `base` with `buffers` buffers. Prints the open's result,
// its messages and how far its resident size grew, in KB.
void openUnderLimit(const std::string& base, int32_t buffers, uint64_t room) {
  uint64_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  CHILD_CHECK(pages > 0);
  const rlim_t used = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE));
  struct rlimit rl {};
  CHILD_CHECK(::getrlimit(RLIMIT_AS, &rl) == 0);
  rl.rlim_cur = used + room;
  CHILD_CHECK(::setrlimit(RLIMIT_AS, &rl) == 0);
  Opener o(base);
  o.db()->pdbpub->bufNum = buffers;
  struct rusage before {}, after {};
  ::getrusage(RUSAGE_SELF, &before);
  const int rc = o.open();
  ::getrusage(RUSAGE_SELF, &after);
  std::printf("rc %d grew %ld messages%s\n", rc, after.ru_maxrss - before.ru_maxrss, messages().c_str());
  if (rc == 0) CHILD_CHECK(o.close() == 0);
}

// A buffer pool the process cannot have is refused before any of it is
// built: said with the count, the block size, the bytes it needs and the
// bytes the process can have (the limit stands for a machine without that
// much memory; -B may ask for 10^9 buffers), quickly and with next to
// nothing allocated, the database unchanged and no lock file left. Built
// piece by piece, such a pool took all the memory there was until the
// system killed the process. A pool that fits opens under the same limit.
TEST(DbEnv, ABufferPoolTheProcessCannotHaveIsRefusedBeforeAnyOfItIsBuilt) {
  if (daktest::kSanitizer) GTEST_SKIP() << "a sanitizer reserves more address space than the limit leaves";
  daktest::ScratchDir dir;
  const std::string base = makeDb(dir);
  ASSERT_FALSE(base.empty());
  const std::string digest = pyDigest(base);
  constexpr uint64_t kRoom = uint64_t{2} << 30;
  const daktest::ForkedEnd refused = daktest::forkChild([&] { openUnderLimit(base, 1000000000, kRoom); });
  ASSERT_EQ(refused.status, 0) << refused.out;
  long grew = -1;
  int rc = 0;
  char said[4096] = {};
  ASSERT_EQ(std::sscanf(refused.out.c_str(), "rc %d grew %ld messages%4095[^\n]", &rc, &grew, said), 3)
      << refused.out;
  EXPECT_NE(rc, 0);
  EXPECT_LT(grew, 64 * 1024) << "KB the refused open took";
  const std::vector<std::string> fields = [&] {
    std::vector<std::string> f;
    const std::string text = said;
    const size_t at = text.find(" 17791,");
    if (at == std::string::npos) return f;
    std::string cur;
    for (char c : text.substr(at + 7)) {
      if (c == ',' || c == ' ') {
        f.push_back(cur);
        cur.clear();
        if (c == ' ') break;
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) f.push_back(cur);
    return f;
  }();
  ASSERT_EQ(fields.size(), 4u) << refused.out;
  EXPECT_EQ(fields[0], "1000000000");
  EXPECT_EQ(fields[1], "1024");
  // A billion buffers of 1024 bytes need more than a terabyte; the limit
  // leaves at most the room given.
  EXPECT_GT(std::stoull(fields[2]), uint64_t{1} << 40);
  EXPECT_LE(std::stoull(fields[3]), kRoom);
  EXPECT_EQ(pyDigest(base), digest);
  EXPECT_FALSE(std::filesystem::exists(base + ".lk"));
  // 100000 buffers (about 120 MB) fit in the same room.
  const daktest::ForkedEnd fits = daktest::forkChild([&] { openUnderLimit(base, 100000, kRoom); });
  ASSERT_EQ(fits.status, 0) << fits.out;
  EXPECT_EQ(fits.out.rfind("rc 0 ", 0), 0u) << fits.out;
  EXPECT_FALSE(std::filesystem::exists(base + ".lk"));
}

// The pool is weighed against what the machine has free now, not its
// whole memory: one that fits only with the swap is opened with a warning
// (17851: buffers, bytes needed, bytes free), one over what is free with
// the swap, or over what the control group has left, is refused (17791,
// naming that figure) before any of it is built. The machine's figures
// come from files of the test's own.
TEST(DbEnv, ABufferPoolIsWeighedAgainstTheMemoryFreeNow) {
  if (daktest::kSanitizer) GTEST_SKIP() << "a sanitizer's own memory use is not the test's";
  constexpr uint64_t M = uint64_t{1} << 20;
  struct Case {
    const char* what;
    uint64_t availKb, swapKb;
    const char* cgroupMax;  // unified group's memory.max, or null for none
    bool opens, warned;
    uint64_t most;          // the refusal's figure
  };
  const Case cases[] = {
      {"plenty free", 4096 * 1024, 0, nullptr, true, false, 0},
      {"free only with the swap", 40 * 1024, 2048 * 1024, nullptr, true, true, 0},
      {"more than is free with the swap", 40 * 1024, 10 * 1024, nullptr, false, false, 50 * M},
      {"more than the group has left", 4096 * 1024, 0, "104857600", false, false, 40 * M},
  };
  daktest::ScratchDir dir;
  const std::string base = makeDb(dir);
  ASSERT_FALSE(base.empty());
  std::string digest = pyDigest(base);
  daktest::ScratchDir figures;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string meminfo = figures / "meminfo", list = figures / "cgroup", root = figures / "cg";
    std::ofstream(meminfo) << "MemTotal: 8388608 kB\nMemAvailable: " << k.availKb << " kB\nSwapFree: " << k.swapKb
                           << " kB\n";
    std::ofstream(list) << (k.cgroupMax ? "0::/grp\n" : "0::/\n");
    std::filesystem::create_directories(root + "/grp");
    std::ofstream(root + "/grp/memory.max") << (k.cgroupMax ? k.cgroupMax : "max") << "\n";
    std::ofstream(root + "/grp/memory.current") << 60 * M << "\n";
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      const utMemoryFiles files{meminfo.c_str(), list.c_str(), root.c_str()};
      dbut_utSetMemoryFiles(&files);
      Opener o(base);
      o.db()->pdbpub->bufNum = 100000;  // about 120 MB of 1 KB blocks
      const int rc = o.open();
      std::printf("rc %d messages%s\n", rc, messages().c_str());
      if (rc == 0) CHILD_CHECK(o.close() == 0);
    });
    ASSERT_EQ(end.status, 0) << end.out;
    EXPECT_EQ(end.out.rfind("rc 0 ", 0) == 0, k.opens) << end.out;
    EXPECT_EQ(end.out.find(" 17851,100000,") != std::string::npos, k.warned) << end.out;
    if (k.warned) {
      EXPECT_NE(end.out.find("," + std::to_string(40 * M)), std::string::npos) << end.out;
    }
    const size_t refused = end.out.find(" 17791,100000,1024,");
    EXPECT_EQ(refused != std::string::npos, !k.opens) << end.out;
    if (refused != std::string::npos) {
      const std::string rest = end.out.substr(refused + 19);
      const uint64_t need = std::stoull(rest), most = std::stoull(rest.substr(rest.find(',') + 1));
      EXPECT_EQ(most, k.most);
      EXPECT_GT(need, most);
      EXPECT_EQ(pyDigest(base), digest);
    }
    EXPECT_FALSE(std::filesystem::exists(base + ".lk"));
    digest = pyDigest(base);
  }
}

TEST(DbCheckParameters, CompletesTheStartupParameters) {
  struct Case {
    Params in, out;
  } cases[] = {
      // -B 0 single-user: 255; with -n 20 and not single-user: 160.
      {{0, 0, 5, 0, 0, 0, 1, 1, true}, {255, 0, 5, 61, 0, 13, 1, 1, true}},
      {{0, 0, 20, 0, 0, 0, 1, 20, false}, {160, 0, 20, 43, 0, 13, 1, 20, false}},
      // -B is raised to 10; a small non-zero hash to 13.
      {{5, 0, 1, 5, 800, 7, 1, 1, true}, {10, 0, 1, 13, 800, 13, 1, 1, true}},
      // -B + -B2 above 1000000000.
      {{999999999, 2, 1, 17, 8000, 0, 9, 4, true}, {1000000000, 0, 1, 17, 8000, 1237, 4, 4, true}},
  };
  for (const Case& c : cases) {
    dsmContext* ctx = nullptr;
    ASSERT_EQ(dsmContextCreate(&ctx), 0);
    ASSERT_EQ(dbContextInit(ctx), 0);
    dbcontext* db = ctx->pdbcontext;
    dbshm* pub = db->pdbpub;
    pub->bufNum = c.in.B;
    pub->buf2Num = c.in.B2;
    pub->users = c.in.n;
    pub->hshPrim = c.in.hash;
    pub->locks = c.in.locks;
    pub->lckTblHsh = c.in.lockHash;
    pub->semsets = c.in.semsets;
    pub->totalUsers = c.in.total;
    pub->brokCSNam[0] = '\0';
    db->singleUsr = c.in.single;
    dbCheckParameters(ctx);
    EXPECT_EQ(pub->bufNum, c.out.B);
    EXPECT_EQ(pub->buf2Num, c.out.B2);
    // The hash sizes against the prime table's own answers.
    EXPECT_EQ(pub->hshPrim, c.in.hash ? c.out.hash
                                      : int32_t(dbGetPrime(uint32_t((int64_t(c.out.B) + c.out.B2) / 4))));
    EXPECT_EQ(pub->lckTblHsh, c.in.lockHash ? c.out.lockHash : int32_t(dbGetPrime(uint32_t(c.in.locks / 8))));
    EXPECT_EQ(pub->semsets, c.out.semsets);
    EXPECT_STREQ(pub->brokCSNam, "iso8859-1");
    dsmContextDelete(ctx);
  }
}

// A name of 1 to 32 characters is kept in a 33-byte area, the same area
// when one is given; an empty or longer name is not kept.
TEST(DbFillString, KeepsNamesOfOneToThirtyTwoCharacters) {
  dsmContext* ctx = nullptr;
  ASSERT_EQ(dsmContextCreate(&ctx), 0);
  ASSERT_EQ(dbContextInit(ctx), 0);
  dsmStoragePool* pool = ctx->pdbcontext->privPool;
  const std::string longest(32, 'x');
  const uint64_t qp = dbFillString(ctx, longest.c_str(), 0, pool);
  ASSERT_NE(qp, 0u);
  EXPECT_EQ(std::string(static_cast<const char*>(shmQPtoP(ctx, QP(qp)))), longest);
  EXPECT_EQ(dbFillString(ctx, "a", qp, pool), qp);
  EXPECT_STREQ(static_cast<const char*>(shmQPtoP(ctx, QP(qp))), "a");
  EXPECT_EQ(dbFillString(ctx, std::string(33, 'y').c_str(), 0, pool), 0u);
  EXPECT_EQ(dbFillString(ctx, "", 0, pool), 0u);
  EXPECT_EQ(dbFillString(ctx, nullptr, qp, pool), 0u);
  dsmContextDelete(ctx);
}

// The master block keeps the nickname in a fixed field that a name of the
// full width fills without a terminating zero; the context's copy ends
// where the field does, whatever the bytes after it hold.
TEST(DbSet2pcParams, ANicknameFillingItsWholeFieldEndsThere) {
  dsmContext* ctx = nullptr;
  ASSERT_EQ(dsmContextCreate(&ctx), 0);
  ASSERT_EQ(dbContextInit(ctx), 0);
  dbcontext* db = ctx->pdbcontext;
  struct Case {
    const char* stored;  // the field's bytes (12, or fewer and zero-filled)
    const char* expect;
  };
  for (const Case& c : {Case{"nick-name-12", "nick-name-12"}, Case{"short", "short"}}) {
    MSTRBLK mb{};
    std::memcpy(mb.mb_nicknm, c.stored, std::strlen(c.stored));
    mb.mb_lightai = 'X';
    mb.mb_crd = 'Y';
    mb.mb_replEnabled = 'Z';
    mb.mb_replRET = 0x41414141;
    db->pmstrblk = &mb;
    ASSERT_EQ(dbSet2pcParams(ctx, 0), 0);
    ASSERT_NE(db->nicknm, nullptr);
    EXPECT_EQ(std::string(db->nicknm), c.expect);
    EXPECT_EQ(db->coordinator, 'Y');
    db->pmstrblk = nullptr;
  }
  MSTRBLK none{};
  db->pmstrblk = &none;
  ASSERT_EQ(dbSet2pcParams(ctx, 0), 0);
  EXPECT_EQ(db->nicknm, nullptr);
  db->pmstrblk = nullptr;
  dsmContextDelete(ctx);
}

}  // namespace
