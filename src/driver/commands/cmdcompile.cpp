// -C codepage-compiler, -C collation-compiler, -C wbreak-compiler and
// -C word-rules: the words the parser left handed to the code-page layer's
// compilers and rule setter, whose failure (already reported) becomes
// status 2.
#include "codepage/cpcompile.h"
#include "codepage/upl.h"
#include "codepage/wordrulesdb.h"
#include "driver/commands/cmdconv.h"
#include "driver/commands/utlctx.h"

namespace dak {

int dbusCodePageCompile(dsmContext* /*ctx*/, dbutlctx* u) {
  if (u == nullptr) return 2;
  return ccCodePageCompiler(u->operand3.get(), u->operand4.get()) != 0 ? 2 : 0;
}

int dbusLanguageCompile(dsmContext* ctx, dbutlctx* u) {
  if (u == nullptr) return 2;
  return uplang_compiler(ctx, u->operand3.get()) != 0 ? 2 : 0;
}

int dbusWordBreakCompile(dsmContext* ctx, dbutlctx* u) {
  if (u == nullptr) return 2;
  const int format = u->wbreakCalc == kWordRulesCalc ? kWordRulesCalc : kWordRulesFormat;
  return upword(ctx, u->operand3.get(), u->number, format) != 0 ? 2 : 0;
}

int dbusWordRules(dsmContext* ctx, dbutlctx* u) {
  if (u == nullptr) return 2;
  return upwrd(ctx, u->number) != 0 ? 2 : 0;
}

}  // namespace dak
