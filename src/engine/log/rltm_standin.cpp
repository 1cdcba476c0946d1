// STANDIN: rollback (the backward walk of a transaction's note chain and the undo of each note) is not built: rlrej ends the process (17260)
#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"

namespace dak {

void rlrej(dsmContext* ctx, int32_t*) { rlStandinReached(ctx, "rlrej"); }

}  // namespace dak
