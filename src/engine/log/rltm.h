// The transaction table as far as the note writer reads it: the user's
// transaction number and whether its entry has logged anything yet.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;

// Entry states.
inline constexpr int TM_TS_NONE = 0;       // no transaction
inline constexpr int TM_TS_ALLOCATED = 1;  // numbered, nothing logged yet
inline constexpr int TM_TS_ACTIVE = 2;     // its begin note is logged

// Starts a transaction for the context's user: numbers it; 0 or -1.
int tmstrt(dsmContext* ctx);
// The state of the user's transaction entry; -1 when there is no table.
int tmEntryState(dsmContext* ctx);

// The begin note's do and undo, and the end note's do.
void tmadd(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data);
void tmrem(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data);

}  // namespace dak
