// The client data layer's connect and disconnect of one database, as the
// schema cache reaches them (`fdcon`, `fddsc`), and the native interface's
// connect, disconnect and session end beneath them (`dakcon`, `dakdsc`,
// `dakend`). A connected database has a number, its control block sits in
// the native chain, and its storage-manager context has a connected user.
#pragma once

#include <cstdint>

namespace dak {

struct dbctl;

// What the connect answers besides a database number (0 or more).
inline constexpr int kFdNoEntry = -1232;      // no free dispatch entry
inline constexpr int kFdConnected = -1233;    // the logical name is connected already
inline constexpr int kFdUnknownType = -1234;  // no interface for the type name
inline constexpr int kFdRefused = -1218;      // the connect was undone

// The connected-database entry's part that this layer reads and writes.
struct fdconEntry {
  const char* logicalName = nullptr;  // the name the database is connected under
  const char* typeName = nullptr;     // "QUORVANE", "QUORVANET" ...
  int16_t dbNumber = -1;              // written by fdcon
  uint16_t flags = 0;                 // 0x0400 native connect done
};

// Connects the block's database under `userText` with `mode` (the engine's
// open-mode bits): its number, or one of the codes above after the
// messages. *status (may be null) receives 0 on success.
int fdcon(dbctl* b, fdconEntry* entry, const char* userText, uint32_t mode, int* status);
// Disconnects database `n` (its user disconnected with the clean-close
// code, 8). Nothing for a number not connected.
void fddsc(int n);

// The native connect of the block `b` (slot 2): 0, or -1218 after the
// connection was undone.
int dakcon(dbctl* b, fdconEntry* entry, const char* userText, uint32_t mode, int* status);
// Disconnects the block's user (slot 3) with `code` and takes the block out
// of the native chain.
void dakdsc(dbctl* b, int code);
// Ends every native connection at process exit (slot 1): each block's user
// is disconnected with `flags` (bit 8 closes the before-image log
// cleanly), and the chain is emptied. A second call does nothing.
void dakend(int flags);

}  // namespace dak
