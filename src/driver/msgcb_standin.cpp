// STANDIN: the storage-manager message callback before the engine's message
// callbacks exist: it forwards to the message entry points and does not yet
// make the connection's user-control slot current around the message.
#include "driver/msgcb.h"

namespace dak {

int msgCB(void*, int kind, const char*, int number, const char* format, char* buffer,
          MsgArgs args) {
  switch (kind) {
    case 1:
      msgn(number, args);
      break;
    case 2:
      msgd(format, args);
      break;
    case 4:
      if (buffer) msgp(0, number, buffer, args);
      break;
    default:
      msgt(format, args);
      break;
  }
  return 0;
}

}  // namespace dak
