// The verifiers of the global-transaction and table-lock notes, the feature
// note, the sequence notes and the encryption notes, reached through the
// note table as the log check reaches them: a sound note of each code gives
// no finding, and each damaged field gives exactly its own finding (its
// message, field name and value), the note's display and one count.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/api/fma_format.h"
#include "engine/env/dbcontext.h"
#include "logtest.h"

using namespace dak;
using logtest::LogPool;

namespace noteverify_test {
namespace {

struct Note {
  std::vector<uint8_t> bytes;
  uint32_t dlen;
};

template <typename T>
void put(Note& n, size_t at, T v) {
  std::memcpy(n.bytes.data() + at, &v, sizeof v);
}

// A sound note of `code`: the XID notes name a branch of a 4-byte global id
// and a 2-byte qualifier (their data), user 3, time 10, audit sequence 1.
Note sound(int code) {
  uint32_t len = 0;
  switch (code) {
    case 63: len = 56; break;
    case 64: case 65: case 66: case 67: len = 72; break;
    case 68: len = 64; break;
    case 69: len = 80; break;
    case 77: len = 40; break;
    case 85: len = FMA_NOTE_LENGTH; break;
    case 38: case 39: len = 48; break;
    case 40: case 41: len = 56; break;
    case 42: len = 152; break;
    case 43: len = 208; break;
    case 83: len = 72; break;
    default: len = 64;
  }
  Note n{std::vector<uint8_t>(len), 0};
  rlInitNote(n.bytes.data(), static_cast<uint8_t>(len), static_cast<uint8_t>(code), RL_LOGBI, 1);
  n.bytes[RLN_TRID + 3] = 9;
  auto xid = [&](size_t format) {
    put<int32_t>(n, format, 1);
    put<int32_t>(n, format + 4, 4);
    put<int32_t>(n, format + 8, 2);
    n.dlen = 6;
  };
  switch (code) {
    case 63:
      xid(32);
      put<int16_t>(n, 44, 3);
      put<int32_t>(n, 48, 10);
      put<int32_t>(n, 52, 1);
      break;
    case 64: case 65: case 66: case 67:
      put<int32_t>(n, 32, 2);
      put<int32_t>(n, 36, 1);
      put<int32_t>(n, 40, 0x4000000);
      xid(44);
      put<int16_t>(n, 56, 3);
      put<int16_t>(n, 58, 2);
      put<int32_t>(n, 60, 10);
      put<int32_t>(n, 64, 1);
      break;
    case 68:
      put<int32_t>(n, 36, 5);
      put<int32_t>(n, 40, 10);
      put<int32_t>(n, 44, 1);
      xid(48);
      put<int16_t>(n, 60, 3);
      break;
    case 69:
      put<int32_t>(n, 40, 10);
      n.bytes[52] = 1;
      xid(56);
      put<int16_t>(n, 68, 3);
      break;
    case 77:
      n.bytes[RLN_OPBYTE] = 1;
      put<int32_t>(n, 32, 0x7001);
      put<int16_t>(n, 36, -16384);
      break;
    case 85:
      put<int32_t>(n, FMAN_ID, 3);
      put<int16_t>(n, FMAN_OP, 1);
      break;
  }
  return n;
}

// Runs the row's verifier; the count it leaves.
int verify(LogPool& lp, const Note& n) {
  lp.p.env.messages.clear();
  int errors = -1;
  const uint8_t* data = nullptr;
  std::vector<uint8_t> bytes(n.dlen, 0x41);
  if (n.dlen) data = bytes.data();
  prldisp[rlNoteCode(n.bytes.data())].verifyFn(lp.p.as(0), n.bytes.data(), nullptr, n.dlen, data, &errors);
  return errors;
}

// The one-line displays of notes among the messages.
int shownLines(const LogPool& lp) {
  int n = 0;
  for (const auto& m : lp.p.env.messages) n += m.number == 0 && m.format == "%L%s %s";
  return n;
}

struct Damage {
  int code;
  size_t at;      // the field changed (0: none)
  int width;      // 1, 2 or 4 bytes
  int32_t value;
  int dlen;       // the data length instead of the sound one (-1: keep)
  int number;     // the finding
  const char* field;
  long long shown;
};

const Damage kDamage[] = {
    {63, 0, 0, 0, 5, 14211, "dlen", 5},
    {63, 32, 4, -1, -1, 14211, "formatID", -1},
    {63, 36, 4, 65, 67, 14211, "gtrid_length", 65},
    {63, 40, 4, 0, 4, 14211, "bqual_length", 0},
    {63, 44, 2, -1, -1, 14148, "usernum", -1},
    {63, 48, 4, -5, -1, 14211, "timestamp", -5},
    {63, 52, 4, -1, -1, 14211, "auditSequence", -1},
    {64, 32, 4, 6, -1, 14211, "prev_state", 6},
    {65, 32, 4, 1, -1, 14211, "prev_state", 1},
    {66, 36, 4, 11, -1, 14211, "prev_operation", 11},
    {67, 36, 4, 0, -1, 14211, "prev_operation", 0},
    {64, 0, 0, 0, 7, 14211, "gtrid_length", 4},  // the data does not hold the ids
    {65, 44, 4, -1, -1, 14211, "formatID", -1},
    {66, 48, 4, 65, 67, 14211, "gtrid_length", 65},
    {67, 52, 4, 65, 69, 14211, "bqual_length", 65},
    {64, 56, 2, -2, -1, 14148, "usernum", -2},
    {65, 58, 2, 3, -1, 14148, "schemaChange", 3},
    {66, 60, 4, -1, -1, 14211, "timestamp", -1},
    {67, 64, 4, -1, -1, 14211, "auditSequence", -1},
    {68, 32, 4, 5, -1, 14211, "flags", 5},
    {68, 36, 4, 6, -1, 14211, "prev_state", 6},
    {68, 40, 4, 0, -1, 14211, "prev_operation", 0},
    {68, 0, 0, 0, 7, 14211, "gtrid_length", 4},
    {68, 48, 4, -1, -1, 14211, "formatID", -1},
    {68, 52, 4, 0, 2, 14211, "gtrid_length", 0},
    {68, 56, 4, 65, 69, 14211, "bqual_length", 65},
    {68, 60, 2, -1, -1, 14148, "usernum", -1},
    {68, 44, 4, -1, -1, 14211, "auditSequence", -1},
    {69, 40, 4, -1, -1, 14211, "timestamp", -1},
    {69, 0, 0, 0, 0, 14211, "gtrid_length", 4},
    {69, 56, 4, -1, -1, 14211, "formatID", -1},
    {69, 60, 4, 65, 67, 14211, "gtrid_length", 65},
    {69, 64, 4, 0, 4, 14211, "bqual_length", 0},
    {69, 68, 2, -1, -1, 14148, "usernum", -1},  // 16-bit, as in every other XA note
    {69, 36, 4, -1, -1, 14211, "rlcounter", -1},
    {69, 32, 4, -1, -1, 14211, "xaction", -1},
    {69, 52, 1, 4, -1, 14208, "accrej", 4},
    {77, RLN_OPBYTE, 1, 0, -1, 14148, "rlOpcode", 0},
    {77, 32, 4, 0x7002, -1, 14211, "lockMode", 0x7002},
    {77, 36, 2, -209, -1, 14148, "objectNum", -209},
    {77, 36, 2, -16385, -1, 14148, "objectNum", -16385},
    {85, FMAN_ID, 4, -1, -1, 14236, "featureId", -1},
};

// The sound note of the code with the damage done.
Note damaged(const Damage& d) {
  Note n = sound(d.code);
  if (d.width == 1) n.bytes[d.at] = static_cast<uint8_t>(d.value);
  if (d.width == 2) put<int16_t>(n, d.at, static_cast<int16_t>(d.value));
  if (d.width == 4) put<int32_t>(n, d.at, d.value);
  if (d.dlen >= 0) n.dlen = uint32_t(d.dlen);
  return n;
}

TEST(NoteVerifiers, SoundNotesPassAndEachDamagedFieldIsItsOwnFinding) {
  LogPool lp;
  for (int code : {38, 39, 40, 41, 42, 43, 63, 64, 65, 66, 67, 68, 69, 77, 83, 85, 88}) {
    SCOPED_TRACE(prldisp[code].name);
    EXPECT_EQ(verify(lp, sound(code)), 0);
    EXPECT_TRUE(lp.p.env.messages.empty()) << lp.p.env.messages.front().number;
  }
  // A forced abort names no branch: no lengths, no data.
  Note forced = sound(69);
  forced.bytes[52] = 3;
  for (size_t at : {56, 60, 64}) put<int32_t>(forced, at, 0);
  forced.dlen = 0;
  EXPECT_EQ(verify(lp, forced), 0);
  for (const Damage& d : kDamage) {
    SCOPED_TRACE(std::string(prldisp[d.code].name) + " " + d.field);
    EXPECT_EQ(verify(lp, damaged(d)), 1);
    ASSERT_EQ(lp.p.env.count(d.number), 1);
    EXPECT_EQ(lp.p.env.find(d.number)->args,
              (std::vector<std::string>{"AiVerify", d.field, std::to_string(d.shown), prldisp[d.code].name}));
    EXPECT_EQ(shownLines(lp), 1);  // the note is shown
  }
}

// A note whose fixed length is not its code's is one finding, and the
// fields of one cut short are not read (a short note's bytes past its
// length are never taken for fields). A code the verifier does not know
// is said, never passed as sound.
TEST(NoteVerifiers, LengthsAndForeignCodes) {
  LogPool lp;
  struct Case {
    int code;
    uint32_t length;
    int number;
  };
  const Case lengths[] = {{63, 52, 14211}, {64, 76, 14211}, {68, 36, 14211}, {69, 72, 14211}, {77, 36, 14211},
                          {85, 40, 14236}, {38, 40, 14211}, {42, 150, 14211}, {43, 216, 14211}, {83, 64, 14211}};
  for (const Case& c : lengths) {
    SCOPED_TRACE(std::string(prldisp[c.code].name) + " " + std::to_string(c.length));
    Note n = sound(c.code);
    // Damaged fields past the shorter length, which must not be read.
    n.bytes.resize(std::max<size_t>(n.bytes.size(), c.length) + 8, 0xff);
    n.bytes[RLN_LEN] = static_cast<uint8_t>(c.length);
    EXPECT_EQ(verify(lp, n), 1);
    ASSERT_EQ(lp.p.env.count(c.number), 1);
    EXPECT_EQ(lp.p.env.find(c.number)->args,
              (std::vector<std::string>{"AiVerify", "length", std::to_string(c.length), prldisp[c.code].name}));
  }
  struct Foreign {
    rlVerifyFn fn;
    int code;
    int number;
  };
  const Foreign foreign[] = {{prldisp[63].verifyFn, 70, 14149}, {prldisp[63].verifyFn, 62, 14149},
                             {prldisp[85].verifyFn, 84, 14237}, {prldisp[38].verifyFn, 84, 14242}};
  for (const Foreign& f : foreign) {
    SCOPED_TRACE(f.code);
    Note n = sound(f.code);
    lp.p.env.messages.clear();
    int errors = -1;
    f.fn(lp.p.as(0), n.bytes.data(), nullptr, 0, nullptr, &errors);
    EXPECT_EQ(errors, 1);
    ASSERT_EQ(lp.p.env.count(f.number), 1);
    EXPECT_EQ(lp.p.env.find(f.number)->args, (std::vector<std::string>{std::to_string(f.code)}));
    EXPECT_EQ(shownLines(lp), 1);
  }
}

// In the partial after-image verify only the header is checked; the
// header's own findings are still counted.
TEST(NoteVerifiers, ThePartialAfterImageVerifyChecksTheHeaderOnly) {
  LogPool lp;
  dbcontext* db = lp.p.as(0)->pdbcontext;
  db->utilCommand = 148;
  db->utilFinalRow = 149;
  for (const Damage& d : kDamage) {
    SCOPED_TRACE(std::string(prldisp[d.code].name) + " " + d.field);
    Note n = damaged(d);
    std::memset(n.bytes.data() + RLN_TRID, 0xff, 4);  // trid -1: the header's two findings
    EXPECT_EQ(verify(lp, n), 2);
    EXPECT_EQ(lp.p.env.count(d.number), 0);
  }
  // The full verify (final row 151) checks the fields.
  db->utilFinalRow = 151;
  EXPECT_EQ(verify(lp, [] {
              Note n = sound(63);
              put<int32_t>(n, 32, -1);
              return n;
            }()),
            1);
}


// ---- the log-control verifier ------------------------------------------------

// A log-control note of `code` with header trid 9, `fixed` bytes long.
Note logNote(int code, uint32_t fixed) {
  Note n{std::vector<uint8_t>(fixed), 0};
  rlInitNote(n.bytes.data(), static_cast<uint8_t>(fixed), static_cast<uint8_t>(code), RL_LOGBI | RL_PHY, 1);
  n.bytes[RLN_TRID + 3] = 9;
  return n;
}

// The 14220 to 14223 findings of one verify: each message's field name.
std::vector<std::string> fieldFindings(const LogPool& lp) {
  std::vector<std::string> v;
  for (const auto& m : lp.p.env.messages)
    if (m.number >= 14220 && m.number <= 14223 && m.args.size() == 4) v.push_back(m.args[1] + "=" + m.args[2]);
  return v;
}

// The transaction notes carry their trid in the header and again at byte
// 32; redo refuses one whose copies differ, or whose fixed length does not
// hold what its function reads (the second copy: 36 bytes; the begin notes
// read on to the last transaction number at 46: 50 bytes). The verifier
// reports exactly those notes, so that a log it passes is one redo takes.
TEST(LogNoteVerifier, ReportsTheTransactionNotesRedoRefuses) {
  LogPool lp;
  const struct {
    int code;
    uint32_t need;
  } codes[] = {{RL_TBGN, 50}, {RL_GTBGN, 50}, {RL_TEND, 36}, {RL_RCOMM, 36},
               {RL_TABRT, 36}, {RL_CTEND, 36}, {RL_RTEND, 36}};
  for (const auto& c : codes) {
    ASSERT_EQ(prldisp[c.code].verifyFn, rlLogNoteVerify);
    const std::string name = prldisp[c.code].name;
    const struct {
      const char* what;
      uint32_t fixed;
      int32_t body;
      std::vector<std::string> findings;
    } cases[] = {
        {"sound", 64, 9, {}},
        {"just long enough", c.need, 9, {}},
        {"the body names another", 64, 8, {"trid=8"}},
        {"the body names none", 64, 0, {"trid=0"}},
        {"too short for what its function reads", c.need - 1, 9, {"length=" + std::to_string(c.need - 1)}},
        {"the header alone", 32, 0, {"length=32"}},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(name + ": " + k.what);
      Note n = logNote(c.code, k.fixed);
      if (k.fixed >= 36) put<int32_t>(n, 32, k.body);
      EXPECT_EQ(verify(lp, n), 0) << "the header is sound: nothing counted";
      EXPECT_EQ(fieldFindings(lp), k.findings);
      EXPECT_EQ(lp.p.env.count(14224), 0);
      const auto* m = lp.p.env.find(14221);
      if (!k.findings.empty()) {
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->args[0], "AiVerify");
        EXPECT_EQ(m->args[3], name);
        EXPECT_EQ(shownLines(lp), 1) << "the finding shows the note";
      }
    }
  }
}

// A physical backout's end names where it stopped in the log: any offset
// of the largest log block (16 KiB) is sound, one past it is not.
TEST(LogNoteVerifier, ABackoutEndMayNameAnyOffsetOfTheLargestLogBlock) {
  LogPool lp;
  const struct {
    uint32_t offset;
    bool finding;
  } cases[] = {{24, false}, {8192, false}, {8193, false}, {12000, false},
               {16384, false}, {16385, true}, {0xFFFFFFFFu, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    Note n = logNote(RL_PBKEND, 52);
    for (int i = 0; i < 4; ++i) n.bytes[48 + i] = static_cast<uint8_t>(c.offset >> (24 - 8 * i));
    verify(lp, n);
    EXPECT_EQ(fieldFindings(lp),
              c.finding ? std::vector<std::string>{"rlvalueOffset=" + std::to_string(c.offset)}
                        : std::vector<std::string>{});
  }
}

// In the partial after-image verify the log-control notes get the header's
// checks alone, as every other row's notes do.
TEST(LogNoteVerifier, ThePartialAfterImageVerifyChecksTheHeaderOnly) {
  LogPool lp;
  dbcontext* db = lp.p.as(0)->pdbcontext;
  Note logop = logNote(70, 56);  // area 0, type 0: two findings in the full verify
  Note end = logNote(RL_TEND, 64);
  put<int32_t>(end, 32, 8);  // a second trid that differs
  Note tl = logNote(61, 34);  // both bytes shown in the full verify
  const struct {
    const char* what;
    const Note& note;
    size_t findings;
  } cases[] = {{"logical-operation start", logop, 2}, {"end note", end, 1}, {"log switch", tl, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db->utilCommand = 148;
    db->utilFinalRow = 151;
    verify(lp, c.note);
    EXPECT_EQ(fieldFindings(lp).size(), c.findings) << "the full verify checks the fields";
    db->utilFinalRow = 149;
    Note bad = c.note;
    std::memset(bad.bytes.data() + RLN_TRID, 0xff, 4);  // trid -1: the header's two findings
    EXPECT_EQ(verify(lp, bad), 2);
    EXPECT_EQ(fieldFindings(lp), std::vector<std::string>{});
    EXPECT_EQ(lp.p.env.count(14224), 0);
  }
  db->utilCommand = 0;
  db->utilFinalRow = 0;
}

}  // namespace
}  // namespace noteverify_test
