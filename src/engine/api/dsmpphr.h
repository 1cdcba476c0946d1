// Pass-phrase records: the one a context owns (`dsmPassPhrase`, made by the
// connect road) and the shared record of a database's pass phrase that
// context tag 126 writes (engine/env/dbcontext.h, `dbPassPhraseRec`).
#pragma once

namespace dak {

struct dsmContext;
struct dbshm;

// Deletes the context's pass-phrase record, wiped first (none: nothing).
void dsmPassPhraseDelete(dsmContext* ctx);
// Wipes and returns the shared block's pass-phrase record to its pool and
// clears the block's pointer (none: nothing).
void dsmPassPhraseRecFree(dsmContext* ctx, dbshm* shm);

}  // namespace dak
