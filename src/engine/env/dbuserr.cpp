// The engine's file-error reporter.
#include "engine/env/dbuserr.h"

#include <cerrno>
#include <vector>

#include "engine/api/dsmmsg.h"

namespace dak {

namespace {

// A write failure has two numbers, one for each value of `fatal`: 303 and 4162 for EFBIG, 291 and
// 4163 for ENOSPC, 290 and 1676 for other errors.
constexpr int kMsgSeek = 163;
constexpr int kMsgSystemError = 290;
constexpr int kMsgDiskFullFatal = 291;
constexpr int kMsgTooLargeFatal = 303;
constexpr int kMsgNameTooLong = 332;
constexpr int kMsgWriteError = 1676;
constexpr int kMsgTooLarge = 4162;
constexpr int kMsgDiskFull = 4163;

// Appends `args` after `head`, so the message sees the reporter's own values first. A read error
// with one caller argument makes three values and takes case 3.
[[noreturn]] void fatalWith(dsmContext* ctx, int number, std::vector<MsgArg> head, MsgArgs args) {
  head.insert(head.end(), args.begin(), args.end());
  // The message layer takes an initializer list; route the assembled list
  // through the widest form the fatal messages need.
  switch (head.size()) {
    // These cases need no break because the fatal call does not return, which [[noreturn]] also
    // promises to the compiler.
    case 0: dsmFatalMsgnCallBack(ctx, number);
    case 1: dsmFatalMsgnCallBack(ctx, number, {head[0]});
    case 2: dsmFatalMsgnCallBack(ctx, number, {head[0], head[1]});
    case 3: dsmFatalMsgnCallBack(ctx, number, {head[0], head[1], head[2]});
    case 4: dsmFatalMsgnCallBack(ctx, number, {head[0], head[1], head[2], head[3]});
    default: dsmFatalMsgnCallBack(ctx, number, {head[0], head[1], head[2], head[3], head[4]});
  }
}

// Builds the same value order as fatalWith, but control comes back to the caller once the message
// is out.
void plainWith(dsmContext* ctx, int number, std::vector<MsgArg> head, MsgArgs args) {
  head.insert(head.end(), args.begin(), args.end());
  switch (head.size()) {
    // The breaks matter here: without them one error would run on into the wider forms and be
    // reported again.
    case 0: dsmMsgnCallBack(ctx, number); break;
    case 1: dsmMsgnCallBack(ctx, number, {head[0]}); break;
    case 2: dsmMsgnCallBack(ctx, number, {head[0], head[1]}); break;
    case 3: dsmMsgnCallBack(ctx, number, {head[0], head[1], head[2]}); break;
    case 4: dsmMsgnCallBack(ctx, number, {head[0], head[1], head[2], head[3]}); break;
    // Five values is the widest form, so `head` and `args` together must not exceed that.
    default: dsmMsgnCallBack(ctx, number, {head[0], head[1], head[2], head[3], head[4]});
  }
}

}  // namespace

void dbUserError(dsmContext* ctx, int code, int err, int fatal, MsgArgs args) {
  switch (code) {
    case DBUT_NAME_TOO_LONG:
      // Ends the switch for this code whatever `fatal` says; only write errors look at that flag.
      fatalWith(ctx, kMsgNameTooLong, {}, args);
    case DBUT_SEEK_ERROR:
    case DBUT_SEEKREL_ERROR:
      fatalWith(ctx, kMsgSeek, {}, args);
    case DBUT_GETOFF_ERROR:
      return;
    case DBUT_READ_ERROR:
      fatalWith(ctx, kMsgSystemError, {err, "utReadFromFile"}, args);
    case DBUT_WRITE_ERROR:
      // `err` must be the errno of the failed write, since it alone picks the message. ENOSPC with
      // `fatal` 0 and one argument gives 4163 with that argument, then returns.
      if (err == EFBIG) {
        if (fatal) fatalWith(ctx, kMsgTooLargeFatal, {}, args);
        plainWith(ctx, kMsgTooLarge, {}, args);
      } else if (err == ENOSPC) {
        if (fatal) fatalWith(ctx, kMsgDiskFullFatal, {}, args);
        plainWith(ctx, kMsgDiskFull, {}, args);
      } else {
        // The error number and routine name are passed only here, as the other two branches name
        // their cause by message number.
        if (fatal) fatalWith(ctx, kMsgSystemError, {err, "utWriteToFile"}, args);
        plainWith(ctx, kMsgWriteError, {err, "utWriteToFile"}, args);
      }
      return;
    default:
      return;
  }
}

}  // namespace dak
