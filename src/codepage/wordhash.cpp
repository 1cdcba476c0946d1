// Word hashing: sets of distinct words in a caller's word buffer, one
// 528-byte block of 256 bucket heads per set. Blocks come from the general
// pool, are numbered from 1 and never freed; qwhashreset hands them out
// again from the first (wordtab.h).
#include <cstring>

#include "codepage/wordtab.h"
#include "runtime/stpool.h"

namespace dak {

namespace {

struct HashBlock {
  HashBlock* next;
  int32_t number;
  int32_t spare;
  uint16_t heads[256];  // offsets into the word buffer; 0: empty
};
static_assert(sizeof(HashBlock) == kQwHashBlock, "a hash block is 528 bytes");

HashBlock* firstBlock = nullptr;
HashBlock* lastBlock = nullptr;
HashBlock* reuseNext = nullptr;  // the next block qwgethash hands out again
int32_t blockCount = 0;

uint16_t nextOf(const uint8_t* entry) {
  uint16_t v;
  std::memcpy(&v, entry, 2);
  return v;
}

void setNext(uint8_t* entry, uint16_t v) { std::memcpy(entry, &v, 2); }

}  // namespace

int qwgethash() {
  HashBlock* b = reuseNext;
  if (b) {
    reuseNext = b->next;
  } else {
    b = static_cast<HashBlock*>(ST_GET(pgstpool, kQwHashBlock));
    b->next = nullptr;
    b->number = ++blockCount;
    if (lastBlock)
      lastBlock->next = b;
    else
      firstBlock = b;
    lastBlock = b;
  }
  std::memset(b->heads, 0, sizeof b->heads);
  return b->number;
}

void qwhashreset() { reuseNext = firstBlock; }

uint16_t* qwhashptr(int number) {
  for (HashBlock* b = firstBlock; b; b = b->next)
    if (b->number == number) return b->heads;
  return nullptr;
}

int qwhashwd(int number, uint8_t* buffer, uint16_t entry, uint8_t flags) {
  uint16_t* heads = qwhashptr(number);
  if (!heads || entry == 0) return -1;
  uint8_t* e = buffer + entry;
  const uint8_t* word = e + kQwEntryWord;
  uint16_t& head = heads[qwHashFunc(word)];
  uint8_t* last = nullptr;
  for (uint16_t off = head; off; off = nextOf(buffer + off)) {
    uint8_t* o = buffer + off;
    const uint8_t* w = o + kQwEntryWord;
    if (w[0] == word[0] && std::memcmp(w + 1, word + 1, word[0]) == 0) {
      o[2] |= flags;
      return 1;
    }
    last = o;
  }
  setNext(e, 0);
  e[2] = flags;
  if (last)
    setNext(last, entry);
  else
    head = entry;
  return 0;
}

uint8_t qwHashFunc(const uint8_t* word) {
  const unsigned l = word[0];
  const uint8_t* c = word + 1;
  unsigned h;
  switch (l) {
    case 0: h = 0; break;
    case 1: h = l ^ c[0]; break;
    case 2: h = l ^ 2u * c[0] ^ 4u * c[1]; break;
    case 3: h = l ^ 2u * c[0] ^ 4u * c[1] ^ 8u * c[2]; break;
    case 4: h = l ^ 2u * c[0] ^ 4u * c[1] ^ 8u * c[2] ^ 16u * c[3]; break;
    default: h = c[0] ^ 4u * c[1] ^ 8u * c[2] ^ 16u * c[3] ^ 32u * c[4]; break;
  }
  return static_cast<uint8_t>(h);
}

}  // namespace dak
