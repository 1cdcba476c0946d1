// The conversion-map compiler's entry point (`ccCodePageCompiler`): checks
// its two file names, reads the source, runs the checks and writes the map
// through a temporary file that replaces the target only on success; and
// the code-page name options (`ccSetParm`, `ccFreeParm`).
#include "codepage/cpcompile.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "codepage/cpcompile_int.h"
#include "codepage/cpreader.h"
#include "runtime/msg/msg.h"
#include "runtime/alloc.h"
#include "runtime/fileio.h"
#include "runtime/fsops.h"
#include "runtime/replacefile.h"
#include "runtime/stream.h"

namespace dak {

namespace {

// Reads, checks and writes: 0 or 1. The files are closed by the caller.
int compileInto(ccCompile& c, int fd) {
  try {
    if (ccReadSource(c) != 0 || c.readError != 0) return 1;
    return ccWriteTarget(c, fd);
  } catch (const std::bad_alloc&) {
    msgn(6058);
    msgn(6055, {c.mainName});
    return 1;
  }
}

}  // namespace

int ccCodePageCompiler(const char* source, const char* target) {
  if (!source || !*source || !target || !*target) {
    msgn(6046);
    return 1;
  }
  if (std::strcmp(source, target) == 0 || utSameFile(source, target)) {
    msgn(6047, {source, target});
    return 1;
  }
  ccCompile c;
  c.mainName = source;
  c.target = target;
  c.mainFile = fopenx(source, "rb");
  if (!c.mainFile) {
    msgn(98, {source});
    return 1;
  }
  // The map is written beside the target and renamed over it at the end, so
  // a failed compile never leaves a partial map in the target's place.
  utReplacement out;
  if (!out.create(target, 0666)) {
    msgn(1295, {target, errno});
    fclosex(c.mainFile);
    return 1;
  }
  msgn(6048, {source, target});
  int rc = compileInto(c, out.fd());
  if (c.incFile) fclosex(c.incFile);
  fclosex(c.mainFile);
  if (rc == 0) {
    if (const int err = out.commit(); err != 0) {
      // In place but not yet safe on disk: the map is compiled, yet the
      // command fails so that nobody relies on it surviving a power loss.
      if (out.inPlace()) {
        msgn(17970, {target, err});
        return 1;
      }
      msgn(1295, {target, err});
      rc = 1;
    }
  }
  if (rc != 0) {
    msgn(6049);
    return 1;
  }
  msgn(6054, {source, target});
  return 0;
}

// ---- code-page name options ------------------------------------------------------

namespace {

char* nameBuffer(const char* value) {
  auto* b = static_cast<char*>(UT_MALLOC(21));
  std::memset(b, 0, 21);
  std::strncpy(b, value, 20);
  return b;
}

// The buffers ccSetParm owns (the globals may be pointed elsewhere later).
char* parmColl = nullptr;
char* parmCase = nullptr;
char* parmInternal = nullptr;
char* parmStream = nullptr;
char* parmTerm = nullptr;
char* parmPrint = nullptr;

void setBuffer(char*& owned, const char*& global, const char* value) {
  if (!owned) owned = nameBuffer(value);
  std::memset(owned, 0, 21);
  std::strncpy(owned, value, 20);
  global = owned;
}

}  // namespace

int ccSetParm(char** argv) {
  setBuffer(parmColl, xcCollationName, "basic");
  setBuffer(parmCase, cpCaseName, "basic");
  setBuffer(parmInternal, clientSwitchName, "iso8859-1");
  setBuffer(parmStream, streamSwitchName, "ibm850");
  for (int i = 0; argv && argv[i]; ++i) {
    const char* opt = argv[i];
    const char* value = argv[i + 1];
    if (!value) break;
    auto is = [&](const char* name) { return ::strcasecmp(opt, name) == 0; };
    if (is("-cpcoll") || is("-xc")) setBuffer(parmColl, xcCollationName, value);
    else if (is("-cpcase")) setBuffer(parmCase, cpCaseName, value);
    else if (is("-cpinternal") || is("-charset")) setBuffer(parmInternal, clientSwitchName, value);
    else if (is("-cpstream") || is("-stream")) setBuffer(parmStream, streamSwitchName, value);
    else if (is("-cpterm")) setBuffer(parmTerm, cptermCodePageName, value);
    else if (is("-cpprint")) setBuffer(parmPrint, cpprintCodePageName, value);
    else continue;
    ++i;
  }
  return 0;
}

void ccFreeParm() {
  struct {
    char** owned;
    const char** global;
  } const names[] = {{&parmColl, &xcCollationName}, {&parmInternal, &clientSwitchName},
                     {&parmTerm, &cptermCodePageName}, {&parmPrint, &cpprintCodePageName},
                     {&parmStream, &streamSwitchName}, {&parmCase, &cpCaseName}};
  for (const auto& n : names) {
    if (!*n.owned) continue;
    if (*n.global == *n.owned) *n.global = nullptr;
    UT_FREE(*n.owned);
    *n.owned = nullptr;
  }
}

}  // namespace dak
