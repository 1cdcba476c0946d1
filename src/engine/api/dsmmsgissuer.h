// Which storage-manager context is issuing the message that the calling
// thread's message callback is handling (engine/api/dsmmsg.h).
#pragma once

namespace dak {

struct dsmContext;

// The context whose message the calling thread's callback is issuing (null
// outside a callback): the host logs the message in that context's database
// log, so a process with two databases open (a copy's source and target)
// logs each one's sessions in its own log.
dsmContext* dsmMsgIssuer();

}  // namespace dak
