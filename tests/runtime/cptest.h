// The code pages the runtime's text tests measure with: UTF-8 and a
// double-byte page whose lead bytes are 0x81-0x9F and trail bytes 0x40-0xFC.
#pragma once

#include "runtime/cpattrib.h"

namespace cptest {

inline const dak::cpAttrib kUtf8 = dak::cpMakeUtf8();
inline const dak::cpAttrib kDbcs = dak::cpMakeDbcs("TEST-DBCS", 0x81, 0x9F, 0x40, 0xFC);

}  // namespace cptest
