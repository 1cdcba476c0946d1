// Command functions of the code-page layer's commands that need no
// database: the plain-file conversion and census (-C convfile), the
// language notice (-C language) and the three table compilers
// (-C codepage-compiler, -C collation-compiler, -C wbreak-compiler).
//
// Each takes the storage-manager context (its message callback carries the
// messages) and the utility context the command-word parser filled, and
// returns the command's result, which becomes the exit status: 0 success,
// 2 refusal or failure (after the message that says why).
//
// Words they read (driver/commands/cmdparse.h):
//   convfile:           operand3 the file; qualifier 256 no sub-command, 100
//                       analyze, 99 convert; operand4 the table file.
//   codepage-compiler:  operand3 the source, operand4 the map to write.
//   collation-compiler: operand3 the definition file.
//   wbreak-compiler:    operand3 the definition file, number the rules
//                       number (-1 none), wbreakCalc 128 after "calc".
#pragma once

namespace dak {

struct dsmContext;
struct dbutlctx;

// Qualifier of convfile without a sub-command word.
inline constexpr int kConvfileReport = 256;

// -C convfile FILE [analyze | convert [USING] TABLE]: without a file name
// message 4763. The file is opened read-only for the census (analyze or no
// sub-command), read-write for convert (message 43 when it cannot be);
// analyze and no sub-command print the byte census, convert translates the
// file through
// the table (driver/commands/convfile.h). Convert without a table name:
// message 17655 naming the file, before the file is opened.
int dbusFileConvert(dsmContext* ctx, dbutlctx* u);

// -C language: message 4532; result 0.
int dbusLanguage(dsmContext* ctx, dbutlctx* u);

// -C rcodekey OLDKEY NEWKEY FILE...: message 1970 and 2 when no file was
// named; 0 when the parser re-keyed a file, else message 1971 and 0.
int dbusRcodeKey(dsmContext* ctx, dbutlctx* u);

// -C codepage-compiler SOURCE TARGET: compiles the conversion-map source
// (codepage/cpcompile.h).
int dbusCodePageCompile(dsmContext* ctx, dbutlctx* u);

// -C collation-compiler FILE: compiles a collation definition into
// "dakcoll.dat" (codepage/upl.h).
int dbusLanguageCompile(dsmContext* ctx, dbutlctx* u);

// -C wbreak-compiler FILE [N [calc]]: compiles a word-rules definition into
// "dakword.N", in the short form or, after "calc", the calc form.
int dbusWordBreakCompile(dsmContext* ctx, dbutlctx* u);

// -C word-rules N: the database's word-break rules number becomes N
// (codepage/wordrulesdb.h, `upwrd`); 2 when it was not changed, else 0.
int dbusWordRules(dsmContext* ctx, dbutlctx* u);

}  // namespace dak
