// Integrity checks: the CRC-16 with a caller's seed (conversion-map tables,
// collation and word-rule files, the lock file, schema-cache strings), the
// CRC-32 of backup volumes, dump records and large-object segments, the
// usual CRC-32 of the double-write file's entries, and the 16-bit additive
// checksum of database blocks.
//
// Definitions (these values are stored in files and blocks):
//   CRC-16  the reflected CRC with polynomial 0x8005 (table constant 0xA001,
//           the CRC-16/ARC table `ctab`), initial value = the caller's seed,
//           no final XOR; with seed 0 the result is CRC-16/ARC.
//   CRC-32  the reflected CRC with polynomial 0x04C11DB7 (table constant
//           0xEDB88320, as IEEE 802.3), initial value 0, no final XOR. It is
//           NOT the usual CRC-32 (which starts from and inverts with
//           0xFFFFFFFF); the CRC of no bytes is 0.
//   usual CRC-32  the same polynomial, initial value and final XOR
//           0xFFFFFFFF (zlib's crc32, CRC-32/ISO-HDLC).
//   block checksum  the sum modulo 65536 of the little-endian 16-bit words
//           over the length rounded down to a multiple of 32 bytes,
//           answered sign-extended from 16 bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace dak {

// The CRC-16/ARC table, for the library and (same table) for the engine.
extern const std::array<uint16_t, 256> ctab;
extern const std::array<uint16_t, 256>& dbut_ctab;

// CRC-16 of n bytes continuing from seed; n = 0 (or negative) answers seed.
// Callers keep n at 32768 or below; a longer n is processed whole, exactly
// as calc_crc_big would.
uint16_t calc_crc(uint16_t seed, const uint8_t* bytes, int32_t n);
uint16_t dbut_calc_crc(uint16_t seed, const uint8_t* bytes, int32_t n);

// The same CRC-16 for a 32-bit length.
uint16_t calc_crc_big(uint16_t seed, const uint8_t* bytes, uint32_t n);

// CRC-32 (initial 0, no final XOR) of n bytes.
uint32_t mvcrc32(const uint8_t* bytes, uint32_t n);

// The usual CRC-32 (the same polynomial, initial value and final XOR
// 0xFFFFFFFF: zlib's crc32) of n bytes continuing from crc, the result over
// the bytes before them (0 for none); carry-less multiplication where the
// processor has it.
uint32_t crc32Zlib(uint32_t crc, const uint8_t* bytes, size_t n);

// Additive block checksum over n rounded down to whole 32-byte units; the
// remainder is ignored (so fewer than 32 bytes give 0).
int32_t utcheckSum16(const uint8_t* buffer, int32_t n);

}  // namespace dak
