// The n1nowi module's entry points (see n1nowi.h).
#include "driver/absent/n1nowi.h"

namespace dak {

int wiNoop() { return 0; }
int wiWithinRect() { return 0; }
int wiOverlapRect() { return 0; }
int wiIncludesRect() { return 0; }
int wiAdjacentRect() { return 0; }
int wiIntersectRect() { return 0; }
int wiValue2Event() { return 0; }
int wiFindToolkit() { return 0; }
int wiIntegerNoOp() { return 0; }
int wiPointerNoOp() { return 0; }
void wiEnclosingRect() {}
void wiInitialize() {}
int wiKeylabel2Keycode() { return -1; }
int wiFunclabel2Funccode() { return -1; }
int wiGetBuiltinButton() { return -1; }

WiStubFn stub_toolkit[kStubToolkitSlots] = {};

void wiInitStubVector() {
  // Slots 1 and 2 keep what they hold; slots 3 to 150 get the no-op.
  for (int slot = 3; slot <= kStubToolkitSlots; ++slot) stub_toolkit[slot - 1] = &wiNoop;
}

int handleargw() { return 1; }
const char* wiKeycode2Keylabel() { return ""; }
const char* wiFunccode2Funclabel() { return ""; }
const char* wiFunclabel2Keylabel() { return ""; }
int wiLabel2Event() { return -32767; }

}  // namespace dak
