// Message texts through the conversion engine (codepage/msgtext.h).
#include "codepage/msgtext.h"

#include <cstdint>
#include <cstring>

#include "codepage/convert.h"
#include "codepage/cpreader.h"
#include "runtime/msg/msgout.h"

namespace dak {

namespace {
constexpr int16_t kCcTooSmall = 4;  // the output area is too small
}  // namespace

int ccMessageConvLookup(const char* from, const char* to, const void** handle) {
  ccConvHandle h = nullptr;
  const int rc = ccGetConvTablePtr(from, to, CC_QUIET, &h);
  *handle = rc == 0 ? h : nullptr;
  return rc;
}

int ccConvertMessage(const void* handle, const char* text, int len, char* out, int size) {
  if (size < 1) return -1;
  if (len < 0) len = 0;
  const int room = size - 1;
  int32_t outLen = 0;
  int16_t rc = 0;
  if (handle != nullptr && len > 0) {
    rc = ccConvertBytes(reinterpret_cast<uint8_t*>(out), room,
                        reinterpret_cast<const uint8_t*>(text), len, handle, &outLen);
  }
  if (handle == nullptr || len == 0 || (rc != 0 && rc != -2 && rc != kCcTooSmall)) {
    // Nothing to convert, or input the conversion refuses: the text as it is.
    const int n = len < room ? len : room;
    if (n > 0) std::memmove(out, text, static_cast<size_t>(n));
    out[n] = '\0';
    return n < len ? -1 : n;
  }
  if (outLen < 0) outLen = 0;
  if (outLen > room) outLen = room;
  out[outLen] = '\0';
  return rc == kCcTooSmall ? -1 : outLen;
}

void ccInstallMessageConversions() {
  msgSetConvLookup(&ccMessageConvLookup);
  msgSetConverter(&ccConvertMessage);
}

}  // namespace dak
