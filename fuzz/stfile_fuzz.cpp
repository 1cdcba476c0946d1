// Fuzz target for structure description files: the first input byte
// chooses the road, the rest is the file.
//   0  the reader validating a create (every line checked and reported)
//   1  the reader in create mode, whose format of the extents it read
//      finds every open that could write refused (below)
//   2  the reader in repair mode, 3 in builddb mode (records returned)
//   4  the line getter alone, with a buffer size taken from the next byte,
//      over long and NUL-bearing lines
//   5  the search for the schema area's first extent (builddb's), which
//      must name the reader's when the reader takes the file
// and the rest of the first byte, for roads 0 to 3, a -maxAreas setting.
// Relative names resolve in a folder that holds an existing extent file, a
// FIFO and one file under two names, so that the checks of the files
// themselves run too. Every refusal is a message; the records that come
// back are whole (absolute paths and names terminated inside their
// fields, numbers in range), and the line getter never writes past its
// buffer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/storage/exthdr_format.h"
#include "fuzzsupport.h"
#include "runtime/fileio.h"
#include "utilities/structure/mvcreate.h"
#include "utilities/structure/stfile.h"

namespace {

using namespace dak;

const std::string& scratch() {
  static const std::string p = dakfuzz::scratchFile("dakstfuzz");
  return p;
}

// The folder relative extent names resolve in, holding the files whose
// checks no name the reader builds reaches alone: an extent file that
// exists (refused by a create, taken by builddb and repair), one that is
// not a regular file (a FIFO), and one file under two names (a hard link
// in another folder), which builddb and repair refuse as a path used twice.
const std::string& scratchDir() {
  static const std::string p = [] {
    const std::string d = dakfuzz::scratchDir("dakstfuzzdir");
    const auto touch = [](const std::string& f) {
      const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    };
    touch(d + "/sales.d1");
    touch(d + "/sales_9.d1");
    ::mkfifo((d + "/sales_8.d1").c_str(), 0600);
    ::mkdir((d + "/a").c_str(), 0700);
    ::mkdir((d + "/b").c_str(), 0700);
    touch(d + "/a/sales_7.d1");
    [[maybe_unused]] const int linked = ::link((d + "/a/sales_7.d1").c_str(), (d + "/b/sales_7.d2").c_str());
    return d;
  }();
  return p;
}

// In create mode the reader goes on to make and format the extents the
// input names, at any path it gives, existing devices included: every open
// that could make or write a file is refused, so the format's failure road
// runs instead and nothing but the scratch file is ever written.
int refuseWrites(const char* path, int flags, mode_t mode) {
  if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0) {
    errno = EROFS;
    return -1;
  }
  return ::open(path, flags, mode);
}

void lines(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const int max = 1 + data[0] % 64 + (data[0] & 0x80 ? kMvStLineMax - 64 : 0);
  if (!dakfuzz::writeInput(scratch(), data + 1, size - 1)) return;
  mvStInput in;
  in.fd = ::open(scratch().c_str(), O_RDONLY);
  if (in.fd < 0) return;
  std::vector<char> buf(static_cast<size_t>(max) + 1 + 8, '\x5a');
  int total = 0;
  for (int n; (n = mvLineGet(buf.data(), &in, max)) >= 0;) {
    dakfuzz::check(n >= 1);
    dakfuzz::check(std::strlen(buf.data()) <= static_cast<size_t>(max));
    total += n;
  }
  for (size_t i = static_cast<size_t>(max) + 1; i < buf.size(); ++i) dakfuzz::check(buf[i] == '\x5a');
  dakfuzz::check(total <= static_cast<int>(size));
  ::close(in.fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dakfuzz::quietProcess();
  if (size < 1 || size > 64 * 1024) return 0;
  utIo.open = refuseWrites;
  // Relative extent names resolve inside a scratch folder, not wherever
  // the fuzzer was started.
  const dakfuzz::InDir inDir(scratchDir());
  const uint8_t road = data[0] % 6;
  // The rest of the first byte, when not 0, sets -maxAreas (7 to 48) for
  // the reader's roads, so that the limit's checks run too.
  const int32_t maxAreas = data[0] / 6 == 0 ? 0 : 6 + data[0] / 6;
  ++data;
  --size;
  if (road == 4) {
    lines(data, size);
    return 0;
  }
  if (road == 5) {
    // The name found is a whole path of at most 300 characters, inside the
    // buffer, never running past it; and of a file the reader takes in
    // builddb mode, the file the reader takes for the schema area's first
    // extent (builddb reads the block size and dates from the one and
    // rebuilds with the other).
    if (!dakfuzz::writeInput(scratch(), data, size)) return 0;
    std::vector<char> out(kMvStPathMax + 1 + 8, '\x5a');
    const bool found = getD1Name("/tmp/dakstfuzzdb/sales", scratch().c_str(), out.data());
    if (found) {
      dakfuzz::check(std::strlen(out.data()) <= static_cast<size_t>(kMvStPathMax));
      dakfuzz::check(std::strlen(out.data()) > 0);
    }
    for (size_t i = kMvStPathMax + 1; i < out.size(); ++i) dakfuzz::check(out[i] == '\x5a');
    mvstSettings = mvStSettings{};
    mvStInput in;
    in.fd = ::open(scratch().c_str(), O_RDONLY);
    if (in.fd < 0) return 0;
    EXTHDR hdr{};
    hdr.dbVersion = static_cast<uint16_t>(4096 + 150);
    auto* array = static_cast<mvStExtent*>(std::calloc(2, sizeof(mvStExtent)));
    uint64_t dbkey = 32;
    int count = 0;
    uint16_t maxCluster = 1;
    uint32_t highest = 0, epolicy = 0;
    const int rc = mvrdstr(nullptr, "/tmp/dakstfuzzdb/sales", &in, &array, &dbkey, &hdr, 0,
                           MVRD_BUILDDB, 2 * sizeof(mvStExtent), &count, &maxCluster, 0, &highest,
                           &epolicy);
    ::close(in.fd);
    for (int i = 0; i < rc; ++i) {
      const mvStExtent& e = array[i];
      if ((e.flags & MVST_KIND_MASK) != MVST_KIND_DATA || e.areaNumber != 6 || e.extentNumber != 1)
        continue;
      dakfuzz::check(found);
      dakfuzz::check(std::strcmp(out.data(), e.path) == 0);
    }
    std::free(array);
    return 0;
  }
  if (!dakfuzz::writeInput(scratch(), data, size)) return 0;
  static const int modes[] = {MVRD_CREATE, MVRD_CREATE, MVRD_REPAIR, MVRD_BUILDDB};
  mvstSettings = mvStSettings{};
  mvstSettings.maxAreas = maxAreas;
  mvStInput in;
  in.fd = ::open(scratch().c_str(), O_RDONLY);
  if (in.fd < 0) return 0;
  EXTHDR hdr{};
  hdr.dbVersion = static_cast<uint16_t>((1024u << (size % 4)) + 150);
  auto* array = static_cast<mvStExtent*>(std::calloc(2, sizeof(mvStExtent)));
  uint64_t dbkey = 32;
  int count = 0;
  uint16_t maxCluster = 1;
  uint32_t highest = 0, epolicy = 0;
  const int rc = mvrdstr(nullptr, "/tmp/dakstfuzzdb/sales", &in, &array, &dbkey, &hdr, 0,
                         modes[road], 2 * sizeof(mvStExtent), &count, &maxCluster, road == 0,
                         &highest, &epolicy);
  ::close(in.fd);
  dakfuzz::check(rc >= 0);
  dakfuzz::check(rc == 0 || rc == count);
  for (int i = 0; i < rc; ++i) {
    const mvStExtent& e = array[i];
    dakfuzz::check(std::memchr(e.path, 0, sizeof e.path) != nullptr);
    // Every extent is recorded by an absolute path, a device too: an open
    // resolves a relative one elsewhere than this read did.
    dakfuzz::check(e.path[0] == '/');
    dakfuzz::check(std::memchr(e.areaName, 0, sizeof e.areaName) != nullptr);
    dakfuzz::check(e.areaNumber >= 3 && e.areaNumber <= kMvStMaxArea);
    // Every number, written or given by the reader, keeps within -maxAreas.
    dakfuzz::check(maxAreas == 0 || e.areaNumber <= uint32_t(maxAreas));
    dakfuzz::check(e.extentNumber >= 1);
    dakfuzz::check(e.size < 0x40000000u);
  }
  dakfuzz::check(maxCluster == 1 || maxCluster == 8 || maxCluster == 64 || maxCluster == 512);
  std::free(array);
  return 0;
}
