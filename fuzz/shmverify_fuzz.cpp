// Fuzz target: arbitrary bytes as the head of a shared-memory segment, read
// by the attacher's check (`shmVerifySegment`) and by `shmCheckHeader` on a
// plain buffer; a head is accepted exactly when its magic is right and, for
// a broker, its path is the broker's own.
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
  const bool expect = magic == dak::kShmMagic && (!broker || pathOk);

  dak::shmSegHeader* h = dak::shmVerifySegment(&ctx, seg.id, broker ? kPath : nullptr);
  dakfuzz::check((h != nullptr) == expect);
  if (h) {
    dakfuzz::check(h->magic == dak::kShmMagic);
    shmdt(h);
  }
  // The same bytes in a buffer of their own length: a short head is refused.
  const int rc = dak::shmCheckHeader(&ctx, data, n, broker ? kPath : nullptr);
  dakfuzz::check(n < sizeof(dak::shmSegHeader) ? rc == -1 : (rc == 0) == expect);
  return 0;
}
