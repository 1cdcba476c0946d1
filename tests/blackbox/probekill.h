// Black-box test support: a storage-manager probe killed inside a
// transaction whose change is on disk, as a crash of the machine would
// leave the database.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support/child.h"

namespace daktest {

// Runs `probe` in `work` with `setup` (its lines up to and with the
// private open of the database), then connects, changes a block of area 7
// in a transaction, writes the log and the block (a full checkpoint) and
// kills it with SIGKILL while it holds all that. *killed is what it left.
inline void killInsideATransaction(const std::string& probe, const std::string& work, const std::string& setup,
                                   RunResult* killed) {
  Child p;
  ASSERT_TRUE(p.start({probe}, {{"PATH", "/usr/bin:/bin"}}, work));
  p.feedStdin("usedir " + work + "\n" + setup +
              "connect d 0x3\ntxn d 1\nsetbytes d 7 4 100 0badf00d\ncheckpoint d 1\nhold\n");
  ASSERT_TRUE(p.waitForOutput("holding", kHangMs));
  p.kill(SIGKILL);
  *killed = p.wait();
  ASSERT_EQ(killed->signal, SIGKILL) << all(*killed);
}

}  // namespace daktest
