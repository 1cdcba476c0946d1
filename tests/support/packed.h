// Test support: the on-disk records declared packed (the master block, the
// object block, object-list slots and headers) put fields at addresses their
// types' alignment does not allow, and GoogleTest's comparisons take their
// operands by reference: binding one to such a field is undefined behaviour
// (clang's UBSan stops there). `daktest::byValue(rec.field)` hands the
// assertion a copy of the field, of the field's own type.
#pragma once

namespace daktest {

template <class T>
constexpr T byValue(T v) {
  return v;
}

}  // namespace daktest
