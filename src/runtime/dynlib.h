// Dynamic libraries and per-instance data.
//
// Loading: `utLoadLibrary` opens a name as given (lazy binding, global
// symbols); `utDllLoadLibrary` first finds the file along the search path,
// then along PATH's absolute folders, then under the installation
// directory's "lib/", and otherwise leaves the bare name to the loader
// (immediate binding, global symbols), reporting a failure with messages
// 8013 (the path) and 8014 (the loader's text); an absolute name is opened
// as it is, never joined to those folders. Symbols are looked up singly or
// as a table.
//
// Per-instance data: a component allocates a block of data once per
// instance of itself and finds it again through its anchor pointer. A block
// is a 72-byte header followed by the data (size rounded up to 8). Blocks
// form a ring per component (its anchor points at the block found or made
// last) and one ring over all components (`pDLLAnchor`), so that
// `utTerminateDLL` can call every block's termination function and free
// it. On this platform there is one instance per process (id -1).
#pragma once

#include <cstddef>
#include <cstdint>

namespace dak {

inline constexpr int UT_LOADLIB_FAILED = -30019;  // the loader refused
inline constexpr int UT_NO_SYMBOL = -30021;       // a symbol was missing
inline constexpr size_t kUtDllPathSize = 303;      // bytes of a path buffer

// ---- per-instance data -------------------------------------------------------

using UtInstTermFn = void (*)(void* data, void* datum);

struct utInstBlock {
  utInstBlock* next;        // ring of the component
  utInstBlock* prev;
  utInstBlock* allNext;     // ring of all blocks
  utInstBlock* allPrev;
  utInstBlock** anchor;     // the component's anchor pointer
  int32_t instanceId;
  UtInstTermFn term;        // called when the instance terminates
  void* data;               // the data behind the header
  void* datum;              // stored for the component
};
static_assert(sizeof(void*) != 8 || sizeof(utInstBlock) == 72);

// The ring of all blocks: the block found or made last, or null.
extern utInstBlock* pDLLAnchor;

// A block of `size` bytes of data (a copy of `tmpl` when given, else
// cleared) in the component's ring; null when memory is short.
void* utAllocInstanceData(const void* tmpl, utInstBlock** anchor, UtInstTermFn term,
                          void* datum, size_t size);
// The data of the current instance in the component's ring, or null.
void* utFindInstanceData(utInstBlock** anchor);
// -1: one instance per process.
int32_t utGetInstanceID();
// Terminates every block of the current instance: its termination
// function is called, it leaves both rings, and it is freed.
void utTerminateDLL();

// ---- loading -------------------------------------------------------------------

// Opens `name` as given: the handle, or null with `*code` UT_LOADLIB_FAILED
// and the loader's text in `text` (terminated, at most `textSize` bytes).
void* utLoadLibrary(const char* name, int* code, char* text, size_t textSize);
void* utLoadLibraryUNIX(const char* name, int* code, char* text, size_t textSize);
// The symbol's address, or null.
void* utGetProcAddress(void* handle, const char* symbol);
void* utGetProcAddressUNIX(void* handle, const char* symbol);

struct UtProcEntry {
  const char* name;  // null ends the table
  void** addr;       // receives the address
};
// Resolves the table in order: 0, or UT_NO_SYMBOL at the first missing
// symbol (the addresses before it are filled).
int utGetProcAddresses(void* handle, const UtProcEntry* table);
// The loader's result as a 16-bit value.
int16_t utFreeLibrary(void* handle);

// Finds and opens a library (see the top of this file): the handle, or null
// after messages 8013 and 8014.
void* utDllLoadLibrary(const char* name);
void* utDllGetProcAddress(void* handle, const char* symbol);
int utDllFreeLibrary(void* handle);
// 0 with the first readable PATH element "/" name in `path` (at least
// kUtDllPathSize bytes), else -1 with an empty path. Empty and relative
// elements are passed over.
int utDllCheckPath(const char* name, char* path);

}  // namespace dak
