// Fuzz target: the SQL column attributes of a field, from a field record's
// values as they stand on disk: data type, table, position, extent,
// decimals and the format text (read as the display formats read it).
// The format lives in a heap block of exactly its length plus the zero, so
// a read past the text is caught. What must always hold: the width rule
// answers 0, keeps a width already set, and never makes a negative width
// from values that are not negative; a hint is never negative; a fetch
// type, when named, is one of the fixed names, and "varchar" for an array.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "schema/sql92col.h"

#include "fuzzsupport.h"

using dakfuzz::check;

namespace {

int32_t i32(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return static_cast<int32_t>(v);
}

// The inputs' numbers: small values most of the time, so that the rules'
// own tables, positions and types are reached; any 32-bit value otherwise.
int32_t pick(const uint8_t* p, int32_t lo, int32_t hi) {
  const int32_t v = i32(p);
  if ((v & 0x7) == 0) return v;
  const int64_t span = int64_t(hi) - lo + 1;
  return static_cast<int32_t>(lo + (int64_t(static_cast<uint32_t>(v) >> 3) % span));
}

constexpr int32_t kTables[] = {-1, -2, -3, -4, -5, -6, -65, -66, -67, -68, -69, -72, -79,
                               -80, -108, -127, -16408, 32768, 32769, 32770, 32794, 32799,
                               32818, 1, 200};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dak;
  constexpr size_t kHead = 28;
  if (size < kHead) return 0;
  const int32_t type = pick(data, 0, 45);
  const int32_t t32 = i32(data + 4);
  const int32_t table = (t32 & 0x3) ? kTables[static_cast<uint32_t>(t32 >> 2) % std::size(kTables)] : t32;
  const int32_t position = pick(data + 8, 0, 60);
  const int32_t extent = pick(data + 12, -2, 40);
  const int32_t decimals = pick(data + 16, 0, 20);
  const int32_t baseTable = i32(data + 20) & 1 ? -1 : -2;
  const int32_t basePosition = pick(data + 24, 0, 60);
  std::vector<char> format(data + kHead, data + size);
  format.push_back('\0');

  const int32_t hint = get_sql92_width_hint(type, table, position, baseTable, basePosition, extent);
  check(extent < 0 || hint >= 0);

  int32_t width = 0;
  check(get_sql92_col_width(type, table, position, format.data(), extent, decimals, hint, &width) == 0);
  if (extent >= 0 && decimals >= 0 && hint >= 0) check(width >= 0);
  // No format at all is the empty text's width.
  int32_t none = 0, empty = 0;
  char zero[1] = {0};
  get_sql92_col_width(type, table, position, nullptr, extent, decimals, hint, &none);
  get_sql92_col_width(type, table, position, zero, extent, decimals, hint, &empty);
  check(none == empty);
  // A width already set is kept; a missing out-parameter is allowed.
  int32_t kept = 77;
  get_sql92_col_width(type, table, position, format.data(), extent, decimals, hint, &kept);
  check(kept == 77);
  check(get_sql92_col_width(type, table, position, format.data(), extent, decimals, hint, nullptr) == 0);

  static const std::vector<std::string> kNames = {
      "varchar", "date",     "bit",      "integer",  "numeric", "float",     "varbinary",
      "lvarbinary", "lvarchar", "tinyint", "smallint", "real",   "character", "bigint",
      "time",    "timestamp", "timestamp_timezone"};
  const char* fetch = get_sql92_fetch_type(type, extent);
  if (extent >= 1) check(fetch && std::strcmp(fetch, "varchar") == 0);
  if (fetch) {
    bool known = false;
    for (const std::string& n : kNames) known = known || n == fetch;
    check(known);
  }
  return 0;
}
