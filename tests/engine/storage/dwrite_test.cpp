// The double-write file: a session that ends without closing leaves in
// <db>.dw the image of every block it wrote; the next open for change
// writes the newest image of each block back before anything reads it, so
// a block whose write the power cut short (its start new, its end not) is
// whole again. The file is read here with Python's struct and zlib, not
// with the engine's reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/env/dbenv.h"
#include "engine/storage/bkdw.h"
#include "engine/storage/bkdw_format.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bmpool.h"
#include "support/child.h"
#include "support/forked.h"
#include "support/oracle.h"
#include "support/testdb.h"
#include "storagetest.h"

namespace fs = std::filesystem;

// Its own namespace: the folder's test files are compiled as one unit.
namespace dwrite_test {

namespace {

constexpr uint32_t kFullOpen = 0x1 | dak::DBOPEN_FULL | dak::DBOPEN_NOREPLCHECK;

// An open that ends without its close, as a killed or powered-off process.
void crashAfterOpen(const std::string& base) {
  daktest::ForkedEnd end = daktest::forkChild([&] {
    daktest::TestDbConnection conn(base, kFullOpen);
    CHILD_CHECK(conn.status() == 0);
    std::fflush(stdout);
    std::_Exit(0);
  });
  ASSERT_EQ(end.status, 0) << end.out;
}

struct DwEntry {
  long long seq, offset;
  int length;
  std::string path, image;  // the image in hex
  std::string recorded;     // the name as the entry holds it
};

// The sound entries of the file, as Python reads the documented layout; a
// name "./NAME" is the database folder's file NAME.
std::vector<DwEntry> readDw(const std::string& path) {
  const std::string out = daktest::python(
      "import os, struct, sys, zlib\n"
      "p = sys.stdin.read().strip()\n"
      "b = open(p, 'rb').read()\n"
      "at = 512\n"
      "while at + 296 <= len(b):\n"
      "    e = b[at:]\n"
      "    if e[:4] != b'DKDW':\n"
      "        at += 512; continue\n"
      "    ver, plen, seq, off, n, crc = struct.unpack('>HHqqiI', e[4:32])\n"
      "    size = (296 + n + 511) // 512 * 512\n"
      "    if ver != 1 or n < 512 or n & (n - 1) or at + size > len(b) or \\\n"
      "       zlib.crc32(e[:28] + e[32:296 + n]) != crc:\n"
      "        at += 512; continue\n"
      "    name = e[40:40 + plen].decode()\n"
      "    full = os.path.dirname(p) + name[1:] if name.startswith('./') else name\n"
      "    print(seq, off, n, full, e[296:296 + n].hex(), name)\n"
      "    at += size\n",
      path);
  std::vector<DwEntry> v;
  std::istringstream in(out);
  DwEntry e;
  while (in >> e.seq >> e.offset >> e.length >> e.path >> e.image >> e.recorded) v.push_back(e);
  return v;
}

// The newest entry of each block.
std::map<std::pair<std::string, long long>, DwEntry> newest(const std::vector<DwEntry>& v) {
  std::map<std::pair<std::string, long long>, DwEntry> m;
  for (const DwEntry& e : v) {
    auto& slot = m[{e.path, e.offset}];
    if (slot.path.empty() || slot.seq < e.seq) slot = e;
  }
  return m;
}

std::string blockHex(const std::string& path, long long offset, int length) {
  return daktest::python(
             "import sys\n"
             "p, o, n = sys.stdin.read().split()\n"
             "f = open(p, 'rb'); f.seek(int(o)); print(f.read(int(n)).hex())\n",
             path + " " + std::to_string(offset) + " " + std::to_string(length))
      .substr(0, size_t(length) * 2);
}

// Puts `byte` over the second half of a block: a write whose end never
// reached the disk.
void tearBlock(const std::string& path, long long offset, int length, int byte) {
  daktest::python(
      "import sys\n"
      "p, o, n, c = sys.stdin.read().split()\n"
      "f = open(p, 'r+b'); f.seek(int(o) + int(n) // 2); f.write(bytes([int(c)]) * (int(n) // 2))\n",
      path + " " + std::to_string(offset) + " " + std::to_string(length) + " " + std::to_string(byte));
}

std::map<std::string, std::string> filesOf(const std::string& dir) {
  std::map<std::string, std::string> m;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The database log takes the refusal's lines.
    if (e.is_regular_file() && !name.ends_with(".lg") && !name.ends_with(".lk"))
      m[name] = daktest::fileBytes(e.path().string());
  }
  return m;
}

bool has(const std::vector<int>& v, int n) { return std::find(v.begin(), v.end(), n) != v.end(); }

// The big-endian number of `n` bytes at `p`, as the file stores its fields.
uint64_t big(const uint8_t* p, int n = 8) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// In a child connected to the database: a copy of the buffer of block 2 of
// data area 7, which a test changes into made-up buffers of the same
// extent (its offset and image its own).
dak::bktbl bufferToCopy(dak::dsmContext* ctx) {
  uint8_t* block = nullptr;
  const dak::QP q = dak::bmLocateBuffer2(ctx, 7, int64_t{2} << 5, dak::BM_SHARE, &block, nullptr, nullptr);
  CHILD_CHECK(q != 0);
  const dak::bktbl b = *dak::bmBuf(ctx, q);
  CHILD_CHECK(b.bt_qftbl != nullptr);
  return b;
}

}  // namespace

// A crash leaves the file; each block it names, torn at its middle, is
// written whole again by the next open (17720) before anything reads it,
// the file goes, and a clean close leaves none either.
TEST(DoubleWrite, ABlockTornByThePowerIsWrittenWholeAgainAtTheNextOpen) {
  daktest::ScratchDir dir;
  const std::string base = dir / "dw";
  ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
  {
    daktest::TestDbConnection conn(base, kFullOpen);
    ASSERT_EQ(conn.status(), 0);
  }
  EXPECT_FALSE(fs::exists(base + ".dw")) << "a clean close left the double-write file";
  crashAfterOpen(base);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(fs::exists(base + ".dw"));
  const auto blocks = newest(readDw(base + ".dw"));
  ASSERT_FALSE(blocks.empty());
  for (const auto& [where, e] : blocks) {
    ASSERT_GE(e.offset, e.length) << e.path;
    tearBlock(e.path, e.offset, e.length, 0x5a);
    ASSERT_NE(blockHex(e.path, e.offset, e.length), e.image);
  }
  // The restore alone: the open that runs it writes blocks of its own.
  ASSERT_EQ(dak::bkdwRestore(nullptr, base), 0);
  for (const auto& [where, e] : blocks)
    EXPECT_EQ(blockHex(e.path, e.offset, e.length), e.image) << e.path << " at " << e.offset;
  EXPECT_FALSE(fs::exists(base + ".dw"));
  {
    daktest::TestDbConnection again(base, kFullOpen);
    EXPECT_EQ(again.status(), 0);
    EXPECT_FALSE(has(again.messages(), 17720));
  }
  // The open for change runs it and says so.
  crashAfterOpen(base);
  if (HasFatalFailure()) return;
  {
    daktest::TestDbConnection conn(base, kFullOpen);
    EXPECT_EQ(conn.status(), 0);
    EXPECT_TRUE(has(conn.messages(), 17720)) << ::testing::PrintToString(conn.messages());
  }
  // A file whose every entry was cut short writes nothing back, so it says
  // nothing of blocks written again.
  crashAfterOpen(base);
  if (HasFatalFailure()) return;
  daktest::python(
      "import sys\n"
      "p = sys.stdin.read().strip()\n"
      "b = bytearray(open(p, 'rb').read())\n"
      "for at in range(512, len(b) - 300, 512):\n"
      "    if b[at:at + 4] == b'DKDW': b[at + 300] ^= 0xff\n"
      "open(p, 'wb').write(b)\n",
      base + ".dw");
  ASSERT_TRUE(fs::exists(base + ".dw"));
  ASSERT_TRUE(readDw(base + ".dw").empty());
  daktest::TestDbConnection conn(base, kFullOpen);
  EXPECT_EQ(conn.status(), 0);
  EXPECT_FALSE(has(conn.messages(), 17720)) << ::testing::PrintToString(conn.messages());
}

// A close that is not clean (status 2: an open refused before its log was
// open ends so) retires the file when every write in place of the run was
// whole: the file then protects nothing, and kept, it made the next open
// say that the session had ended before its close (17720). One whose write
// in place did not finish whole keeps it, and the next open mends the block.
TEST(DoubleWrite, AnUncleanCloseRetiresTheFileUnlessAWriteInPlaceWasCutShort) {
  daktest::ScratchDir dir;
  const std::string base = dir / "dw";
  ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "every write whole" : "a write cut short");
    {
      daktest::TestDbConnection conn(base, kFullOpen);
      ASSERT_EQ(conn.status(), 0);
      dak::dsmContext* ctx = conn.ctx();
      dak::bktbl buf = bufferToCopy(ctx);
      std::vector<uint8_t> img(buf.bt_pblk, buf.bt_pblk + 1024);
      buf.bt_pblk = img.data();
      dak::bkdwProtect(ctx, &buf);
      dak::bkdwDone(ctx, whole);
      ASSERT_TRUE(fs::exists(base + ".dw"));
      conn.disconnect(2);
    }
    EXPECT_EQ(fs::exists(base + ".dw"), !whole);
    daktest::TestDbConnection next(base, kFullOpen);
    EXPECT_EQ(next.status(), 0);
    EXPECT_EQ(has(next.messages(), 17720), !whole) << ::testing::PrintToString(next.messages());
  }
}

// What the open refuses, changing nothing: a file the entries name that is
// no extent of this database (17721), entries of a session that the files
// no longer show, because they were put back from a copy (17723): the
// structure file put back, or only the structure file and the double-write
// file while the extents went on to a later session (its date shows in
// their headers), and a double-write file that is no plain file (17721).
// An entry whose own write was cut short (its CRC wrong) is passed over:
// its block keeps what it holds.
TEST(DoubleWrite, WhatTheRestoreRefusesOrPassesOver) {
  enum Kind { kOtherDatabase, kOtherSession, kExtentsMovedOn, kNotAFile, kEntryCutShort, kPastTheEnd, kTwoSizes };
  const std::pair<const char*, Kind> cases[] = {{"a block past its file's end", kPastTheEnd},
                                                {"two block sizes for one file", kTwoSizes},
                                                {"a file of another database", kOtherDatabase},
                                                {"files put back from a copy", kOtherSession},
                                                {"extents of a later session", kExtentsMovedOn},
                                                {"a folder for the file", kNotAFile},
                                                {"an entry cut short", kEntryCutShort}};
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    daktest::ScratchDir dir;
    const std::string base = dir / "dw";
    ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
    const std::string other = dir / "other";
    ASSERT_EQ(daktest::makeObjectDb(other, 1024, daktest::typeOneAreas()), 0);
    fs::create_directory(dir / "kept");
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.is_regular_file() && e.path().filename().string().rfind("dw", 0) == 0)
        fs::copy_file(e.path(), dir / "kept" / e.path().filename());
    crashAfterOpen(base);
    if (HasFatalFailure()) return;
    const auto entries = readDw(base + ".dw");
    ASSERT_FALSE(entries.empty());
    const DwEntry& first = entries.front();
    int refusal = 0;
    switch (kind) {
      case kOtherDatabase: {
        // The first entry names the other database's file at the same place.
        ASSERT_EQ(first.path.substr(0, base.size()), base);
        const std::string theirs = other + first.path.substr(base.size());
        ASSERT_TRUE(fs::exists(theirs)) << theirs;
        // Made in the same second: its creation dates told apart.
        daktest::python(
            "import struct, sys\n"
            "f = open(sys.stdin.read().strip(), 'r+b'); f.seek(24)\n"
            "a, b = struct.unpack('=II', f.read(8)); f.seek(24); f.write(struct.pack('=II', a + 1, b + 1))\n",
            theirs);
        daktest::python(
            "import struct, sys, zlib\n"
            "p, theirs = sys.stdin.read().split()\n"
            "b = bytearray(open(p, 'rb').read())\n"
            "at = 512\n"
            "while b[at:at + 4] != b'DKDW': at += 512\n"
            "n = struct.unpack('>i', b[at + 24:at + 28])[0]\n"
            "t = theirs.encode()\n"
            "b[at + 6:at + 8] = struct.pack('>H', len(t))\n"
            "b[at + 40:at + 296] = t + bytes(256 - len(t))\n"
            "b[at + 28:at + 32] = struct.pack('>I', zlib.crc32(bytes(b[at:at + 28] + b[at + 32:at + 296 + n])))\n"
            "open(p, 'wb').write(b)\n",
            base + ".dw " + theirs);
        ASSERT_EQ(readDw(base + ".dw").front().path, theirs);
        refusal = 17721;
        break;
      }
      case kOtherSession:
        for (const auto& e : fs::directory_iterator(dir / "kept"))
          fs::copy_file(e.path(), dir / e.path().filename(), fs::copy_options::overwrite_existing);
        refusal = 17723;
        break;
      case kExtentsMovedOn: {
        // The structure file and the double-write file as the crash left
        // them (a copy of the database's folder, its extents elsewhere),
        // put back after a later session mended, changed and closed the
        // database: the images are older than what the extents hold.
        const std::string crashed = dir / "crashed";
        fs::create_directory(crashed);
        for (const char* ext : {".db", ".dw"}) fs::copy_file(base + ext, crashed + "/dw" + ext);
        {
          daktest::TestDbConnection later(base, kFullOpen);
          ASSERT_EQ(later.status(), 0);
        }
        ASSERT_FALSE(fs::exists(base + ".dw"));
        for (const char* ext : {".db", ".dw"})
          fs::copy_file(crashed + "/dw" + ext, base + ext, fs::copy_options::overwrite_existing);
        refusal = 17723;
        break;
      }
      case kNotAFile:
        fs::rename(base + ".dw", dir / "moved.dw");
        fs::create_directory(base + ".dw");
        refusal = 17721;
        break;
      case kEntryCutShort:
        break;
      case kPastTheEnd: {
        // The first entry moved to the block just past its file's end: no
        // block was ever written there (an extension is flushed before
        // its blocks are used), and writing it would grow the file.
        const auto end = fs::file_size(first.path);
        daktest::python(
            "import struct, sys, zlib\n"
            "p, end = sys.stdin.read().split()\n"
            "b = bytearray(open(p, 'rb').read())\n"
            "at = 512\n"
            "while b[at:at + 4] != b'DKDW': at += 512\n"
            "n = struct.unpack('>i', b[at + 24:at + 28])[0]\n"
            "b[at + 16:at + 24] = struct.pack('>q', int(end))\n"
            "b[at + 28:at + 32] = struct.pack('>I', zlib.crc32(bytes(b[at:at + 28] + b[at + 32:at + 296 + n])))\n"
            "open(p, 'wb').write(b)\n",
            base + ".dw " + std::to_string(end));
        ASSERT_EQ(readDw(base + ".dw").front().offset, static_cast<long long>(end));
        refusal = 17920;
        break;
      }
      case kTwoSizes:
        // A newer entry for the first entry's block with half its length
        // and other bytes: written back, it would tear the block itself.
        daktest::python(
            "import struct, sys, zlib\n"
            "p = sys.stdin.read().strip()\n"
            "b = bytearray(open(p, 'rb').read())\n"
            "at = 512\n"
            "while b[at:at + 4] != b'DKDW': at += 512\n"
            "n = struct.unpack('>i', b[at + 24:at + 28])[0] // 2\n"
            "e = bytearray(b[at:at + 296]) + bytes([0x77]) * n\n"
            "e[8:16] = struct.pack('>q', 1 << 40)\n"
            "e[24:28] = struct.pack('>i', n)\n"
            "e[28:32] = struct.pack('>I', zlib.crc32(bytes(e[:28] + e[32:])))\n"
            "e += bytes(-len(e) % 512)\n"
            "b += bytes(-len(b) % 512) + e\n"
            "open(p, 'wb').write(b)\n",
            base + ".dw");
        ASSERT_EQ(readDw(base + ".dw").back().length, first.length / 2);
        refusal = 17721;
        break;
    }
    if (kind == kEntryCutShort) {
      // Every entry of one block cut short (the one furthest into its
      // file: not the master block, without which nothing opens); the
      // block itself torn.
      const auto blocks = newest(entries);
      auto pick = blocks.begin();
      for (auto it = blocks.begin(); it != blocks.end(); ++it)
        if (it->first.second > pick->first.second) pick = it;
      const DwEntry& victim = pick->second;
      daktest::python(
          "import sys\n"
          "p, path, off = sys.stdin.read().split()\n"
          "b = bytearray(open(p, 'rb').read())\n"
          "at = 512\n"
          "while at + 296 <= len(b):\n"
          "    if b[at:at + 4] == b'DKDW' and b[at + 40:at + 40 + len(path)] == path.encode() and \\\n"
          "       int.from_bytes(b[at + 16:at + 24], 'big') == int(off):\n"
          "        b[at + 300] ^= 0xff\n"
          "    at += 512\n"
          "open(p, 'wb').write(b)\n",
          base + ".dw " + victim.recorded + " " + std::to_string(victim.offset));
      tearBlock(victim.path, victim.offset, victim.length, 0x33);
      const std::string torn = blockHex(victim.path, victim.offset, victim.length);
      const size_t left = readDw(base + ".dw").size();
      ASSERT_LT(left, entries.size());
      EXPECT_EQ(dak::bkdwRestore(nullptr, base), 0);
      EXPECT_EQ(blockHex(victim.path, victim.offset, victim.length), torn);
      for (const auto& [where, e] : blocks) {
        if (where != pick->first) {
          EXPECT_EQ(blockHex(e.path, e.offset, e.length), e.image);
        }
      }
      continue;
    }
    const auto before = filesOf(dir.path());
    {
      daktest::TestDbConnection conn(base, kFullOpen);
      EXPECT_NE(conn.status(), 0);
      EXPECT_TRUE(has(conn.messages(), refusal)) << ::testing::PrintToString(conn.messages());
    }
    const auto after = filesOf(dir.path());
    for (const auto& [file, bytes] : before) {
      const auto it = after.find(file);
      EXPECT_TRUE(it != after.end() && it->second == bytes) << "the refused open changed " << file;
    }
    for (const auto& [file, bytes] : after) EXPECT_TRUE(before.count(file)) << "the refused open made " << file;
    EXPECT_FALSE(fs::exists(base + ".lk")) << "the refused open left its lock file";
  }
}

// A database's folder copied whole after a crash (a copy kept before the
// recovery): the copy's file names the copy's extents, so its restore mends
// the copy and never writes into the original, which may have moved on
// since.
TEST(DoubleWrite, TheFileOfACopiedFolderMendsTheCopyNotTheOriginal) {
  daktest::ScratchDir dir;
  const fs::path one = dir / "one";
  const fs::path two = dir / "two";
  fs::create_directory(one);
  const std::string base = (one / "dw").string();
  ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
  crashAfterOpen(base);
  if (HasFatalFailure()) return;
  fs::copy(one, two, fs::copy_options::recursive);
  const std::string copy = (two / "dw").string();
  const auto blocks = newest(readDw(copy + ".dw"));
  ASSERT_FALSE(blocks.empty());
  // Each block by its file's name, in the copy and in the original.
  auto in = [](const fs::path& folder, const std::string& path) {
    return (folder / fs::path(path).filename()).string();
  };
  std::map<std::pair<std::string, long long>, std::string> original;
  for (const auto& [where, e] : blocks) {
    tearBlock(in(two, e.path), e.offset, e.length, 0x5a);
    // The original's block moved on (torn another way, as a stand-in).
    tearBlock(in(one, e.path), e.offset, e.length, 0x11);
    original[where] = blockHex(in(one, e.path), e.offset, e.length);
  }
  ASSERT_EQ(dak::bkdwRestore(nullptr, copy), 0);
  for (const auto& [where, e] : blocks) {
    EXPECT_EQ(blockHex(in(two, e.path), e.offset, e.length), e.image) << in(two, e.path) << " at " << e.offset;
    EXPECT_EQ(blockHex(in(one, e.path), e.offset, e.length), original[where])
        << "the copy's restore wrote into " << in(one, e.path);
  }
  EXPECT_TRUE(fs::exists(base + ".dw")) << "the copy's restore took the original's file";
}

// A copied folder's file whose names pass through a parent folder
// ("./../one/NAME" from the copy reaches the original, whose extents carry
// the same dates and session): refused (17901) before any file is opened
// or written, in the copy and in the original alike. No entry written here
// holds such a name: an extent path with ".." steps is recorded plain.
TEST(DoubleWrite, AnEntryThroughAParentFolderIsRefusedBeforeAnyWrite) {
  const std::pair<const char*, const char*> cases[] = {
      {"./../one/NAME", "up from the folder"},
      {"./sub/../../one/NAME", "up past a folder inside it"},
      {"TWO/../one/NAME", "a whole path with a step up"},
  };
  for (const auto& [form, name] : cases) {
    SCOPED_TRACE(name);
    daktest::ScratchDir dir;
    const fs::path one = dir / "one";
    const fs::path two = dir / "two";
    fs::create_directory(one);
    const std::string base = (one / "dw").string();
    ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
    crashAfterOpen(base);
    if (HasFatalFailure()) return;
    fs::copy(one, two, fs::copy_options::recursive);
    fs::create_directory(two / "sub");
    const std::string copy = (two / "dw").string();
    const auto entries = readDw(copy + ".dw");
    ASSERT_FALSE(entries.empty());
    for (const DwEntry& e : entries) ASSERT_EQ(e.recorded.rfind("./", 0), 0u) << e.recorded;
    // Every entry renamed by the form, its CRC made good again.
    daktest::python(
        "import struct, sys, zlib\n"
        "p, form, two = sys.stdin.read().split()\n"
        "b = bytearray(open(p, 'rb').read())\n"
        "at = 512\n"
        "while at + 296 <= len(b):\n"
        "    if b[at:at + 4] != b'DKDW':\n"
        "        at += 512; continue\n"
        "    plen, n = struct.unpack('>H', b[at + 6:at + 8])[0], struct.unpack('>i', b[at + 24:at + 28])[0]\n"
        "    name = b[at + 40:at + 40 + plen].decode()[2:]\n"
        "    t = form.replace('TWO', two).replace('NAME', name).encode()\n"
        "    b[at + 6:at + 8] = struct.pack('>H', len(t))\n"
        "    b[at + 40:at + 296] = t + bytes(256 - len(t))\n"
        "    b[at + 28:at + 32] = struct.pack('>I', zlib.crc32(bytes(b[at:at + 28] + b[at + 32:at + 296 + n])))\n"
        "    at += (296 + n + 511) // 512 * 512\n"
        "open(p, 'wb').write(b)\n",
        copy + ".dw " + form + " " + two.string());
    const auto renamed = readDw(copy + ".dw");
    ASSERT_EQ(renamed.size(), entries.size());
    ASSERT_NE(renamed.front().recorded.find(".."), std::string::npos) << renamed.front().recorded;
    // The original's blocks moved on since (torn another way, as a
    // stand-in): a restore through the names would write them back.
    for (const auto& [where, e] : newest(entries)) tearBlock((one / fs::path(e.path).filename()).string(), e.offset, e.length, 0x11);
    const auto before1 = filesOf(one.string()), before2 = filesOf(two.string());
    {
      daktest::TestDbConnection conn(copy, kFullOpen);
      EXPECT_NE(conn.status(), 0);
      EXPECT_TRUE(has(conn.messages(), 17901)) << ::testing::PrintToString(conn.messages());
    }
    EXPECT_EQ(filesOf(one.string()), before1) << "the copy's restore wrote into the original";
    EXPECT_EQ(filesOf(two.string()), before2) << "the refused restore changed the copy";
    EXPECT_FALSE(fs::exists(copy + ".lk")) << "the refused open left its lock file";
  }
}

// The writer's side: an extent path with "." or ".." steps (as a structure
// file's "./../x" resolves) is recorded without them, "./NAME" when the
// file lies in the database's folder and its whole path when it lies
// outside, so that no sound entry is refused as one through a parent.
TEST(DoubleWrite, ExtentPathsWithStepsAreRecordedPlain) {
  daktest::ScratchDir dir;
  const std::string base = dir / "dw";
  ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
  const std::string folder = dir.path();
  const std::string inside = folder + "/sub/.././dw_7.d1", outside = folder + "/../elsewhere/x_7.d1";
  daktest::ForkedEnd end = daktest::forkChild([&] {
    daktest::TestDbConnection conn(base, kFullOpen);
    CHILD_CHECK(conn.status() == 0);
    dak::dsmContext* ctx = conn.ctx();
    const dak::bktbl model = bufferToCopy(ctx);
    std::vector<uint8_t> img(model.bt_pblk, model.bt_pblk + 1024);
    for (const std::string& p : {inside, outside}) {
      dak::bkExtentDesc x = *model.bt_qftbl;
      std::string path = p;
      x.qpath = path.data();
      dak::bktbl buf = model;
      buf.bt_qftbl = &x;
      buf.bt_pblk = img.data();
      dak::bkdwProtect(ctx, &buf);
      dak::bkdwDone(ctx, true);
    }
    std::fflush(stdout);
    std::_Exit(0);
  });
  ASSERT_EQ(end.status, 0) << end.out;
  std::vector<std::string> names;
  for (const DwEntry& e : readDw(base + ".dw")) names.push_back(e.recorded);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "./dw_7.d1");
  EXPECT_EQ(names.back(), fs::path(folder).parent_path().string() + "/elsewhere/x_7.d1");
}

// An entry holds a name of 255 bytes at most. An extent whose name is
// longer (its whole path, outside the database's folder) had it cut: after
// a crash the restore opened the cut name, another file or none, and
// refused the open, or wrote the images into the extent that name is. Its
// write is refused before anything of it is written, the open that finds
// such an extent is refused before it writes at all.
TEST(DoubleWrite, AnExtentWhoseNameDoesNotFitAnEntryIsNeverRecordedCut) {
  daktest::ScratchDir dir;
  const std::string base = dir / "dw";
  ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
  crashAfterOpen(base);
  if (HasFatalFailure()) return;
  std::string deep = fs::path(dir.path()).parent_path().string() + "/";
  while (deep.size() < 300) deep += std::string(100, 'e') + "/";
  const std::string outside = deep + "x_7.d1";
  ASSERT_GT(outside.size(), dak::BKDW_PATH_FIELD);
  daktest::ForkedEnd end = daktest::forkChild([&] {
    daktest::TestDbConnection conn(base, kFullOpen);
    CHILD_CHECK(conn.status() == 0);
    dak::dsmContext* ctx = conn.ctx();
    ctx->msgCallback = reinterpret_cast<dak::dsmVoidFunction>(
        +[](void*, int, const char*, int number, const char*, char*, dak::MsgArgs) {
          std::printf("\nMSG %d\n", number);
          std::fflush(stdout);
          return 0;
        });
    const dak::bktbl model = bufferToCopy(ctx);
    std::vector<uint8_t> img(model.bt_pblk, model.bt_pblk + 1024);
    dak::bkExtentDesc x = *model.bt_qftbl;
    std::string path = outside;
    x.qpath = path.data();
    dak::bktbl buf = model;
    buf.bt_qftbl = &x;
    buf.bt_pblk = img.data();
    dak::bkdwProtect(ctx, &buf);
    dak::bkdwDone(ctx, true);
    std::printf("\nPROTECTED\n");
    std::fflush(stdout);
    std::_Exit(0);
  });
  EXPECT_EQ(end.out.find("PROTECTED"), std::string::npos) << end.out;
  EXPECT_NE(end.status, 0);
  EXPECT_NE(end.out.find("MSG 17969"), std::string::npos) << end.out;

  // The open that finds such an extent among its areas refuses the file
  // before it is opened or anything is written.
  end = daktest::forkChild([&] {
    daktest::TestDbConnection conn(base, kFullOpen);
    CHILD_CHECK(conn.status() == 0);
    dak::dsmContext* ctx = conn.ctx();
    ctx->msgCallback = reinterpret_cast<dak::dsmVoidFunction>(
        +[](void*, int, const char*, int number, const char*, char*, dak::MsgArgs) {
          std::printf("\nMSG %d\n", number);
          std::fflush(stdout);
          return 0;
        });
    dak::bkExtentDesc* x = nullptr;
    dak::bkAreaDesc* d = nullptr;
    CHILD_CHECK(dak::bkAreaFtblGet(ctx, 7, &x, &d) == 0);
    std::string path = outside;
    char* kept = x->qpath;
    x->qpath = path.data();
    dak::bkdwClose(ctx);
    std::printf("\nOPEN %d\n", dak::bkdwOpen(ctx));
    x->qpath = kept;
    std::fflush(stdout);
    std::_Exit(0);
  });
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_NE(end.out.find("MSG 17969\n\nOPEN -1"), std::string::npos) << end.out;
  for (const DwEntry& e : readDw(base + ".dw"))
    EXPECT_NE(outside.rfind(e.recorded, 0), 0u) << "an entry names the cut path " << e.recorded;
}

// Watches the double-write file's writes and flushes in a child: an entry
// may overwrite another only once a flushed header's pass start has spent
// it, or a crash between the two leaves the spent entry's neighbours
// counted with nothing to say they are spent.
namespace wrapwatch {
int dwFd = -1;
uint64_t writtenPass = 1, durablePass = 1;
std::map<int64_t, uint64_t> slots;  // byte offset of an entry: its sequence
int overwrites = 0, unspent = 0;

int write(dak::dsmContext* ctx, dak::iotbl* io, dak::bkIoCounters* c, int64_t block, void* buffer, int count,
          int shift) {
  const std::string path = io->path;
  if (path.size() > 3 && path.ends_with(".dw")) {
    dwFd = io->fd;
    const auto* b = static_cast<const uint8_t*>(buffer);
    const int64_t at = block << shift;
    if (at == 0) {
      writtenPass = big(b + dak::BKDW_HDR_OFF_PASS, 8);
    } else {
      for (int64_t o = 0; o < (int64_t(count) << shift);) {
        const uint64_t seq = big(b + o + 8, 8);
        const auto n = int32_t(big(b + o + 24, 4));
        if (auto it = slots.find(at + o); it != slots.end()) {
          ++overwrites;
          if (it->second >= durablePass) ++unspent;
        }
        slots[at + o] = seq;
        o += dak::bkdwEntrySize(n);
      }
    }
  }
  return dak::bkioWriteBuffered(ctx, io, c, block, buffer, count, shift);
}

int sync(int fd) {
  const int rc = ::fdatasync(fd);
  if (rc == 0 && fd == dwFd) durablePass = writtenPass;
  return rc;
}
}  // namespace wrapwatch

// The ring wraps once its next entries would pass its end: the data files
// are flushed, so every entry before the wrap is spent, and new entries
// overwrite the oldest from the start. A pass shorter than the one before
// leaves that one's last entries in place behind it. Three checkpoints'
// batches, each written in place after it: the first fills the ring almost
// whole and ends with block B; the second wraps, B first; the third wraps
// again, overwrites B's second entry, not B's first, and leaves B out.
// After a crash the restore must leave every block as its last write left
// it, B included, not bring back B's first image from before two wraps;
// and no entry is overwritten before a flushed header has spent it.
TEST(DoubleWrite, EntriesSpentByAWrapAreNeverWrittenBack) {
  daktest::ScratchDir dir;
  const std::string base = dir / "dw";
  ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
  const std::string extent = daktest::extentPath(base, 7, 1);
  constexpr int32_t kLen = 1024;
  const int64_t perPass = (dak::BKDW_CAPACITY - dak::BKDW_HEADER_SIZE) / dak::bkdwEntrySize(kLen);
  const int64_t first = perPass - 2;  // block kB last
  const int64_t second = perPass / 5;  // kB first
  const int64_t third = perPass - second / 2;
  constexpr int64_t kBase = 4096;  // blocks past what the database uses
  const int64_t kB = first - 1;
  // Batches: block numbers (from kBase), in order.
  std::vector<std::vector<int64_t>> batches(3);
  for (int64_t n = 0; n < first; ++n) batches[0].push_back(n);
  batches[1].push_back(kB);
  for (int64_t n = 0; int64_t(batches[1].size()) < second; ++n)
    if (n != kB) batches[1].push_back(n);
  for (int64_t n = 0; int64_t(batches[2].size()) < third; ++n)
    if (n != kB) batches[2].push_back(n);
  // Each write's image: its block and batch throughout.
  auto image = [](int64_t block, int batch) {
    std::vector<uint8_t> v(kLen);
    for (int i = 0; i < kLen; ++i) v[size_t(i)] = uint8_t(block * 31 + batch * 101 + i);
    std::memcpy(v.data(), &block, sizeof block);
    return v;
  };
  daktest::ForkedEnd end = daktest::forkChild([&] {
    dak::bkioFunctions.writeBuffered = wrapwatch::write;
    dak::bkioFunctions.sync = wrapwatch::sync;
    daktest::TestDbConnection conn(base, kFullOpen);
    CHILD_CHECK(conn.status() == 0);
    dak::dsmContext* ctx = conn.ctx();
    const dak::bktbl model = bufferToCopy(ctx);
    const int fd = ::open(extent.c_str(), O_WRONLY);
    CHILD_CHECK(fd >= 0);
    for (int k = 0; k < 3; ++k) {
      std::vector<dak::bktbl> bufs;
      std::vector<std::vector<uint8_t>> images;
      for (int64_t n : batches[size_t(k)]) {
        images.push_back(image(n, k));
        bufs.push_back(model);
        bufs.back().bt_offset = (kBase + n) * kLen;
      }
      std::vector<dak::bktbl*> ptrs;
      for (size_t i = 0; i < bufs.size(); ++i) {
        bufs[i].bt_pblk = images[i].data();
        ptrs.push_back(&bufs[i]);
      }
      dak::bkdwStage(ctx, ptrs.data(), ptrs.size());
      for (size_t i = 0; i < bufs.size(); ++i)
        CHILD_CHECK(::pwrite(fd, images[i].data(), kLen, bufs[i].bt_offset) == kLen);
      dak::bkdwUnstage(ctx);
    }
    ::close(fd);
    CHILD_CHECK(wrapwatch::overwrites > 0);
    CHILD_CHECK(wrapwatch::unspent == 0);
    std::fflush(stdout);
    std::_Exit(0);
  });
  ASSERT_EQ(end.status, 0) << end.out;
  // The entries as written: B's first one is still in the file, its second
  // overwritten.
  size_t ofB = 0;
  for (const DwEntry& e : readDw(base + ".dw"))
    if (e.offset == (kBase + kB) * kLen) ++ofB;
  ASSERT_EQ(ofB, 1u) << "the batches did not leave the entries this test is about";
  ASSERT_EQ(dak::bkdwRestore(nullptr, base), 0);
  std::vector<uint8_t> got(kLen);
  const int fd = ::open(extent.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (int64_t n = 0; n < first; ++n) {
    const int last = (n == kB || n >= third) ? (n == kB ? 1 : 0) : 2;
    ASSERT_EQ(::pread(fd, got.data(), kLen, (kBase + n) * kLen), kLen);
    EXPECT_TRUE(got == image(n, last)) << "block " << n << " is not as its last write left it";
  }
  ::close(fd);
}

// A power-loss model of the ring. A child runs a random mix of
// checkpoint-like batches (staged, then each image written in place through
// the extent's own I/O table, so that the engine's data flushes cover it)
// and single protected writes, over a small set of blocks, long enough for
// the ring to wrap several times with passes of different lengths. Every
// write and flush of the double-write file and of the extent is journaled.
// Then, for many points of the journal, the files are laid out as a power
// loss there leaves them (what a flush made durable, plus none, all, a
// random choice of the writes after the file's last flush, or the newest of
// the extent's torn at 512 bytes) and restored: every block must be whole
// (one of the images written of it), never older than what its last
// durable write in place, or its whole content before the restore, held.
namespace ringmodel {
constexpr int32_t kLen = 1024;
constexpr int kShift = 10;
constexpr int64_t kBase = 4096;  // blocks past what the database uses
constexpr int64_t kBlocks = 1600;
enum : uint8_t { kDw = 0, kExtent = 1 };
enum : uint8_t { kWrite = 0, kSync = 1 };

struct Event {
  uint8_t kind, file;
  int64_t at;
  std::string bytes;
};

// The child's journal.
bool recording = false;
int dwFd = -1;
dak::iotbl* extentIo = nullptr;
std::vector<Event> events;

int write(dak::dsmContext* ctx, dak::iotbl* io, dak::bkIoCounters* c, int64_t block, void* buffer, int count,
          int shift) {
  const std::string path = io->path;
  const bool dw = path.size() > 3 && path.ends_with(".dw");
  if (dw) dwFd = io->fd;
  if (recording && (dw || io == extentIo))
    events.push_back({kWrite, dw ? kDw : kExtent, block << shift,
                      std::string(static_cast<const char*>(buffer), size_t(count) << shift)});
  return dak::bkioWriteBuffered(ctx, io, c, block, buffer, count, shift);
}

// The model decides what a flush made durable: nothing is flushed for real.
int sync(int fd) {
  if (recording && fd == dwFd) events.push_back({kSync, kDw, 0, {}});
  if (recording && extentIo && fd == extentIo->fd) events.push_back({kSync, kExtent, 0, {}});
  return 0;
}

int noSync(int) { return 0; }

// The image of version `v` (from 1) of block `b`: the pair repeated, so
// that every 512-byte unit names both and a mix of two writes shows.
std::vector<uint8_t> image(int64_t b, uint64_t v) {
  std::vector<uint8_t> img(kLen);
  for (int i = 0; i < kLen; i += 16) {
    std::memcpy(img.data() + i, &b, 8);
    std::memcpy(img.data() + i + 8, &v, 8);
  }
  return img;
}

// The version a block's bytes are a whole image of: 0 all zeros (never
// written), -1 none (torn, or another block's).
int64_t versionOf(int64_t b, const uint8_t* p) {
  int64_t named = 0;
  uint64_t v = 0;
  std::memcpy(&named, p, 8);
  std::memcpy(&v, p + 8, 8);
  // The 16 bytes repeat throughout (each byte equals the one 16 on).
  if (std::memcmp(p, p + 16, kLen - 16) != 0) return -1;
  if (named == 0 && v == 0) return 0;
  return named == b && v > 0 ? int64_t(v) : -1;
}

void put(std::ofstream& out, const void* p, size_t n) { out.write(static_cast<const char*>(p), std::streamsize(n)); }
template <typename T>
void putv(std::ofstream& out, T v) {
  put(out, &v, sizeof v);
}
template <typename T>
T getv(std::ifstream& in) {
  T v{};
  in.read(reinterpret_cast<char*>(&v), sizeof v);
  return v;
}

// A buffer of `model`'s extent for block `b` of the range, holding `img`.
dak::bktbl bufferAt(const dak::bktbl& model, int64_t b, std::vector<uint8_t>& img) {
  dak::bktbl buf = model;
  buf.bt_offset = (kBase + b) * kLen;
  buf.bt_pblk = img.data();
  return buf;
}

// In a child, as bkWrite writes a data block: its image protected, then
// written in place through `io`.
void writeProtected(dak::dsmContext* ctx, dak::iotbl* io, dak::bktbl* buf) {
  dak::bkdwProtect(ctx, buf);
  CHILD_CHECK(dak::bkioWrite(ctx, io, nullptr, buf->bt_offset >> kShift, buf->bt_pblk, 1, kShift,
                             dak::BKIO_BUFFERED) == 1);
  dak::bkdwDone(ctx, true);
}

// The child: the random sequence, journaled to `journal` with the file's
// and the blocks' bytes as they were when it began.
void runSequence(const std::string& base, const std::string& journal, uint64_t seed) {
  dak::bkioFunctions.writeBuffered = write;
  dak::bkioFunctions.sync = sync;
  daktest::TestDbConnection conn(base, kFullOpen);
  CHILD_CHECK(conn.status() == 0);
  dak::dsmContext* ctx = conn.ctx();
  const dak::bktbl model = bufferToCopy(ctx);
  extentIo = dak::bkIOTableGet(ctx, model.bt_qftbl, "ringmodel");
  CHILD_CHECK(extentIo != nullptr && extentIo->fd > 0);
  const std::string dwStart = daktest::fileBytes(base + ".dw");
  std::string regionStart(size_t(kBlocks * kLen), '\0');
  CHILD_CHECK(::pread(extentIo->fd, regionStart.data(), regionStart.size(), kBase * kLen) >= 0);
  recording = true;
  std::mt19937_64 rng(seed);
  auto below = [&](int64_t n) { return int64_t(rng() % uint64_t(n)); };
  const int64_t perPass = (dak::BKDW_CAPACITY - dak::BKDW_HEADER_SIZE) / dak::bkdwEntrySize(kLen);
  std::vector<int64_t> order(kBlocks);
  for (int64_t i = 0; i < kBlocks; ++i) order[size_t(i)] = i;
  uint64_t version = 0;
  int64_t entries = 0;
  while (entries < perPass * 9 / 2) {
    if (below(4) != 0) {
      // A checkpoint's batch of distinct blocks: mostly small, some large.
      const int64_t n = below(10) < 7 ? 1 + below(600) : 800 + below(kBlocks - 800 + 1);
      for (int64_t i = 0; i < n; ++i) std::swap(order[size_t(i)], order[size_t(i + below(kBlocks - i))]);
      std::vector<std::vector<uint8_t>> imgs;
      std::vector<dak::bktbl> bufs;
      for (int64_t i = 0; i < n; ++i) imgs.push_back(image(order[size_t(i)], ++version));
      for (int64_t i = 0; i < n; ++i) bufs.push_back(bufferAt(model, order[size_t(i)], imgs[size_t(i)]));
      std::vector<dak::bktbl*> ptrs;
      for (dak::bktbl& b : bufs) ptrs.push_back(&b);
      dak::bkdwStage(ctx, ptrs.data(), ptrs.size());
      // A staged image takes no entry of its own.
      for (dak::bktbl& b : bufs) writeProtected(ctx, extentIo, &b);
      dak::bkdwUnstage(ctx);
      entries += n;
    } else {
      // A run of single protected writes (a page writer's, an eviction's).
      for (int64_t k = 1 + below(12); k > 0; --k) {
        const int64_t b = below(kBlocks);
        std::vector<uint8_t> img = image(b, ++version);
        dak::bktbl buf = bufferAt(model, b, img);
        writeProtected(ctx, extentIo, &buf);
        ++entries;
      }
    }
  }
  recording = false;
  std::ofstream out(journal, std::ios::binary);
  putv<uint64_t>(out, dwStart.size());
  put(out, dwStart.data(), dwStart.size());
  put(out, regionStart.data(), regionStart.size());
  putv<uint64_t>(out, events.size());
  for (const Event& e : events) {
    putv(out, e.kind);
    putv(out, e.file);
    putv(out, e.at);
    putv<uint64_t>(out, e.bytes.size());
    put(out, e.bytes.data(), e.bytes.size());
  }
  out.close();
  CHILD_CHECK(out.good());
  std::fflush(stdout);
  std::_Exit(0);
}

void apply(std::vector<uint8_t>& f, int64_t at, const uint8_t* p, size_t n) {
  if (f.size() < size_t(at) + n) f.resize(size_t(at) + n, 0);
  std::memcpy(f.data() + at, p, n);
}

const char* const kModeNames[] = {"none of the pending writes", "all pending writes",
                                  "a random choice of the pending writes",
                                  "a random choice of each pending write's 512-byte units",
                                  "all pending writes, the extent's newest torn"};
}  // namespace ringmodel

TEST(DoubleWrite, TheRingRestoresEveryBlockWholeAndNeverOlderAfterAPowerLossAnywhere) {
  using namespace ringmodel;
  for (const uint64_t seed : {0x5eed0001ull, 0x5eed0002ull}) {
    std::printf("ring model seed %#llx\n", static_cast<unsigned long long>(seed));
    SCOPED_TRACE(::testing::Message() << "seed " << std::hex << seed);
    daktest::ScratchDir dir;
    const std::string base = dir / "dw";
    ASSERT_EQ(daktest::makeObjectDb(base, kLen, daktest::typeOneAreas()), 0);
    const std::string journal = dir / "journal";
    daktest::ForkedEnd end = daktest::forkChild([&] { runSequence(base, journal, seed); });
    ASSERT_EQ(end.status, 0) << end.out;
    // The journal.
    std::ifstream in(journal, std::ios::binary);
    std::vector<uint8_t> dwDurable(getv<uint64_t>(in));
    in.read(reinterpret_cast<char*>(dwDurable.data()), std::streamsize(dwDurable.size()));
    std::vector<uint8_t> regionDurable(size_t(kBlocks * kLen));
    in.read(reinterpret_cast<char*>(regionDurable.data()), std::streamsize(regionDurable.size()));
    std::vector<Event> ev(getv<uint64_t>(in));
    for (Event& e : ev) {
      e.kind = getv<uint8_t>(in);
      e.file = getv<uint8_t>(in);
      e.at = getv<int64_t>(in);
      e.bytes.resize(getv<uint64_t>(in));
      in.read(e.bytes.data(), std::streamsize(e.bytes.size()));
    }
    ASSERT_TRUE(in.good());
    // The wraps: headers whose pass start moved, and the passes' lengths.
    std::set<size_t> points;
    std::vector<uint64_t> passLengths;
    uint64_t pass = 0;
    for (size_t i = 0; i < ev.size(); ++i) {
      const Event& e = ev[i];
      if (e.kind != kWrite || e.file != kDw || e.at != 0) continue;
      const uint64_t p = big(reinterpret_cast<const uint8_t*>(e.bytes.data()) + dak::BKDW_HDR_OFF_PASS);
      if (p != pass && pass != 0) {
        passLengths.push_back(p - pass);
        for (size_t j = i >= 2 ? i - 2 : 0; j <= std::min(ev.size() - 1, i + 2); ++j) points.insert(j);
      }
      pass = p;
    }
    ASSERT_GE(passLengths.size(), 3u) << "the ring did not wrap enough";
    bool shorter = false;
    for (size_t i = 1; i < passLengths.size(); ++i) shorter |= passLengths[i] < passLengths[i - 1];
    ASSERT_TRUE(shorter) << "no pass was shorter than the one before";
    std::mt19937_64 rng(seed ^ 0x9e3779b97f4a7c15ull);
    const std::set<size_t> nearWraps = points;
    while (points.size() < nearWraps.size() + 30) points.insert(size_t(rng() % ev.size()));
    points.insert(ev.size() - 1);
    // The restores run on a copy of the folder, whose files they may write.
    const fs::path crash = dir / "crash";
    fs::create_directory(crash);
    for (const auto& f : fs::directory_iterator(dir.path())) {
      const std::string name = f.path().filename().string();
      if (f.is_regular_file() && name != "journal" && !name.ends_with(".dw") && !name.ends_with(".lk"))
        fs::copy_file(f.path(), crash / name);
    }
    const std::string copy = (crash / "dw").string();
    const std::string copyExtent = daktest::extentPath(copy, 7, 1);
    ASSERT_TRUE(fs::exists(copyExtent)) << copyExtent;
    dak::bkioFunctions.sync = noSync;  // the copies' durability is not what is tested
    std::vector<size_t> pending[2];
    int restores = 0, failures = 0;
    int64_t tornBefore = 0;  // blocks a power loss left torn, for the restores to mend
    for (size_t i = 0; i < ev.size() && failures < 5; ++i) {
      const Event& e = ev[i];
      std::vector<uint8_t>& durable = e.file == kDw ? dwDurable : regionDurable;
      const int64_t shiftBy = e.file == kDw ? 0 : kBase * kLen;
      if (e.kind == kWrite) {
        pending[e.file].push_back(i);
      } else {
        for (size_t w : pending[e.file])
          apply(durable, ev[w].at - shiftBy, reinterpret_cast<const uint8_t*>(ev[w].bytes.data()), ev[w].bytes.size());
        pending[e.file].clear();
      }
      if (!points.count(i)) continue;
      std::vector<int> modes;
      if (nearWraps.count(i) || i == ev.size() - 1) {
        modes = {0, 1, 2, 3, 4};
      } else {
        modes = {int(rng() % 5)};
      }
      for (const int mode : modes) {
        std::vector<uint8_t> files[2] = {dwDurable, regionDurable};
        size_t newestExtent = pending[kExtent].empty() ? SIZE_MAX : pending[kExtent].back();
        if (mode == 4 && newestExtent == SIZE_MAX) continue;
        for (int f = 0; f < 2; ++f) {
          const int64_t shiftBy = f == kDw ? 0 : kBase * kLen;
          for (size_t w : pending[f]) {
            const auto* p = reinterpret_cast<const uint8_t*>(ev[w].bytes.data());
            const int64_t at = ev[w].at - shiftBy;
            const size_t n = ev[w].bytes.size();
            if (mode == 0) continue;
            if (mode == 2 && rng() % 2 == 0) continue;
            if (mode == 3 || (mode == 4 && w == newestExtent)) {
              const size_t torn = rng() % (n / 512);  // mode 4: the one unit that landed
              for (size_t u = 0; u < n / 512; ++u)
                if (mode == 3 ? rng() % 2 == 0 : u == torn) apply(files[f], at + int64_t(u * 512), p + u * 512, 512);
              continue;
            }
            apply(files[f], at, p, n);
          }
        }
        // What each block held: durably, and whole before the restore.
        std::vector<int64_t> durableVer(kBlocks), heldVer(kBlocks);
        for (int64_t b = 0; b < kBlocks; ++b) {
          durableVer[size_t(b)] = versionOf(b, regionDurable.data() + b * kLen);
          heldVer[size_t(b)] = versionOf(b, files[kExtent].data() + b * kLen);
          if (heldVer[size_t(b)] < 0) ++tornBefore;
          ASSERT_GE(durableVer[size_t(b)], 0) << "the model's durable block " << b << " is not whole";
        }
        {
          std::ofstream dw(copy + ".dw", std::ios::binary | std::ios::trunc);
          put(dw, files[kDw].data(), files[kDw].size());
        }
        const int fd = ::open(copyExtent.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, files[kExtent].data(), files[kExtent].size(), kBase * kLen),
                  ssize_t(files[kExtent].size()));
        const int rc = dak::bkdwRestore(nullptr, copy);
        ++restores;
        std::vector<uint8_t> after(size_t(kBlocks * kLen));
        ASSERT_EQ(::pread(fd, after.data(), after.size(), kBase * kLen), ssize_t(after.size()));
        ::close(fd);
        std::ostringstream bad;
        int badBlocks = 0;
        if (rc != 0) bad << " the restore failed (" << rc << ");";
        for (int64_t b = 0; b < kBlocks; ++b) {
          const int64_t v = versionOf(b, after.data() + b * kLen);
          const int64_t floor = std::max(durableVer[size_t(b)], heldVer[size_t(b)]);
          if (v >= 0 && v >= floor) continue;
          if (++badBlocks <= 3) {
            bad << " block " << b << ": " << (v < 0 ? std::string("torn") : "version " + std::to_string(v))
                << " after the restore, " << durableVer[size_t(b)] << " durable, "
                << (heldVer[size_t(b)] < 0 ? std::string("torn") : std::to_string(heldVer[size_t(b)])) << " before;";
          }
        }
        if (rc != 0 || badBlocks > 0) {
          ++failures;
          ADD_FAILURE() << "power loss after event " << i << " of " << ev.size() << " (" << kModeNames[mode]
                        << "): " << badBlocks << " blocks wrong;" << bad.str();
        }
      }
    }
    dak::bkioFunctionsReset();
    std::printf("ring model seed %#llx: %zu events, passes", static_cast<unsigned long long>(seed), ev.size());
    for (uint64_t n : passLengths) std::printf(" %llu", static_cast<unsigned long long>(n));
    std::printf(", %d restores, %lld torn blocks\n", restores, static_cast<long long>(tornBefore));
    if (failures == 0) {
      EXPECT_GE(restores, 80) << "too few power losses were tried";
      EXPECT_GT(tornBefore, 0) << "no power loss tore a block";
    }
  }
}

// A protected write of a block outside a staged batch, made while the
// batch's writes in place are under way, that wraps the ring: the wrap
// spends the batch's entries, so the batch's writes still to come must take
// entries of their own, or a power cut tearing one of them leaves it torn.
// (A checkpoint writes only its staged blocks between the stage and the
// unstage; the double-write file's interface does not ask it to.)
TEST(DoubleWrite, AWrapWhileABatchIsStagedLeavesNoneOfItsLaterWritesUnprotected) {
  using ringmodel::image;
  using ringmodel::kBase;
  using ringmodel::kLen;
  daktest::ScratchDir dir;
  const std::string base = dir / "dw";
  ASSERT_EQ(daktest::makeObjectDb(base, kLen, daktest::typeOneAreas()), 0);
  constexpr int64_t kBatch = 20, kBefore = 10;  // the batch, and its writes before the wrap
  int64_t first = 0;  // the batch's first block; the lone write's block follows it
  const std::string firstFile = dir / "first";
  daktest::ForkedEnd end = daktest::forkChild([&] {
    daktest::TestDbConnection conn(base, kFullOpen);
    CHILD_CHECK(conn.status() == 0);
    dak::dsmContext* ctx = conn.ctx();
    const dak::bktbl model = bufferToCopy(ctx);
    dak::iotbl* io = dak::bkIOTableGet(ctx, model.bt_qftbl, "wrapstaged");
    CHILD_CHECK(io != nullptr);
    auto headNow = [&] {
      uint8_t h[16] = {};
      const int fd = ::open((base + ".dw").c_str(), O_RDONLY);
      CHILD_CHECK(fd >= 0 && ::pread(fd, h, sizeof h, 0) == ssize_t(sizeof h));
      ::close(fd);
      return int64_t(big(h + dak::BKDW_HDR_OFF_HEAD));
    };
    const int64_t entry = dak::bkdwEntrySize(kLen);
    // Batches of images of `blocks` from `from`, version `v`; `during`
    // runs after the first `split` writes in place.
    auto batch = [&](int64_t from, int64_t blocks, uint64_t v, int64_t split, const std::function<void()>& during) {
      std::vector<std::vector<uint8_t>> imgs;
      std::vector<dak::bktbl> bufs;
      for (int64_t i = 0; i < blocks; ++i) imgs.push_back(image(from + i, v));
      for (int64_t i = 0; i < blocks; ++i) bufs.push_back(ringmodel::bufferAt(model, from + i, imgs[size_t(i)]));
      std::vector<dak::bktbl*> ptrs;
      for (dak::bktbl& b : bufs) ptrs.push_back(&b);
      dak::bkdwStage(ctx, ptrs.data(), ptrs.size());
      for (int64_t i = 0; i < blocks; ++i) {
        if (i == split) during();
        ringmodel::writeProtected(ctx, io, &bufs[size_t(i)]);
      }
      dak::bkdwUnstage(ctx);
    };
    // A batch that leaves room for exactly kBatch entries more.
    const int64_t fill = (dak::BKDW_CAPACITY - headNow()) / entry - kBatch;
    CHILD_CHECK(fill > 0);
    batch(0, fill, 1, -1, [] {});
    CHILD_CHECK((dak::BKDW_CAPACITY - headNow()) / entry == kBatch);
    first = fill;
    // The batch that fills the ring; the lone write in its midst wraps it.
    batch(first, kBatch, 2, kBefore, [&] {
      std::vector<uint8_t> img = image(first + kBatch, 2);
      dak::bktbl buf = ringmodel::bufferAt(model, first + kBatch, img);
      ringmodel::writeProtected(ctx, io, &buf);
      CHILD_CHECK(headNow() == dak::BKDW_HEADER_SIZE + entry);
    });
    std::ofstream(firstFile) << first;
    std::fflush(stdout);
    std::_Exit(0);
  });
  ASSERT_EQ(end.status, 0) << end.out;
  std::ifstream(firstFile) >> first;
  ASSERT_GT(first, 0);
  // The power cut tore the batch's writes after the wrap, which no flush
  // followed.
  const std::string extent = daktest::extentPath(base, 7, 1);
  for (int64_t b = first + kBefore; b < first + kBatch; ++b)
    tearBlock(extent, (kBase + b) * kLen, kLen, 0x5a);
  ASSERT_EQ(dak::bkdwRestore(nullptr, base), 0);
  const int fd = ::open(extent.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> got(kLen);
  for (int64_t b = first; b <= first + kBatch; ++b) {
    ASSERT_EQ(::pread(fd, got.data(), kLen, (kBase + b) * kLen), kLen);
    EXPECT_EQ(ringmodel::versionOf(b, got.data()), 2) << "block " << b - first << " of the batch";
  }
  ::close(fd);
}

// A checkpoint's batch of many entries (some 1.6 MiB of them): its entries
// are in the file back to back from the head it found, in the batch's
// order, with consecutive sequences, each sound and holding its block's
// image, and the header's head just past the last, however the writer
// builds and writes them.
TEST(DoubleWrite, ABatchOfManyEntriesLiesInTheFileAsOneWriteOfThemWouldLeaveIt) {
  using ringmodel::image;
  using ringmodel::kBase;
  using ringmodel::kLen;
  daktest::ScratchDir dir;
  const std::string base = dir / "dw";
  ASSERT_EQ(daktest::makeObjectDb(base, kLen, daktest::typeOneAreas()), 0);
  constexpr int64_t kBatch = 1100;  // about 1.6 MiB of entries
  std::vector<int64_t> order(kBatch);
  for (int64_t i = 0; i < kBatch; ++i) order[size_t(i)] = (i * 7919) % ringmodel::kBlocks;
  const std::string headsFile = dir / "heads";
  daktest::ForkedEnd end = daktest::forkChild([&] {
    daktest::TestDbConnection conn(base, kFullOpen);
    CHILD_CHECK(conn.status() == 0);
    dak::dsmContext* ctx = conn.ctx();
    const dak::bktbl model = bufferToCopy(ctx);
    auto headNow = [&] {
      uint8_t h[24] = {};
      const int fd = ::open((base + ".dw").c_str(), O_RDONLY);
      CHILD_CHECK(fd >= 0 && ::pread(fd, h, sizeof h, 0) == ssize_t(sizeof h));
      ::close(fd);
      return std::pair{int64_t(big(h + dak::BKDW_HDR_OFF_HEAD)), int64_t(big(h + dak::BKDW_HDR_OFF_SEQ))};
    };
    // One protected write first, so that the batch starts past an entry.
    std::vector<uint8_t> lone = image(ringmodel::kBlocks - 1, 1);
    dak::bktbl loneBuf = ringmodel::bufferAt(model, ringmodel::kBlocks - 1, lone);
    dak::bkdwProtect(ctx, &loneBuf);
    dak::bkdwDone(ctx, true);
    const auto before = headNow();
    std::vector<std::vector<uint8_t>> imgs;
    std::vector<dak::bktbl> bufs;
    for (int64_t i = 0; i < kBatch; ++i) imgs.push_back(image(order[size_t(i)], 2));
    for (int64_t i = 0; i < kBatch; ++i) bufs.push_back(ringmodel::bufferAt(model, order[size_t(i)], imgs[size_t(i)]));
    std::vector<dak::bktbl*> ptrs;
    for (dak::bktbl& b : bufs) ptrs.push_back(&b);
    dak::bkdwStage(ctx, ptrs.data(), ptrs.size());
    const auto after = headNow();
    std::ofstream(headsFile) << before.first << ' ' << before.second << ' ' << after.first << ' ' << after.second;
    std::fflush(stdout);
    std::_Exit(0);
  });
  ASSERT_EQ(end.status, 0) << end.out;
  int64_t head0 = 0, seq0 = 0, head1 = 0, seq1 = 0;
  std::ifstream(headsFile) >> head0 >> seq0 >> head1 >> seq1;
  const int64_t entry = dak::bkdwEntrySize(kLen);
  ASSERT_GT(head0, dak::BKDW_HEADER_SIZE);
  EXPECT_EQ(head1, head0 + kBatch * entry);
  EXPECT_EQ(seq1, seq0 + kBatch);
  const std::vector<DwEntry> v = readDw(base + ".dw");
  // The open's entries and the lone one, then the batch.
  const auto first = std::find_if(v.begin(), v.end(), [&](const DwEntry& e) { return e.seq >= seq0; });
  ASSERT_EQ(v.end() - first, kBatch);
  const size_t at = size_t(first - v.begin());
  ASSERT_GE(at, 1u);
  auto hex = [](const std::vector<uint8_t>& b) {
    static const char* const d = "0123456789abcdef";
    std::string s;
    for (const uint8_t c : b) s += {d[c >> 4], d[c & 15]};
    return s;
  };
  for (int64_t i = 0; i < kBatch; ++i) {
    const DwEntry& e = v[at + size_t(i)];
    SCOPED_TRACE(::testing::Message() << "entry " << i << " of the batch");
    EXPECT_EQ(e.seq, seq0 + i);
    EXPECT_EQ(e.offset, (kBase + order[size_t(i)]) * kLen);
    EXPECT_EQ(e.length, kLen);
    EXPECT_EQ(e.image, hex(image(order[size_t(i)], 2)));
  }
  // Back to back: every entry sound and counted, and the file ends where
  // the header's head says.
  EXPECT_EQ(int64_t(daktest::fileBytes(base + ".dw").size()), head1);
}

// A write around the pool (the master block without a pool, an area's
// object block at its open, the extents' date stamps) settles the file
// first: the data files flushed, then the file emptied and that flushed.
// Entries left in it would carry sequences that the writes after the
// settle number again from 1, so a crash would write an older image of a
// block back over a newer one; an emptying not flushed comes back with the
// power.
namespace settlewatch {
std::string dwPath;
ino_t dwIno = 0, extentIno = 0;
int emptyFlushes = 0;          // flushes of the file while it is empty
int dataFlushesWhileFull = 0;  // flushes of the extent while the file holds entries

int sync(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    struct stat dw {};
    const bool full = ::stat(dwPath.c_str(), &dw) == 0 && dw.st_size > 0;
    if (st.st_ino == dwIno && st.st_size == 0) ++emptyFlushes;
    if (st.st_ino == extentIno && full) ++dataFlushesWhileFull;
  }
  return ::fdatasync(fd);
}
}  // namespace settlewatch

TEST(DoubleWrite, ASettleFlushesTheDataThenEmptiesTheFileDurablySoNoOlderImageComesBack) {
  using ringmodel::image;
  using ringmodel::kBase;
  using ringmodel::kLen;
  daktest::ScratchDir dir;
  const std::string base = dir / "dw";
  ASSERT_EQ(daktest::makeObjectDb(base, kLen, daktest::typeOneAreas()), 0);
  const std::string extent = daktest::extentPath(base, 7, 1);
  constexpr int64_t kA = 3;  // written before the settle and after it
  daktest::ForkedEnd end = daktest::forkChild([&] {
    dak::bkioFunctions.sync = settlewatch::sync;
    daktest::TestDbConnection conn(base, kFullOpen);
    CHILD_CHECK(conn.status() == 0);
    dak::dsmContext* ctx = conn.ctx();
    const dak::bktbl model = bufferToCopy(ctx);
    dak::iotbl* io = dak::bkIOTableGet(ctx, model.bt_qftbl, "settle");
    CHILD_CHECK(io != nullptr);
    auto protectedWrite = [&](int64_t b, uint64_t v) {
      std::vector<uint8_t> img = image(b, v);
      dak::bktbl buf = ringmodel::bufferAt(model, b, img);
      ringmodel::writeProtected(ctx, io, &buf);
    };
    protectedWrite(kA, 1);
    protectedWrite(kA, 2);
    protectedWrite(kA + 1, 1);
    struct stat st {};
    settlewatch::dwPath = base + ".dw";
    CHILD_CHECK(::stat(settlewatch::dwPath.c_str(), &st) == 0 && st.st_size > 0);
    settlewatch::dwIno = st.st_ino;
    CHILD_CHECK(::stat(extent.c_str(), &st) == 0);
    settlewatch::extentIno = st.st_ino;
    CHILD_CHECK(dak::bkdwSettle(ctx) == 0);
    CHILD_CHECK(::stat(settlewatch::dwPath.c_str(), &st) == 0 && st.st_size == 0);
    CHILD_CHECK(settlewatch::dataFlushesWhileFull > 0);
    CHILD_CHECK(settlewatch::emptyFlushes > 0);
    protectedWrite(kA, 3);
    std::fflush(stdout);
    std::_Exit(0);  // a crash: the file stays
  });
  ASSERT_EQ(end.status, 0) << end.out;
  ASSERT_EQ(dak::bkdwRestore(nullptr, base), 0);
  const int fd = ::open(extent.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> got(kLen);
  ASSERT_EQ(::pread(fd, got.data(), kLen, (kBase + kA) * kLen), kLen);
  ::close(fd);
  EXPECT_EQ(ringmodel::versionOf(kA, got.data()), 3) << "the restore brought back an image from before the settle";
}

// The restore empties the file and flushes that before it removes it: a
// removal the power loss takes back would otherwise bring back images
// older than what later writes around the pool put on disk.
TEST(DoubleWrite, TheRestoreFlushesTheFileEmptyBeforeItRemovesIt) {
  daktest::ScratchDir dir;
  const std::string base = dir / "dw";
  ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
  crashAfterOpen(base);
  settlewatch::dwPath = base + ".dw";
  struct stat st {};
  ASSERT_EQ(::stat(settlewatch::dwPath.c_str(), &st), 0) << "the crash left no file";
  ASSERT_GT(st.st_size, 0);
  ASSERT_FALSE(readDw(settlewatch::dwPath).empty()) << "the crash left no entry to restore";
  settlewatch::dwIno = st.st_ino;
  settlewatch::extentIno = 0;
  settlewatch::emptyFlushes = 0;
  dak::bkioFunctions.sync = settlewatch::sync;
  const int rc = dak::bkdwRestore(nullptr, base);
  dak::bkioFunctionsReset();
  ASSERT_EQ(rc, 0);
  EXPECT_FALSE(std::filesystem::exists(settlewatch::dwPath));
  EXPECT_GT(settlewatch::emptyFlushes, 0) << "the file was removed without its emptying flushed";
}

// An offline command after a crash writes the master block around the pool
// while the file the crashed session left still holds an older image of it
// (the open's write of it went through the pool). The write settles the
// file first, restoring it; left behind, that image would be written back
// over the command's change by the next open.
TEST(DoubleWrite, AMasterBlockWrittenAroundThePoolAfterACrashIsNotUndoneByTheNextOpen) {
  daktest::ScratchDir dir;
  const std::string base = dir / "dw";
  ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
  crashAfterOpen(base);
  if (HasFatalFailure()) return;
  bool master = false;
  for (const DwEntry& e : readDw(base + ".dw")) master |= e.path == base + ".d1" && e.offset == e.length;
  ASSERT_TRUE(master) << "the crash left no image of the master block";
  constexpr uint32_t kMark = 0x5a5a5a5a;
  {
    sttest::Env offline;
    offline.db.dbCode = 1;
    offline.db.pdbname = base.c_str();
    dak::MSTRBLK m{};
    ASSERT_EQ(dak::bkReadMasterBlock(offline.ctx, base.c_str(), &m, -1), dak::BKMB_OK);
    ASSERT_NE(uint32_t(m.mb_shmid), kMark);
    m.mb_shmid = kMark;
    ASSERT_EQ(dak::bkWriteMasterBlock(offline.ctx, base.c_str(), &m), dak::BKMB_OK);
  }
  // What the next open for change restores first, if a file is left.
  ASSERT_EQ(dak::bkdwRestore(nullptr, base), 0);
  sttest::Env reader;
  dak::MSTRBLK m{};
  ASSERT_EQ(dak::bkReadMasterBlock(reader.ctx, base.c_str(), &m, -1), dak::BKMB_OK);
  EXPECT_EQ(uint32_t(m.mb_shmid), kMark) << "an older image of the master block was written back over the change";
}

// A double-write file cut at any byte, as a power loss that kept only a
// prefix of its writes leaves it (an entry's head without its image, an
// image cut short, the header itself cut): the restore writes back the
// newest image of each block that the kept bytes hold whole (as Python
// reads them) and leaves every other block as the crash left it, here
// torn.
TEST(DoubleWrite, AFileCutAtAnyByteRestoresEverySoundEntryAndNothingElse) {
  daktest::ScratchDir dir;
  const std::string base = dir / "dw";
  ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
  // A session's protected writes, two blocks written twice, then its end
  // without a close.
  daktest::ForkedEnd end = daktest::forkChild([&] {
    daktest::TestDbConnection conn(base, kFullOpen);
    CHILD_CHECK(conn.status() == 0);
    dak::dsmContext* ctx = conn.ctx();
    const dak::bktbl model = bufferToCopy(ctx);
    dak::iotbl* io = dak::bkIOTableGet(ctx, model.bt_qftbl, "cut");
    CHILD_CHECK(io != nullptr);
    for (const auto& [b, v] : std::vector<std::pair<int64_t, uint64_t>>{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {1, 2}, {4, 1}, {3, 2}}) {
      std::vector<uint8_t> img = ringmodel::image(b, v);
      dak::bktbl buf = ringmodel::bufferAt(model, b, img);
      ringmodel::writeProtected(ctx, io, &buf);
    }
    std::fflush(stdout);
    std::_Exit(0);
  });
  ASSERT_EQ(end.status, 0) << end.out;
  const std::string full = daktest::fileBytes(base + ".dw");
  const auto blocks = newest(readDw(base + ".dw"));
  ASSERT_GE(blocks.size(), 6u);
  std::set<std::string> files;
  for (const auto& [where, e] : blocks) {
    tearBlock(e.path, e.offset, e.length, 0x5a);
    files.insert(e.path);
  }
  std::map<std::string, std::string> torn;
  for (const std::string& f : files) torn[f] = daktest::fileBytes(f);
  auto blockOf = [](const std::string& bytes, long long offset, int length) {
    static const char* const kHex = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < length; ++i) {
      const auto c = uint8_t(bytes[size_t(offset + i)]);
      hex += kHex[c >> 4];
      hex += kHex[c & 15];
    }
    return hex;
  };
  // Every 512-byte unit's start, and inside the first entries the bytes
  // around an entry's head and image.
  std::set<size_t> cuts;
  for (size_t at = 0; at <= full.size(); at += 512) cuts.insert(at);
  for (size_t at = 0; at < std::min<size_t>(full.size(), 8 * 512); at += 512)
    for (const size_t d : {1, 28, 32, 295, 296, 297, 511})
      if (at + d < full.size()) cuts.insert(at + d);
  int restored = 0;
  for (const size_t cut : cuts) {
    SCOPED_TRACE(::testing::Message() << "cut at byte " << cut << " of " << full.size());
    for (const auto& [f, bytes] : torn) std::ofstream(f, std::ios::binary | std::ios::trunc) << bytes;
    std::ofstream(base + ".dw", std::ios::binary | std::ios::trunc) << full.substr(0, cut);
    const auto kept = newest(readDw(base + ".dw"));
    ASSERT_EQ(dak::bkdwRestore(nullptr, base), 0);
    EXPECT_FALSE(fs::exists(base + ".dw"));
    std::map<std::string, std::string> now;
    for (const std::string& f : files) now[f] = daktest::fileBytes(f);
    for (const auto& [where, e] : blocks) {
      const auto it = kept.find(where);
      const std::string want = it != kept.end() ? it->second.image : blockOf(torn[e.path], e.offset, e.length);
      EXPECT_TRUE(blockOf(now[e.path], e.offset, e.length) == want)
          << e.path << " at " << e.offset << (it != kept.end() ? ": not written back" : ": written, no entry kept");
    }
    if (!kept.empty()) ++restored;
  }
  EXPECT_GT(restored, 0);
  EXPECT_LT(restored, int(cuts.size()));
}

}  // namespace dwrite_test
