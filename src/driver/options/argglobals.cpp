// The process-wide startup settings with their defaults, and the reset that
// puts them all back (each process starts from the defaults; tests reset
// between cases).
#include "driver/options/argglobals.h"

#include <cstring>

namespace dak {

#define DAK_DEFINE_INT_ARG(name, value) int32_t name = value;
#define DAK_DEFINE_TEXT_ARG(name, value) const char* name = value;
DAK_INT_ARGS(DAK_DEFINE_INT_ARG)
DAK_TEXT_ARGS(DAK_DEFINE_TEXT_ARG)
#undef DAK_DEFINE_INT_ARG
#undef DAK_DEFINE_TEXT_ARG

// Settings the runtime library reads (declared in their own headers).
char tempdir[kTempdirSize] = "";
int argnpred = 0;
int32_t tempbksz = 8192;
int argwrttries = 10;
int argwrttrypause = 0;
int argnocore = 0;
int32_t argstk = 40;
int32_t argheapsiz = 0;
int32_t argplmemlow = 0;

void drresetargs() {
#define DAK_RESET_ARG(name, value) name = value;
  DAK_INT_ARGS(DAK_RESET_ARG)
  DAK_TEXT_ARGS(DAK_RESET_ARG)
#undef DAK_RESET_ARG
  std::memset(tempdir, 0, sizeof tempdir);
  argnpred = 0;
  tempbksz = 8192;
  argwrttries = 10;
  argwrttrypause = 0;
  argnocore = 0;
  argstk = 40;
  argheapsiz = 0;
  argplmemlow = 0;
}

}  // namespace dak
