// What the transaction manager's files share and nobody else needs.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;
struct usrctl;

inline constexpr uint16_t TM_USRTYPE_SERVER = 0x2;       // database-server bit
inline constexpr uint16_t TM_USRTYPE_SELFSERVE = 0x4;    // self-serving-client bit
inline constexpr uint16_t TM_USRTYPE_BACKUP = 0x0200;    // online backup
inline constexpr uint16_t TM_USRTYPE_ROLLFWD = 0x0800;   // roll forward
inline constexpr uint16_t TM_USRTYPE_REPLAGENT = 0x0A00; // replication agent
inline constexpr int32_t TM_ACCESS_SQL = 2;              // dbcontext::accessEnv of an SQL connection

// The user's transaction fields after an end: trid, flags but the kept
// bit, save point, logical-operation sequence, chain position.
void tmClearUserTx(usrctl* u);
// True when the database takes no new work (shut down or gone).
bool tmRefusesWork(dsmContext* ctx);
// The time an end or last-modification note records: 1 (end) or 0 (start)
// for the temporary database, else now.
int32_t tmNoteTime(dsmContext* ctx, int32_t temporary);

}  // namespace dak
