// Fuzz target: arbitrary bytes as the head of a shared-memory segment, read
// by the attacher's check (`shmVerifySegment`) and by `shmCheckHeader` on a
// plain buffer; a head is accepted exactly when its magic is right, its
// size is the segment's (the buffer's), its slot copies lie inside the
// segment table, its geometry is a row of the table or none, and, for a
// broker, its path is the broker's own.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/env/shmseg.h"
#include "fuzzsupport.h"

namespace {

constexpr size_t kSegSize = 4096;
const char kPath[] = "/db/demo.db";

// One segment for the whole run, marked for removal at once, so that it
// goes with the fuzzer however it ends.
struct Segment {
  int id = -1;
  uint8_t* base = nullptr;
  Segment() {
    id = shmget(IPC_PRIVATE, kSegSize, IPC_CREAT | 0600);
    if (id < 0) return;
    void* a = shmat(id, nullptr, 0);
    shmctl(id, IPC_RMID, nullptr);
    if (a != reinterpret_cast<void*>(-1)) base = static_cast<uint8_t*>(a);
  }
};

template <typename T>
T field(const uint8_t* head, size_t off) {
  T v;
  std::memcpy(&v, head + off, sizeof v);
  return v;
}

// The head's own account at its offsets, judged apart from the code's.
bool accountHolds(const uint8_t* head, uint64_t size) {
  if (field<uint64_t>(head, 64) != size || size < 528) return false;
  const int16_t nextSlot = field<int16_t>(head, 400), nextFreeHigh = field<int16_t>(head, 402);
  if (nextSlot < 11 || nextSlot > 138 || nextFreeHigh < 0 || nextFreeHigh > 10) return false;
  const int64_t constant = field<int64_t>(head, 416), shift = field<int64_t>(head, 424),
                segSize = field<int64_t>(head, 432), high = field<int64_t>(head, 440),
                most = field<int64_t>(head, 448);
  if (constant == 0 && shift == 0 && segSize == 0 && high == 0 && most == 0) return true;
  return constant == 265 && shift >= 30 && shift <= 35 && segSize == int64_t{1} << shift && high == 10 &&
         most == 256;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Segment seg;
  static dak::dsmContext ctx;  // no message callback: messages go nowhere
  if (!seg.base || size < 1) return 0;
  const bool broker = data[0] & 1;
  ++data;
  --size;
  const size_t n = size < kSegSize ? size : kSegSize;
  std::memset(seg.base, 0, kSegSize);
  std::memcpy(seg.base, data, n);

  uint32_t magic = 0;
  std::memcpy(&magic, seg.base, sizeof magic);
  const char* headPath = reinterpret_cast<const char*>(seg.base) + 72;
  const bool pathOk = strncmp(headPath, kPath, dak::kShmPathSize) == 0;
  const bool expect = magic == dak::kShmMagic && accountHolds(seg.base, kSegSize) && (!broker || pathOk);

  dak::shmSegHeader* h = dak::shmVerifySegment(&ctx, seg.id, broker ? kPath : nullptr);
  dakfuzz::check((h != nullptr) == expect);
  if (h) {
    dakfuzz::check(h->magic == dak::kShmMagic);
    shmdt(h);
  }
  // The same bytes in a buffer of their own length: a short head is refused.
  const int rc = dak::shmCheckHeader(&ctx, data, n, broker ? kPath : nullptr);
  const bool whole = n >= sizeof(dak::shmSegHeader);
  const bool bufferExpect = whole && magic == dak::kShmMagic && accountHolds(data, n) && (!broker || pathOk);
  dakfuzz::check(whole ? (rc == 0) == bufferExpect : rc == -1);
  return 0;
}
