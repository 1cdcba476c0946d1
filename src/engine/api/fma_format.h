// The feature note RL_FMABMAP (code 85, version 1): one change of the
// master block's feature bitmaps inside a transaction. The header is the
// common big-endian note header (engine/log/rlnote_format.h) with fixed
// length 48, flags "L"+"P", version 1 and every other field 0 as built;
// the writer logs it on the master block's buffer, so the logged header
// names that block (area 6, its dbkey and update counter) and redo finds it
// there. The type fields are native order.
//
// OFFSET SIZE MEANING
//    0   32  note header
//   32    4  feature id
//   36    4  side flags: 0x1 disabling also deactivates, 0x2 enabling also
//            activates
//   40    2  operation: 1 enable, -1 disable, 2 activate, -2 deactivate
//   42    6  zero
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/log/rlnote_format.h"

namespace dak {

inline constexpr uint8_t RL_FMABMAP = 85;
inline constexpr uint32_t FMA_NOTE_LENGTH = 48;
inline constexpr uint8_t FMA_NOTE_VERSION = 1;
inline constexpr size_t FMAN_ID = 32, FMAN_SIDE = 36, FMAN_OP = 40;
static_assert(FMAN_ID == RL_HDR_SIZE);
static_assert(FMAN_OP + 2 <= FMA_NOTE_LENGTH);

}  // namespace dak
