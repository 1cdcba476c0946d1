// The user's audit context: the 48-byte private record hung off a user
// slot (`usrctl::uc_audCtx`) whose permission word the record calls'
// audit-table access checks test (engine/api/dsmrecord.h). The auditing
// layer (src/security) fills it: the audit load sets AUD_PERM_LOAD,
// reading audit events sets AUD_PERM_INTERNAL. A slot without one is
// refused every audit table, except for the utilities that pass by type.
#pragma once

#include <cstdint>

namespace dak {

inline constexpr uint16_t AUD_PERM_AUDIT = 1;     // the audit permission
inline constexpr uint16_t AUD_PERM_LOAD = 2;      // set by the audit load
inline constexpr uint16_t AUD_PERM_INTERNAL = 4;  // set by reading audit events

struct audUserContext {
  uint16_t permissions;  // AUD_PERM_* bits
  uint8_t rest[46];      // the auditing layer's own fields
};
static_assert(sizeof(audUserContext) == 48);

}  // namespace dak
