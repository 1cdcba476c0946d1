// Whether this process serves the current database: a named current
// database and a server's or helper's user-control slot, by user type.
#include <gtest/gtest.h>

#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"

namespace {

using namespace dak;

TEST(CurrentDbIsServerProcess, ByUserTypeOfANamedDatabase) {
  struct Case {
    uint16_t type;
    bool server;
  } cases[] = {{0x0000, false}, {0x0001, false}, {0x0002, true},  {0x0004, true},
               {0x0008, false}, {0x0100, false}, {0x0200, false}, {0x0300, true},
               {0x0400, true},  {0x0500, true},  {0x0600, true},  {0x0700, false},
               {0x0210, false}, {0x0305, true}};
  dbcontext e{};
  e.pdbname = "/db/sports";
  usrctl u{};
  dbcontext* const savedCtx = p_dbcontext;
  usrctl* const savedSlot = pusrctl;
  p_dbcontext = &e;
  pusrctl = &u;
  for (const Case& c : cases) {
    u.uc_usertype = c.type;
    EXPECT_EQ(currentDbIsServerProcess(), c.server) << std::hex << c.type;
  }
  // A server's slot without a named database, or no slot at all: no.
  u.uc_usertype = 0x0002;
  e.pdbname = "";
  EXPECT_FALSE(currentDbIsServerProcess());
  e.pdbname = nullptr;
  EXPECT_FALSE(currentDbIsServerProcess());
  e.pdbname = "/db/sports";
  pusrctl = nullptr;
  EXPECT_FALSE(currentDbIsServerProcess());
  p_dbcontext = nullptr;
  EXPECT_FALSE(currentDbIsServerProcess());
  p_dbcontext = savedCtx;
  pusrctl = savedSlot;
}

}  // namespace
