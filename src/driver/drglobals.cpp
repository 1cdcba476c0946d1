// The driver's process-wide start-up and exit state, with its defaults.
#include "driver/drglobals.h"

namespace dak {

int drexitng = 0;
int dumpcore = 0;
int coremesg = 0;
volatile std::sig_atomic_t incommit = 0;
int noccsetup = 0;
int OIDriver = 0;
DrUninitializeFn drUninitializeCB = nullptr;
HliLogin* phlilogin = nullptr;

namespace {
WiCtl theWiCtl;
}  // namespace
WiCtl* pwictl = &theWiCtl;

const char* ttyid = "batch";
const char* cur_lang = "?";
int def_usertype = 0;
uint8_t def_arg1usr = 0;

void drtoggleCcSetup() { noccsetup = !noccsetup; }
void setOIDriver(int value) { OIDriver = value; }

}  // namespace dak
