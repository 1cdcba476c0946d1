// SQL column attributes: the width and fetch type of a field of each data
// type in a user table (scalar and array), the width hints of the schema
// tables and SQL system views with the first applicable rule winning, the
// catalog tables that keep their format widths, and a width already set
// kept.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "schema/sql92col.h"

namespace dak {
namespace {

struct TypeCase {
  int32_t type;
  const char* format;
  int32_t extent;
  int32_t decimals;
  int32_t width;
  const char* fetch;  // null: none
};

// A field at position 5 of user table 3 (10 fields): no hint but the
// logical's, character texts at twice their format width.
TEST(Sql92Column, EveryTypeInAUserTable) {
  const TypeCase cases[] = {
      {1, "x(8)", 0, 0, 16, "varchar"},
      {1, "x(8)", 3, 0, 54, "varchar"},  // 3 x (16 + 2)
      {1, "x(20000)", 0, 0, 31995, "varchar"},
      {2, "99/99/99", 0, 0, 4, "date"},
      {2, "99/99/99", 2, 0, 36, "varchar"},  // elements twice the format: 2 x (16 + 2)
      {3, "yes/no", 0, 0, 1, "bit"},
      {3, "yes/no", 2, 0, 16, "varchar"},
      {4, "->,>>>,>>9", 0, 0, 4, "integer"},
      {4, "->,>>>,>>9", 4, 0, 88, "varchar"},  // 4 x (20 + 2)
      {4, "->,>>>,>>9", 1, 0, 22, "varchar"},  // an array of one is an array
      {5, "->>,>>9.99", 0, 2, 17, "numeric"},
      {5, "->>,>>9.99", 0, 0, 15, "numeric"},
      {7, ">>>>>>9", 0, 0, 8, "integer"},
      {8, "x(8)", 0, 0, 16, "varbinary"},
      {18, "x(8)", 0, 0, 0, "lvarbinary"},
      {19, "x(8)", 0, 0, 0, "lvarchar"},
      {21, "->>9", 0, 0, 1, "tinyint"},
      {22, "->>>>9", 0, 0, 2, "smallint"},
      {24, "->>9.99", 0, 0, 4, "real"},
      {25, "->>9.99", 0, 0, 8, "float"},
      {25, "->>9.99", 2, 0, 2 * (14 + 2), "varchar"},
      {31, "x(8)", 0, 0, 8, "character"},
      {31, "x(8)", 2, 0, 20, "varchar"},
      {32, "->>>9", 0, 0, 8, "bigint"},
      {33, "99:99:99", 0, 0, 4, "time"},
      {34, "99/99/9999 HH:MM:SS.SSS", 0, 0, 8, "timestamp"},
      {34, "99/99/9999 HH:MM:SS.SSS", 2, 0, 20, "varchar"},  // step 3 types keep their width
      {40, "99/99/9999 HH:MM:SS.SSS+HH:MM", 0, 0, 12, "timestamp_timezone"},
      {41, "->,>>>,>>9", 0, 0, 8, "bigint"},
      {99, "x", 0, 0, 0, nullptr},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.format + " extent " + std::to_string(c.extent));
    const int32_t hint = get_sql92_width_hint(c.type, 3, 5, 0, 0, 10);
    EXPECT_EQ(hint, c.type == 3 ? 1 : 0);
    int32_t width = 0;
    EXPECT_EQ(get_sql92_col_width(c.type, 3, 5, c.format, c.extent, c.decimals, hint, &width), 0);
    EXPECT_EQ(width, c.width);
    const char* fetch = get_sql92_fetch_type(c.type, c.extent);
    EXPECT_EQ(fetch ? std::string(fetch) : "<none>", c.fetch ? c.fetch : "<none>");
  }
}

struct HintCase {
  int32_t type, table, position, baseTable, basePosition;
  int32_t hint;
};

TEST(Sql92Column, WidthHints) {
  const HintCase cases[] = {
      {8, -6, 7, 0, 0, 512},
      {8, -1, 29, 0, 0, 2000},
      {8, -1, 48, 0, 0, 4 * 57},
      {8, -79, 8, 0, 0, 512},
      {8, -69, 8, 0, 0, 512},
      {8, -68, 5, 0, 0, 768},
      {8, -68, 6, 0, 0, 0},
      {8, 3, 2, 0, 0, 0},
      {3, -1, 23, 0, 0, 1},
      {3, 3, 9, 0, 0, 1},
      {1, -1, 2, 0, 0, 32},
      {1, -1, 25, 0, 0, 32},
      {1, -1, 49, 0, 0, 32},
      {1, -1, 54, 0, 0, 32},
      {1, 32768, 7, -1, 54, 32},  // a view column: by its base position
      {1, 32768, 54, 0, 0, 0},
      {1, -2, 3, 0, 0, 32},
      {1, -2, 50, 0, 0, 32},
      {1, 32769, 8, -2, 49, 32},
      {1, 32769, 8, -1, 2, 32},
      {1, 32769, 8, -1, 3, 0},
      {1, 32769, 8, -3, 3, 0},
      {1, -80, 4, 0, 0, 32},
      {1, 32770, 9, -80, 3, 32},
      {1, -67, 12, 0, 0, 32},
      {1, 32818, 2, 0, 0, 32},
      {1, -3, 18, 0, 0, 32},
      {1, -68, 2, 0, 0, 32},
      {1, -69, 2, 0, 0, 32},
      {1, -79, 3, 0, 0, 32},
      {1, -1, 50, 0, 0, 1},
      {1, -1, 53, 0, 0, 1},
      {1, -2, 6, 0, 0, 250},
      {1, -2, 42, 0, 0, 250},
      {1, 32769, 10, 0, 0, 250},
      {1, -2, 9, 0, 0, 150},
      {1, -80, 6, 0, 0, 2000},
      {1, 32770, 6, 0, 0, 2000},
      {1, 32769, 6, 0, 0, 20},
      {1, 32794, 6, 0, 0, 20},
      {1, -4, 17, 0, 0, 4096},
      {1, -1, 15, 0, 0, 4096},
      {1, -2, 20, 0, 0, 4096},
      {1, -3, 13, 0, 0, 4096},
      {1, -5, 2, 0, 0, 32},
      {1, -16408, 10, 0, 0, 8192},
      {1, -72, 10, 0, 0, 1024},
      {1, -65, 4, 0, 0, 256},
      {1, -66, 6, 0, 0, 256},
      {1, -66, 4, 0, 0, 0},
      {1, 3, 2, 0, 0, 0},
      {4, -1, 2, 0, 0, 0},  // only raw, logical and character fields have hints
      {31, -1, 2, 0, 0, 0},
  };
  for (const HintCase& c : cases)
    EXPECT_EQ(get_sql92_width_hint(c.type, c.table, c.position, c.baseTable, c.basePosition, 57), c.hint)
        << c.type << " " << c.table << " " << c.position << " base " << c.baseTable << "/" << c.basePosition;
  // The field count of a damaged table record: four bytes a field, as
  // far as a width goes, and no hint for a count that is not positive
  // (the product wrapped to a negative hint, which the width rule takes
  // as "the format's width").
  const struct {
    int32_t fields, hint;
  } counts[] = {{1, 4}, {536870911, 2147483644}, {536870912, INT32_MAX}, {INT32_MAX, INT32_MAX},
                {0, 0}, {-5, 0}, {INT32_MIN, 0}};
  for (const auto& c : counts)
    EXPECT_EQ(get_sql92_width_hint(8, -1, 48, 0, 0, c.fields), c.hint) << c.fields;
}

struct WidthCase {
  int32_t type, table, position;
  const char* format;
  int32_t extent, decimals, hint, given;
  int32_t width;
};

TEST(Sql92Column, WidthRule) {
  const WidthCase cases[] = {
      {1, -1, 2, "x(32)", 0, 0, 32, 0, 32},          // a hint is the width
      {1, -1, 50, "x(1)", 0, 0, 1, 0, 1},
      {1, -5, 10, "x(40)", 0, 0, 32, 0, 40},         // _User 10-15, 28, 29: the format width
      {1, -5, 28, "x(40)", 0, 0, 0, 0, 40},
      {1, -5, 16, "x(40)", 0, 0, 0, 0, 80},
      {1, 3, 2, "x(40)", 0, 0, -1, 0, 40},           // a negative hint: the format width
      {1, -90, 2, "x(40)", 0, 0, 0, 0, 40},          // catalog tables and views keep it
      {1, -127, 2, "x(40)", 0, 0, 0, 0, 40},
      {1, -128, 2, "x(40)", 0, 0, 0, 0, 80},
      {1, -80, 5, "x(40)", 0, 0, 0, 0, 40},           // the ends of both ranges
      {1, -79, 5, "x(40)", 0, 0, 0, 0, 80},
      {1, 32768, 5, "x(40)", 0, 0, 0, 0, 40},
      {1, 32767, 5, "x(40)", 0, 0, 0, 0, 80},
      {1, 32819, 5, "x(40)", 0, 0, 0, 0, 80},
      {1, 32800, 2, "x(40)", 0, 0, 0, 0, 40},
      {1, 32818, 9, "x(40)", 0, 0, 0, 0, 80},        // but for two of 32818's
      {1, 32818, 11, "x(40)", 0, 0, 0, 0, 80},
      {1, 32818, 10, "x(40)", 0, 0, 0, 0, 40},
      {1, -90, 2, "x(32000)", 0, 0, 0, 0, 31995},
      {1, 3, 2, "x(8)", 0, 0, 0, 24, 24},            // a width already set is kept
      {5, -108, 6, "->>9.9999999999", 0, 10, 0, 0, 50},  // _Sysnumstat: twice the decimals + 30
      {5, 32799, 6, "->>9.99", 0, 2, 0, 0, 34},
      {5, -107, 6, "->>9.99", 0, 2, 0, 0, 17},
      {8, -6, 5, "x(8)", 0, 0, 512, 0, 512},
      {8, -6, 5, "x(8)", 2, 0, 512, 0, 2 * 514},
      {1, 3, 2, "x(20000)", 100000, 0, 0, 0, INT32_MAX},  // 100000 x 31997 would overflow
      {1, 3, 2, "x(8)", -1, 0, 0, 0, 16},                 // no array
      // Formats at the ends of what a width can count: doubled, the
      // largest count stops at the cap; a count past 32 bits counts as the
      // largest, never as a negative width.
      {1, 3, 2, "x(2147483647)", 0, 0, 0, 0, 31995},
      {1, 3, 2, "x(1073741824)", 0, 0, 0, 0, 31995},
      {1, 3, 2, "x(99999999999)", 0, 0, 0, 0, 31995},
      {1, 3, 2, "x(99999999999)", 0, 0, -1, 0, INT32_MAX},
      {1, -5, 10, "x(99999999999)", 0, 0, 0, 0, INT32_MAX},
      {31, 3, 2, "x(99999999999)", 0, 0, 0, 0, INT32_MAX},
      {31, 3, 2, "x(99999999999)", 2, 0, 0, 0, INT32_MAX},
      {5, -108, 6, "->>9.99", 0, INT32_MAX, 0, 0, INT32_MAX},
      {5, -107, 6, "->>9.99", 0, INT32_MAX, 0, 0, INT32_MAX},
  };
  for (const WidthCase& c : cases) {
    int32_t width = c.given;
    EXPECT_EQ(get_sql92_col_width(c.type, c.table, c.position, c.format, c.extent, c.decimals, c.hint, &width), 0);
    EXPECT_EQ(width, c.width) << c.type << " " << c.table << " " << c.position << " " << c.format;
  }
  EXPECT_EQ(get_sql92_col_width(1, 3, 2, "x(8)", 0, 0, 0, nullptr), 0);
}

}  // namespace
}  // namespace dak
