// A copy from a seed in the installation directory writes nothing there,
// however it ends: the directory is shared by every user and may be
// read-only, so not even the seed's log may appear in it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "support/child.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace seedcopy_test {

namespace {

using daktest::has;

using daktest::kSanitizer;

// Every entry under `dir` with its size and modification time, as the
// file system reports them.
using Listing = std::map<std::string, std::tuple<uintmax_t, long, long>>;
Listing listing(const std::string& dir) {
  Listing out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    out[e.path().string()] = {uintmax_t(st.st_size), long(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
  }
  return out;
}

// The copy of the installed empty seed into `target`, overwriting it, with
// an address-space limit of `kb` KB (0: none).
RunResult copySeed(const InstallTree& t, const std::string& target, long kb) {
  std::vector<std::string> argv = {t.exe(), "dakcopy", "-R", t.path("empty"), target};
  if (kb > 0)
    argv.insert(argv.begin(),
                {"/bin/sh", "-c", "ulimit -v " + std::to_string(kb) + " && exec \"$0\" \"$@\""});
  return daktest::run(argv, t.env(), "", daktest::kHangMs, t.work());
}

}  // namespace

TEST(SeedCopy, NoRunWritesIntoTheInstallationDirectory) {
  InstallTree t;
  std::ofstream(t.work() + "/made.st") << "b .\nd \"Schema Area\" .\n";
  const Listing before = listing(t.duz());
  ASSERT_TRUE(before.count(t.path("empty.db")));

  // A completed copy (the target made from its structure description),
  // then one refused before the first block (no structure description).
  const RunResult done = copySeed(t, "made", 0);
  EXPECT_EQ(done.status, 0) << all(done);
  EXPECT_TRUE(listing(t.duz()) == before) << all(done);
  const RunResult refused = copySeed(t, "absent", 0);
  EXPECT_EQ(refused.status, 12) << all(refused);
  EXPECT_TRUE(has(all(refused), "(17490)")) << all(refused);
  EXPECT_TRUE(listing(t.duz()) == before) << all(refused);

  // Copies that run out of memory: from the smallest limit at which the
  // copy still completes downwards, every run, failed or not.
  if (kSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
  long lo = 4096, hi = 64 * 1024;
  ASSERT_EQ(copySeed(t, "made", hi).status, 0);
  while (hi - lo > 64) {
    const long mid = (lo + hi) / 2;
    const RunResult r = copySeed(t, "made", mid);
    if (r.signal == 0 && r.status == 0) hi = mid;
    else lo = mid;
    EXPECT_TRUE(listing(t.duz()) == before) << "limit " << mid << "\n" << all(r);
  }
  int failed = 0;
  for (long kb = hi - 64; kb >= hi - 8 * 64; kb -= 64) {
    const RunResult r = copySeed(t, "made", kb);
    if (r.status != 0) ++failed;
    EXPECT_TRUE(listing(t.duz()) == before) << "limit " << kb << "\n" << all(r);
  }
  EXPECT_GT(failed, 0) << "no limit below " << hi << " KB made the copy fail";
}

}  // namespace seedcopy_test
