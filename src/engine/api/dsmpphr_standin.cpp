// STANDIN: pass-phrase records before the connect context's pass-phrase
// calls exist: a context's record is only ever a rented piece, so deleting
// it wipes its rented bytes and gives it back; nothing makes one yet.
#include "engine/api/dsmpphr.h"

#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/shpool.h"

namespace dak {

namespace {
void wipeAndVacate(dsmContext* ctx, void* piece) {
  explicit_bzero(piece, stSizeRented(ctx, piece));
  stVacate(ctx, pdsmStoragePool, piece);
}
}  // namespace

void dsmPassPhraseDelete(dsmContext* ctx) {
  if (!ctx || !ctx->ppassPhrase) return;
  wipeAndVacate(ctx, ctx->ppassPhrase);
  ctx->ppassPhrase = nullptr;
}

void dsmPassPhraseRecFree(dsmContext* ctx, dbshm* shm) {
  if (!shm || !shm->qpassPhrase) return;
  wipeAndVacate(ctx, reinterpret_cast<void*>(shm->qpassPhrase));
  shm->qpassPhrase = 0;
}

}  // namespace dak
