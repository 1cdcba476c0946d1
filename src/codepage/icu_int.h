// Inside the ICU binding: the resolved entry points (lpfn_...) and the
// ICU constants the binding uses. Not for callers outside icu*.cpp.
#pragma once

namespace dak {

struct IcuEntryPoints {
  void* ucnv_open = nullptr;
  void* ucnv_close = nullptr;
  void* ucnv_fromUnicode = nullptr;
  void* ucnv_toUnicode = nullptr;
  void* ucnv_fromUChars = nullptr;
  void* ucnv_toUChars = nullptr;
  void* ucnv_reset = nullptr;
  void* ucnv_resetFromUnicode = nullptr;
  void* ucnv_resetToUnicode = nullptr;
  void* ucnv_flushCache = nullptr;
  void* ucnv_setFromUCallBack = nullptr;
  void* ucnv_setToUCallBack = nullptr;
  void* u_strlen = nullptr;
  void* ucnv_countAvailable = nullptr;
  void* ucnv_getAvailableName = nullptr;
  void* ucnv_countAliases = nullptr;
  void* ucnv_getAliases = nullptr;
  void* unorm_normalize = nullptr;
  void* unorm_isNormalized = nullptr;
  void* unorm_quickCheck = nullptr;
  void* ucol_open = nullptr;
  void* ucol_getRulesEx = nullptr;
  void* ucol_getSortKey = nullptr;
  void* ucol_setStrength = nullptr;
  void* ucol_strcoll = nullptr;
  void* ucol_countAvailable = nullptr;
  void* ucol_getAvailable = nullptr;
  void* ucol_close = nullptr;
  void* ucol_getVersion = nullptr;
};
extern IcuEntryPoints icu;

// An entry point as the function type it has.
template <class F>
F call(void* p) {
  return reinterpret_cast<F>(p);
}

// Converters and collators stay open for the life of the process; the
// binding keeps them listed, so objects that drop theirs (a reset reader,
// a freed handle) do not lose them.
void icuKeep(void* object);
void icuForget(void* object);

// Characters ICU's converters replaced (a character the target lacks,
// input the source cannot read) since the count was last set to 0: every
// converter the binding opens counts them before ICU's own substitute is
// written.
extern int icuReplacements;

inline constexpr int kIcuUsingDefaultWarning = -127;
inline constexpr int kIcuBufferOverflow = 15;

}  // namespace dak
