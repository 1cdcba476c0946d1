// The collation and word-rule compilers: definition files in one notation
// of braces, commas and quoted characters, compiled into the collation file
// "dakcoll.dat" and the word-rules files "dakword.<n>" (n from 1 to 255).
//
// Contract:
//   - both compilers read the whole definition before they create the
//     output; the output is written to a temporary file in the current
//     directory and renamed over the target only when everything was
//     written, so a failed compile leaves no new file and any old one as
//     it was;
//   - every failure is reported with its message and answers 1; success
//     answers 0;
//   - the context is the caller's storage-manager context (null when the
//     command runs without one); it is only used to issue messages, through
//     its message callback, or the process's message layer when it has
//     none.
// The definition language and the file layouts: codepage/README.md.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;

// Compiles a collation definition into "dakcoll.dat" in the current
// directory.
int uplang_compiler(dsmContext* ctx, const char* defFile);

// Format bytes of a short-form word-rules file.
inline constexpr int kWordRulesFormat = 7;
inline constexpr int kWordRulesCalc = 128;  // compiled with the word "calc"

// Compiles a word-rules definition into the file named by "dakword.%-d"
// with rulesNumber (1 to 255; -1 when none was given) in the current
// directory; format is kWordRulesFormat or kWordRulesCalc. On success
// prints the file name and one line per code that has a class.
int upword(dsmContext* ctx, const char* defFile, int rulesNumber, int format);

// Prints the name of a language group (0 to 3; others: "Illegal Language
// Type!!").
void rptlang(int language);

}  // namespace dak
