// Storage-manager contexts: the handle of one thread's use of one database.
// Every engine call takes one. A context points at its database context
// (engine/env/dbcontext.h, made on first use with the defaults of
// `dbContextInit`) and, once connected, at the caller's user-control slot;
// it holds the host's callbacks (message, exit, key sort) and the state of
// the entry bracket (engine/api/dsmbracket.h).
//
// The host configures the engine by numbered tags, one setting each, read
// and written by a get and set call per value kind (32-bit integer, string,
// function, pointer). Integer tags below one million are mostly startup
// parameters landing in the shared block of a database that is not open
// yet; tags of one million and above act on the connected user's slot. The
// table of every tag, with where it lands and what its setter accepts, is
// engine/api/dsmtags.cpp.
//
// Contexts, database contexts and private shared blocks are rented from the
// engine pool (`pdsmStoragePool`); the list of contexts is changed only under
// the private latch `dsmContextLatch`. A context belongs to one thread;
// `dsmContextCopy` gives another thread its own.
#pragma once

#include <cstdint>
#include <thread>

namespace dak {

struct dbcontext;
struct usrctl;

using dsmStatus_t = int32_t;
using dsmTagId_t = int32_t;
using dsmVoidFunction = void (*)();

// Status codes of the context, tag and bracket calls.
inline constexpr dsmStatus_t DSM_S_SUCCESS = 0;
inline constexpr dsmStatus_t DSM_S_FAILURE = -1;             // range refusal
inline constexpr dsmStatus_t DSM_S_CTRLC = -1218;            // entry failure in access environment 1
inline constexpr dsmStatus_t DSM_S_NO_STORAGE = -20016;      // the pool has no room
inline constexpr dsmStatus_t DSM_S_INVALID_CONTEXT = -20017; // no context (or out variable filled)
inline constexpr dsmStatus_t DSM_S_INVALID_USER = -20018;    // no user slot / no database context
inline constexpr dsmStatus_t DSM_S_INVALID_TAG = -20019;     // unknown tag
inline constexpr dsmStatus_t DSM_S_INVALID_TAG_VALUE = -20020;
inline constexpr dsmStatus_t DSM_S_CONNECTED = -20021;       // still connected
inline constexpr dsmStatus_t DSM_S_DB_OPEN = -20022;         // name set after the open
inline constexpr dsmStatus_t DSM_S_INVALID_COPY_FLAGS = -20023;
inline constexpr dsmStatus_t DSM_S_USER_NOT_OWNER = -20031;  // slot missing, free or reassigned
inline constexpr dsmStatus_t DSM_S_FATAL = -20033;           // a fatal error came back
inline constexpr dsmStatus_t DSM_S_SHUTTING_DOWN = -20034;
inline constexpr dsmStatus_t DSM_S_USER_DISCONNECTING = -20035;
inline constexpr dsmStatus_t DSM_S_ERO_REFUSED = -20084;     // tag 74 for this user type
inline constexpr dsmStatus_t DSM_S_BUFFER_TOO_SHORT = -20107; // tag 126
inline constexpr dsmStatus_t DSM_S_NO_PASSPHRASE_REC = -21814;

// Tags that several layers name.
inline constexpr dsmTagId_t DSM_TAGCONTEXT_DBNAME = 1;
inline constexpr dsmTagId_t DSM_TAGCONTEXT_ACCESS_ENV = 2;
inline constexpr dsmTagId_t DSM_TAGCONTEXT_SYNC_HOOK = 8;
inline constexpr dsmTagId_t DSM_TAGCONTEXT_NETWORK_TYPE = 9;
inline constexpr dsmTagId_t DSM_TAGCONTEXT_WORD_TABLE = 63;
inline constexpr dsmTagId_t DSM_TAGCONTEXT_SIGNAL_RESET = 66;
inline constexpr dsmTagId_t DSM_TAGCONTEXT_AIARCDIR = 107;
inline constexpr dsmTagId_t DSM_TAGCONTEXT_PASSPHRASE = 126;
inline constexpr dsmTagId_t DSM_TAGCONTEXT_USER_NAME = 1000002;
inline constexpr dsmTagId_t DSM_TAGCONTEXT_MSGCALLBACK_DATA = 2000001;
inline constexpr dsmTagId_t DSM_TAGCONTEXT_MSGCALLBACK = 2000002;
inline constexpr dsmTagId_t DSM_TAGCONTEXT_EXIT_CALLBACK = 2000003;
inline constexpr dsmTagId_t DSM_TAGCONTEXT_FUNCTION_ENTRY = 2000004;
inline constexpr dsmTagId_t DSM_TAGCONTEXT_KEYSORT_CALLBACK = 2000005;
inline constexpr dsmTagId_t DSM_TAGCONTEXT_KEYSORT_DATA = 2000006;

// Tags at or above this act on the connected user's slot.
inline constexpr dsmTagId_t DSM_TAG_USER_BASE = 1000000;

// Copy flags of dsmContextCopy.
inline constexpr int DSM_COPY_CALLBACKS = 1;
inline constexpr int DSM_COPY_DBCONTEXT = 2;
inline constexpr int DSM_COPY_USER = 4;  // requires DSM_COPY_DBCONTEXT

struct dsmContext {
  dbcontext* pdbcontext = nullptr;  // made on first use by dbContextInit
  usrctl* pusrctl = nullptr;        // set by connect, cleared by disconnect
  void* msgCallbackData = nullptr;  // tag 2000001
  dsmVoidFunction msgCallback = nullptr;   // tag 2000002 (a dsmMsgCallback)
  dsmVoidFunction exitCallback = nullptr;  // tag 2000003: called as (flags, status)
  void* pluginContext = nullptr;    // owned by the plug-in layer
  dsmVoidFunction functionEntry = nullptr;  // tag 2000004
  void* keySortData = nullptr;      // tag 2000006
  dsmVoidFunction keySortCallback = nullptr;  // tag 2000005
  dsmContext* next = nullptr;       // the process's list of contexts
  int32_t ownerId = 0;     // the slot's incarnation when this context took it
  int32_t loginHold = 0;   // non-zero while this context holds logins back
  int32_t loginCount = 0;  // nested holds of the login semaphore (engine/env/sem.h)
  int32_t insideApi = 0;   // 1 while an armed bracket of this context runs
  int32_t armed = 0;       // armed brackets of this context now on the stack
  std::thread::id armedThread;  // the thread those brackets run on
  void* ppassPhrase = nullptr;  // the pass-phrase record, deleted with the context
  // The second database's context of a copy or compare (reached only
  // through the first context; the driver's).
  dsmContext* pnextContext = nullptr;
};

// The head of the process's list of contexts, in creation order.
extern dsmContext* p1dsmContext;
// The context of the current database (null when none; the driver's).
extern dsmContext* p_dsmContext;

// Creates a context: *out must hold null (else -20017, *out untouched);
// -20016 when the pool has no room. The context joins the tail of the list.
dsmStatus_t dsmContextCreate(dsmContext** out);
// A new context for another thread: flags DSM_COPY_* (at least one, and
// DSM_COPY_USER only with DSM_COPY_DBCONTEXT, else -20023 and nothing made);
// -20017 and nothing made without a source or a place for the copy.
dsmStatus_t dsmContextCopy(dsmContext* source, dsmContext** out, int flags);
// -20021 while a user slot is attached. The database context goes first
// when no connection uses it any more; then the context leaves the list.
dsmStatus_t dsmContextDelete(dsmContext* ctx);
// The connection of `slot` has ended (its slot freed, or its environment
// closed) through `ender`: every other context that shares the slot (a copy
// made with the user) lets go of it too, so that none reads or changes a
// slot that is free, another connection's, or gone with the environment,
// and each is deleted as `ender` is. A connection whose end was cut short
// (a fatal error inside the close) keeps its slot in every context, as in
// `ender`: their database context then still holds what the close did not
// free, and is reachable until the process ends.
void dsmContextsLeaveSlot(dsmContext* ender, const usrctl* slot);

// Gives the context a database context with the defaults when it has none.
// 0, or -20016 when the pool cannot supply it (the context stays without).
dsmStatus_t dbContextInit(dsmContext* ctx);
// -20021 while the database context has connections; else frees it and
// clears the context's pointer. 0 without a database context.
dsmStatus_t dbContextDelete(dsmContext* ctx);
// A database context with its private shared block and the defaults,
// attached to no context (the driver's hand-over makes its own this way);
// 0, or -20016 with *out null.
dsmStatus_t dbContextNew(dsmContext* ctx, dbcontext** out);
// Frees a database context made by dbContextNew (null is ignored).
void dbContextFree(dsmContext* ctx, dbcontext* db);

// Integer tags (32-bit values; see engine/api/dsmtags.cpp).
dsmStatus_t dsmContextSetLong(dsmContext* ctx, dsmTagId_t tag, int32_t value);
dsmStatus_t dsmContextGetLong(dsmContext* ctx, dsmTagId_t tag, int32_t* out);
// String tags: at most `length` bytes of `text` (up to a NUL) are copied.
dsmStatus_t dsmContextSetString(dsmContext* ctx, dsmTagId_t tag, int length, const char* text);
// Copies the value and a NUL into `buffer` (`bufferLength` bytes; a longer
// value is cut). Tag 126: a null buffer answers the stored length, a short
// one -20107.
dsmStatus_t dsmContextGetString(dsmContext* ctx, dsmTagId_t tag, int bufferLength,
                                char* buffer);
dsmStatus_t dsmContextSetVoidFunction(dsmContext* ctx, dsmTagId_t tag, dsmVoidFunction fn);
dsmStatus_t dsmContextGetVoidFunction(dsmContext* ctx, dsmTagId_t tag, dsmVoidFunction* out);
// Only tags 2000001 and 2000006 may be set (others -20020).
dsmStatus_t dsmContextSetVoidPointer(dsmContext* ctx, dsmTagId_t tag, void* p);
dsmStatus_t dsmContextGetVoidPointer(dsmContext* ctx, dsmTagId_t tag, void** out);

// The field an integer tag lands in, whether or not the tag may be read
// (for reports and checks of what a setter stored): 0 and *out, -20017
// without a database context, -20018 for a user tag without a user slot,
// -20019 for a tag that lands in no field of its own (a crash-test tag:
// when the caller has no row of the forced-crash table).
dsmStatus_t dsmTagLanding(dsmContext* ctx, dsmTagId_t tag, int64_t* out);
// The name of an integer or string tag (its option or role), or null.
const char* dsmTagName(dsmTagId_t tag);
// True for string tags that hold secrets (93, 95, 126): they are on no
// export table, and whoever reads one wipes the buffer after use.
bool dsmTagIsSecret(dsmTagId_t tag);

// The audit client context of the connected user: `record` holds five
// texts at 0, 25, 50, 75 and 100 (the last up to 512 characters); flags
// select them (1, 2, 8, 0x10; 4 the long one) and the privilege bits.
dsmStatus_t dsmContextSetClientCtx(dsmContext* ctx, uint32_t flags, const char* record);
// Bracketed readers of the master block's auditing and encryption bits and
// the maximum audit security level.
dsmStatus_t dsmAuditingEnableGet(dsmContext* ctx, uint8_t* out);
dsmStatus_t dsmEncryptionEnableGet(dsmContext* ctx, uint8_t* out);
dsmStatus_t dsmMaxAudSecLevelGet(dsmContext* ctx, int32_t* out);

// The process's signal-handler reset (tag 66), installed by the host.
void dsmSetSignalReset(void (*reset)());

}  // namespace dak
