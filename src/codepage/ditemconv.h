// Conversion of the text of typed items between code pages.
#pragma once

#include <cstdint>

#include "codepage/convert.h"

namespace dak {

struct ditem;

// Converts a character item's value in place; *delta receives the change
// of its length. mayGrow 1 lets the item grow at the top of the item stack.
int16_t ccConvertDitem(ditem* item, ccConvHandle handle, int mayGrow, int32_t* delta);

}  // namespace dak
