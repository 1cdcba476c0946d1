// The absent enhanced client log (log entry types, logging levels, log
// contexts): the four message writers take any arguments and write nothing;
// the other entries do nothing or answer 0.
#pragma once

namespace dak {

// Take any arguments and do nothing.
void logMsgn(int number, ...);
void logMsgd(const char* format, ...);
void logCtxMsgn(void* context, int number, ...);
void logCtxMsgd(void* context, const char* format, ...);

// Do nothing.
void logMsgDump();
void logMsgClose();
void logMsgw();
void logCtxMsgText();
void logCtxMsgw();
void logCtxMsgDump();
void logCtxMsgClose();
void logCtxMsgSetProperties();
void logCtxMsgUnsetEntries();
void logGetEntryTypesList();
void logCtxInitialize();
void logMsgFlushCache();

// Answer 0.
int logMsgLogIt();
int logMsgGetProperties();
int logCtxMsgLogIt();
int logCtxMsgInit();
int logCtxMsgResetLoggingLevel();
int logCtxClearLog();
int logCtxMsgGetProperties();
int logCtxSwitchFile();
int logCtxCheckThreshold();

}  // namespace dak
