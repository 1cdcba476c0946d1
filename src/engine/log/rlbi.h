// The before-image and after-image log services that the dispatcher calls
// before a command that needs the before-image log truncated first.
#pragma once

#include <cstdint>
#include <vector>

namespace dak {

struct dsmContext;

// 1 when after-imaging is on for the context's database, else 0.
int rlaiqon(dsmContext* ctx);
// Truncates the before-image log: 0 or a code.
int rlbitrnc(dsmContext* ctx, int clusterAge, int clusterSize, int blockSize);
// Closes the before-image log (recording the closed log in the master
// block) and the after-image and transaction logs when open.
void rlsetc(dsmContext* ctx);

// Forces the before-image log to disk up to note counter `counter` (-1:
// everything); the number of block writes.
int rlbiflsh(dsmContext* ctx, int64_t counter);
// The note counter known to be on disk.
uint64_t rlgetwritten(dsmContext* ctx);
// How full the current before-image cluster is, 0 to 1 (0 without a log).
double rlGetClFill(dsmContext* ctx);

// What the stand-in of rlbiflsh records: every call's counter in order, and
// the written counter it claims. Tests read and clear it; the fill that
// rlGetClFill answers is settable here too.
struct rlbiflshRecord {
  std::vector<int64_t> calls;
  uint64_t written = 0;
  uint64_t lastNote = 0;   // the newest note counter (what -1 forces up to)
  double clusterFill = 0;
};
rlbiflshRecord& rlbiflshRecorded();

}  // namespace dak
