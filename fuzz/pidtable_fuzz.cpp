// Fuzz target: segment 0's process-id table as a damaged segment may hold
// it: its place in the segment, its capacity and its entries come from the
// input. The live count (`shmqpid`) and the claim of an entry (`shmpid`,
// then `shmrpid`) read and write only entries that lie inside the segment
// and below the capacity; the count is the number of live entries there,
// the claim takes the first entry that is not live, and the give-back
// clears that entry alone. Entries are this process (live), a process id
// no system gives (gone), 0 or a negative value (free), so that the
// expectation does not depend on the machine's processes. The table lies
// on an 8-byte boundary, as the pool rents it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/shmseg.h"
#include "fuzzsupport.h"

namespace {

constexpr size_t kSeg = 4096;
constexpr int32_t kGone = INT32_MAX;  // above every pid_max

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  uint16_t off16 = 0;
  int32_t capacity = 0;
  std::memcpy(&off16, data, 2);
  std::memcpy(&capacity, data + 2, 4);
  data += 6;
  size -= 6;
  // A buffer of exactly the segment's size: a read past it is reported.
  std::vector<uint8_t> seg(kSeg, 0);
  auto* h = reinterpret_cast<dak::shmSegHeader*>(seg.data());
  h->segSize = kSeg;
  // On an 8-byte boundary, as the pool rents it (the attach's head check
  // takes no other).
  const size_t off = (sizeof(dak::shmSegHeader) + off16 % (kSeg + 16 - sizeof(dak::shmSegHeader))) & ~size_t{7};
  h->pidTable = dak::QP(reinterpret_cast<uintptr_t>(seg.data() + off));
  if (off + 4 <= kSeg) std::memcpy(seg.data() + off, &capacity, 4);
  const int32_t me = int32_t(getpid());
  // The entries inside the segment, two bits of input each.
  const int64_t room = off + 8 <= kSeg ? int64_t((kSeg - off - 8) / 4) : 0;
  const int64_t inside = capacity < room ? (capacity > 0 ? capacity : 0) : room;
  std::vector<int32_t> want(size_t(room > 0 ? room : 0), 0);
  for (int64_t i = 0; i < room; ++i) {
    const uint8_t bits = size_t(i / 4) < size ? uint8_t(data[i / 4] >> ((i % 4) * 2)) & 3 : 0;
    want[size_t(i)] = bits == 0 ? 0 : bits == 1 ? me : bits == 2 ? kGone : -int32_t(i + 1);
  }
  if (room > 0) std::memcpy(seg.data() + off + 8, want.data(), want.size() * 4);
  int live = 0;
  int64_t firstFree = -1;
  for (int64_t i = 0; i < inside; ++i) {
    if (want[size_t(i)] == me)
      ++live;
    else if (firstFree < 0)
      firstFree = i;
  }

  static dak::dsmContext ctx;
  static dak::dbcontext db{};
  ctx.pdbcontext = &db;
  dakfuzz::check(dak::shmqpid(&ctx, h) == live);

  dak::shmSegList list{};
  list.seg0 = h;
  list.pidTable = reinterpret_cast<dak::shmPidTable*>(seg.data() + off);
  db.pshmlist = &list;
  const int got = dak::shmpid(&ctx);
  dakfuzz::check(got == firstFree);
  if (got >= 0) {
    int32_t pid = 0;
    std::memcpy(&pid, seg.data() + off + 8 + size_t(got) * 4, 4);
    dakfuzz::check(pid == me);
  }
  dak::shmrpid(&ctx);
  db.pshmlist = nullptr;
  // Only the claimed entry changed, and it is free again.
  if (got >= 0) want[size_t(got)] = 0;
  if (room > 0) dakfuzz::check(std::memcmp(seg.data() + off + 8, want.data(), want.size() * 4) == 0);
  return 0;
}
