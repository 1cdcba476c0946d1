// The before-image and after-image log services that the dispatcher calls
// before a command that needs the before-image log truncated first.
#pragma once

namespace dak {

struct dsmContext;

// 1 when after-imaging is on for the context's database, else 0.
int rlaiqon(dsmContext* ctx);
// Truncates the before-image log: 0 or a code.
int rlbitrnc(dsmContext* ctx, int clusterAge, int clusterSize, int blockSize);
// Closes the before-image log (recording the closed log in the master
// block) and the after-image and transaction logs when open.
void rlsetc(dsmContext* ctx);

}  // namespace dak
