// Fuzz support: arbitrary bytes as one note read back from the log. The
// first byte gives the note's fixed length (a header at least, at most the
// input); the note is that many bytes, the rest its data, each in a buffer
// of its own and exactly as long, as the log's reader hands them over, so
// that a read past either is the sanitizer's to see.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/log/rlnote.h"

namespace dakfuzz {

struct LogNote {
  std::vector<uint8_t> note;
  std::vector<uint8_t> rest;  // the note's data
};

// False for an input that makes no note.
inline bool splitLogNote(const uint8_t* data, size_t size, LogNote* out) {
  if (size < dak::RL_HDR_SIZE) return false;
  const size_t fixed = data[0];
  if (fixed < dak::RL_HDR_SIZE || fixed > size) return false;
  out->note.assign(data, data + fixed);
  out->rest.assign(data + fixed, data + size);
  return true;
}

}  // namespace dakfuzz
