// Shared steps of the word-table modules (codepage/wordtab.h): the
// big-endian fields of rules files, the long form's validity and the rules'
// CRC, the table header's fields and the private table's scan rules.
#pragma once

#include <cstdint>

#include "codepage/wordtab.h"

namespace dak {

struct cpAttrib;

inline uint16_t wbBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// True when the L data bytes of a long form hold the class area and, when
// L goes beyond it, the multi-byte count and all its entries.
// REQUIRES: data holds len bytes.
bool wbLongDataValid(const uint8_t* data, uint32_t len);

// The rules' CRC over the data of a file of `format`: from offset 20 of the
// long form's L bytes, or the 256 class bytes.
uint16_t wbRulesCrc(uint8_t format, const uint8_t* data, uint32_t len);

// Header of a table in memory (it may sit at any alignment).
wbTable wbHead(const uint8_t* table);
void wbSetHead(uint8_t* table, const wbTable& head);

// Scan rules of a private table under an attribute record (null: a
// single-byte page).
qwScanRules wbRulesOf(const uint8_t* table, const cpAttrib* attr);

// The current control block's private table and its scan rules; false
// without a private table.
bool wbCurrentRules(const uint8_t** table, qwScanRules* rules);

}  // namespace dak
