// Pass-phrase records and connect contexts: the field lists' checks, the
// scrambler's key, that no clear text outlives a record (nor its pool), and
// that no length past a record's room is followed.
#include "engine/api/dsmpphr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmuser.h"
#include "engine/env/dbpphr.h"
#include "engine/env/shpool.h"
#include "runtime/alloc.h"

#include <malloc.h>

// Its own namespace: the folder's test files are compiled as one unit.
namespace dsmpphr_test {

namespace {

using namespace dak;

bool contains(const uint8_t* p, size_t n, const std::string& s) {
  return std::search(p, p + n, s.begin(), s.end()) != p + n;
}

// Every record freed while a test watches: whether all its bytes were zero.
std::vector<bool> freedZero;
void watch(const void* memory, size_t bytes) {
  const auto* p = static_cast<const uint8_t*>(memory);
  freedZero.push_back(std::all_of(p, p + bytes, [](uint8_t b) { return b == 0; }));
}

int failingScrambler(uint8_t*, uint32_t, const uint8_t*) { return -1; }

class PassPhrase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dsmContextCreate(&ctx), 0);
    ASSERT_EQ(dbContextInit(ctx), 0);
    freedZero.clear();
    dsmPassPhraseFreed = &watch;
  }
  void TearDown() override {
    dsmPassPhraseFreed = nullptr;
    dbTextScrambler = saved;
    EXPECT_EQ(dsmContextDelete(ctx), 0);
  }
  int setText(dsmPassPhrase* p, const std::string& text) {
    const dsmConnectField f[] = {{DSM_PP_TEXT, int(text.size()), text.data()}};
    return dsmPassPhraseFieldsSet(ctx, p, f, 1);
  }
  std::string clearText(dsmPassPhrase* p, int* rc = nullptr) {
    char buf[64];
    std::memset(buf, 'x', sizeof buf);
    const dsmFieldOut f[] = {{DSM_PP_TEXT, int(sizeof buf), buf}};
    const int r = dsmPassPhraseFieldsGet(ctx, p, f, 1);
    if (rc) *rc = r;
    return r == 0 ? std::string(buf) : std::string();
  }
  uint32_t get32(dsmPassPhrase* p, int id) {
    uint32_t v = 0xdeadbeef;
    const dsmFieldOut f[] = {{id, 4, &v}};
    EXPECT_EQ(dsmPassPhraseFieldsGet(ctx, p, f, 1), 0);
    return v;
  }
  dsmContext* ctx = nullptr;
  dbScrambleFn saved = dbTextScrambler;
};

TEST_F(PassPhrase, TextIsKeptScrambledAndReadBackClearWithItsNul) {
  dsmPassPhrase* p = nullptr;
  ASSERT_EQ(dsmPassPhraseCreate(ctx, nullptr, &p, 10), 0);
  EXPECT_EQ(get32(p, DSM_PP_LENGTH), 10u);  // at creation: the capacity
  EXPECT_EQ(setText(p, "0123456789"), 0);    // capacity 10 takes 10 characters
  EXPECT_EQ(get32(p, DSM_PP_ISSCRAMBLED), 2u);
  EXPECT_FALSE(contains(p->text(), p->capacity, "0123456789"));
  EXPECT_EQ(clearText(p), "0123456789");
  // The buffer must hold the text and its NUL.
  char shortBuf[10];
  const dsmFieldOut tight[] = {{DSM_PP_TEXT, int(sizeof shortBuf), shortBuf}};
  EXPECT_EQ(dsmPassPhraseFieldsGet(ctx, p, tight, 1), DSM_S_FIELD_LENGTH);
  EXPECT_EQ(setText(p, "abcde"), 0);
  EXPECT_EQ(setText(p, "abcdef"), DSM_S_FIELD_LENGTH);  // after 5, 6 is refused
  EXPECT_EQ(clearText(p), "abcde");
  EXPECT_EQ(dsmPassPhraseDelete(ctx, &p), 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(dsmPassPhraseDelete(ctx, &p), 0);  // a null record is accepted
}

TEST_F(PassPhrase, FieldListChecksInTheirOrder) {
  dsmPassPhrase* p = nullptr;
  ASSERT_EQ(dsmPassPhraseCreate(ctx, nullptr, &p, 8), 0);
  const char* t = "pw";
  uint32_t v = 0;
  struct Case {
    int id, length;
    const void* value;
    int want;
  };
  const Case sets[] = {{DSM_FIELD_END, 0, nullptr, 0},  {DSM_PP_TEXT, 0, t, DSM_S_FIELD_LENGTH},
                       {DSM_PP_TEXT, 2, nullptr, DSM_S_FIELD_NULL}, {DSM_PP_LENGTH, 2, t, DSM_S_INVALID_TAG},
                       {DSM_PP_TEXT, 9, t, DSM_S_FIELD_LENGTH},  {DSM_PP_TEXT, 2, t, 0}};
  for (const Case& c : sets) {
    const dsmConnectField f[] = {{c.id, c.length, c.value}};
    EXPECT_EQ(dsmPassPhraseFieldsSet(ctx, p, f, 1), c.want) << c.id << " " << c.length;
  }
  const Case gets[] = {{DSM_PP_LENGTH, 3, &v, DSM_S_FIELD_LENGTH}, {DSM_PP_ISMARKED, 0, &v, DSM_S_FIELD_LENGTH},
                       {DSM_PP_ISMARKED, 4, nullptr, DSM_S_FIELD_NULL}, {7, 4, &v, DSM_S_INVALID_TAG}};
  for (const Case& c : gets) {
    const dsmFieldOut f[] = {{c.id, c.length, const_cast<void*>(c.value)}};
    EXPECT_EQ(dsmPassPhraseFieldsGet(ctx, p, f, 1), c.want) << c.id << " " << c.length;
  }
  dsmPassPhraseDelete(ctx, &p);
}

TEST_F(PassPhrase, FailedScrambleClearsTheRecord) {
  dsmPassPhrase* p = nullptr;
  ASSERT_EQ(dsmPassPhraseCreate(ctx, nullptr, &p, 16), 0);
  ASSERT_EQ(setText(p, "old"), 0);
  dbTextScrambler = &failingScrambler;
  EXPECT_EQ(setText(p, "new"), -1);
  EXPECT_FALSE(contains(p->text(), p->capacity, "new"));
  EXPECT_EQ(get32(p, DSM_PP_ISSCRAMBLED), 0u);
  dbTextScrambler = saved;
  // The cleared record is as new: its whole room can be set again.
  EXPECT_EQ(get32(p, DSM_PP_LENGTH), 16u);
  EXPECT_EQ(setText(p, "0123456789abcdef"), 0);
  EXPECT_EQ(clearText(p), "0123456789abcdef");
  dsmPassPhraseDelete(ctx, &p);
}

// Mend: a scramble of a clear record that fails leaves no clear text:
// the record is cleared as a failed set clears it (text wiped, length back
// to its room, kind 0), with the failure and its message. The pass phrase
// stayed in the clear in a record its owner had asked to hide.
TEST_F(PassPhrase, FailedObfuscateLeavesNoClearText) {
  dsmPassPhrase* p = nullptr;
  ASSERT_EQ(dsmPassPhraseCreate(ctx, nullptr, &p, 16), 0);
  ASSERT_EQ(setText(p, "opensesame"), 0);
  ASSERT_EQ(dsmPassPhraseDeobfuscate(ctx, p), 0);
  ASSERT_TRUE(contains(p->text(), p->capacity, "opensesame"));
  dbTextScrambler = &failingScrambler;
  EXPECT_EQ(dsmPassPhraseObfuscate(ctx, p), -1);
  dbTextScrambler = saved;
  EXPECT_FALSE(contains(p->text(), p->capacity, "opensesame"));
  EXPECT_TRUE(std::all_of(p->text(), p->text() + p->capacity, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(get32(p, DSM_PP_ISSCRAMBLED), 0u);
  EXPECT_EQ(get32(p, DSM_PP_LENGTH), 16u);
  // As new: a text can be set again.
  EXPECT_EQ(setText(p, "again"), 0);
  EXPECT_EQ(clearText(p), "again");
  dsmPassPhraseDelete(ctx, &p);
}

TEST_F(PassPhrase, ScramblingCallsFollowTheRecordsState) {
  // Scrambling a scrambled record, or unscrambling a clear one, leaves it
  // as it is: the scrambler is its own inverse, and applied once more it
  // would leave the clear text in a record marked scrambled.
  struct Case {
    bool startScrambled;
    int (*call)(dsmContext*, dsmPassPhrase*);
  } cases[] = {
      {true, &dsmPassPhraseObfuscate},
      {false, &dsmPassPhraseDeobfuscate},
  };
  for (const Case& c : cases) {
    dsmPassPhrase* p = nullptr;
    ASSERT_EQ(dsmPassPhraseCreate(ctx, nullptr, &p, 16), 0);
    ASSERT_EQ(setText(p, "opensesame"), 0);
    if (!c.startScrambled) {
      ASSERT_EQ(dsmPassPhraseDeobfuscate(ctx, p), 0);
    }
    const std::string before(reinterpret_cast<const char*>(p->text()), p->length);
    EXPECT_EQ(before == "opensesame", !c.startScrambled);
    for (int turn = 1; turn <= 2; ++turn) {
      EXPECT_EQ(c.call(ctx, p), 0) << turn;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->text()), p->length), before) << turn;
      EXPECT_EQ(get32(p, DSM_PP_ISSCRAMBLED) != 0, c.startScrambled) << turn;
    }
    // The turn that does apply still gives the clear text back.
    if (c.startScrambled) {
      EXPECT_EQ(clearText(p), "opensesame");
    } else {
      EXPECT_EQ(dsmPassPhraseObfuscate(ctx, p), 0);
      EXPECT_FALSE(contains(p->text(), p->capacity, "opensesame"));
      EXPECT_EQ(clearText(p), "opensesame");
    }
    dsmPassPhraseDelete(ctx, &p);
  }
}

TEST_F(PassPhrase, EveryFreedRecordIsZero) {
  dsmPassPhrase* heap = nullptr;
  dsmPassPhrase* pooled = nullptr;
  ASSERT_EQ(dsmPassPhraseCreate(ctx, nullptr, &heap, -1), 0);
  EXPECT_EQ(heap->capacity, 2048u);
  dsmPassPhrase* refused = nullptr;
  EXPECT_EQ(dsmPassPhraseCreate(nullptr, ctx->pdbcontext->privPool, &refused, 32), -1);
  EXPECT_EQ(refused, nullptr);  // a pool without a context
  ASSERT_EQ(dsmPassPhraseCreate(ctx, ctx->pdbcontext->privPool, &pooled, 32), 0);
  ASSERT_EQ(setText(heap, "heap secret"), 0);
  ASSERT_EQ(setText(pooled, "pool secret"), 0);
  // The shared copy: a clear record is stored scrambled, then replaced by
  // a longer one (the old record freed).
  dsmPassPhrase* clear = nullptr;
  ASSERT_EQ(dsmPassPhraseCreate(ctx, nullptr, &clear, 40), 0);
  std::memcpy(clear->text(), "short", 5);
  clear->length = 5;
  clear->kind = DSM_PP_CLEAR;
  ASSERT_EQ(dsmPassPhraseShmSet(ctx, clear, nullptr), 0);
  auto* shared = static_cast<dsmPassPhrase*>(shmQPtoP(ctx, ctx->pdbcontext->pdbpub->qpassPhrase));
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->kind, DSM_PP_SCRAMBLED);
  EXPECT_FALSE(contains(shared->text(), shared->length, "short"));
  EXPECT_EQ(dsmPassPhraseShmGet(ctx, nullptr, nullptr), 5 + 24);
  std::memcpy(clear->text(), "a much longer secret", 20);
  clear->length = 20;
  ASSERT_EQ(dsmPassPhraseShmSet(ctx, clear, nullptr), 0);
  EXPECT_EQ(freedZero.size(), 1u);  // the replaced shared record
  dsmPassPhrase* back = nullptr;
  ASSERT_EQ(dsmPassPhraseCreate(ctx, nullptr, &back, 30), 0);
  ASSERT_EQ(dsmPassPhraseShmGet(ctx, back, nullptr), 0);
  EXPECT_EQ(clearText(back), "a much longer secret");
  dsmPassPhrase* tiny = nullptr;
  ASSERT_EQ(dsmPassPhraseCreate(ctx, nullptr, &tiny, 4), 0);
  EXPECT_EQ(dsmPassPhraseShmGet(ctx, tiny, nullptr), DSM_S_BUFFER_TOO_SHORT);
  for (dsmPassPhrase** r : {&heap, &pooled, &clear, &back, &tiny}) dsmPassPhraseDelete(ctx, r);
  dsmPassPhraseRecFree(ctx, ctx->pdbcontext->pdbpub);
  ASSERT_EQ(freedZero.size(), 7u);
  for (size_t i = 0; i < freedZero.size(); ++i) EXPECT_TRUE(freedZero[i]) << "record " << i;
}

int keepNumber(void* data, int, const char*, int number, const char*, char*, MsgArgs) {
  static_cast<std::vector<int>*>(data)->push_back(number);
  return 0;
}

// The shared copy lives in shared memory, which every attached process can
// write: a length past the record's room is damage, and reading by it would
// copy (or hand out) the bytes after the record. Every reader refuses it as
// no pass phrase (-21814), saying why (17905), and copies nothing.
TEST_F(PassPhrase, SharedCopyWithALengthPastItsRoomIsRefused) {
  dsmPassPhrase* src = nullptr;
  ASSERT_EQ(dsmPassPhraseCreate(ctx, nullptr, &src, 8), 0);
  ASSERT_EQ(setText(src, "secret"), 0);
  ASSERT_EQ(dsmPassPhraseShmSet(ctx, src, nullptr), 0);
  auto* shared = static_cast<dsmPassPhrase*>(shmQPtoP(ctx, ctx->pdbcontext->pdbpub->qpassPhrase));
  ASSERT_NE(shared, nullptr);
  ASSERT_EQ(shared->capacity, 6u);
  std::vector<int> seen;
  ctx->msgCallback = reinterpret_cast<dsmVoidFunction>(&keepNumber);
  ctx->msgCallbackData = &seen;
  shared->length = 6 + 40;
  dsmPassPhrase* back = nullptr;
  ASSERT_EQ(dsmPassPhraseCreate(ctx, nullptr, &back, 64), 0);
  EXPECT_EQ(dsmPassPhraseShmGet(ctx, nullptr, nullptr), DSM_S_NO_PASSPHRASE_REC);
  EXPECT_EQ(dsmPassPhraseShmGet(ctx, back, nullptr), DSM_S_NO_PASSPHRASE_REC);
  EXPECT_EQ(get32(back, DSM_PP_LENGTH), 64u);  // nothing copied
  char buf[128];
  EXPECT_EQ(dsmContextGetString(ctx, DSM_TAGCONTEXT_PASSPHRASE, 0, nullptr), DSM_S_NO_PASSPHRASE_REC);
  EXPECT_EQ(dsmContextGetString(ctx, DSM_TAGCONTEXT_PASSPHRASE, int(sizeof buf), buf), DSM_S_NO_PASSPHRASE_REC);
  // A set keeps the old text to put back: it must not copy it by that length.
  EXPECT_EQ(dsmContextSetString(ctx, DSM_TAGCONTEXT_PASSPHRASE, 3, "new"), DSM_S_NO_PASSPHRASE_REC);
  EXPECT_EQ(shared->length, 6u + 40);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 17905), 5);
  // Its own length again: the copy is read as before.
  shared->length = 6;
  ASSERT_EQ(dsmPassPhraseShmGet(ctx, back, nullptr), 0);
  EXPECT_EQ(clearText(back), "secret");
  ctx->msgCallback = nullptr;
  ctx->msgCallbackData = nullptr;
  dsmPassPhraseDelete(ctx, &src);
  dsmPassPhraseDelete(ctx, &back);
  dsmPassPhraseRecFree(ctx, ctx->pdbcontext->pdbpub);
}

// A record whose length passes its room (set by hand, or written over) is
// refused by every call that would read or scramble the text by it:
// nothing past the room is read, written or copied out.
TEST_F(PassPhrase, ALengthPastTheRoomIsNeverFollowed) {
  struct alignas(8) Laid {
    dsmPassPhrase head;
    uint8_t room[8];
    uint8_t after[24];
  } laid{};
  dsmPassPhrase* rec = &laid.head;
  rec->capacity = sizeof laid.room;
  rec->length = sizeof laid.room;
  ASSERT_EQ(setText(rec, "abc"), 0);
  std::memset(laid.after, 0x5a, sizeof laid.after);
  rec->length = sizeof laid.room + sizeof laid.after;
  std::vector<int> seen;
  ctx->msgCallback = reinterpret_cast<dsmVoidFunction>(&keepNumber);
  ctx->msgCallbackData = &seen;
  for (const uint8_t kind : {DSM_PP_CLEAR, DSM_PP_SCRAMBLED}) {
    rec->kind = kind;
    EXPECT_EQ(dsmPassPhraseObfuscate(ctx, rec), -1);
    EXPECT_EQ(dsmPassPhraseDeobfuscate(ctx, rec), -1);
    char buf[64];
    const dsmFieldOut f[] = {{DSM_PP_TEXT, int(sizeof buf), buf}};
    EXPECT_EQ(dsmPassPhraseFieldsGet(ctx, rec, f, 1), DSM_S_FIELD_LENGTH);
    EXPECT_EQ(dsmPassPhraseShmSet(ctx, rec, nullptr), -1);
    EXPECT_EQ(ctx->pdbcontext->pdbpub->qpassPhrase, 0u);
  }
  // Nor is it the limit of a set: the room is.
  EXPECT_EQ(setText(rec, std::string(20, 'z')), DSM_S_FIELD_LENGTH);
  EXPECT_TRUE(std::all_of(std::begin(laid.after), std::end(laid.after), [](uint8_t b) { return b == 0x5a; }));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 17906), 6);
  ctx->msgCallback = nullptr;
  ctx->msgCallbackData = nullptr;
}

// No two texts of the process share a key stream: a caller who knows one
// text in both forms (its own) learns nothing of another one from it, and
// the same text set twice is scrambled apart. Each still reads back clear.
TEST_F(PassPhrase, EachTextIsScrambledUnderAKeyStreamOfItsOwn) {
  const std::string known = "known text 1234", secret = "the secret 5678";
  ASSERT_EQ(known.size(), secret.size());
  dsmPassPhrase* a = nullptr;
  dsmPassPhrase* b = nullptr;
  ASSERT_EQ(dsmPassPhraseCreate(ctx, nullptr, &a, 32), 0);
  ASSERT_EQ(dsmPassPhraseCreate(ctx, nullptr, &b, 32), 0);
  ASSERT_EQ(setText(a, known), 0);
  ASSERT_EQ(setText(b, secret), 0);
  // The key stream the known text gives away, laid over the other text.
  std::string guess(secret.size(), '\0');
  for (size_t i = 0; i < guess.size(); ++i) guess[i] = char(a->text()[i] ^ uint8_t(known[i]) ^ b->text()[i]);
  EXPECT_NE(guess, secret);
  const std::string first(reinterpret_cast<const char*>(b->text()), b->length);
  ASSERT_EQ(setText(b, secret), 0);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(b->text()), b->length), first);
  EXPECT_EQ(clearText(a), known);
  EXPECT_EQ(clearText(b), secret);
  dsmPassPhraseDelete(ctx, &a);
  dsmPassPhraseDelete(ctx, &b);
}

// Heap blocks given back while a test watches, searched for a text.
std::string* wantedText = nullptr;
int blocksWithText = 0;
void searchingFree(void* block) {
  // memmem: the scrambled text has bytes above 0x7f, which a search of
  // unsigned bytes for a (signed) string would never match.
  if (block && wantedText &&
      memmem(block, malloc_usable_size(block), wantedText->data(), wantedText->size()))
    ++blocksWithText;
  std::free(block);
}

// A record rented from a private pool and never deleted goes back with its
// pool's blocks: no byte of its text, clear or scrambled, may be in them.
TEST_F(PassPhrase, ARecordFreedWithItsPoolLeavesNoText) {
  dsmPassPhrase* pooled = nullptr;
  ASSERT_EQ(dsmPassPhraseCreate(ctx, ctx->pdbcontext->privPool, &pooled, 32), 0);
  ASSERT_EQ(setText(pooled, "pool secret"), 0);
  std::string scrambled(reinterpret_cast<const char*>(pooled->text()), pooled->length);
  ASSERT_EQ(dsmPassPhraseDeobfuscate(ctx, pooled), 0);  // as a reader leaves it
  ASSERT_EQ(dbut_utsetmemfunctions(&std::malloc, &std::realloc, &searchingFree), 1);
  for (const std::string& text : {std::string("pool secret"), scrambled}) {
    SCOPED_TRACE(text == scrambled ? "scrambled" : "clear");
    // A second pool, with the record in both forms.
    dsmStoragePool pool{};
    stmInitPool(ctx, &pool, 0, 0);
    dsmPassPhrase* rec = nullptr;
    ASSERT_EQ(dsmPassPhraseCreate(ctx, &pool, &rec, 32), 0);
    std::memcpy(rec->text(), text.data(), text.size());
    rec->length = uint32_t(text.size());
    std::string wanted = text;
    wantedText = &wanted;
    blocksWithText = 0;
    stFree(ctx, &pool);
    wantedText = nullptr;
    EXPECT_EQ(blocksWithText, 0);
  }
  // The context's own pool, freed with the context.
  std::string wanted = "pool secret";
  wantedText = &wanted;
  blocksWithText = 0;
  ASSERT_EQ(dsmContextDelete(ctx), 0);
  ctx = nullptr;
  wantedText = nullptr;
  EXPECT_EQ(blocksWithText, 0);
  dbut_utsetmemfunctions(&std::malloc, &std::realloc, &std::free);
  ASSERT_EQ(dsmContextCreate(&ctx), 0);  // for TearDown
}

// One nonce for the key test's texts: the processes' keys alone differ.
const uint8_t kNonce[DB_SCRAMBLE_NONCE] = {1, 2, 3, 4, 5, 6, 7};

// Scrambles a fixed text in this process and prints it in hex (only when
// the helper variable is set: the key test runs it in fresh processes).
TEST(Scrambler, PrintsAScrambledText) {
  if (!std::getenv("DAK_SCRAMBLE_HELPER")) GTEST_SKIP() << "run by the key test";
  uint8_t text[] = "the same pass phrase";
  ASSERT_EQ(dbTextStringObfuscate(nullptr, text, sizeof text - 1, kNonce), 0);
  std::printf("SCRAMBLED ");
  for (size_t i = 0; i + 1 < sizeof text; ++i) std::printf("%02x", text[i]);
  std::printf("\n");
}

std::string scrambledInFreshProcess() {
  // The child must run the helper case whatever shard this process is:
  // the sharding variables are dropped from its environment.
  const std::string cmd = "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u GTEST_SHARD_STATUS_FILE "
                          "DAK_SCRAMBLE_HELPER=1 /proc/" + std::to_string(getpid()) +
                          "/exe --gtest_filter=Scrambler.PrintsAScrambledText 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return "";
  std::string all;
  char line[512];
  while (std::fgets(line, sizeof line, f)) all += line;
  pclose(f);
  const size_t at = all.find("SCRAMBLED ");
  return at == std::string::npos ? "" : all.substr(at + 10, 40);
}

TEST(Scrambler, EachProcessDrawsItsOwnKeyAndTheScrambleIsItsOwnInverse) {
  const std::string a = scrambledInFreshProcess();
  const std::string b = scrambledInFreshProcess();
  ASSERT_EQ(a.size(), 40u);
  ASSERT_EQ(b.size(), 40u);
  EXPECT_NE(a, b);  // no key is built in: two processes scramble apart
  uint8_t text[] = "the same pass phrase";
  uint8_t copy[sizeof text];
  std::memcpy(copy, text, sizeof text);
  ASSERT_EQ(dbTextStringObfuscate(nullptr, copy, sizeof text - 1, kNonce), 0);
  EXPECT_NE(std::memcmp(copy, text, sizeof text - 1), 0);
  ASSERT_EQ(dbTextStringObfuscate(nullptr, copy, sizeof text - 1, kNonce), 0);
  EXPECT_EQ(std::memcmp(copy, text, sizeof text), 0);
}

TEST(ConnectContext, FieldsSetAndGetByTheirWidths) {
  dsmConnectContext* cc = nullptr;
  ASSERT_EQ(dsmConnectContextCreate(nullptr, &cc), 0);
  const int64_t v8 = 0x1122334455667788;
  const int16_t v2 = 0x1234;
  const uint8_t v1 = 1;
  struct Case {
    int id, length;
    const void* value;
    int want;
  };
  const Case cases[] = {{DSM_CC_USERTYPE, 1, &v2, DSM_S_FIELD_LENGTH}, {DSM_CC_PROMPT, 1, &v1, 0},
                        {DSM_CC_SPARE1, 7, &v8, DSM_S_FIELD_LENGTH},   {DSM_CC_SPARE1, 8, &v8, 0},
                        {DSM_CC_USERTYPE, 2, &v2, 0},                  {0, 8, &v8, DSM_S_INVALID_TAG},
                        {9, 8, &v8, DSM_S_INVALID_TAG},                {DSM_CC_SPARE3, 8, nullptr, DSM_S_FIELD_NULL},
                        {DSM_CC_SPARE3, 0, &v8, DSM_S_FIELD_LENGTH}};
  for (const Case& c : cases) {
    const dsmConnectField f[] = {{c.id, c.length, c.value}};
    EXPECT_EQ(dsmConnectContextFieldsSet(nullptr, cc, f, 1), c.want) << c.id << " " << c.length;
  }
  EXPECT_EQ(cc->spare1, v8);
  EXPECT_EQ(cc->userType, v2);
  EXPECT_EQ(cc->promptAllowed, 1);
  int64_t out8 = 0;
  int16_t out2 = 0;
  const dsmFieldOut gets[] = {{DSM_CC_SPARE1, 8, &out8}, {DSM_CC_USERTYPE, 2, &out2}, {DSM_FIELD_END, 0, nullptr}};
  EXPECT_EQ(dsmConnectContextFieldsGet(nullptr, cc, gets, 3), 0);
  EXPECT_EQ(out8, v8);
  EXPECT_EQ(out2, v2);
  EXPECT_EQ(dsmConnectContextDelete(nullptr, &cc), 0);
  EXPECT_EQ(cc, nullptr);
}

// A pass phrase cut to the limit would be another pass phrase: one past it
// is refused and the field keeps the text it held; a read gives the text
// with its NUL, or refuses a buffer without room for both.
TEST(ConnectContext, PassPhraseTextPastItsLimitIsRefusedAndAnEmptyTextClearsIt) {
  dsmConnectContext* cc = nullptr;
  ASSERT_EQ(dsmConnectContextCreate(nullptr, &cc), 0);
  const std::string atLimit(DSM_CC_TEXT_MAX, 'p');
  const dsmConnectField first[] = {{DSM_CC_PASSPHRASE_TEXT, int(atLimit.size() + 1), atLimit.c_str()}};
  ASSERT_EQ(dsmConnectContextFieldsSet(nullptr, cc, first, 1), 0);
  ASSERT_NE(cc->passPhraseText, nullptr);
  EXPECT_EQ(std::string(cc->passPhraseText), atLimit);
  for (const size_t size : {DSM_CC_TEXT_MAX + 1, size_t(200)}) {
    SCOPED_TRACE(size);
    const std::string longText(size, 'q');
    const dsmConnectField f[] = {{DSM_CC_PASSPHRASE_TEXT, int(longText.size()), longText.c_str()}};
    EXPECT_EQ(dsmConnectContextFieldsSet(nullptr, cc, f, 1), DSM_S_INVALID_TAG_VALUE);
    ASSERT_NE(cc->passPhraseText, nullptr);
    EXPECT_EQ(std::string(cc->passPhraseText), atLimit);
  }
  // A length that ends the text before the limit sets the part it covers.
  const std::string word = "secret-and-more";
  const dsmConnectField part[] = {{DSM_CC_PASSPHRASE_TEXT, 6, word.c_str()}};
  ASSERT_EQ(dsmConnectContextFieldsSet(nullptr, cc, part, 1), 0);
  EXPECT_STREQ(cc->passPhraseText, "secret");
  char small[10];
  const dsmFieldOut tooSmall[] = {{DSM_CC_PASSPHRASE_TEXT, 3, small}};
  EXPECT_EQ(dsmConnectContextFieldsGet(nullptr, cc, tooSmall, 1), DSM_S_FIELD_LENGTH);
  char exact[6];
  const dsmFieldOut noRoomForNul[] = {{DSM_CC_PASSPHRASE_TEXT, int(sizeof exact), exact}};
  EXPECT_EQ(dsmConnectContextFieldsGet(nullptr, cc, noRoomForNul, 1), DSM_S_FIELD_LENGTH);
  char room[7];
  std::memset(room, 'x', sizeof room);
  const dsmFieldOut whole[] = {{DSM_CC_PASSPHRASE_TEXT, int(sizeof room), room}};
  EXPECT_EQ(dsmConnectContextFieldsGet(nullptr, cc, whole, 1), 0);
  EXPECT_STREQ(room, "secret");
  // An empty text clears the field, and the triples after it still apply.
  const uint8_t prompt = 1;
  const dsmConnectField second[] = {{DSM_CC_PASSPHRASE_TEXT, 1, ""}, {DSM_CC_PROMPT, 1, &prompt}};
  ASSERT_EQ(dsmConnectContextFieldsSet(nullptr, cc, second, 2), 0);
  EXPECT_EQ(cc->passPhraseText, nullptr);
  EXPECT_EQ(cc->promptAllowed, 1);
  // A read of the cleared field gives the empty text, not what the buffer held.
  std::memset(room, 'x', sizeof room);
  EXPECT_EQ(dsmConnectContextFieldsGet(nullptr, cc, whole, 1), 0);
  EXPECT_STREQ(room, "");
  dsmConnectContextDelete(nullptr, &cc);
}

}  // namespace

}  // namespace dsmpphr_test
