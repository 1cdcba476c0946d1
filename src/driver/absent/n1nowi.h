// The absent window interface: the toolkit stub vector whose slots all
// point at the no-op, the geometry and event helpers with their fixed
// answers, and the label lookups that find nothing.
#pragma once

namespace dak {

// The toolkit stub vector: 150 slots (slot n at index n - 1).
using WiStubFn = int (*)();
inline constexpr int kStubToolkitSlots = 150;
extern WiStubFn stub_toolkit[kStubToolkitSlots];

// Answer 0.
int wiNoop();
int wiWithinRect();
int wiOverlapRect();
int wiIncludesRect();
int wiAdjacentRect();
int wiIntersectRect();
int wiValue2Event();
int wiFindToolkit();
int wiIntegerNoOp();
int wiPointerNoOp();

// Do nothing.
void wiEnclosingRect();
void wiInitialize();

// Answer -1.
int wiKeylabel2Keycode();
int wiFunclabel2Funccode();
int wiGetBuiltinButton();

// Behaviours of their own.
int handleargw();  // 1: the argument is the window interface's to handle
void wiInitStubVector();  // slots 3 to 150 of stub_toolkit = wiNoop
const char* wiKeycode2Keylabel();  // ""
const char* wiFunccode2Funclabel();  // ""
const char* wiFunclabel2Keylabel();  // ""
int wiLabel2Event();  // -32767: no event

}  // namespace dak
