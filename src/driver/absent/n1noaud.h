// The absent audit services of the network client and the client-principal
// shell a connection uses to set its user: every entry answers 0.
#pragma once

namespace dak {

// Answer 0.
int ncaAudSetClntCtx();
int ncaAudGetDbAudStat();
int ncaAudWrtAppAudEvt();
int ncaAudGetEvtPlcy();
int ncaAudPlcyChanged();
int umCheckCP();
int createClientPrincipalShell();
int destroyClientPrincipalShell();
int umGetCurrentDomainRegistry();

}  // namespace dak
