// The verifier of the sequence notes read from the log: each code has one
// length, set by its layout (a note of another length would have its
// fields read from the wrong bytes or past its end), and a note of another
// code is no sequence note.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace seqnote_test
}  // namespace dak
