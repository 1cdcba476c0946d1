// The statement-keyword table's services that the driver and the runtime
// call: reserved-word lookup, and the keyword-forget and compile word lists
// named by the -k and -cwl options.
#pragma once

namespace dak {

// Codes from 6001 to 7000 mark reserved words.
inline constexpr int kReservedFirst = 6001;
inline constexpr int kReservedLast = 7000;

// The code of the statement keyword that accepts `word` (case ignored), or 0.
int snlkup(const char* word);

// Reads a keyword-forget file: each listed keyword stops being reserved. An
// unknown keyword gives message 721 and reading goes on; a file that cannot
// be opened gives message 720 and 1; otherwise 0.
int snforgt(const char* file);

// Reads a compile word list; 1 after message 720 when the file cannot be
// opened, otherwise 0.
int sncwl(const char* file);

// Makes every keyword reserved again (tests).
void snresetforgt();

}  // namespace dak
