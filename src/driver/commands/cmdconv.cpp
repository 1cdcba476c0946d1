// -C convfile, -C language and -C rcodekey: the words the parser left, the file opened
// with the mode its sub-command needs, and the worker's result turned into
// the exit status.
#include "driver/commands/cmdconv.h"

#include <fcntl.h>

#include "driver/commands/cmdmsg.h"
#include "driver/commands/convfile.h"
#include "driver/commands/utlctx.h"
#include "runtime/fileio.h"
#include "runtime/tempfile.h"

namespace dak {

namespace {

constexpr int kMsgOpenFailed = 43;
constexpr int kMsgNameRequired = 4763;
constexpr int kMsgTableRequired = 17655;
constexpr int kMsgLanguage = 4532;
constexpr int kMsgNoKeyFiles = 1970;
constexpr int kMsgNoneRekeyed = 1971;
constexpr int kMsgRekeyUnavailable = 17008;

constexpr int kConvfileConvert = 99;
constexpr int kConvfileAnalyze = 100;

bool named(const UtText& t) { return t.has() && !t.view().empty(); }

}  // namespace

int dbusFileConvert(dsmContext* ctx, dbutlctx* u) {
  if (u == nullptr || !named(u->operand3)) {
    cmdMsgn(ctx, kMsgNameRequired);
    return 2;
  }
  const int q = u->qualifier;
  // The parser refused any other sub-command word before dispatch.
  if (q != kConvfileReport && q != kConvfileAnalyze && q != kConvfileConvert) return 2;
  // The file was named: what is missing is the table that says how to
  // convert it.
  if (q == kConvfileConvert && !named(u->operand4)) {
    cmdMsgn(ctx, kMsgTableRequired, {u->operand3.get()});
    return 2;
  }
  // The census is a listing; a conversion's result is the file.
  if (q != kConvfileConvert && cmdListingLost(ctx)) return 2;
  const char* file = u->operand3.get();
  int err = 0;
  // The census only reads, "analyze" or not: a read-write open would refuse
  // a file the user may only read, and of a pipe it would hold a writer
  // that keeps the census from ever reaching the end.
  const int fd = dbut_utOsOpen(file, q == kConvfileConvert ? O_RDWR : O_RDONLY, -1, 16, &err);
  if (fd < 0) {
    // The engine's open does not speak; say which file and why.
    cmdMsgn(ctx, kMsgOpenFailed, {file, err});
    return 2;
  }
  const int rc = q == kConvfileConvert ? file_convert(ctx, fd, file, u->operand4.get())
                                       : file_report(ctx, fd, file);
  dbut_utOsClose(fd);
  return rc != 0 ? 2 : 0;
}

int dbusLanguage(dsmContext* ctx, dbutlctx* /*u*/) {
  cmdMsgn(ctx, kMsgLanguage);
  return 0;
}

// The parser re-keyed each file word as it read it; this only reports.
int dbusRcodeKey(dsmContext* ctx, dbutlctx* u) {
  if (u == nullptr || u->wordCount <= 2) {  // the two keys and no file
    cmdMsgn(ctx, kMsgNoKeyFiles);
    return 2;
  }
  const char* db = u->databaseName.has() ? u->databaseName.get() : "";
  // Files that could not be re-keyed at all are work not done, not files
  // that needed nothing: the command fails.
  if (u->rcodekeyUnavailable != 0) {
    cmdMsgn(ctx, kMsgRekeyUnavailable, {db});
    return 2;
  }
  if (u->rcodekeyResult != 0) return 0;
  cmdMsgn(ctx, kMsgNoneRekeyed, {db});
  return 0;
}

}  // namespace dak
