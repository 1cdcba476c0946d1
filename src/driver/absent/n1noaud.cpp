// The n1noaud module's entry points (see n1noaud.h).
#include "driver/absent/n1noaud.h"

namespace dak {

int ncaAudSetClntCtx() { return 0; }
int ncaAudGetDbAudStat() { return 0; }
int ncaAudWrtAppAudEvt() { return 0; }
int ncaAudGetEvtPlcy() { return 0; }
int ncaAudPlcyChanged() { return 0; }
int umCheckCP() { return 0; }
int createClientPrincipalShell() { return 0; }
int destroyClientPrincipalShell() { return 0; }
int umGetCurrentDomainRegistry() { return 0; }

}  // namespace dak
