// The start-up settings the code-page layer reads: the session's code-page
// and collation names and the few switches that change what the code-page
// set-up, the compilers and the label writer print. The driver's option
// processing fills them; they are defined, given their defaults and reset
// with the rest of the start-up settings (driver/options/argglobals.h
// splices these lists into its own), so the code-page layer never reads the
// driver's headers.
#pragma once

#include <cstdint>

namespace dak {

// Integer settings: name, default.
#define DAK_CP_INT_ARGS(X)                                                   \
  X(xcDefault, 1)         /* the built-in collation is the default */       \
  X(argnoutf8warning, 0)  /* no warning of a UTF-8 session on a terminal */ \
  X(argwsys, 1) X(argweb, 0) X(argucc, 0)                                   \
  X(argbatch, 0)          /* batch mode: no screen-oriented output */       \
  X(brverbose, 0)         /* the compilers report each table */

// Text settings: name, default (null: not given).
#define DAK_CP_TEXT_ARGS(X)                                                  \
  X(clientSwitchName, nullptr) X(streamSwitchName, nullptr)                 \
  X(cptermCodePageName, nullptr) X(cplogSwitchName, nullptr)                \
  X(cpprintCodePageName, nullptr) X(cpCaseName, nullptr)                    \
  X(xcCollationName, nullptr) X(convMapFileName, nullptr)                   \
  X(pargicuci, nullptr) X(pargicucs, nullptr)                              \
  X(rcodeInSwitch, nullptr) X(rcodeOutSwitch, nullptr) /* -cprcodein/out */ \
  /* The spelling that gave the internal and the stream page (-charset or \
     -cpinternal, -stream or -cpstream), named when the page is refused; \
     null: the usual one. */                                               \
  X(clientSwitchOption, nullptr) X(streamSwitchOption, nullptr)

#define DAK_CP_DECLARE_INT_ARG(name, value) extern int32_t name;
#define DAK_CP_DECLARE_TEXT_ARG(name, value) extern const char* name;
DAK_CP_INT_ARGS(DAK_CP_DECLARE_INT_ARG)
DAK_CP_TEXT_ARGS(DAK_CP_DECLARE_TEXT_ARG)
#undef DAK_CP_DECLARE_INT_ARG
#undef DAK_CP_DECLARE_TEXT_ARG

// The relaxed-check switch of the tool form (-z3), which the code-page
// compiler reads; off until a tool parser sets it (defined with the tool
// parsers' flags, driver/options/utilflags.h).
extern int32_t znfs;

}  // namespace dak
