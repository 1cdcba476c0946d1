// The after-image version check that every reader of an extent applies.
#include "engine/api/dsmmsg.h"
#include "engine/log/rlai.h"
#include "engine/storage/bkmstr.h"

namespace dak {

namespace {

constexpr int kMsgWrongVersion = 752;
constexpr int kMsgBadHeader = 756;

}  // namespace

int rlaiVersion(dsmContext* ctx, const aiBlockHeader* header) {
  if (header->aib_hlen > AIB_EXTENT_HLEN) {
    dsmMsgnCallBack(ctx, kMsgBadHeader);
    return 1;
  }
  // BKAIVERSIONNUMBER: a one-digit test override, as for the other logs.
  const uint32_t expected = bkLogVersionExpected("BKAIVERSIONNUMBER", AI_VERSION);
  if ((static_cast<uint32_t>(header->aib_version) & AI_VERSION_MASK) == expected) return 0;
  dsmMsgnCallBack(ctx, kMsgWrongVersion);
  if (header->aib_hlen != AIB_EXTENT_HLEN) dsmMsgnCallBack(ctx, kMsgBadHeader);
  return 1;
}

}  // namespace dak
