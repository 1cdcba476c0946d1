// Loading ICU at run time: the three libraries under lib/ of $BINPATHX (or
// $DUZ, else the installation directory), which must be absolute, the
// entry points resolved with the installed ICU's version suffix, and the
// thin wrappers that open converters and collators and compare.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <algorithm>
#include <string>
#include <vector>

#include "codepage/icu.h"
#include "codepage/icu_int.h"
#include "runtime/msg/instpaths.h"
#include "runtime/msg/msg.h"
#include "runtime/dynlib.h"

#if __has_include(<unicode/uvernum.h>)
#include <unicode/uvernum.h>
#endif
#ifndef U_ICU_VERSION_MAJOR_NUM
#error "the ICU headers give the entry-point suffix"
#endif

namespace dak {

int ulICUInited = 0;
IcuEntryPoints icu;
int icuReplacements = 0;

namespace {

struct Entry {
  const char* name;
  void** addr;
};

const Entry kCommon[] = {
    {"ucnv_open", &icu.ucnv_open},
    {"ucnv_close", &icu.ucnv_close},
    {"ucnv_fromUnicode", &icu.ucnv_fromUnicode},
    {"ucnv_toUnicode", &icu.ucnv_toUnicode},
    {"ucnv_fromUChars", &icu.ucnv_fromUChars},
    {"ucnv_toUChars", &icu.ucnv_toUChars},
    {"ucnv_reset", &icu.ucnv_reset},
    {"ucnv_resetFromUnicode", &icu.ucnv_resetFromUnicode},
    {"ucnv_resetToUnicode", &icu.ucnv_resetToUnicode},
    {"ucnv_flushCache", &icu.ucnv_flushCache},
    {"ucnv_setFromUCallBack", &icu.ucnv_setFromUCallBack},
    {"ucnv_setToUCallBack", &icu.ucnv_setToUCallBack},
    {"u_strlen", &icu.u_strlen},
    {"ucnv_countAvailable", &icu.ucnv_countAvailable},
    {"ucnv_getAvailableName", &icu.ucnv_getAvailableName},
    {"ucnv_countAliases", &icu.ucnv_countAliases},
    {"ucnv_getAliases", &icu.ucnv_getAliases},
    {"unorm_normalize", &icu.unorm_normalize},
    {"unorm_isNormalized", &icu.unorm_isNormalized},
    {"unorm_quickCheck", &icu.unorm_quickCheck},
};
const Entry kCollation[] = {
    {"ucol_open", &icu.ucol_open},
    {"ucol_getRulesEx", &icu.ucol_getRulesEx},
    {"ucol_getSortKey", &icu.ucol_getSortKey},
    {"ucol_setStrength", &icu.ucol_setStrength},
    {"ucol_strcoll", &icu.ucol_strcoll},
    {"ucol_countAvailable", &icu.ucol_countAvailable},
    {"ucol_getAvailable", &icu.ucol_getAvailable},
    {"ucol_close", &icu.ucol_close},
    {"ucol_getVersion", &icu.ucol_getVersion},
};

const std::string& suffix() {
  static const std::string s = "_" + std::to_string(U_ICU_VERSION_MAJOR_NUM);
  return s;
}

// BINPATHX, else DUZ, else the installation directory the process runs
// from: with neither set the libraries were looked for under /lib, where
// the installation does not put them, and one found there is not its own.
std::string libraryPath(const char* file) {
  const char* dir = std::getenv("BINPATHX");
  if (!dir || !*dir) dir = std::getenv("DUZ");
  if (!dir || !*dir) {
    const InstPaths* p = instPaths();
    dir = p->duzSet ? p->duz.c_str() : kDefaultDuz;
  }
  return std::string(dir) + "/lib/" + file;
}

// Loads a library: its handle, or null after message 14365. A directory
// that is not absolute would name the library relative to the working
// directory, which is no place to load code from: it is refused.
void* load(const char* file) {
  const std::string path = libraryPath(file);
  if (path[0] != '/') {
    msgn(14365, {path});
    return nullptr;
  }
  void* h = utDllLoadLibrary(path.c_str());
  if (!h) msgn(14365, {path});
  return h;
}

// Resolves a table into temporaries first, so a failure leaves nothing
// half set: true, or false after message 14365.
template <size_t N>
bool resolve(void* lib, const Entry (&table)[N]) {
  void* got[N];
  for (size_t i = 0; i < N; ++i) {
    const std::string name = std::string(table[i].name) + suffix();
    got[i] = utDllGetProcAddress(lib, name.c_str());
    if (!got[i]) {
      msgn(14365, {name});
      return false;
    }
  }
  for (size_t i = 0; i < N; ++i) *table[i].addr = got[i];
  return true;
}

// Never destroyed: the objects stay listed until the process is gone.
std::vector<void*>& kept() {
  static auto* v = new std::vector<void*>;
  return *v;
}

bool isEnglish(const char* locale) {
  return ::strcasecmp(locale, "en") == 0 || ::strncasecmp(locale, "en_", 3) == 0;
}

// Whether ICU lists the locale (the part before any "@") among its
// collations.
bool listed(const char* locale) {
  std::string base(locale);
  base = base.substr(0, base.find('@'));
  const int32_t n = call<int32_t (*)()>(icu.ucol_countAvailable)();
  for (int32_t i = 0; i < n; ++i) {
    const char* name = call<const char* (*)(int32_t)>(icu.ucol_getAvailable)(i);
    if (name && ::strcasecmp(name, base.c_str()) == 0) return true;
  }
  return false;
}

// ICU's callback types, by their ABI: the reason is an enum.
using FromUCallback = void (*)(const void* context, void* args, const char16_t* units,
                               int32_t length, int32_t codePoint, int reason, int* err);
using ToUCallback = void (*)(const void* context, void* args, const char* bytes, int32_t length,
                             int reason, int* err);
constexpr int kReasonIrregular = 2;  // unassigned 0, illegal 1, irregular 2; then reset, close, clone

// The converter's own callbacks, which do the substituting after the count.
struct CallbackChain {
  FromUCallback from = nullptr;
  const void* fromContext = nullptr;
  ToUCallback to = nullptr;
  const void* toContext = nullptr;
};

void countFromUnicode(const void* context, void* args, const char16_t* units, int32_t length,
                      int32_t codePoint, int reason, int* err) {
  const auto* chain = static_cast<const CallbackChain*>(context);
  if (reason <= kReasonIrregular) ++icuReplacements;
  if (chain->from) chain->from(chain->fromContext, args, units, length, codePoint, reason, err);
}

void countToUnicode(const void* context, void* args, const char* bytes, int32_t length, int reason,
                    int* err) {
  const auto* chain = static_cast<const CallbackChain*>(context);
  if (reason <= kReasonIrregular) ++icuReplacements;
  if (chain->to) chain->to(chain->toContext, args, bytes, length, reason, err);
}

// Puts the counting callbacks in front of the converter's own: false when
// ICU refuses them. The chain lives as long as the converter, for good.
bool countReplacements(void* cnv) {
  auto* chain = new (std::nothrow) CallbackChain;
  if (!chain) return false;
  using SetFrom = void (*)(void*, FromUCallback, const void*, FromUCallback*, const void**, int*);
  using SetTo = void (*)(void*, ToUCallback, const void*, ToUCallback*, const void**, int*);
  int err = 0;
  call<SetFrom>(icu.ucnv_setFromUCallBack)(cnv, countFromUnicode, chain, &chain->from,
                                           &chain->fromContext, &err);
  if (err <= 0)
    call<SetTo>(icu.ucnv_setToUCallBack)(cnv, countToUnicode, chain, &chain->to, &chain->toContext,
                                         &err);
  if (err > 0) {
    delete chain;
    return false;
  }
  kept().push_back(chain);
  return true;
}

}  // namespace

void icuKeep(void* object) { kept().push_back(object); }
void icuForget(void* object) {
  auto& v = kept();
  v.erase(std::remove(v.begin(), v.end(), object), v.end());
}

int UL_init_icu(int level) {
  if (ulICUInited >= level) return 0;
  if (ulICUInited < 1) {
    if (!load("libicudata-zrt.so")) return -1;
    void* common = load("libicuuc-zrt.so");
    if (!common || !resolve(common, kCommon)) return -1;
    ulICUInited = 1;
  }
  if (level >= 2) {
    void* coll = load("libicui18n-zrt.so");
    if (!coll || !resolve(coll, kCollation)) return -1;
    ulICUInited = 2;
  }
  return 0;
}

void* UL_ucnv_open(const char* name, int* error) {
  *error = 0;
  if (UL_init_icu(1) != 0) {
    *error = 4;
    return nullptr;
  }
  int err = 0;
  void* cnv = call<void* (*)(const char*, int*)>(icu.ucnv_open)(name, &err);
  if (err > 0 || !cnv) {
    *error = err > 0 ? err : 4;
    return nullptr;
  }
  if (!countReplacements(cnv)) {
    call<void (*)(void*)>(icu.ucnv_close)(cnv);
    *error = 4;
    return nullptr;
  }
  icuKeep(cnv);
  return cnv;
}

void* UL_ucol_open(const char* locale, int* error) {
  *error = 0;
  if (UL_init_icu(2) != 0) {
    *error = 4;
    return nullptr;
  }
  int err = 0;
  void* coll = call<void* (*)(const char*, int*)>(icu.ucol_open)(locale, &err);
  // The default-collator warning means "not found" only for a locale ICU
  // does not know; for known locales without a tailoring it is normal.
  if (err == kIcuUsingDefaultWarning && locale[0] && !isEnglish(locale) && !listed(locale))
    err = kIcuUsingDefaultWarning;
  else if (err < 0)
    err = 0;
  if (err != 0 || !coll) {
    if (coll) call<void (*)(void*)>(icu.ucol_close)(coll);
    *error = err != 0 ? err : 4;
    return nullptr;
  }
  icuKeep(coll);
  return coll;
}

int32_t UL_ucol_getSortKey(void* collator, const char16_t* text, int32_t length, uint8_t* key,
                           int32_t keySize) {
  if (ulICUInited < 2 || !collator) return 0;
  return call<int32_t (*)(const void*, const char16_t*, int32_t, uint8_t*, int32_t)>(
      icu.ucol_getSortKey)(collator, text, length, key, keySize);
}

void UL_ucol_setStrength(void* collator, int strength) {
  if (ulICUInited < 2 || !collator) return;
  call<void (*)(void*, int)>(icu.ucol_setStrength)(collator, strength);
}

int UL_ucol_strcoll(void* collator, const char16_t* a, const char16_t* b) {
  if (ulICUInited < 2 || !collator) return -2;
  const int r = call<int (*)(const void*, const char16_t*, int32_t, const char16_t*, int32_t)>(
      icu.ucol_strcoll)(collator, a, -1, b, -1);
  return r == -1 || r == 0 || r == 1 ? r : -2;
}

}  // namespace dak
