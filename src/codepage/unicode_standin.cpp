// STANDIN: the Unicode and double-byte conversions are not built yet. Every
// conversion answers 3 (bad input) with nothing written and the cursors
// where they were, so the engine reports a failure instead of an empty
// success. The counter and the byte-order switches are kept.
#include "codepage/unicode.h"

namespace dak {

int32_t ccUniCharCount = 0;

int32_t ccUniCount(int32_t n) {
  const int32_t old = ccUniCharCount;
  ccUniCharCount = n;
  return old;
}

namespace {
int16_t swapSource = 0, swapTarget = 0;

int16_t none(int32_t* outLen) {
  if (outLen) *outLen = 0;
  return 3;
}
}  // namespace

void ccSetSwap(ccConvHandle handle) {
  const uint64_t word = handle ? static_cast<const uint64_t*>(handle)[-1] : 0;
  swapSource = (word & 0x80) ? 1 : 0;
  swapTarget = (word & 0x200) ? 1 : 0;
}
void ccClearSwap() { swapSource = swapTarget = 0; }

int16_t ccConvertUCS2toUTF8(const uint8_t**, const uint8_t*, uint8_t**, uint8_t*) { return 3; }
int16_t ccConvertUTF8toUCS2(const uint8_t**, const uint8_t*, uint8_t**, uint8_t*) { return 3; }
int16_t ccConvertUCS4toUTF8(const uint8_t**, const uint8_t*, uint8_t**, uint8_t*) { return 3; }
int16_t ccConvertUTF8toUCS4(const uint8_t**, const uint8_t*, uint8_t**, uint8_t*) { return 3; }
int16_t ccConvertUCS4toUTF16(const uint8_t**, const uint8_t*, uint8_t**, uint8_t*) { return 3; }
int16_t ccConvertUTF16toUCS4(const uint8_t**, const uint8_t*, uint8_t**, uint8_t*) { return 3; }

int16_t ccToUTF8(uint8_t*, int32_t, const uint8_t*, int32_t, ccConvHandle, int32_t* n) { return none(n); }
int16_t ccFromUTF8(uint8_t*, int32_t, const uint8_t*, int32_t, ccConvHandle, int32_t* n) { return none(n); }
int16_t ccDbcsToUTF8(uint8_t*, int32_t, const uint8_t*, int32_t, ccConvHandle, int32_t* n) { return none(n); }
int16_t ccUTF8ToDbcs(uint8_t*, int32_t, const uint8_t*, int32_t, ccConvHandle, int32_t* n) { return none(n); }
int16_t ccDbcsToUTF16(uint8_t*, int32_t, const uint8_t*, int32_t, ccConvHandle, int32_t* n) { return none(n); }
int16_t ccUTF16ToDbcs(uint8_t*, int32_t, const uint8_t*, int32_t, ccConvHandle, int32_t* n) { return none(n); }

}  // namespace dak
