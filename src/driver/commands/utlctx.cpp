// The utility context's texts and its release: which commands take their
// engine context with them when the context is freed.
#include "driver/commands/utlctx.h"

namespace dak {

void save_name(UtText* field, const char* text) {
  if (field == nullptr || text == nullptr) return;
  field->set(text);
}

void free_name(UtText* field) {
  if (field != nullptr) field->reset();
}

UtilCtxRelease dbusUtilCtxRelease(const dbutlctx& u) {
  switch (u.commandCode) {
    case 6:    // busy
    case 15:   // holder
    case 120:
    case 137:  // replstatus
      return UtilCtxRelease::EngineContext;
    case 24:  // collation compiler
    case 31:  // word-break compiler
    case 33:  // convchar
    case 34:  // convfile
    case 35:  // code-page compiler
      return UtilCtxRelease::EngineAndStore;
    case 106:  // structure tool: add online, or create with -validate
      if (u.tableCode == 121 || (u.tableCode == 107 && u.validate != 0))
        return UtilCtxRelease::EngineContext;
      break;
    case 102:  // backup and restore in their verify-only form
    case 103:
      if (u.tableCode == 120) return UtilCtxRelease::EngineContext;
      break;
    default:
      break;
  }
  return UtilCtxRelease::Context;
}

UtilCtxRelease dbusFreeUtilCtx(dbutlctx*& u) {
  if (!u) return UtilCtxRelease::None;
  const UtilCtxRelease r = dbusUtilCtxRelease(*u);
  delete u;  // the texts go with it
  u = nullptr;
  return r;
}

}  // namespace dak
