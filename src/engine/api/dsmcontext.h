// Storage-manager contexts: the record every engine call takes, carrying the
// engine context of its database, the process's callbacks (exit, message,
// key sort, synchronisation hook) and the numbered context tags that the
// driver copies the startup parameters into.
//
// Tags are integers (`dsmContextSetLong`), strings (`dsmContextSetString`),
// functions (`dsmContextSetVoidFunction`) or pointers
// (`dsmContextSetVoidPointer`); an unknown tag or a null context is refused
// with a negative code. The getters read back what was set (1 when the tag
// was never set) so the caller can see exactly what the engine received.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace dak {

using dsmStatus_t = int32_t;
using dsmTagId_t = int32_t;
using dsmVoidFunction = void (*)();

inline constexpr dsmStatus_t DSM_S_SUCCESS = 0;
inline constexpr dsmStatus_t DSM_S_INVALID_TAG = -20100;      // tag not known
inline constexpr dsmStatus_t DSM_S_INVALID_CONTEXT = -20101;  // null context

// Tags of the driver's hand-over.
inline constexpr dsmTagId_t DSM_TAGCONTEXT_MSGCALLBACK_DATA = 2000001;
inline constexpr dsmTagId_t DSM_TAGCONTEXT_MSGCALLBACK = 2000002;
inline constexpr dsmTagId_t DSM_TAGCONTEXT_EXIT_CALLBACK = 2000003;
inline constexpr dsmTagId_t DSM_TAGCONTEXT_KEYSORT_CALLBACK = 2000005;
inline constexpr dsmTagId_t DSM_TAGCONTEXT_SYNC_HOOK = 8;
inline constexpr dsmTagId_t DSM_TAGCONTEXT_NETWORK_TYPE = 9;
inline constexpr dsmTagId_t DSM_TAGCONTEXT_AIARCDIR = 107;
inline constexpr dsmTagId_t DSM_TAGCONTEXT_USER_NAME = 1000002;
inline constexpr dsmTagId_t DSM_TAGCONTEXT_WORD_TABLE = 63;

struct usrctl;  // a user-control slot (engine/env/usrctl.h)

struct dsmContext {
  void* pdbcontext = nullptr;  // the engine context of the database
  usrctl* pusrctl = nullptr;   // the connection's user-control slot, or null
  dsmContext* next = nullptr;  // the process's list of contexts
  // The second database's context of a copy or compare (reached only
  // through the first context).
  dsmContext* pnextContext = nullptr;
  std::map<dsmTagId_t, int64_t> longs;
  std::map<dsmTagId_t, std::string> strings;
  std::map<dsmTagId_t, dsmVoidFunction> functions;
  std::map<dsmTagId_t, void*> pointers;
};

// Creates a context, links it into the process's list and stores it in *out.
dsmStatus_t dsmContextCreate(dsmContext** out);
// Unlinks and frees a context (null is ignored).
void dsmContextDelete(dsmContext* ctx);

dsmStatus_t dsmContextSetLong(dsmContext* ctx, dsmTagId_t tag, int64_t value);
// At most `length` bytes of `text` (up to a NUL); tag 107 keeps 254 bytes.
dsmStatus_t dsmContextSetString(dsmContext* ctx, dsmTagId_t tag, int length,
                                const char* text);
dsmStatus_t dsmContextSetVoidFunction(dsmContext* ctx, dsmTagId_t tag,
                                      dsmVoidFunction fn);
dsmStatus_t dsmContextSetVoidPointer(dsmContext* ctx, dsmTagId_t tag, void* p);
// Tag 63: the word table's process address (null: none); tag 2000001 too.
dsmStatus_t dsmContextGetVoidPointer(dsmContext* ctx, dsmTagId_t tag, void** out);

// Read back a tag: 0 and *out set, 1 when the tag was not set, negative as
// the setters.
dsmStatus_t dsmContextGetLong(dsmContext* ctx, dsmTagId_t tag, int64_t* out);
dsmStatus_t dsmContextGetString(dsmContext* ctx, dsmTagId_t tag, std::string* out);
dsmStatus_t dsmContextGetVoidFunction(dsmContext* ctx, dsmTagId_t tag,
                                      dsmVoidFunction* out);

// The context of the current database (null when none).
extern dsmContext* p_dsmContext;

}  // namespace dak
