// Connecting and disconnecting a storage-manager context's user: the
// connect context that carries the pass-phrase request, the user type and
// a reserved word, the secure connect, and the disconnect at exit.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;

// A connect context: the fields the utility sets.
struct dsmConnectContext {
  uint8_t askPassPhrase = 0;  // field 6 (1 byte)
  int16_t userType = 0;       // field 4 (2 bytes)
  int64_t reserved = 0;       // field 7 (8 bytes)
};

inline constexpr int kConnFieldUserType = 4;
inline constexpr int kConnFieldPassPhrase = 6;
inline constexpr int kConnFieldReserved = 7;

// One field of dsmConnectContextFieldsSet: identifier, length, value.
struct dsmConnectField {
  int id;
  int length;
  const void* value;
};

// 0 and *out set, or a failure code.
int dsmConnectContextCreate(dsmContext* ctx, dsmConnectContext** out);
// Sets the fields; 0, or a failure code for an unknown field or a length
// that does not match it (nothing is set then).
int dsmConnectContextFieldsSet(dsmContext* ctx, dsmConnectContext* cc,
                               const dsmConnectField* fields, int count);
// Frees *cc and clears it.
void dsmConnectContextDelete(dsmContext* ctx, dsmConnectContext** cc);
// Connects the context's user with the open mode: 0, or a failure code
// after its messages.
int dsmUserSecureConnect(dsmContext* ctx, const char* userName, uint32_t openMode,
                         dsmConnectContext* cc);
// Names the connected user of the context: 0, or a failure code.
int dsmUserSetName(dsmContext* ctx, const char* name);
// Disconnects the context's user (flags 8 at exit).
void dsmUserDisconnect(dsmContext* ctx, int flags);

}  // namespace dak
