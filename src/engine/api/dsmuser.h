// Connecting and disconnecting a storage-manager context's user: the
// connect context that carries the connecting user's type and pass-phrase
// request (`dsmConnectContext`), the secure connect, the disconnect, and
// the small calls on the connected user's slot.
//
// A context connects once; a second connect through the same database
// context adds a connection (the connection count decides). The first
// connection opens the database (engine/env/dbenv.h); a connect that fails
// undoes what it made, lowers the count again and leaves the context
// deletable and the database unlocked.
#pragma once

#include <cstdint>

#include "engine/api/dsmpphr.h"

namespace dak {

struct dsmContext;

// Field identifiers of the connect context.
inline constexpr int DSM_CC_SPARE1 = 1;          // 8 bytes, kept for the caller
inline constexpr int DSM_CC_KEYSTORE_MODE = 2;   // 8 bytes; 4: the key store is not opened
inline constexpr int DSM_CC_SPARE3 = 3;          // 8 bytes
inline constexpr int DSM_CC_USERTYPE = 4;        // 16 bits
inline constexpr int DSM_CC_SPARE5 = 5;          // 16 bits
inline constexpr int DSM_CC_PROMPT = 6;          // 1 byte: the operator may be asked
inline constexpr int DSM_CC_PASSPHRASE = 7;      // 8 bytes: a dsmPassPhrase pointer
inline constexpr int DSM_CC_PASSPHRASE_TEXT = 8; // a text of at most 129 characters

inline constexpr int64_t DSM_KEYSTORE_NOT_OPENED = 4;
inline constexpr size_t DSM_CC_TEXT_MAX = 129;

// Made by dsmConnectContextCreate (all zero), filled by the field calls,
// read by dsmUserSecureConnect. The caller owns it and its pass-phrase
// record until connect takes the record over.
struct dsmConnectContext {
  int64_t spare1;
  int64_t keyStoreMode;
  int64_t spare3;
  char* passPhraseText;     // heap copy, wiped before it is freed
  int32_t keyStoreStatus;   // the key store's last answer during connect
  int16_t userType;
  int16_t spare5;
  uint8_t promptAllowed;
  uint8_t keyStoreFlag;     // connect flag 0x4: open the key store without a pass phrase
  dsmPassPhrase* passPhrase;  // wiped and deleted by connect
};

// Connect flags read here (the rest go to the environment open).
inline constexpr uint32_t DSM_CONNECT_KEYSTORE_ANY = 0x4;
inline constexpr uint32_t DSM_CONNECT_CONVERSION = 0x40;

// Status codes.
inline constexpr dsmStatus_t DSM_S_PASSPHRASE_REFUSED = -21805;

// 0 and *out, or -21413 when memory is short.
int dsmConnectContextCreate(dsmContext* ctx, dsmConnectContext** out);
// Frees the text copy (wiped) and the connect context, clears *cc; the
// pass-phrase record is not touched. 0.
int dsmConnectContextDelete(dsmContext* ctx, dsmConnectContext** cc);
// The field lists, in list order, stopping at the first failure: -20085 a
// length below 1 or too small, -20086 a null value, -20019 an unknown
// identifier, -21500 no memory for the text copy, -20020 a text
// (identifier 8) longer than 129 characters, the field left as it was. An
// empty text clears the field and the list goes on. A text is read with its
// NUL (-20085 for a buffer without room for both); no text reads as empty.
int dsmConnectContextFieldsSet(dsmContext* ctx, dsmConnectContext* cc,
                               const dsmConnectField* fields, int count);
int dsmConnectContextFieldsGet(dsmContext* ctx, dsmConnectContext* cc, const dsmFieldOut* fields,
                               int count);

// Connects the context's user: the first connection through its database
// context opens the database, a later one adds a connection. `label` names
// the connecting tool in the database log. The connect context's
// pass-phrase record is wiped and deleted whatever the result. 0, -1, or
// -20033 after a fatal error inside.
int dsmUserSecureConnect(dsmContext* ctx, const char* label, uint32_t flags,
                         dsmConnectContext* cc);
// Ends the context's connection: 0, -20034 (the entry check already
// disconnected it), -20031 (the slot is not the context's) or the
// environment's status. The context can connect again afterwards.
int dsmUserDisconnect(dsmContext* ctx, int status);
// Stores `name` as a shared text of at least 60 bytes into *destination
// (the slot's name field through tag 1000002): 0, -1, or an entry status.
int dsmUserSetName(dsmContext* ctx, const char* name, uint64_t* destination);

// The administrative status of one user slot, as the utilities fill it.
struct dsmUserAdminStatusRec {
  int16_t userNumber;
  int16_t statusCode;
  int32_t values[4];
  char text[16];
};
// Copies slot `index`'s status: 0, or -20031 for an index outside the
// table (or no table) or a context without a user (after the close the
// table is gone).
int dsmUserAdminStatus(dsmContext* ctx, int32_t index, dsmUserAdminStatusRec* out);
// The current slot's -ERO flag: 0, or -1 without a current slot.
int dsmUserGetERO(dsmContext* ctx, uint8_t* out);
// Stores the client's network address (at most 128 bytes; a longer one is
// refused with -20085 and nothing stored): 0 or a status.
int dsmUserSetRemoteAddr(dsmContext* ctx, int32_t length, const char* address);

inline constexpr int32_t DSM_REMOTE_ADDR_MAX = 128;

}  // namespace dak
