// The keyword tables of command words (the words after -C), their
// qualifiers, and the tool words of the tool form with their sub-words.
//
// Contract: each table is a `kwtbl` table of runtime/keyword.h searched
// without regard to case (`utlookup`), so its rows ascend by name in Latin-1
// upper-case byte order; a word is accepted down to its row's minimum
// abbreviation, and where two rows accept one word the binary search's
// visiting order decides. Codes are command-table rows (driver/commands/cmdtable.h),
// qualifier codes or qualifier bits, as each table's user reads them.
// "zudoraz" and "devorar" are the backup and restore tool words; "dakbkup"
// and "dakrest" stay as their synonyms.
#pragma once

#include <span>

#include "runtime/keyword.h"

namespace dak {

extern const kwtbl utcmds[96];  // command words: the first word after -C
extern const kwtbl utaiOptns[18];  // qualifiers after "aimage" and "mark"
extern const kwtbl aioffOptions[2];  // option bits after "aimage aioff"
extern const kwtbl utaiVerifyOptns[2];  // qualifiers after "aiverify"
extern const kwtbl utaiArchiveOptns[2];  // qualifiers after "aiarchive"
extern const kwtbl utaiArchiverOptns[6];  // qualifiers after "aiarchiver"
extern const kwtbl ut2phaseOptns[7];  // qualifiers after "2phase"
extern const kwtbl utTruncOptns[2];  // qualifiers after "truncate"
extern const kwtbl utIdxRprOptns[6];  // selection bits of idxbuild and idxcheck
extern const kwtbl utConvCharOptns[3];  // function words of convchar and convfile
extern const kwtbl biscanOptions[2];  // qualifiers after "biscan"
extern const kwtbl indexOptions[3];  // qualifier bits after "idxactivate"
extern const kwtbl rfOptions[7];  // roll-forward qualifier bits
extern const kwtbl queryOptions[9];  // what "aimage query" asks for
extern const kwtbl searchOptions[3];  // what "aimage query" searches by
extern const kwtbl epolicyOptions[11];  // encryption-policy selection bits
extern const kwtbl epolicySubOptions[12];  // encryption-policy sub-commands
extern const kwtbl prutoptns[39];  // generic qualifier bits
extern const kwtbl mvdbcmds[9];  // tool words
extern const kwtbl mvstrctcmds[13];  // structure-tool sub-commands
extern const kwtbl extTypeOptions[5];  // extent kinds of "dakstrct remove"
extern const kwtbl cmpdbOptions[3];  // compare-tool options

// A whole table as a span, for the lookups.
template <size_t N>
constexpr std::span<const kwtbl> kwspan(const kwtbl (&t)[N]) {
  return std::span<const kwtbl>(t, N);
}

}  // namespace dak
