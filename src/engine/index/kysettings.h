// The start-up settings the key layer reads. The driver's option processing
// fills them; they are defined, given their defaults and reset with the rest
// of the start-up settings (driver/options/argglobals.h splices this list
// into its own), so the engine never reads the driver's option headers.
#pragma once

#include <cstdint>

namespace dak {

// Integer settings: name, default.
#define DAK_KY_INT_ARGS(X) \
  X(argkeybuildtype, 1)  /* -keybuildtype; 0: kycmp compares the stored form */

#define DAK_KY_DECLARE_INT_ARG(name, value) extern int32_t name;
DAK_KY_INT_ARGS(DAK_KY_DECLARE_INT_ARG)
#undef DAK_KY_DECLARE_INT_ARG

}  // namespace dak
