// Tests of the size sums of a database's shared memory and private pool
// against an independent model (shmsize_model.py) over a table of
// settings chosen to cross every rounding, floor, cap and switch of the
// sums, and of how the sums read a database context.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/shmseg.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {
namespace {

std::string words(const shmSizeInput& c) {
  std::ostringstream o;
  o << "users=" << c.users << " servers=" << c.servers << " n=" << c.n
    << " maxClients=" << c.maxClients << " bufs=" << c.bufs << " bufs2=" << c.bufs2
    << " blockSize=" << c.blockSize << " pathLength=" << c.pathLength << " hash=" << c.hash
    << " maxAreas=" << c.maxAreas << " bibufs=" << c.bibufs << " aibufs=" << c.aibufs
    << " lkhash=" << c.lkhash << " locks=" << c.locks << " tableRange=" << c.tableRange
    << " indexRange=" << c.indexRange << " semsets=" << c.semsets << " mxs=" << c.mxs
    << " security=" << int(c.security) << " dbCode=" << c.dbCode
    << " masterRead=" << int(c.masterRead) << " areaHWM=" << c.areaHWM
    << " pdrEnabled=" << int(c.pdrEnabled) << " replEnabled=" << int(c.replEnabled)
    << " biblksize=" << c.biblksize << " aiblksize=" << c.aiblksize << " aicnt=" << c.aicnt
    << " seqControl=" << c.seqControl << " seqNames=" << c.seqNames
    << " objectCache=" << c.objectCache << " plugins=" << c.plugins << " xids=" << c.xids
    << " encCache=" << c.encCache;
  return o.str();
}

std::vector<shmSizeInput> settings() {
  std::vector<shmSizeInput> v;
  shmSizeInput base;
  base.users = 26;
  base.servers = 5;
  base.n = 20;
  base.maxClients = 4;
  base.bufs = 3000;
  base.bufs2 = 0;
  base.blockSize = 8192;
  base.pathLength = 40;
  base.hash = 977;
  base.bibufs = 20;
  base.aibufs = 20;
  base.lkhash = 8191;
  base.locks = 8192;
  v.push_back(base);
  auto with = [&](auto change) {
    shmSizeInput c = base;
    change(c);
    v.push_back(c);
  };
  with([](shmSizeInput& c) { c.users = c.n = 1; c.servers = 1; c.maxClients = 0; });
  with([](shmSizeInput& c) { c.security = true; });
  for (int32_t k : {0, 2, 5, 31}) with([k](shmSizeInput& c) { c.semsets = k; });
  // The path floor of 24 and a path whose length is not a multiple of 8.
  for (int32_t len : {0, 19, 20, 21, 77}) with([len](shmSizeInput& c) { c.pathLength = len; });
  // Server entries round down to a multiple of 8 after adding 8.
  for (int32_t s : {7, 8, 9, 16}) with([s](shmSizeInput& c) { c.servers = s; });
  // Buffers across the 32 KB grain of each block size, -B2 included.
  for (int32_t bs : {1024, 2048, 4096, 8192})
    for (int32_t b : {0, 1, 2, 29, 30, 31, 33})
      with([bs, b](shmSizeInput& c) { c.blockSize = bs; c.bufs = b; c.bufs2 = b / 3; });
  with([](shmSizeInput& c) { c.tableRange = 50; c.indexRange = 70; });
  with([](shmSizeInput& c) { c.maxAreas = 100; });
  for (int32_t l : {0, 31, 32, 33, 100000}) with([l](shmSizeInput& c) { c.locks = l; });
  with([](shmSizeInput& c) { c.mxs = 12; });
  with([](shmSizeInput& c) { c.mxs = 0; });
  with([](shmSizeInput& c) { c.users = 1000; });
  // The master block: area high-water mark under and over the cap, the
  // replication switches, after-imaging in the private sum.
  for (uint32_t hwm : {0u, 1000u, 31981u, 31982u, 50000u})
    with([hwm](shmSizeInput& c) { c.masterRead = true; c.areaHWM = hwm; });
  for (uint8_t r : {1, 2, 3})
    with([r](shmSizeInput& c) { c.masterRead = true; c.replEnabled = r; c.pdrEnabled = 1; });
  with([](shmSizeInput& c) { c.replEnabled = 3; c.pdrEnabled = 1; });  // not read: no terms
  with([](shmSizeInput& c) {
    c.masterRead = true;
    c.biblksize = 16384;
    c.aiblksize = 8192;
    c.aicnt = 3;
  });
  with([](shmSizeInput& c) { c.masterRead = true; c.biblksize = 8192; c.aicnt = 0; });
  // The temporary database: halved object cache, small fixed parts, no
  // before-image terms even with a master block.
  with([](shmSizeInput& c) {
    c.dbCode = DBTYPE_TEMP;
    c.objectCache = 1001;
    c.masterRead = true;
    c.biblksize = 8192;
  });
  // Sizes other services report, rounded where the sum says so.
  with([](shmSizeInput& c) {
    c.seqControl = 13;
    c.seqNames = 9;
    c.objectCache = 1001;
    c.plugins = 777;
    c.xids = 3;
    c.encCache = 4097;
  });
  // Settings at the ends of their widths: a sum past 64 bits is the most
  // there is, never a small size wrapped round.
  constexpr int32_t kMax = INT32_MAX;
  with([](shmSizeInput& c) { c.users = kMax; c.tableRange = kMax; c.indexRange = kMax; });
  with([](shmSizeInput& c) { c.servers = kMax; c.maxClients = kMax; });
  with([](shmSizeInput& c) { c.mxs = INT64_MAX; });
  with([](shmSizeInput& c) { c.seqControl = UINT64_MAX - 3; c.seqNames = UINT64_MAX; });
  with([](shmSizeInput& c) {
    c.users = c.servers = c.n = c.maxClients = c.bufs = c.bufs2 = c.pathLength = kMax;
    c.hash = c.maxAreas = c.bibufs = c.aibufs = c.lkhash = c.locks = kMax;
    c.tableRange = c.indexRange = c.semsets = kMax;
    c.masterRead = true;
    c.areaHWM = UINT32_MAX;
    c.biblksize = c.aiblksize = c.aicnt = UINT16_MAX;
  });
  // Large but within 64 bits: summed exactly.
  with([](shmSizeInput& c) { c.users = 32000; c.tableRange = kMax; c.indexRange = kMax; });
  return v;
}

TEST(ShmSize, SumsAgreeWithTheModel) {
  const std::vector<shmSizeInput> cases = settings();
  char name[] = "/tmp/shmsizeXXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  {
    std::string text;
    for (const shmSizeInput& c : cases) text += words(c) + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
  }
  const std::string cmd =
      std::string("'") + DAK_TEST_PYTHON + "' " + DAK_TEST_SOURCE_DIR + "/engine/env/shmsize_model.py < " + name;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  size_t i = 0;
  unsigned long long shared = 0, priv = 0;
  long long mxs = 0;
  while (std::fscanf(p, "%llu %lld %llu", &shared, &mxs, &priv) == 3) {
    ASSERT_LT(i, cases.size());
    SCOPED_TRACE(words(cases[i]));
    int64_t gotMxs = 0;
    EXPECT_EQ(shmSharedSize(cases[i], &gotMxs), shared);
    EXPECT_EQ(gotMxs, mxs);
    EXPECT_EQ(shmPrivateSize(cases[i]), priv);
    ++i;
  }
  EXPECT_EQ(pclose(p), 0);
  unlink(name);
  EXPECT_EQ(i, cases.size()) << "the model answered fewer cases";
}

TEST(ShmSize, SumsReadTheDatabaseContext) {
  dsmContext ctx;
  dbcontext db{};
  dbshm pub{};
  MSTRBLK m{};
  ctx.pdbcontext = &db;
  db.pdbpub = &pub;
  db.pdbname = "/data/x/sports.db";  // 17 characters
  db.dbCode = 1;
  db.maxAreas = 64;
  pub.users = 10;
  pub.maxServs = 3;
  pub.totalUsers = 13;
  pub.maxClnts = 4;
  pub.bufNum = 100;
  pub.buf2Num = 10;
  pub.hshPrim = 31;
  pub.numBIBufs = 5;
  pub.numAIBufs = 6;
  pub.lckTblHsh = 7;
  pub.locks = 64;
  pub.tableRange = 2;
  pub.indexRange = 3;
  pub.semsets = 2;
  pub.mxs = -1;
  pub.sslEnabled = 1;
  pub.blockSize = 4096;
  m.mb_areaHWM = 9;
  m.mb_biblksize = 8192;
  m.mb_aicnt = 2;
  m.mb_aiblksize = 4096;
  m.mb_replEnabled = 1;
  m.mb_pdrEnabled = 1;
  shmSizeInput want;
  want.users = 13;
  want.servers = 3;
  want.n = 10;
  want.maxClients = 4;
  want.bufs = 100;
  want.bufs2 = 10;
  want.blockSize = 4096;
  want.pathLength = 17;
  want.hash = 31;
  want.maxAreas = 64;
  want.bibufs = 5;
  want.aibufs = 6;
  want.lkhash = 7;
  want.locks = 64;
  want.tableRange = 2;
  want.indexRange = 3;
  want.semsets = 2;
  want.mxs = -1;
  want.security = true;
  // Without the master block its terms are left out.
  EXPECT_EQ(shmGetPrivateShmSize(&ctx), shmPrivateSize(want));
  EXPECT_EQ(shmGetShmSize(&ctx, 0), shmSharedSize(want, nullptr));
  // The sum leaves the -Mxs it computed in the shared block.
  EXPECT_EQ(pub.mxs, int64_t((13 * 400 + 16384) >> 10));
  // With it, and a block size given by the caller.
  db.pmstrblk = &m;
  want.mxs = pub.mxs;
  want.masterRead = true;
  want.areaHWM = 9;
  want.biblksize = 8192;
  want.aiblksize = 4096;
  want.aicnt = 2;
  want.replEnabled = 1;
  want.pdrEnabled = 1;
  want.blockSize = 1024;
  EXPECT_EQ(shmGetShmSize(&ctx, 1024), shmSharedSize(want, nullptr));
  want.blockSize = 4096;
  EXPECT_EQ(shmGetPrivateShmSize(&ctx), shmPrivateSize(want));
  // A context without a database has no size.
  dsmContext none;
  EXPECT_EQ(shmGetShmSize(&none, 4096), 0u);
  EXPECT_EQ(shmGetPrivateShmSize(&none), 0u);
}

TEST(ShmSize, PrivateSumOfTheSmallestDatabaseByHand) {
  // One user, no buffers, no master block, nothing optional:
  // 1632 + 4980 + 1080 + 3200 + 256016 + 6424 + 64 + 380.
  shmSizeInput c;
  c.users = 1;
  c.blockSize = 4096;
  EXPECT_EQ(shmPrivateSize(c), 1632u + 4980 + 1080 + 3200 + 256016 + 20 * 300 + 424 + 64 + 380);
}

}  // namespace
}  // namespace dak
