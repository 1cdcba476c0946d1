// The conversion-map compiler: turns a keyword source describing code pages
// into the binary conversion map (format: convmap.h), and the small routine
// that sets the process's code-page names from an argument vector.
//
// Source language, line by line (keywords compare without regard to case):
//   CONVERT [NOINVERSE]    SOURCE-NAME n / TARGET-NAME n / TYPE t, then
//                          NOTABLE or rows "label v1 .. v16" ended by
//                          ENDTABLE, then ENDCONVERT; an inverse is
//                          generated unless NOINVERSE is given.
//   CODEPAGE               CODEPAGE-NAME n / TYPE flags / ISALPHA rows
//                          ENDTABLE [LEAD-BYTE rows ENDTABLE TRAIL-BYTE
//                          rows ENDTABLE] / ENDCODEPAGE
//   CASE [NON-ASCII]       CODEPAGE-NAME / CASETABLE-NAME / TYPE 1|2 /
//                          UPPERCASE-MAP table / LOWERCASE-MAP table / ENDCASE
//   COLLATION              CODEPAGE-NAME / COLLATION-NAME /
//                          COLLATION-TRANSLATION-VERSION major[.minor][-rows]
//                          / CASE-INSENSITIVE-SORT rows ENDTABLE /
//                          CASE-SENSITIVE-SORT rows ENDTABLE / ENDCOLLATION
//   INCLUDE                INCLUDE-FILE name (one level, beside the source)
// Table values are decimal, or hexadecimal when the decimal reading gives 0
// (so 10, 0A, 0x0A and A are all ten).
//
// The compiler writes the map to a temporary file beside the target and
// renames it over the target only when the whole compile succeeded, so a
// failed compile leaves an existing target as it was. It refuses a map of
// more than 999 entries or with a record offset above 9,999,999.
#pragma once

namespace dak {

// Compiles `source` into `target`: 0 on success (message 6054), 1 on
// failure (message 6049 after the messages that say why).
int ccCodePageCompiler(const char* source, const char* target);

// Sets the code-page names (collation, case table, internal, stream and,
// when given, terminal and print code pages) from the options in `argv`
// (null-terminated): -cpcoll/-xc, -cpcase, -cpinternal/-charset,
// -cpstream/-stream, -cpterm, -cpprint. Returns 0.
int ccSetParm(char** argv);
// Frees the names that ccSetParm allocated and clears them.
void ccFreeParm();

}  // namespace dak
