// The n1nodrmsglog module's entry points (see n1nodrmsglog.h).
#include "driver/absent/n1nodrmsglog.h"

namespace dak {

// The ellipsis accepts further arguments of differing types, and without a va_start none is read.
// Callers still evaluate what they pass, so side effects in an argument remain.
void logMsgn(int, ...) {}
void logMsgd(const char*, ...) {}
void logCtxMsgn(void*, int, ...) {}
void logCtxMsgd(void*, const char*, ...) {}
void logMsgDump() {}
void logMsgClose() {}
void logMsgw() {}
void logCtxMsgText() {}
void logCtxMsgw() {}
void logCtxMsgDump() {}
void logCtxMsgClose() {}
void logCtxMsgSetProperties() {}
void logCtxMsgUnsetEntries() {}
void logGetEntryTypesList() {}
void logCtxInitialize() {}
void logMsgFlushCache() {}
// No state lies behind these answers: logCtxMsgInit, for example, changes nothing that a later
// call returns.
int logMsgLogIt() { return 0; }
int logMsgGetProperties() { return 0; }
int logCtxMsgLogIt() { return 0; }
int logCtxMsgInit() { return 0; }
int logCtxMsgResetLoggingLevel() { return 0; }
int logCtxClearLog() { return 0; }
int logCtxMsgGetProperties() { return 0; }
int logCtxSwitchFile() { return 0; }
int logCtxCheckThreshold() { return 0; }

}  // namespace dak
