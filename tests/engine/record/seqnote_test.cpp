// The verifier of the sequence notes read from the log: each code has one
// length, set by its layout (a note of another length would have its
// fields read from the wrong bytes or past its end), and a note of another
// code is no sequence note.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/log/rlnote.h"
#include "engine/record/seq.h"
#include "engine/storage/storagetest.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace seqnote_test {
namespace {

struct Code {
  uint8_t code;
  uint8_t length;  // of its layout: header and body
};
// The layouts: a 32-byte header, then the body's last field's end.
constexpr Code kCodes[] = {{38, 48}, {39, 48}, {40, 56}, {41, 56}, {42, 152}, {43, 208}, {83, 72}};

// The findings of seqNoteVerify on a note of `code` whose length field
// says `length`, the note in a buffer of that length; the error count too.
std::vector<int> verify(sttest::Env& env, uint8_t code, uint8_t length, int* errors) {
  std::vector<uint8_t> note(length, 0);
  std::vector<uint8_t> built(256, 0);
  rlInitNote(built.data(), length, code, 0, 1);
  std::copy(built.begin(), built.begin() + length, note.begin());
  env.messages.clear();
  *errors = 0;
  seqNoteVerify(env.ctx, note.data(), nullptr, 0, nullptr, errors);
  return env.numbers();
}

TEST(SequenceNotes, EachCodeHasItsLayoutsLengthAndAnotherIsSaid) {
  for (const Code& c : kCodes) {
    SCOPED_TRACE(int{c.code});
    sttest::Env env;
    int errors = 0;
    EXPECT_EQ(verify(env, c.code, c.length, &errors), std::vector<int>{});
    EXPECT_EQ(errors, 0);
    for (const int length : {c.length - 8, c.length + 8, 32}) {
      SCOPED_TRACE(length);
      std::vector<int> said = verify(env, c.code, uint8_t(length), &errors);
      ASSERT_FALSE(said.empty());
      EXPECT_EQ(said.front(), 14211);
      const auto* m = env.find(14211);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->args.at(1), "length");
      EXPECT_EQ(m->args.at(2), std::to_string(length));
      EXPECT_EQ(errors, 1);
    }
    // The partial after-image verify runs the header's checks only.
    env.db.utilCommand = 148;
    env.db.utilFinalRow = 149;
    EXPECT_EQ(verify(env, c.code, uint8_t(c.length - 8), &errors), std::vector<int>{});
    EXPECT_EQ(errors, 0);
  }
  // A code of another module handed to this verifier.
  sttest::Env env;
  int errors = 0;
  const std::vector<int> said = verify(env, 37, 48, &errors);
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.front(), 14242);
  EXPECT_EQ(errors, 1);
}

// The name tails of a delete or update note: sound data is taken (the
// tails where their length bytes put them), and data whose lengths do not
// add up to it, a tail without its zero, or data on a note that carries
// none is a finding of the verifier, never read past. Each data buffer is
// exactly as long as the note says.
TEST(SequenceNotes, NameTailsAreHeldToTheNotesData) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    const char* what;
    uint8_t code;
    Bytes data;
    uint32_t dlen;           // the note's data length
    const char* finding;     // null: sound
    long long value;
    uint32_t oldLength, newLength;
  } cases[] = {
      {"delete, no tail", 42, {}, 0, nullptr, 0, 0, 0},
      {"delete, a tail of 8", 42, {8, 't', 'a', 'i', 'l', 'x', 'y', 'z', 0}, 9, nullptr, 0, 8, 0},
      {"delete, tail of only its zero", 42, {1, 0}, 2, nullptr, 0, 1, 0},
      {"delete, length past the data", 42, {200, 'a', 'b', 0}, 4, "data length", 4, 0, 0},
      {"delete, length short of the data", 42, {1, 0, 'x'}, 3, "data length", 3, 0, 0},
      {"delete, tail without its zero", 42, {3, 'a', 'b', 'c'}, 4, "name tail", 0, 0, 0},
      {"delete, data length without data", 42, {}, 5, "data length", 5, 0, 0},
      {"update, both tails", 43, {3, 2, 'a', 'b', 0, 'c', 0}, 7, nullptr, 0, 3, 2},
      {"update, new tail only", 43, {0, 2, 'c', 0}, 4, nullptr, 0, 0, 2},
      {"update, lengths past the data", 43, {3, 2, 'a', 'b', 0, 'c'}, 6, "data length", 6, 0, 0},
      {"update, new length past the data", 43, {0, 250}, 2, "data length", 2, 0, 0},
      {"update, one length byte", 43, {0}, 1, "data length", 1, 0, 0},
      {"update, old tail without its zero", 43, {2, 1, 'a', 'b', 0}, 5, "name tail", 0, 0, 0},
      {"update, new tail without its zero", 43, {1, 2, 0, 'c', 'd'}, 5, "name tail", 1, 0, 0},
      {"assign, which carries none", 38, {4, 0, 0, 0}, 4, "data length", 4, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint8_t length = c.code == 42 ? 152 : c.code == 43 ? 208 : 48;
    std::vector<uint8_t> note(length, 0);
    rlInitNote(note.data(), length, c.code, 0, 1);
    std::unique_ptr<uint8_t[]> data;
    if (!c.data.empty()) {
      data = std::make_unique<uint8_t[]>(c.data.size());
      std::copy(c.data.begin(), c.data.end(), data.get());
    }
    seqNameTails tails;
    const seqDataFault f = seqNoteTails(note.data(), c.dlen, data.get(), &tails);
    sttest::Env env;
    int errors = 0;
    seqNoteVerify(env.ctx, note.data(), nullptr, c.dlen, data.get(), &errors);
    if (!c.finding) {
      EXPECT_EQ(f.what, nullptr);
      EXPECT_EQ(env.numbers(), std::vector<int>{});
      EXPECT_EQ(errors, 0);
      EXPECT_EQ(tails.oldLength, c.oldLength);
      EXPECT_EQ(tails.newLength, c.newLength);
      const uint32_t heads = c.code == 42 ? 1 : 2;
      EXPECT_EQ(tails.oldTail, c.oldLength ? data.get() + heads : nullptr);
      EXPECT_EQ(tails.newTail, c.newLength ? data.get() + heads + c.oldLength : nullptr);
      continue;
    }
    ASSERT_NE(f.what, nullptr);
    EXPECT_EQ(std::string(f.what), c.finding);
    EXPECT_EQ(f.value, c.value);
    const auto* m = env.find(14236);
    ASSERT_NE(m, nullptr) << "the verifier passed the note";
    EXPECT_EQ(m->args.at(1), c.finding);
    EXPECT_EQ(m->args.at(2), std::to_string(c.value));
    EXPECT_EQ(errors, 1);
  }
}

}  // namespace
}  // namespace seqnote_test
}  // namespace dak
