// Typed-item stack: push and pop arithmetic, typed items made, trimmed and
// padded, the once-per-excursion warning, the fatal overflow, statistics,
// and the storage size of items by type.
#include "runtime/itemstack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/procglobals.h"
#include "runtime/globals.h"
#include "runtime/timer.h"
#include "runtime/forkrun.h"

namespace dak {
namespace {

class Stack : public ::testing::Test {
 protected:
  void SetUp() override {
    argstk = 40;
    stkalc();
    intflag = 0;
  }
  void TearDown() override {
    stkfree();
    stktraceinit(nullptr);
    intflag = 0;
  }
};

TEST_F(Stack, Layout) {
  EXPECT_EQ(stktop(), stackptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(stacktop) % 8, 0u);
  EXPECT_LE(stacktop - stackptr, 7);
  EXPECT_EQ(preal_eos - stacktop, 40 * 1024 + 1016);
  EXPECT_EQ(preal_eos - peos, 1032);
  EXPECT_EQ(stkempty(), 1);
  EXPECT_EQ(stkend(), peos);
}

TEST_F(Stack, PushSizes) {
  struct Case {
    uint32_t n, moved8, moved4;
  } cases[] = {{0, 0, 0}, {1, 8, 4}, {4, 8, 4}, {5, 8, 8}, {8, 8, 8}, {9, 16, 12}, {100, 104, 100}};
  for (const Case& c : cases) {
    uint8_t* before = ptos;
    EXPECT_EQ(stkpsh(c.n), before);
    EXPECT_EQ(ptos - before, c.moved8) << c.n;
    stkpop(before);
    EXPECT_EQ(nstkpsh(c.n), before);
    EXPECT_EQ(ptos - before, c.moved4) << c.n;
    nstkpop(before);
    EXPECT_EQ(ptos, before);
  }
  // Pops round the saved top up to the alignment.
  void* mark = stkpsh(0);
  stkpop(static_cast<uint8_t*>(mark) + 1);
  EXPECT_EQ(ptos, static_cast<uint8_t*>(mark) + 8);
  stkpop(mark);
  // stkpshc clears what it pushes.
  auto* p = static_cast<uint8_t*>(stkpsh(64));
  std::memset(p, 0xff, 64);
  stkpop(p);
  p = static_cast<uint8_t*>(stkpshc(61));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0);
  EXPECT_EQ(stkempty(), 0);
  stkpop(stacktop);
  EXPECT_EQ(stkempty(), 1);
}

TEST_F(Stack, TypedItemSizes) {
  ditem* d = stkditm();
  EXPECT_EQ(d->size, 31984);  // a fresh 40 KB stack has more than 32000 left
  EXPECT_EQ(ptos - reinterpret_cast<uint8_t*>(d), 16);
  stkpop(d);
  struct Case {
    uint32_t n, pushed;
  } cases[] = {{0, 16}, {1, 24}, {8, 24}, {9, 32}, {100, 120}};
  for (const Case& c : cases) {
    uint8_t* before = ptos;
    ditem* it = stkditl(c.n);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(it), before);
    EXPECT_EQ(ptos - before, c.pushed) << c.n;
    EXPECT_EQ(it->size, c.n);
    EXPECT_EQ(it->type, 0);
    stkpop(before);
  }
}

TEST_F(Stack, TrimPadAndExactSize) {
  ditem* d = stkditm();
  d->type = 4;
  stktrim(d);
  EXPECT_EQ(ptos - reinterpret_cast<uint8_t*>(d), 32);
  EXPECT_EQ(d->size, 16);
  // A character item keeps its value: length 40 -> 16 + 33 -> 56 bytes.
  d->type = 1;
  d->len = 40;
  stktrimr(d, 0);
  EXPECT_EQ(ptos - reinterpret_cast<uint8_t*>(d), 56);
  EXPECT_EQ(d->size, 40);
  stktrimr(d, 100);  // at least room for 100
  EXPECT_EQ(ptos - reinterpret_cast<uint8_t*>(d), 120);
  uint8_t* top = ptos;
  stkdpad(d);
  EXPECT_EQ(ptos, top);
  EXPECT_EQ(d->size, 32000);
  stknpad(d, 13);
  EXPECT_EQ(d->size, 16);
  EXPECT_EQ(ptos, d->value() + 16);
}

// However near the soft end the top lies, an empty item's value area and a
// padded item's room end at or before the stack's real end: the room below
// the soft end is never taken less than what the item header uses.
TEST_F(Stack, ItemRoomNeverPassesTheRealEnd) {
  for (int delta = -32; delta <= 24; delta += 8) {
    const std::string at = "top at soft end " + std::to_string(delta);
    uint8_t* start = ptos;
    testing::internal::CaptureStdout();  // the near-end warning
    stkpsh(static_cast<uint32_t>(peos - ptos + delta));
    const ptrdiff_t placed = ptos - peos;
    ditem* d = stkditm();
    const unsigned size = d->size;
    const uint8_t* itemEnd = d->value() + size;
    stkpop(d);
    ditem* p = stkditl(0);  // its value area begins at the top
    const bool atTop = p->value() == ptos;
    stkdpad(p);
    const unsigned padded = p->size;
    const uint8_t* padEnd = p->value() + padded;
    stkpop(start);
    testing::internal::GetCapturedStdout();
    intflag = 0;
    ASSERT_EQ(placed, delta);
    ASSERT_TRUE(atTop) << at;
    EXPECT_LE(itemEnd, preal_eos) << at << ", size " << size;
    EXPECT_LE(padEnd, preal_eos) << at << ", padded size " << padded;
  }
}

int traceCalls = 0;
void* traceArg = nullptr;
void countTrace(int a, int b, int c, void* arg) {
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, 0);
  traceArg = arg;
  ++traceCalls;
}

TEST_F(Stack, WarnsOncePerExcursionPastTheSoftEnd) {
  traceCalls = 0;
  StkTraceFn* var = stktraceinit(countTrace);
  EXPECT_EQ(*var, &countTrace);
  // Fill up to just before the soft end: no warning.
  void* mark = stkpsh(static_cast<uint32_t>(peos - ptos));
  EXPECT_EQ(hit_softeos, 0);
  EXPECT_EQ(traceCalls, 0);
  EXPECT_EQ(stkend(), preal_eos);  // the top is at the soft end
  // stkpshe refuses instead of warning.
  EXPECT_EQ(stkpshe(24), nullptr);
  EXPECT_EQ(hit_softeos, 0);
  // A push that leaves 1016 bytes or more before the real end does not warn.
  void* inner = stkpsh(16);
  EXPECT_EQ(hit_softeos, 0);
  stkpop(inner);
  // The first push that leaves fewer warns (soft interrupt, trace), the
  // second not.
  stkpsh(24);
  EXPECT_EQ(hit_softeos, 1);
  EXPECT_EQ(traceCalls, 1);
  EXPECT_EQ(traceArg, var);
  EXPECT_EQ(intflag & INTFLAG_SOFT, INTFLAG_SOFT);
  intflag = 0;
  stkpsh(8);
  EXPECT_EQ(traceCalls, 1);
  EXPECT_EQ(intflag, 0);
  // Popping below the soft end re-arms it.
  stkpop(mark);
  EXPECT_EQ(hit_softeos, 0);
  stkpsh(static_cast<uint32_t>(peos - ptos) + 24);
  EXPECT_EQ(traceCalls, 2);
}

TEST(StackOverflow, EndsTheProcessInsteadOfResetting) {
  struct Case {
    const char* name;
    int kind;
  } cases[] = {{"push", 0}, {"typed item", 1}, {"exact size", 2}};
  for (const Case& c : cases) {
    daktest::Forked r = daktest::runForked([&] {
      argstk = 9;
      stkalc();
      auto* live = static_cast<uint8_t*>(stkpsh(64));
      std::memset(live, 0x77, 64);
      uint32_t room = static_cast<uint32_t>(preal_eos - ptos);
      if (c.kind == 0) stkpsh(room + 8);
      if (c.kind == 1) stkditl(room);
      if (c.kind == 2) stknpad(stkditm(), room);
      // Reaching here would mean the stack was reset under `live`.
      std::printf("SURVIVED top=%d\n", static_cast<int>(ptos - stacktop));
    });
    EXPECT_EQ(r.status, 2) << c.name << ": " << r.out;
    EXPECT_EQ(r.out.find("SURVIVED"), std::string::npos) << c.name;
  }
}

TEST_F(Stack, StatisticsFollowTheSwitch) {
  pvm_context rec{};
  pvm_context* saved = pg_pvm;
  pg_pvm = &rec;
  stkpsh(40);
  EXPECT_EQ(rec.stkDepth, 0);  // off
  rec.stats = 1;
  void* mark = stkpsh(16);
  EXPECT_EQ(rec.stkDepth, 56);
  EXPECT_EQ(rec.stkHighest, 56);
  stkpop(mark);
  EXPECT_EQ(rec.stkDepth, 40);
  EXPECT_EQ(rec.stkHighest, 56);
  rec.stats = 0;
  stkpsh(200);
  stksetstats();  // records whatever the switch says
  EXPECT_EQ(rec.stkDepth, 240);
  EXPECT_EQ(rec.stkHighest, 240);
  pg_pvm = saved;
}

// An item header with its type, value length, flag word and the two words
// the type-specific rules read.
struct alignas(8) Item {
  ditem d{};
  uint8_t value[64]{};
};

TEST(SizeOfItem, ByTypeCode) {
  struct Case {
    uint8_t type;
    int16_t len;
    int expect;
  } cases[] = {
      {1, 10, 19},  {104, 7, 16},  {1, 3, 16},   // value length minus 7, never negative
      {8, 20, 28},  {13, 8, 16},   {101, 9, 17}, {105, 30, 38}, {106, 0, 16},
      {18, 0, 56},  {19, 0, 56},   {20, 99, 56}, {34, 0, 28},  {40, 0, 28},
      {2, 0, 16},   {3, 0, 16},    {4, 5, 16},   {7, 0, 16},   {10, 0, 16},
      {11, 0, 16},  {14, 0, 16},   {22, 0, 16},  {39, 0, 16},  {41, 0, 16},
      {42, 0, 16},  {100, 0, 16},
  };
  for (const Case& c : cases) {
    Item it;
    it.d.type = c.type;
    it.d.len = c.len;
    EXPECT_EQ(sizditm(&it.d), c.expect) << int(c.type) << "/" << c.len;
  }
  Item dec;
  dec.d.type = 5;
  reinterpret_cast<uint8_t*>(&dec.d)[9] = 12;  // 12 - 5 value bytes
  EXPECT_EQ(sizditm(&dec.d), 23);
  Item key;
  key.d.type = 108;
  int16_t klen = 30;
  std::memcpy(reinterpret_cast<uint8_t*>(&key.d) + 14, &klen, 2);
  EXPECT_EQ(sizditm(&key.d), 45);
  // Any state bit of 0xcbff: just the header.
  for (uint16_t bit : {0x0001, 0x0200, 0x0800, 0x4000, 0x8000}) {
    Item u;
    u.d.type = 18;
    u.d.state = bit;
    EXPECT_EQ(sizditm(&u.d), 16) << bit;
  }
  Item ok;
  ok.d.type = 18;
  ok.d.state = 0x1000 | 0x2000 | 0x0400;  // outside the mask
  EXPECT_EQ(sizditm(&ok.d), 56);
  // An unknown type code: 16 (and message 51).
  Item bad;
  bad.d.type = 99;
  bad.d.len = 500;
  testing::internal::CaptureStdout();
  EXPECT_EQ(sizditm(&bad.d), 16);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "The typed item has the unknown type code 99; its size is taken as 16 (51).\n");
}

TEST(SizeOfItem, ListReachesItsLastElement) {
  // A list item followed by its elements; the value area holds pointers.
  struct alignas(8) Block {
    ditem list{};
    ditem* ptrs[2];
    Item first;
    Item last;
  } b{};
  b.list.type = 47;
  b.list.size = sizeof b.ptrs;
  int16_t count = 2;
  std::memcpy(reinterpret_cast<uint8_t*>(&b.list) + 8, &count, 2);
  b.ptrs[0] = &b.first.d;
  b.ptrs[1] = &b.last.d;
  b.last.d.type = 1;
  b.last.d.len = 17;  // storage size 26
  const auto dist = reinterpret_cast<uint8_t*>(&b.last) - b.list.value();
  EXPECT_EQ(sizditm(&b.list), 16 + dist + 26);
  count = 0;
  std::memcpy(reinterpret_cast<uint8_t*>(&b.list) + 8, &count, 2);
  EXPECT_EQ(sizditm(&b.list), 16);
}

// The pointer to the last element is read only inside the list's value
// area, and an element lying before the list (the list itself) is refused
// instead of walked for ever.
TEST(SizeOfItem, ListBoundedByItsValueArea) {
  struct alignas(8) Block {
    ditem list{};
    ditem* ptrs[2];
    Item last;
  } b{};
  b.list.type = 47;
  b.list.size = sizeof b.ptrs;
  b.last.d.type = 1;
  b.last.d.len = 17;
  b.ptrs[0] = &b.last.d;
  b.ptrs[1] = &b.last.d;
  auto setCount = [&](int16_t n) { std::memcpy(reinterpret_cast<uint8_t*>(&b.list) + 8, &n, 2); };
  const auto dist = reinterpret_cast<uint8_t*>(&b.last) - b.list.value();
  setCount(2);
  EXPECT_EQ(sizditm(&b.list), 16 + dist + 26);
  // Counts whose last pointer lies past the value area, up to the largest.
  for (int16_t n : {int16_t{3}, int16_t{4000}, int16_t{32767}}) {
    setCount(n);
    EXPECT_EQ(sizditm(&b.list), 16) << n;
  }
  setCount(1);
  b.ptrs[0] = &b.list;
  EXPECT_EQ(sizditm(&b.list), 16);
}

}  // namespace
}  // namespace dak
