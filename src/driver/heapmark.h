// Whether this program's heap functions are the marked ones of
// heapmark.cpp (false in sanitizer builds, whose allocator keeps its own).
#pragma once

namespace dak {

bool drHeapMarked();

}  // namespace dak
