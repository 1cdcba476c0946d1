// The typed-item stack: one contiguous scratch stack per process for
// short-lived values. Callers save the top, push raw bytes or typed items
// (`ditem`), and pop back to the saved top; nothing is freed one by one.
//
// Layout: the bottom `stacktop` is the raw allocation rounded up to 8; the
// real end `preal_eos` lies the stack size (`argstk` kilobytes) plus 1016
// bytes above it, the soft end `peos` 1032 bytes below the real end.
//
// Warnings: a push that leaves fewer than its size plus 1016 bytes before
// the real end warns once per excursion (message 5635, the trace callback,
// the soft interrupt) and goes ahead; the warning re-arms when the top is
// popped below the soft end. A push that does not fit before the real end
// at all is fatal (message 279, exit status 2): resetting the stack would
// hand out memory that live items still use.
//
// Pushes (`stkpsh` ...) align to 8 bytes, the `nstk*` variants to 4.
// One stack per process, used by the main thread only.
#pragma once

#include <cstdint>

#include "runtime/ditem.h"

namespace dak {

extern uint8_t* stackptr;     // the raw allocation, or null
extern uint8_t* stacktop;     // bottom: first byte used
extern uint8_t* ptos;         // top: next free byte
extern uint8_t* preal_eos;    // real end
extern uint8_t* peos;         // soft end
extern uint8_t hit_softeos;   // set by the first warning of an excursion

// Called as (1, 0, 0, address of the callback variable) at the first warning.
using StkTraceFn = void (*)(int, int, int, void*);
extern StkTraceFn pstktracefunc;

// Allocates the stack of `argstk` kilobytes; exhaustion is the fatal stop of
// the pools. Called once at start-up.
void stkalc();
void nstkalc();
// Frees the stack; the top and both ends become the old raw allocation.
void stkfree();

// Pushes n bytes rounded up to 8 and returns the old top (n = 0: the top,
// nothing moves).
void* stkpsh(uint32_t n);
// As stkpsh, clearing the pushed bytes.
void* stkpshc(uint32_t n);
// As stkpsh, but null instead of a warning when fewer than the rounded n
// plus 1016 bytes remain.
void* stkpshe(uint32_t n);
// Sets the top to `saved` rounded up to 8.
void stkpop(void* saved);

void* nstkpsh(uint32_t n);
void* nstkpshc(uint32_t n);
void* nstkpshe(uint32_t n);
void nstkpop(void* saved);

int stkempty();        // 1 when the top equals the bottom
void* stkend();        // the soft end while the top lies below it, else the real end
void* stktop();        // the raw allocation
void stksetstats();    // records the depth and raises the highest depth
// Stores the trace callback; returns the address of its variable.
StkTraceFn* stktraceinit(StkTraceFn callback);

// An empty typed item at the top with the room left as its value-area size
// (at most 31984).
ditem* stkditm();
// A typed item with room for n value bytes.
ditem* stkditl(uint32_t n);
// Shrinks the item at the top to its storage size, keeping at least room for
// `least` value bytes; `stktrim` keeps at least 16 (32 bytes on the stack).
void stktrim(ditem* item);
void stktrimr(ditem* item, uint32_t least);
// Lets the item at the top grow to the end of the stack (at most 32000).
void stkdpad(ditem* item);
// Gives the item exactly n value bytes (rounded up to 8); the top follows.
void stknpad(ditem* item, uint32_t n);
// Storage size of a typed item: header plus the value by its type; 16 for an
// item with state bits of 0xcbff, and message 51 with 16 for an unknown type.
// A list's last-element pointer is read only inside its value area (`size`);
// a count past it, or a last element before the list's value, gives 16.
int sizditm(const ditem* item);

}  // namespace dak
