// Native-order fields of the record and object notes' bodies (the note
// header is big-endian and read through rlnote.h): a load and a store at
// any alignment.
#pragma once

#include <cstdint>
#include <cstring>

namespace dak {

template <class T>
T noteGet(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void notePut(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace dak
