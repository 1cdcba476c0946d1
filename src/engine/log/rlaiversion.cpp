// The after-image version check that every reader of an extent applies.
#include <cstdlib>
#include <cstring>

#include "engine/api/dsmmsg.h"
#include "engine/log/rlai.h"

namespace dak {

namespace {

constexpr int kMsgWrongVersion = 752;
constexpr int kMsgBadHeader = 756;

uint32_t expectedAiVersion() {
  const char* v = std::getenv("BKAIVERSIONNUMBER");
  // A longer value is not a one-digit test override: ignored.
  if (v && std::strlen(v) == 1 && v[0] >= '0' && v[0] <= '9')
    return static_cast<uint32_t>(v[0] - '0');
  return AI_VERSION;
}

}  // namespace

int rlaiVersion(dsmContext* ctx, const aiBlockHeader* header) {
  if (header->aib_hlen > AIB_EXTENT_HLEN) {
    dsmMsgnCallBack(ctx, kMsgBadHeader);
    return 1;
  }
  if ((static_cast<uint32_t>(header->aib_version) & AI_VERSION_MASK) == expectedAiVersion())
    return 0;
  dsmMsgnCallBack(ctx, kMsgWrongVersion);
  if (header->aib_hlen != AIB_EXTENT_HLEN) dsmMsgnCallBack(ctx, kMsgBadHeader);
  return 1;
}

}  // namespace dak
