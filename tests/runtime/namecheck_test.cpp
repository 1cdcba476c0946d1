// Name checks and record chains: schema names (length, characters, reserved
// words), user ids, database-name lengths, the case-blind letter search and
// the two chain routines.
#include "runtime/namecheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/cmdtest.h"

namespace {

using namespace dak;

// Drives the name checkers through run(), which sets up the messages, calls the checker and hands
// back its return code together with the numbers of the messages it raised. The table tests
// compare both, and a msg of 0 there means that no message may appear. The chain test goes past
// run() and calls cht and chh directly on records on its own stack, with ids() turning a chain
// into a list of numbers to compare.
struct Checked {
  int rc;
  std::vector<int> msgs;
};

template <class F>
Checked run(F f) {
  daktest::useBuiltMessagesWithHistory();
  daktest::MsgMark mark;
  daktest::Captured cap;
  // f runs here, while both the mark and the capture are live; msgs stays empty until the mark is
  // read below.
  Checked c{f(), {}};
  cap.take();
  c.msgs = mark.numbers();
  return c;
}

TEST(NameCheck, SchemaNames) {
  struct Case {
    std::string name;
    int flags;
    int rc;
    int msg;
  };
  // The limit is 32: that many letters pass, one more raises 1700 unless CHK_NO_LIMIT is given.
  const std::vector<Case> cases = {
      {"customer", 0, 0, 0},
      {"", 0, 1, 1700},
      {std::string(32, 'a'), 0, 0, 0},
      {std::string(33, 'a'), 0, 1, 1700},
      {std::string(33, 'a'), CHK_NO_LIMIT, 0, 0},
      {"select", 0, 1, 329},
      {"SELECT", CHK_RESERVED_OK, 0, 0},
      {"9lives", 0, 1, 257},
      {"a b", 0, 1, 274},
  };
  for (const Case& c : cases) {
    Checked r = run([&] { return chkname(c.name.c_str(), c.flags, nullptr); });
    EXPECT_EQ(r.rc, c.rc) << c.name;
    if (c.msg)
      EXPECT_EQ(r.msgs, std::vector<int>{c.msg}) << c.name;
    else
      EXPECT_TRUE(r.msgs.empty()) << c.name;
  }
}

TEST(NameCheck, Characters) {
  struct Case {
    const char* name;
    int flags;
    int rc;
    int msg;
  };
  // rc is the one-based place of the first refused character, so "ab'c" gives 3. A bad first
  // character raises 257, a later one 274. An empty text passes here, although chkname refuses it.
  const std::vector<Case> cases = {
      {"_tmp", 0, 1, 257},
      {"_tmp", CHK_LEADING_UNDERSCORE, 0, 0},
      {"a.b", 0, 2, 274},
      {"a.b", CHK_ALLOW_DOT, 0, 0},
      {"cost$-1", 0, 0, 0},
      {"a#$%&-_9", 0, 0, 0},
      {"ab'c", 0, 3, 274},
      {"", 0, 0, 0},
      {"\xe9t\xe9", CHK_ASCII_LETTERS, 1, 257},
  };
  for (const Case& c : cases) {
    Checked r = run([&] { return chknm1(c.name, c.flags); });
    EXPECT_EQ(r.rc, c.rc) << c.name;
    if (c.msg)
      EXPECT_EQ(r.msgs, std::vector<int>{c.msg}) << c.name;
    else
      EXPECT_TRUE(r.msgs.empty()) << c.name;
  }
}

TEST(NameCheck, UserIdsAndDatabaseNames) {
  EXPECT_EQ(run([] { return chkusrid("admin"); }).rc, 0);
  EXPECT_EQ(run([] { return chkusrid("ad min"); }).rc, 0);  // a blank is no control character
  Checked r = run([] { return chkusrid("ad@min"); });
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.msgs, std::vector<int>{274});
  for (const char* bad : {"a#", "a*", "a,", "a!", "a\tb", "a\x1f"}) EXPECT_EQ(run([&] { return chkusrid(bad); }).rc, 1) << bad;

  // The last part has 12 letters and is refused; the 11 letters below pass.
  r = run([] { return utckdbnm("/db/abcdefghijkl", 1, 0); });
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.msgs, std::vector<int>{448});
  EXPECT_EQ(run([] { return utckdbnm("/db/abcdefghijk", 1, 0); }).rc, 0);
  r = run([] { return utckdbnm(nullptr, 1, 0); });
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.msgs, std::vector<int>{300});
  EXPECT_EQ(run([] { return utckdbnm("", 0, 0); }).rc, 0);
  // A last part that is empty names no database, required or not.
  for (const char* noName : {"/db/", "db/", "/", "db//"}) {
    for (int required : {0, 1}) {
      r = run([&] { return utckdbnm(noName, required, 0); });
      EXPECT_EQ(r.rc, 1) << noName;
      EXPECT_EQ(r.msgs, std::vector<int>{300}) << noName;
    }
  }
  // The last argument changes the limit: the same 16 letters pass here and fail in the next check.
  EXPECT_EQ(run([] { return utckdbname("/db/abcdefghijklmnop", 1, 0, "ORA"); }).rc, 0);
  EXPECT_EQ(run([] { return utckdbname("/db/abcdefghijklmnop", 1, 0, "QUORVANE"); }).rc, 1);
}

TEST(NameCheck, ScancFindsTheLetterAboveItsCase) {
  const char* s = "xay";
  // The upper-case letter finds its lower-case twin; the next check shows that the reverse does
  // not hold.
  EXPECT_EQ(scanc(s, 'A'), s + 1);
  EXPECT_EQ(scanc("xAy", 'a'), nullptr);
  EXPECT_EQ(scanc("", 'a'), nullptr);
}

// The link stands first because cht and chh get plain void pointers and know no member names.
struct Rec {
  Rec* next = nullptr;
  int id;
};

std::vector<int> ids(Rec* head) {
  std::vector<int> out;
  for (; head; head = head->next) out.push_back(head->id);
  return out;
}

TEST(NameCheck, Chains) {
  Rec a{nullptr, 1}, b{nullptr, 2}, c{nullptr, 3}, d{nullptr, 4};
  void* head = nullptr;
  cht(&head, &a);
  EXPECT_EQ(head, &a);
  c.next = &d;
  cht(&head, &c);  // the whole chain hanging from c
  EXPECT_EQ(ids(static_cast<Rec*>(head)), (std::vector<int>{1, 3, 4}));
  chh(&head, &b);
  EXPECT_EQ(ids(static_cast<Rec*>(head)), (std::vector<int>{2, 1, 3, 4}));
  cht(&head, nullptr);
  chh(&head, nullptr);
  EXPECT_EQ(ids(static_cast<Rec*>(head)), (std::vector<int>{2, 1, 3, 4}));
}

}  // namespace
