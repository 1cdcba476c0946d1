// Black-box test support: a database made from the installed seed, and the
// bytes a run that must change nothing is compared by.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/child.h"

namespace daktest {

// A copy of the empty seed made in `dir` (created) as `name`, one schema
// area of 4 KiB blocks, its structure description removed again; its path.
inline std::string makeSeededDb(const InstallTree& t, const std::string& dir, const std::string& name) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/" + name + ".st") << "b .\nd \"Schema Area\" .\n";
  EXPECT_EQ(run({t.exe(), "dakstrct", "create", name, name + ".st", "-blocksize", "4096"}, t.env(), "", kHangMs, dir)
                .status,
            0);
  EXPECT_EQ(run({t.exe(), "dakcopy", t.path("empty"), name}, t.env(), "", kHangMs, dir).status, 0);
  std::filesystem::remove(dir + "/" + name + ".st");
  return dir + "/" + name;
}

// Every file in `dir` with its bytes, the database logs aside (every run
// appends its session to one).
inline std::map<std::string, std::string> folderBytesButLogs(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& n : namesIn(dir))
    if (n.size() < 3 || n.substr(n.size() - 3) != ".lg") out[n] = fileBytes(dir + "/" + n);
  return out;
}

}  // namespace daktest
