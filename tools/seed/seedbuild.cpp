// seedbuild: makes one empty seed database. In OUTDIR it creates the
// database NAME of BLOCKSIZE-byte blocks from a fixed structure (the
// control area, one variable before-image extent, one variable schema-area
// extent with the default records per block and cluster size 1) with
// relative extent paths, opens it fully, writes the core metaschema of
// METASCHEMA in one transaction, truncates the before-image log and closes
// it cleanly; then removes everything but the structure file and the
// extents.
//
//   seedbuild METASCHEMA OUTDIR NAME BLOCKSIZE
//
// With SOURCE_DATE_EPOCH set, every clock this process reads says that
// time, so that two builds give byte-identical seeds.
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/dsmtrans.h"
#include "engine/api/dsmuser.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/log/rlbi.h"
#include "runtime/globals.h"
#include "runtime/msg/msg.h"
#include "schema/schdef.h"
#include "schema/schwrite.h"
#include "utilities/structure/mvclose.h"
#include "utilities/structure/mvcreate.h"
#include "utilities/structure/stfile.h"

// ---- the build's clock -----------------------------------------------------------
// The engine and the runtime read the wall clock in many places (creation
// and open dates, note times, block stamps). A seed must not depend on
// when it was built: this executable answers every clock call itself with
// SOURCE_DATE_EPOCH when it is set, and defers to the system otherwise.

namespace {

long long fixedEpoch() {
  static const long long epoch = [] {
    const char* s = std::getenv("SOURCE_DATE_EPOCH");
    if (s == nullptr || *s == '\0') return -1LL;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s, &end, 10);
    return errno == 0 && end != s && *end == '\0' && v >= 0 ? v : -1LL;
  }();
  return epoch;
}

// The system's clock through the kernel, past the replacements below.
int systemClock(clockid_t id, struct timespec* ts) {
  return int(::syscall(SYS_clock_gettime, id, ts));
}

}  // namespace

extern "C" time_t time(time_t* out) {
  time_t now;
  if (fixedEpoch() >= 0) {
    now = time_t(fixedEpoch());
  } else {
    struct timespec ts {};
    systemClock(CLOCK_REALTIME, &ts);
    now = ts.tv_sec;
  }
  if (out) *out = now;
  return now;
}

extern "C" int gettimeofday(struct timeval* tv, void*) {
  if (fixedEpoch() >= 0) {
    tv->tv_sec = time_t(fixedEpoch());
    tv->tv_usec = 0;
    return 0;
  }
  struct timespec ts {};
  const int rc = systemClock(CLOCK_REALTIME, &ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = suseconds_t(ts.tv_nsec / 1000);
  return rc;
}

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
  if (fixedEpoch() >= 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) {
    ts->tv_sec = time_t(fixedEpoch());
    ts->tv_nsec = 0;
    return 0;
  }
  return systemClock(id, ts);
}

// ---- the seed --------------------------------------------------------------------

namespace {

using namespace dak;

int fail(const char* what) {
  std::fprintf(stderr, "seedbuild: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: seedbuild METASCHEMA OUTDIR NAME BLOCKSIZE\n");
    return 2;
  }
  const std::string metaschema = argv[1];
  const std::string name = argv[3];
  const int blockSize = std::atoi(argv[4]);
  if (blockSize != 1024 && blockSize != 2048 && blockSize != 4096 && blockSize != 8192)
    return fail("the block size is 1024, 2048, 4096 or 8192");
  if (!dak::pgc && dak::init_sysglb(&dak::pgc, 1, 0) != 0) return fail("no process context");
  schDefSet set;
  if (schDefRead(metaschema.c_str(), SCHDEF_CORE, &set) != 0) return fail("the metaschema is refused");
  if (::chdir(argv[2]) != 0) return fail("cannot enter the output directory");
  for (const char* ext : {".db", ".b1", ".d1", ".lg", ".lk", ".st"}) ::unlink((name + ext).c_str());

  // The fixed structure.
  const std::string st = name + ".st";
  if (FILE* f = std::fopen(st.c_str(), "w")) {
    std::fputs("b .\nd \"Schema Area\" .\n", f);
    std::fclose(f);
  } else {
    return fail("cannot write the structure description");
  }
  mvstSettings = mvStSettings{};
  mvstSettings.relative = 1;
  dsmContext* ctx = mvOfflineContext(name.c_str());
  if (ctx == nullptr) return fail("no context");
  const std::string structFile = name + ".db";
  if (mvDbCreate(ctx, "seedbuild", name.c_str(), st.c_str(), structFile.c_str(), MVCREATE_CREATE,
                 uint16_t(blockSize), 0) != 0)
    return fail("create failed");
  dsmContextDelete(ctx);

  // The full utility open, the metaschema in one transaction, the log
  // truncated, the clean close.
  ctx = mvOfflineContext(name.c_str());
  if (ctx == nullptr) return fail("no context");
  const uint32_t open = DBOPEN_FULL;
  if (mvDbOpen(ctx, "seedbuild", open, 0) != 0) return fail("open failed");
  int32_t sp = 0;
  if (dsmTransaction(ctx, &sp, DSMTXN_START, nullptr, nullptr) != 0) return fail("no transaction");
  schWriteLanguage lang;
  const int rc = schWriteCore(ctx, &set, lang);
  if (rc != 0) {
    dsmTransaction(ctx, &sp, DSMTXN_UNSAVE, nullptr, nullptr);
    mvDbClose(ctx, int(open));
    return fail("the metaschema could not be written");
  }
  if (dsmTransaction(ctx, &sp, DSMTXN_COMMIT, nullptr, nullptr) != 0) return fail("commit failed");
  if (rlbitrnc(ctx, 0, 0, 0) != 0) return fail("the before-image log could not be truncated");
  if (mvDbClose(ctx, int(open)) != 0) return fail("the close failed");
  dsmContextDelete(ctx);
  for (const char* ext : {".lg", ".lk", ".st"}) ::unlink((name + ext).c_str());
  return 0;
}
