// The typed-item stack: allocation, pushes and pops with the near-end
// warning, typed items made, grown and trimmed in place, and the storage
// size of an item by its type.
#include "runtime/itemstack.h"

#include <cstring>

#include "runtime/msg/exit.h"
#include "runtime/msg/msg.h"
#include "runtime/procglobals.h"
#include "runtime/alloc.h"
#include "runtime/globals.h"
#include "runtime/stpool.h"
#include "runtime/timer.h"

namespace dak {

uint8_t* stackptr = nullptr;
uint8_t* stacktop = nullptr;
uint8_t* ptos = nullptr;
uint8_t* preal_eos = nullptr;
uint8_t* peos = nullptr;
uint8_t hit_softeos = 0;
StkTraceFn pstktracefunc = nullptr;

namespace {

constexpr uint32_t kHeadroom = 1016;  // kept before the real end after a push
constexpr uint32_t kSoftGap = 1032;   // soft end below the real end
constexpr uint32_t kMaxRoom = 32000;

uint64_t roundUp(uint64_t n, uint32_t align) { return (n + align - 1) & ~uint64_t{align - 1}; }

uint8_t* alignUp(uint8_t* p, uint32_t align) {
  auto v = reinterpret_cast<uintptr_t>(p);
  return p + (((v + align - 1) & ~uintptr_t{align - 1}) - v);
}

// Bytes left before the real end (0 once the top is past it).
uint64_t remaining() {
  return ptos < preal_eos ? static_cast<uint64_t>(preal_eos - ptos) : 0;
}

bool statsOn() { return pg_pvm && (pg_pvm->stats & 1); }

void recordDepth() {
  if (!pg_pvm) return;
  pg_pvm->stkDepth = static_cast<int32_t>(ptos - stacktop);
  if (pg_pvm->stkDepth > pg_pvm->stkHighest) pg_pvm->stkHighest = pg_pvm->stkDepth;
}

// The near-end warning for a push of `need` bytes.
void stk_warning(uint64_t need) {
  if (remaining() < need) {
    // The push cannot fit. Resetting the top would let new pushes overwrite
    // items that callers still hold, so the process ends instead.
    msgn(279);
    procExit(0, 2);
  }
  if (hit_softeos) return;
  hit_softeos = 1;
  if (pstktracefunc) pstktracefunc(1, 0, 0, &pstktracefunc);
  msgn(5635);
  utsetsoftctlc(pg_pvm);
}

void alloc(uint32_t align) {
  int32_t kb = argstk < 9 ? 9 : argstk;
  uint64_t size = uint64_t{static_cast<uint32_t>(kb)} * 1024;
  if (size + 1023 > UINT32_MAX) stfatal();
  stackptr = static_cast<uint8_t*>(UT_MALLOC(static_cast<uint32_t>(size + 1023)));
  if (!stackptr) stfatal();
  stacktop = alignUp(stackptr, align);
  ptos = stacktop;
  preal_eos = stacktop + size + kHeadroom;
  peos = preal_eos - kSoftGap;
  hit_softeos = 0;
}

void* push(uint32_t n, uint32_t align, bool clear) {
  uint64_t r = roundUp(n, align);
  if (remaining() < r + kHeadroom) stk_warning(r);
  uint8_t* old = ptos;
  ptos += r;
  if (clear) std::memset(old, 0, r);
  if (statsOn()) recordDepth();
  return old;
}

void* pushe(uint32_t n, uint32_t align) {
  uint64_t r = roundUp(n, align);
  if (remaining() < r + kHeadroom) return nullptr;
  uint8_t* old = ptos;
  ptos += r;
  if (statsOn()) recordDepth();
  return old;
}

void pop(void* saved, uint32_t align) {
  ptos = alignUp(static_cast<uint8_t*>(saved), align);
  if (ptos < peos) hit_softeos = 0;
  if (statsOn()) pg_pvm->stkDepth = static_cast<int32_t>(ptos - stacktop);
}

int16_t load16(const ditem* item, size_t pos) {
  int16_t v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(item) + pos, sizeof v);
  return v;
}

}  // namespace

void stkalc() { alloc(8); }
void nstkalc() { alloc(4); }

void stkfree() {
  uint8_t* raw = stackptr;
  UT_FREE(raw);
  ptos = preal_eos = peos = raw;
  stackptr = nullptr;
}

void* stkpsh(uint32_t n) { return push(n, 8, false); }
void* stkpshc(uint32_t n) { return push(n, 8, true); }
void* stkpshe(uint32_t n) { return pushe(n, 8); }
void stkpop(void* saved) { pop(saved, 8); }

void* nstkpsh(uint32_t n) { return push(n, 4, false); }
void* nstkpshc(uint32_t n) { return push(n, 4, true); }
void* nstkpshe(uint32_t n) { return pushe(n, 4); }
void nstkpop(void* saved) { pop(saved, 4); }

int stkempty() { return ptos == stacktop ? 1 : 0; }
void* stkend() { return ptos < peos ? peos : preal_eos; }
void* stktop() { return stackptr; }
void stksetstats() { recordDepth(); }

StkTraceFn* stktraceinit(StkTraceFn callback) {
  pstktracefunc = callback;
  return &pstktracefunc;
}

ditem* stkditm() {
  uint64_t room;
  // Less room below the soft end than the header takes is the near end too:
  // the room less the header would wrap round to a value area far past the
  // stack's end.
  if (remaining() < kSoftGap + sizeof(ditem)) {
    stk_warning(sizeof(ditem));
    room = remaining();
  } else {
    room = static_cast<uint64_t>(peos - ptos);
  }
  auto* item = static_cast<ditem*>(push(sizeof(ditem), 8, false));
  std::memset(static_cast<void*>(item), 0, sizeof *item);
  item->size = static_cast<uint16_t>(room > kMaxRoom ? 31984 : room - sizeof(ditem));
  return item;
}

ditem* stkditl(uint32_t n) {
  uint64_t total = (uint64_t{n} + 23) & ~uint64_t{7};
  if (remaining() < total + kHeadroom) stk_warning(total);
  auto* item = reinterpret_cast<ditem*>(ptos);
  ptos += total;
  if (statsOn()) recordDepth();
  std::memset(static_cast<void*>(item), 0, sizeof *item);
  item->size = static_cast<uint16_t>(n);
  return item;
}

void stktrimr(ditem* item, uint32_t least) {
  uint64_t size = roundUp(static_cast<uint64_t>(sizditm(item)), 8);
  uint64_t floor = (uint64_t{least} + 23) & ~uint64_t{7};
  uint64_t keep = size > floor ? size : floor;
  item->size = static_cast<uint16_t>(keep - sizeof(ditem));
  ptos = reinterpret_cast<uint8_t*>(item) + keep;
  if (ptos < peos) hit_softeos = 0;
}

void stktrim(ditem* item) { stktrimr(item, 16); }

void stkdpad(ditem* item) {
  uint64_t room;
  // A top past the soft end has no room before it: the room to the real end
  // with the warning, not a negative distance taken as a huge one.
  if (remaining() < 1018 || ptos > peos) {
    stk_warning(1);
    room = remaining();
  } else {
    room = static_cast<uint64_t>(peos - ptos);
  }
  item->size = static_cast<uint16_t>(room > kMaxRoom ? kMaxRoom : room);
}

void stknpad(ditem* item, uint32_t n) {
  ptos = item->value();
  uint64_t r = roundUp(n, 8);
  if (remaining() < r + kHeadroom) stk_warning(r);
  item->size = static_cast<uint16_t>(r);
  ptos += r;
}

int sizditm(const ditem* item) {
  if (item->state & 0xcbff) return 16;
  int64_t part = 0;
  switch (item->type) {
    case 1:
    case 104:
      part = item->len - 7;
      break;
    case 8:
    case 13:
    case 101:
    case 105:
    case 106:
      part = item->len - 8;
      break;
    case 5:
      part = int64_t{reinterpret_cast<const uint8_t*>(item)[9]} - 5;
      break;
    case 108:
      part = int64_t{load16(item, 14)} - 1;
      break;
    case 18:
    case 19:
    case 20:
      part = 40;
      break;
    case 34:
    case 40:
      part = 12;
      break;
    case 2: case 3: case 4: case 7: case 10: case 11: case 14:
    case 22: case 39: case 41: case 42: case 100:
      part = 0;
      break;
    case 47: {
      int16_t count = load16(item, 8);
      if (count < 1) break;
      // The pointers lie in the value area: a count past its end would read
      // beyond the item.
      if (size_t(count) * 8 > item->size) return 16;
      const ditem* last;
      std::memcpy(&last, reinterpret_cast<const uint8_t*>(item) + 8 + size_t(count) * 8,
                  sizeof last);
      if (!last) break;
      auto value = reinterpret_cast<intptr_t>(item) + static_cast<intptr_t>(sizeof(ditem));
      // An element lies past the list's value; one before it (the list
      // itself among them) would make the walk endless.
      if (reinterpret_cast<intptr_t>(last) < value) return 16;
      part = (reinterpret_cast<intptr_t>(last) - value) + sizditm(last);
      break;
    }
    default:
      msgn(51, {static_cast<int>(item->type)});
      return 16;
  }
  if (part < 0) return 16;
  return static_cast<int>(16 + part);
}

}  // namespace dak
