// The after-image redo and the transaction-log spool are not built yet:
// reached, each must refuse (message 17290 naming what is missing, a
// failure status), never answer as if the note or id were written.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/log/rlai.h"
#include "engine/log/rlbiopen.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/msg/msg.h"
#include "logtest.h"
#include "support/forked.h"
#include "support/testdb.h"

using namespace dak;

namespace {

struct Said {
  int kind;
  int number;
  std::vector<std::string> texts;
};
std::vector<Said> said;

int keep(void*, int kind, const char*, int number, const char*, char*, MsgArgs args) {
  Said s{kind, number, {}};
  for (const MsgArg& a : args)
    if (a.kind() == MsgArg::Kind::Text) s.texts.emplace_back(a.asText());
  said.push_back(s);
  return 0;
}

// Prints each numbered message with its texts, for a forked child.
int show(void*, int, const char*, int number, const char*, char*, MsgArgs args) {
  std::printf("\nMSG %d", number);
  for (const MsgArg& a : args)
    if (a.kind() == MsgArg::Kind::Text) std::printf(" %s", std::string(a.asText()).c_str());
  std::printf("\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

TEST(AfterImageStandins, EachRefusesWithTheUnavailableMessage) {
  dsmContext ctx;
  ctx.msgCallback = reinterpret_cast<dsmVoidFunction>(keep);
  static const uint8_t note[32] = {0, 32, 0, 37};
  struct Case {
    const char* name;
    int (*call)(dsmContext*);
    const char* names;  // a word the refusal must carry
  } cases[] = {
      {"rlairedo", [](dsmContext* c) { return rlairedo(c, note, nullptr, 7); }, "after-image"},
      {"rltlSpool", [](dsmContext* c) { return rltlSpool(c, 12345); }, "transaction log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    said.clear();
    const int rc = c.call(&ctx);
    EXPECT_NE(rc, 0);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].kind, DSM_MSG_NUMBERED);
    EXPECT_EQ(said[0].number, 17290);
    ASSERT_EQ(said[0].texts.size(), 1u);
    EXPECT_NE(said[0].texts[0].find(c.names), std::string::npos) << said[0].texts[0];
    // The message text itself exists in the catalogue and formats the name.
    char buf[512];
    msgp(0, 17290, buf, {said[0].texts[0]});
    EXPECT_NE(std::string(buf).find(said[0].texts[0] + " is not available"), std::string::npos) << buf;
  }
}

// Without a message callback the refusal still fails: the status alone
// must never read as success.
TEST(AfterImageStandins, RefuseWithoutACallback) {
  dsmContext ctx;
  EXPECT_NE(rlairedo(&ctx, nullptr, nullptr, 0), 0);
  EXPECT_NE(rltlSpool(&ctx, 1), 0);
}

// The journal block header's check: a header length up to an extent
// header's 128 bytes with this format's version is taken; a longer one is
// refused (756); a wrong version is refused (752), with 756 too when the
// length is not an extent header's.
TEST(AfterImageHeader, VersionAndLengthChecks) {
  struct Case {
    uint16_t hlen;
    int32_t version;
    int rc, wrongVersion, badHeader;
  } cases[] = {
      {AIB_EXTENT_HLEN, int32_t(AI_VERSION), 0, 0, 0},
      {24, int32_t(AI_VERSION), 0, 0, 0},
      {AIB_EXTENT_HLEN + 1, int32_t(AI_VERSION), 1, 0, 1},
      {AIB_EXTENT_HLEN, int32_t(AI_VERSION) + 1, 1, 1, 0},
      {24, int32_t(AI_VERSION) + 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hlen) + " " + std::to_string(c.version));
    logtest::LogPool lp;
    aiBlockHeader h{};
    h.aib_hlen = c.hlen;
    h.aib_version = c.version;
    lp.p.env.messages.clear();
    EXPECT_EQ(rlaiVersion(lp.p.env.ctx, &h), c.rc);
    EXPECT_EQ(lp.p.env.count(752), c.wrongVersion);
    EXPECT_EQ(lp.p.env.count(756), c.badHeader);
  }
}

// An open for change of a database whose master block has the journal on,
// an online journal enable left unfinished, or the two-phase-commit log on
// reaches the open of a log that is not built: it is a fatal end (17260
// naming what it would open), which the connect answers as its failure,
// never carrying on as if the log were open.
TEST(AfterImageStandins, AnOpenWithTheJournalOrTheTwoPhaseLogOnFails) {
  constexpr int32_t kBlock = 4096;
  struct Case {
    const char* what;
    size_t offset;  // the master block byte set
    uint8_t value;
    const char* names;
  };
  const Case cases[] = {
      {"after-imaging on", offsetof(MSTRBLK, mb_ai) + offsetof(mbAiDates, ainew), 1, "rlaiopn"},
      {"online enable unfinished", offsetof(MSTRBLK, mb_flags) + 1, MBF_ENABLEAI_ONLINE >> 8, "rlaoff"},
      {"two-phase commit on", offsetof(MSTRBLK, mb_lightai), 1, "rltlOpen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daktest::ScratchDir dir;
    const std::string base = dir / "db";
    ASSERT_EQ(daktest::makeTestDb(base, kBlock, {daktest::TestDbArea{6, 1, 5, {16}, 0}, daktest::TestDbArea{7, 1, 5, {64}, 0}}), 0);
    {
      // The byte is set in the structure file's master block (block 1).
      std::fstream f(base + ".d1", std::ios::in | std::ios::out | std::ios::binary);
      ASSERT_TRUE(f);
      f.seekp(std::streamoff(kBlock + c.offset));
      f.put(static_cast<char>(c.value));
    }
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      dsmContext* ctx = nullptr;
      const int rc = daktest::connectPrivateUser(base, "t", 0x3, reinterpret_cast<void (*)()>(&show), nullptr, 0,
                                                 &ctx);
      std::printf("CONNECTED %d\n", rc);
      std::fflush(stdout);
      daktest::childExit(0);
    });
    // The connect's bracket turns the fatal end into its failed status.
    ASSERT_EQ(end.status, 0) << end.out;
    EXPECT_NE(end.out.find("CONNECTED -20033"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find(std::string("MSG 17260 ") + c.names), std::string::npos) << end.out;
  }
}
