// STANDIN: the message layer before the message file exists. It writes the
// number and the arguments to standard error instead of the catalogue's text
// and does not route to the database log. Messages that end the process are
// known here by number, as the catalogue's %G class will mark them.
#include <cstdio>
#include <set>

#include "driver/exit.h"
#include "driver/msg.h"

namespace dak {

namespace {

// Numbers whose message is fatal (the catalogue marks them %G or %g).
const std::set<int> kFatalNumbers = {
    163, 290, 291, 303, 332, 354,
};

void writeArgs(MsgArgs args) {
  for (const MsgArg& a : args) {
    switch (a.kind()) {
      case MsgArg::Kind::Int:
        std::fprintf(stderr, " %lld", static_cast<long long>(a.asInt()));
        break;
      case MsgArg::Kind::Double:
        std::fprintf(stderr, " %g", a.asDouble());
        break;
      case MsgArg::Kind::Text:
        std::fprintf(stderr, " %.*s", static_cast<int>(a.asText().size()), a.asText().data());
        break;
      case MsgArg::Kind::Pointer:
        std::fprintf(stderr, " %p", a.asPointer());
        break;
    }
  }
}

}  // namespace

int msgn(int number, MsgArgs args) {
  std::fprintf(stderr, "(%d)", number);
  writeArgs(args);
  std::fputc('\n', stderr);
  if (kFatalNumbers.count(number)) drexit(0, 2);
  return 0;
}

int msgd(const char* format, MsgArgs args) {
  std::string_view f = format ? format : "";
  bool fatal = f.size() >= 2 && f[0] == '%' && (f[1] == 'G' || f[1] == 'g');
  std::fprintf(stderr, "%s", format ? format : "");
  writeArgs(args);
  std::fputc('\n', stderr);
  if (fatal) drexit(f[1] == 'G' ? kExitCore : 0, 2);
  return 0;
}

}  // namespace dak
