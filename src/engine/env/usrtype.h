// User types: the 16-bit code every database context and user slot carries
// and its names (`userTypeNames`, `dbUserGetType`). The low byte holds kind
// bits (1 broker, 2 server, 4 self-service client, 8 remote client, 16
// shutdown, 32 utility, 64 batch); a high byte n names special kind n.
#pragma once

#include <cstdint>

namespace dak {

struct userTypeName {
  int32_t code;
  const char* description;
  const char* display;    // 8 characters, blank-padded
  const char* shortName;  // 4 characters
  int32_t client;         // 1 for the client kinds
};

inline constexpr int kUserTypeRows = 63;
extern const userTypeName userTypeNames[kUserTypeRows];

// Names of `type`: the display and short names, and with `client` the
// client name (empty unless a client kind has a high byte). `lead` is 0.
void dbUserGetType(int lead, uint16_t type, const char** display, const char** shortName,
                   const char** client);

}  // namespace dak
