// Entry points of the collation and word-rule compilers (upl.h) and the
// report of a language group.
#include "codepage/upl.h"

#include <unistd.h>

#include <cstdio>

#include "codepage/upl_int.h"
#include "runtime/showtext.h"

namespace dak {

int uplang_compiler(dsmContext* ctx, const char* defFile) {
  return upl_do(ctx, defFile, uplCollationList, 4, "dakcoll.dat", kWordRulesFormat);
}

int upword(dsmContext* ctx, const char* defFile, int rulesNumber, int format) {
  if (!defFile || !*defFile) {
    uplMsg(ctx, 3613);
    return 1;
  }
  if (rulesNumber < 1 || rulesNumber > 255) {
    uplMsg(ctx, 3614);
    return 1;
  }
  char name[32];
  std::snprintf(name, sizeof name, "dakword.%-d", rulesNumber);
  uplCompile c;
  const int fmt = format == kWordRulesCalc ? kWordRulesCalc : kWordRulesFormat;
  if (upl_do(ctx, defFile, uplWordList, 6, name, fmt, &c) != 0) return 1;

  uplSay(ctx, "Special rules defined in file %s", {name});
  for (int code = 0; code < 256; ++code) {
    if (c.wordAttr[code] == 0) continue;
    // "%3d %c -- %2X": the message layer has no field widths.
    char num[8], cls[8];
    std::snprintf(num, sizeof num, "%3d", code);
    std::snprintf(cls, sizeof cls, "%2X", c.wordAttr[code]);
    if (::isatty(1)) {
      // A terminal is not sent control codes or stray bytes: "\xNN".
      char shown[8];
      utShowByte(static_cast<unsigned char>(code), shown);
      uplSay(ctx, "%s %s -- %s", {num, shown, cls});
    } else {
      // A NUL would end the message text: code 0 shows a blank.
      uplSay(ctx, "%s %c -- %s", {num, code ? code : ' ', cls});
    }
  }
  return 0;
}

void rptlang(int language) {
  switch (language) {
    case 0:
      msgd("%r%rLanguage Group 1: Non-Scandinavian%r-------- ----- -- ----------------%r"
           "such as: English, German, French, Spanish.");
      break;
    case 1:
      msgd("%r%rLanguage Group 2: Norwegian and Danish");
      break;
    case 2:
      msgd("%r%rLanguage Group 3: Swedish And Finnish");
      break;
    case 3:
      msgd("%r%rLanguage Group 4: User defined");
      break;
    default:
      msgd("%r%rIllegal Language Type!!%r");
      break;
  }
}

}  // namespace dak
