// Fuzz target: arbitrary bytes as the head of a shared-memory segment, read
// by the attacher's check (`shmVerifySegment`) and by `shmCheckHeader` on a
// plain buffer; a head is accepted exactly when its magic is right, its
// size is the segment's (the buffer's), its slot copies lie inside the
// segment table, its geometry is a row of the table or none, for a broker,
// its path is the broker's own, and (for the segment) its id field is the
// segment's. As a later segment of a chain (`shmVerifyChainSegment`) it
// must also carry the chain's index and segment 0's path, inode and device;
// as segment 0, its pool record and process table lie inside it
// (`seg0RecordsHold`).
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
  // Most inputs carry the segment's own id, which the fuzzer cannot guess.
  const bool ownId = (data[0] & 6) != 0;
  const int16_t index = int16_t((data[0] >> 3) & 3);
  const bool sameDb = data[0] & 0x20;
  ++data;
  --size;
  const size_t n = size < kSegSize ? size : kSegSize;
  std::memset(seg.base, 0, kSegSize);
  std::memcpy(seg.base, data, n);
  if (ownId) std::memcpy(seg.base + 4, &seg.id, sizeof seg.id);
  const bool idOk = field<int32_t>(seg.base, 4) == seg.id;

  uint32_t magic = 0;
  std::memcpy(&magic, seg.base, sizeof magic);
  const char* headPath = reinterpret_cast<const char*>(seg.base) + 72;
  const bool pathOk = strncmp(headPath, kPath, dak::kShmPathSize) == 0;
  const bool holds = magic == dak::kShmMagic && accountHolds(seg.base, kSegSize);
  const bool expect = holds && (!broker || pathOk) && idOk;

  dak::shmSegHeader* h = dak::shmVerifySegment(&ctx, seg.id, broker ? kPath : nullptr);
  dakfuzz::check((h != nullptr) == expect);
  if (h) {
    dakfuzz::check(h->magic == dak::kShmMagic);
    // Segment 0's records: both QPs in the first segment slot, past the
    // head, with room for the pool record and the table's two words.
    const auto inside = [](uint64_t qp, uint64_t bytes) {
      const uint64_t off = qp & ((uint64_t{1} << 48) - 1);
      return (qp >> 48) == 11 && off >= 528 && off + bytes <= kSegSize;
    };
    const bool records = inside(field<uint64_t>(seg.base, 48), sizeof(dak::shmPoolRecord)) &&
                         inside(field<uint64_t>(seg.base, 56), 8);
    dakfuzz::check(dak::shmSeg0RecordsHold(h) == records);
    shmdt(h);
  }
  // As a later segment of a chain whose segment 0 is the same head, or one
  // of another database (its inode one off).
  {
    alignas(dak::shmSegHeader) uint8_t zero[sizeof(dak::shmSegHeader)];
    std::memcpy(zero, seg.base, sizeof zero);
    if (!sameDb) zero[384] ^= 1;
    dak::shmSegHeader* c = dak::shmVerifyChainSegment(&ctx, seg.id, index,
                                                      reinterpret_cast<dak::shmSegHeader*>(zero));
    const bool chainExpect = holds && idOk && sameDb && field<int16_t>(seg.base, 32) == index;
    dakfuzz::check((c != nullptr) == chainExpect);
    if (c) shmdt(c);
  }
  // The same bytes in a buffer of their own length: a short head is refused.
  const int rc = dak::shmCheckHeader(&ctx, data, n, broker ? kPath : nullptr);
  const bool whole = n >= sizeof(dak::shmSegHeader);
  const bool bufferExpect = whole && magic == dak::kShmMagic && accountHolds(data, n) && (!broker || pathOk);
  dakfuzz::check(whole ? (rc == 0) == bufferExpect : rc == -1);
  return 0;
}
