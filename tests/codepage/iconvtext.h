// Test support: glibc iconv over a whole text, the independent oracle of
// the code-page conversions.
#pragma once

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

namespace daktest {

// One glibc iconv descriptor, reused for many texts (the tests that walk
// every code of a page convert one character at a time).
class Iconv {
 public:
  Iconv(const char* from, const char* to) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  // False when iconv does not know a name.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  // Converts `in` whole; false when iconv refuses any of it or leaves a
  // shift state or pending character.
  bool run(const std::string& in, std::string* out) {
    if (!ok()) return false;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    std::string src = in;
    std::string buf(in.size() * 4 + 16, '\0');
    char* ip = src.data();
    char* op = buf.data();
    size_t il = src.size(), ol = buf.size();
    const size_t r = iconv(cd_, &ip, &il, &op, &ol);
    if (r == static_cast<size_t>(-1) || il != 0) return false;
    if (iconv(cd_, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) return false;
    buf.resize(buf.size() - ol);
    *out = buf;
    return true;
  }

 private:
  iconv_t cd_;
};

// Converts `in` from `from` to `to` (iconv names); false when iconv does not
// know a name or refuses any of the text.
inline bool iconvText(const char* from, const char* to, const std::string& in, std::string* out) {
  return Iconv(from, to).run(in, out);
}

// The same, failing the test when iconv refuses.
inline std::string iconvOrFail(const char* from, const char* to, const std::string& in) {
  std::string out;
  EXPECT_TRUE(iconvText(from, to, in, &out)) << from << " -> " << to;
  return out;
}

}  // namespace daktest
