// Conversion of the text of typed items (`ditem`, client/ditem.h) between
// code pages, in place: the item keeps its header and grows or shrinks to
// the converted length.
//
// Contract of `ccConvertDitem`:
//   - a null handle or an empty value: nothing to do, result 0; a longchar
//     item with a handle: result 3, the item untouched;
//   - results are those of the engine (convert.h): 0, -2, and the failures
//     1 (no working memory: messages 6058 and 1450), 3, 4, 6; plus 5 when
//     the converted value would exceed 32,767 bytes (message 9282, the
//     item's status word becomes DI_TOOLONG), and the refusals 1 and 2 of
//     `change_ditem_len`. On any failure the item is left as it was.
//   - a character item keeps a zero byte after its value. Its UTF-16 form
//     ends in a 16-bit zero and its UCS-4 form in a 32-bit zero, the length
//     counting every terminator byte but the last one.
//   - check mode (`ccCheck` non-zero, `ccConvertDitemCheck`): the item is
//     converted all the same and the result is -3 when the conversion changed
//     it; with an active search list (cpsearch.h) `ccMatch` tells whether the
//     value held a listed character.
// An item that may grow must be the last thing on the typed-item stack; an
// item with DI_NOGROW never grows on the stack, whatever the caller says.
#pragma once

#include <cstdint>

#include "codepage/convert.h"

namespace dak {

struct ditem;

// Converts the item's value in place; *delta receives the change of its
// length in bytes. mayGrow 1 lets the item grow at the top of the typed-item
// stack.
int16_t ccConvertDitem(ditem* item, ccConvHandle handle, int mayGrow, int32_t* delta);
// The same in check mode for the one call; *match receives `ccMatch`.
int16_t ccConvertDitemCheck(ditem* item, ccConvHandle handle, int mayGrow, int32_t* delta,
                            int16_t* match);

// Changes the item's value length by `change` bytes. Shrinking (change 0 or
// less) always succeeds. Growing: an item that may grow is given the room
// up to the end of the stack and the stack top then follows it; the growth
// is refused with 2 (may grow) or 1 (may not) when the change plus 16 bytes
// of slack, or the new length plus 16, does not fit the room. A refused
// growth leaves the item and the stack as they were.
int change_ditem_len(ditem* item, int32_t change, int mayGrow);

}  // namespace dak
