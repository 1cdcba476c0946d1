// Whether this program's heap functions are the marked ones of
// heapmark.cpp (false without glibc, and under a sanitizer other than
// AddressSanitizer).
#pragma once

namespace dak {

bool drHeapMarked();

}  // namespace dak
