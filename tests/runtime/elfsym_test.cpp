// The ELF symbol-table reader against binutils' readelf on this test executable,
// and damaged images that must give "no symbol" without reading outside.
#include "runtime/elfsym.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace dak;

namespace {

std::vector<uint8_t> readFile(const char* path) {
  std::vector<uint8_t> data;
  FILE* f = std::fopen(path, "rb");
  if (!f) return data;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  return data;
}

TEST(ElfSym, AgreesWithReadelfOnThisExecutable) {
  if (std::system("command -v readelf >/dev/null 2>&1") != 0) GTEST_SKIP() << "no readelf";
  std::vector<uint8_t> image = readFile("/proc/self/exe");
  ASSERT_FALSE(image.empty());
  ElfSymtab tab;
  ASSERT_TRUE(elfFindSymtab(image.data(), image.size(), &tab));
  EXPECT_GT(tab.count, 100u);

  // readelf's function symbols of the symbol table: value -> names.
  // readelf reads the file by its real name (its own /proc/self/exe is
  // readelf).
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  FILE* p = ::popen(("readelf -sW '" + self + "' 2>/dev/null").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::map<uint64_t, std::set<std::string>> funcs;
  char line[8192];
  bool inSymtab = false;
  while (std::fgets(line, sizeof line, p)) {
    if (std::strncmp(line, "Symbol table", 12) == 0) {
      inSymtab = std::strstr(line, "'.symtab'") != nullptr;
      continue;
    }
    unsigned long long v;
    // The size as text: readelf prints it in decimal, but in hex with 0x
    // from 100000 bytes on (a big function of an unoptimised build).
    char size[32], type[32], bind[32], vis[32], ndx[32];
    char name[8000];
    int num;
    if (inSymtab &&
        std::sscanf(line, " %d: %llx %31s %31s %31s %31s %31s %7999s", &num, &v, size, type, bind, vis, ndx,
                    name) == 8 &&
        std::strcmp(type, "FUNC") == 0 && std::strcmp(ndx, "UND") != 0 && num > 0)
      funcs[v].insert(name);
  }
  ::pclose(p);
  ASSERT_GT(funcs.size(), 100u);

  uint64_t lowest = 0;
  ASSERT_TRUE(elfLowestFunc(tab, &lowest));
  // Every 50th function: its own address and an address inside it find it.
  size_t i = 0, checked = 0;
  for (auto it = funcs.begin(); it != funcs.end(); ++it, ++i) {
    if (i % 50 != 0) continue;
    uint64_t value = 0;
    std::string_view name;
    ASSERT_TRUE(elfNearestFunc(tab, it->first, &value, &name));
    EXPECT_EQ(value, it->first);
    EXPECT_TRUE(it->second.count(std::string(name))) << name;
    auto next = std::next(it);
    if (next != funcs.end() && next->first > it->first + 1) {
      ASSERT_TRUE(elfNearestFunc(tab, next->first - 1, &value, &name));
      EXPECT_EQ(value, it->first);
    }
    ++checked;
  }
  EXPECT_GT(checked, 2u);
  // Below every function nothing qualifies.
  if (lowest > 0) {
    uint64_t value;
    std::string_view name;
    EXPECT_FALSE(elfNearestFunc(tab, lowest - 1, &value, &name));
  }
}

// A minimal image: header, one symbol table and its strings, three sections.
std::vector<uint8_t> tinyImage() {
  std::vector<uint8_t> img(0x200, 0);
  std::memcpy(img.data(), "\x7f" "ELF", 4);
  img[4] = 2;
  img[5] = 1;
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&img[at], &v, 2); };
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&img[at], &v, 4); };
  auto put64 = [&](size_t at, uint64_t v) { std::memcpy(&img[at], &v, 8); };
  put64(0x28, 0x100);  // section headers at 0x100
  put16(0x3A, 64);
  put16(0x3C, 3);
  // Section 1: symbols at 0x40, three entries; linked to section 2.
  put32(0x140 + 4, 2);
  put64(0x140 + 0x18, 0x40);
  put64(0x140 + 0x20, 72);
  put32(0x140 + 0x28, 2);
  // Section 2: strings at 0x90.
  put32(0x180 + 4, 3);
  put64(0x180 + 0x18, 0x90);
  put64(0x180 + 0x20, 16);
  std::memcpy(&img[0x90], "\0alpha\0beta\0", 12);
  // Symbol 1: alpha, function at 0x1000; symbol 2: beta, function at 0x2000.
  put32(0x58, 1);
  img[0x58 + 4] = 0x12;
  put16(0x58 + 6, 1);
  put64(0x58 + 8, 0x1000);
  put32(0x70, 7);
  img[0x70 + 4] = 0x02;
  put16(0x70 + 6, 1);
  put64(0x70 + 8, 0x2000);
  return img;
}

TEST(ElfSym, TinyImageAndItsDamage) {
  std::vector<uint8_t> good = tinyImage();
  ElfSymtab tab;
  ASSERT_TRUE(elfFindSymtab(good.data(), good.size(), &tab));
  uint64_t value = 0;
  std::string_view name;
  ASSERT_TRUE(elfNearestFunc(tab, 0x1fff, &value, &name));
  EXPECT_EQ(value, 0x1000u);
  EXPECT_EQ(name, "alpha");
  ASSERT_TRUE(elfNearestFunc(tab, 0x9000, &value, &name));
  EXPECT_EQ(name, "beta");
  EXPECT_FALSE(elfNearestFunc(tab, 0xfff, &value, &name));
  uint64_t low = 0;
  ASSERT_TRUE(elfLowestFunc(tab, &low));
  EXPECT_EQ(low, 0x1000u);

  struct Damage {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
    size_t cut;  // keep only this many bytes (0: all)
  };
  const Damage cases[] = {
      {"magic", 1, {'X'}, 0},
      {"32-bit class", 4, {1}, 0},
      {"big-endian", 5, {2}, 0},
      {"section table past the end", 0x28, {0, 0x10, 0, 0, 0, 0, 0, 0}, 0},
      {"section table offset overflows", 0x28, {0xf0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0},
      {"short section entries", 0x3A, {32, 0}, 0},
      {"symbols past the end", 0x140 + 0x18, {0, 0x10, 0, 0, 0, 0, 0, 0}, 0},
      {"string link out of range", 0x140 + 0x28, {9, 0, 0, 0}, 0},
      {"strings past the end", 0x180 + 0x20, {0, 0x10, 0, 0, 0, 0, 0, 0}, 0},
      {"truncated header", 0, {}, 40},
      {"truncated section table", 0, {}, 0x150},
  };
  for (const Damage& d : cases) {
    std::vector<uint8_t> img = good;
    if (!d.bytes.empty()) std::memcpy(&img[d.at], d.bytes.data(), d.bytes.size());
    if (d.cut) img.resize(d.cut);
    EXPECT_FALSE(elfFindSymtab(img.data(), img.size(), &tab)) << d.what;
  }
  // An undefined function (section index 0) has no address here.
  std::vector<uint8_t> undef = good;
  undef[0x58 + 6] = 0;
  ASSERT_TRUE(elfFindSymtab(undef.data(), undef.size(), &tab));
  EXPECT_FALSE(elfNearestFunc(tab, 0x1fff, &value, &name));
  ASSERT_TRUE(elfLowestFunc(tab, &low));
  EXPECT_EQ(low, 0x2000u);
  // A name offset outside the strings gives an empty name, not a wild read.
  std::vector<uint8_t> img = good;
  uint32_t far = 0x7fffffff;
  std::memcpy(&img[0x58], &far, 4);
  ASSERT_TRUE(elfFindSymtab(img.data(), img.size(), &tab));
  ASSERT_TRUE(elfNearestFunc(tab, 0x1000, &value, &name));
  EXPECT_TRUE(name.empty());
  // A name without its terminator ends at the table's end.
  img = good;
  img[0x90 + 15] = 'z';
  uint32_t last = 15;
  std::memcpy(&img[0x58], &last, 4);
  ASSERT_TRUE(elfFindSymtab(img.data(), img.size(), &tab));
  ASSERT_TRUE(elfNearestFunc(tab, 0x1000, &value, &name));
  EXPECT_EQ(name, "z");
}

}  // namespace
