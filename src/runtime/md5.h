// MD5 message digest (RFC 1321): the seals of audit records, dump records
// and the client-principal handle.
//
// Use: utMd5Init, any number of utMd5Update calls, then utMd5Final, which
// writes the 16-byte digest. The context is a plain record that may be
// copied to fork a computation.
#pragma once

#include <cstdint>

namespace dak {

struct Md5Context {
  uint32_t count[2];   // bytes added so far: low and high 32 bits
  uint32_t state[4];   // A, B, C, D
  uint8_t block[64];   // bytes of the unfinished block (count mod 64 of them)
};

void utMd5Init(Md5Context& context);

// Adds n bytes; n = 0 does nothing (bytes may then be null).
void utMd5Update(Md5Context& context, const uint8_t* bytes, uint32_t n);

// Pads, finishes and writes the digest. REQUIRES: digest holds 16 bytes.
// The context must be initialised again before another use.
void utMd5Final(Md5Context& context, uint8_t* digest);

}  // namespace dak
