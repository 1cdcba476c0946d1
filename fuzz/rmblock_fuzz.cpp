// Fuzz target: arbitrary row blocks through the structural check, both
// quick and full, and, for a block the full check accepts, the walk over
// its directory that every row operation makes (rmRCtl). The block sits in
// a heap buffer of exactly its size, so a read past it is caught. Checks:
// the check never reads outside the block; every row of an accepted block
// lies wholly inside the block above the directory; rows do not overlap;
// a block the full check accepts passes the quick one unless only its free
// count is wrong. The full check makes the quick one's checks first but
// the free count's, so a quick refusal of another kind is the full one's
// too, and a block the quick check passes is refused by the full one only
// for what the quick one does not look at (the free-slot count, a row
// below the directory or past the next one). Every entry of every block,
// accepted or not, also goes through the check a locate makes before it
// reads a row (rmCheckRowPlace): it never reads outside the block, and an
// entry it passes gives a row control whose row, pointer and slack lie
// wholly inside the block above the directory, whose bytes are read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/record/rm.h"
#include "engine/record/rmblock_format.h"
#include "engine/storage/blkhdr_format.h"

#include "fuzzsupport.h"

namespace {

using dakfuzz::check;
using namespace dak;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: block size and area kind; second: record bits.
  static const int32_t sizes[] = {1024, 2048, 4096, 8192};
  const int32_t bs = sizes[data[0] & 3];
  const bool t2 = data[0] & 4;
  const int recbits = data[1] % 9;
  const int32_t at = t2 ? 64 : 16;
  std::vector<uint8_t> block(static_cast<size_t>(bs), 0);
  std::memcpy(block.data(), data + 2, std::min(size - 2, block.size()));
  // Most inputs name a row block: the check's later steps are the point.
  if (!(data[0] & 8)) block[4] = RMBLK;

  rmBlockError quick, full;
  const int q = rmBlockCheck(block.data(), bs, at, recbits, false, &quick);
  const int f = rmBlockCheck(block.data(), bs, at, recbits, true, &full);
  check(q == 0 || q == -1);
  check(f == 0 || f == -1);
  check((q == 0) == (quick.msgNumber == 0));
  check((f == 0) == (full.msgNumber == 0));
  auto fullOnly = [](int msg) { return msg == 17298 || (msg >= 14062 && msg <= 14064); };
  check(q == 0 || (quick.msgNumber >= 14055 && quick.msgNumber <= 14061));
  check(f == 0 || fullOnly(full.msgNumber) ||
        (full.msgNumber >= 14055 && full.msgNumber <= 14060));
  if (q != 0 && quick.msgNumber != 14061) check(f != 0 && full.msgNumber == quick.msgNumber);
  if (q == 0) check(f == 0 || fullOnly(full.msgNumber));

  uint8_t* body = block.data() + at;
  const int numdir = rmNumdir(body);
  const int32_t dirEnd = at + 4 + 2 * numdir;
  if (dirEnd <= bs) {
    for (int s = 0; s < numdir; ++s) {
      if (rmDirEntry(body, s) == 0) continue;
      const rmRowPlace p = rmCheckRowPlace(block.data(), body, bs - at, s);
      check(p.msg == 0 || p.msg == 14058 || p.msg == 14059 || p.msg == 14062);
      if (p.msg != 0) continue;
      rmctl rc;
      rmRCtl(nullptr, block.data(), body, bs - at, s, &rc);
      check(rc.offset >= dirEnd);
      check(rc.length >= 0);
      check(rc.offset + rc.space <= bs);
      check(rc.data + rc.length <= block.data() + bs);
      volatile uint8_t sink = 0;
      for (int i = 0; i < rc.length; ++i) sink = static_cast<uint8_t>(sink ^ rc.data[i]);
      (void)sink;
    }
  }
  if (f != 0) return 0;
  check(q == 0 || quick.msgNumber == 14061);

  std::vector<std::pair<int32_t, int32_t>> spans;
  for (int s = 0; s < numdir; ++s) {
    if (rmDirEntry(body, s) == 0) continue;
    rmctl rc;
    rmRCtl(nullptr, block.data(), body, bs - at, s, &rc);
    check(rc.offset >= dirEnd);
    check(rc.length >= 0);
    check(rc.data >= block.data() + rc.offset);
    check(rc.data + rc.length <= block.data() + bs);
    // The bytes themselves are read, as a fetch copies them.
    volatile uint8_t sink = 0;
    for (int i = 0; i < rc.length; ++i) sink = static_cast<uint8_t>(sink ^ rc.data[i]);
    (void)sink;
    const int32_t stored = static_cast<int32_t>(rc.data - block.data()) + rc.length - rc.offset;
    spans.emplace_back(rc.offset, rc.offset + stored);
  }
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) check(spans[i - 1].second <= spans[i].first);
  return 0;
}
