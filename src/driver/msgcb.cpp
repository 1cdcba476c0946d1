// The storage-manager message callback: how the engine's messages reach the
// message layer. While a message is issued, the connection's user-control
// slot is the process's current slot, so log lines carry the issuing user's
// number; the previous slot is put back afterwards.
#include "driver/msgcb.h"

#include "driver/logwriter.h"
#include "runtime/msg/msgout.h"
#include "engine/api/dsmcontext.h"
#include "engine/env/usrctl.h"

namespace dak {

namespace {

// Makes the connection's slot current for one message and restores the
// previous one when the message returns (a fatal message does not return).
class CurrentSlot {
 public:
  explicit CurrentSlot(const dsmContext* ctx)
      : savedSlot_(pusrctl), savedNum_(dblgCurrent()->curUserNum) {
    if (ctx && ctx->pusrctl) {
      pusrctl = ctx->pusrctl;
      dblgCurrent()->curUserNum = ctx->pusrctl->uc_usrnum;
    }
  }
  ~CurrentSlot() {
    pusrctl = savedSlot_;
    dblgCurrent()->curUserNum = savedNum_;
  }
  CurrentSlot(const CurrentSlot&) = delete;
  CurrentSlot& operator=(const CurrentSlot&) = delete;

 private:
  usrctl* savedSlot_;
  int savedNum_;
};

}  // namespace

int msgCB(void* callbackData, int kind, const char*, int number, const char* format,
          char* buffer, MsgArgs args) {
  CurrentSlot slot(static_cast<const dsmContext*>(callbackData));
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
