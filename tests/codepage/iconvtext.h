// Test support: glibc iconv over a whole text, the independent oracle of
// the conversions of typed items and large-object text.
#pragma once

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

namespace daktest {

// Converts `in` from `from` to `to` (iconv names); false when iconv does not
// know a name or refuses any of the text.
inline bool iconvText(const char* from, const char* to, const std::string& in, std::string* out) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string src = in;
  std::string buf(in.size() * 4 + 16, '\0');
  char* ip = src.data();
  char* op = buf.data();
  size_t il = src.size(), ol = buf.size();
  const size_t r = iconv(cd, &ip, &il, &op, &ol);
  const bool flushed = iconv(cd, nullptr, nullptr, &op, &ol) != static_cast<size_t>(-1);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || il != 0 || !flushed) return false;
  buf.resize(buf.size() - ol);
  *out = buf;
  return true;
}

// The same, failing the test when iconv refuses.
inline std::string iconvOrFail(const char* from, const char* to, const std::string& in) {
  std::string out;
  EXPECT_TRUE(iconvText(from, to, in, &out)) << from << " -> " << to;
  return out;
}

}  // namespace daktest
