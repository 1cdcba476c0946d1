// An encrypted database, through the installed executable: this build has
// no key store and no block encryption, so every command refuses it, saying
// why, before anything of it is written (its files keep their bytes, no
// file appears beside them), also when its master block lets it open
// without its key store. The master block is edited with Python's struct.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/child.h"
#include "support/oracle.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;
using daktest::has;

// Its own namespace: the folder's test files are compiled as one unit.
namespace encrypted_test {
namespace {

// The empty seed copied into `dir` with encryption (feature 13) enabled,
// and with `active` active too, the two bitmaps' check values (their set
// bits) kept right; with `withoutKeyStore` the master block's bit that lets
// the database open when its key store cannot be loaded (bit 0 of the byte
// at 32).
void makeEncrypted(const InstallTree& t, const std::string& dir, bool withoutKeyStore, bool active = true) {
  fs::create_directories(dir);
  for (const char* ext : {".db", ".b1", ".d1"}) {
    fs::copy_file(t.path(std::string("empty") + ext), dir + "/empty" + ext,
                  fs::copy_options::overwrite_existing);
    fs::permissions(dir + "/empty" + ext, fs::perms::owner_write, fs::perm_options::add);
  }
  const std::string out = daktest::python(
      "import struct, sys\n"
      "path, keyless, used = sys.stdin.read().split()\n"
      "b = bytearray(open(path, 'rb').read())\n"
      "mb = 4096\n"
      "active, enabled = struct.unpack_from('<QQ', b, mb + 252)\n"
      "if used == '1': active |= 1 << 13\n"
      "enabled |= 1 << 13\n"
      "struct.pack_into('<QQ', b, mb + 252, active, enabled)\n"
      "struct.pack_into('<HH', b, mb + 680, bin(enabled).count('1'), bin(active).count('1'))\n"
      "if keyless == '1': b[mb + 32] |= 1\n"
      "open(path, 'wb').write(b)\n"
      "print('ok')\n",
      dir + "/empty.d1 " + (withoutKeyStore ? "1" : "0") + (active ? " 1" : " 0"));
  ASSERT_EQ(out, "ok\n");
}

std::map<std::string, std::string> snapshot(const std::string& dir) { return daktest::folderBytes(dir); }

// The folder's files after a refusal: the same names, byte for byte.
void expectUnchanged(const std::map<std::string, std::string>& before,
                     const std::map<std::string, std::string>& after) {
  std::string names;
  for (const auto& f : after) names += f.first + " ";
  EXPECT_EQ(after.size(), before.size()) << names;
  for (const auto& [name, bytes] : after) {
    const auto was = before.find(name);
    EXPECT_TRUE(was != before.end()) << name << " is new";
    if (was != before.end()) {
      EXPECT_TRUE(bytes == was->second) << name << " was written";
    }
  }
}

TEST(Encrypted, RefusedBeforeAnythingIsWritten) {
  InstallTree t;
  const std::vector<std::vector<std::string>> commands = {
      {"-C", "describe"}, {"-C", "truncate", "bi"}, {"-C", "biscan"}};
  for (const bool withoutKeyStore : {false, true}) {
    for (const auto& words : commands) {
      SCOPED_TRACE(words.back() + (withoutKeyStore ? " (may open without its key store)" : ""));
      const std::string dir = t.work() + "/enc";
      fs::remove_all(dir);
      makeEncrypted(t, dir, withoutKeyStore);
      const auto before = snapshot(dir);
      std::vector<std::string> argv = {t.exe(), "empty"};
      argv.insert(argv.end(), words.begin(), words.end());
      const RunResult r = daktest::run(argv, t.env(), "", daktest::kHangMs, dir);
      EXPECT_NE(r.status, 0) << all(r);
      // Why: the key store, or the encryption the database needs.
      EXPECT_TRUE(has(all(r), withoutKeyStore ? "(17984)" : "(15568)")) << all(r);
      expectUnchanged(before, snapshot(dir));
    }
  }
}

// Encryption enabled but not yet active, and the key store not needed to
// open: nothing of it is encrypted, but its policies cannot be loaded, so a
// command is refused all the same, saying why (it was refused in silence),
// and before anything is written: a command that opens it for change
// stamped its master block and extents and made its log first.
TEST(Encrypted, EnabledButNotActiveIsRefusedBeforeAnythingIsWritten) {
  InstallTree t;
  const std::vector<std::vector<std::string>> commands = {
      {"-C", "describe"}, {"-C", "biscan"}, {"-C", "truncate", "bi"}, {"-C", "bigrow", "1"}};
  for (const auto& words : commands) {
    SCOPED_TRACE(words[1]);
    const std::string dir = t.work() + "/enabled";
    fs::remove_all(dir);
    makeEncrypted(t, dir, true, false);
    const auto before = snapshot(dir);
    std::vector<std::string> argv = {t.exe(), "empty"};
    argv.insert(argv.end(), words.begin(), words.end());
    const RunResult r = daktest::run(argv, t.env(), "", daktest::kHangMs, dir);
    EXPECT_NE(r.status, 0) << all(r);
    EXPECT_TRUE(has(all(r), "(17984)")) << all(r);
    expectUnchanged(before, snapshot(dir));
  }
}

}  // namespace
}  // namespace encrypted_test
