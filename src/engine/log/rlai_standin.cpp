// STANDIN: the after-image journal writer and the transaction log are not
// built. Both calls refuse with message 17290 and -1 and write nothing, so
// that a redo that reaches them fails rather than lose journal notes or
// commit ids in silence.
#include "engine/api/dsmmsg.h"
#include "engine/log/rlai.h"

namespace dak {

namespace {

constexpr int kMsgNotAvailable = 17290;
constexpr int kRefused = -1;

}  // namespace

// STANDIN: refuses; replaced in place by the after-image journal's owner
int rlairedo(dsmContext* ctx, const uint8_t*, const rlBiCursor*, uint32_t) {
  dsmMsgnCallBack(ctx, kMsgNotAvailable, {"Rewriting after-image notes during redo"});
  return kRefused;
}

// STANDIN: refuses; replaced in place by the transaction log's owner
int rltlSpool(dsmContext* ctx, int32_t) {
  dsmMsgnCallBack(ctx, kMsgNotAvailable, {"The transaction log"});
  return kRefused;
}

}  // namespace dak
