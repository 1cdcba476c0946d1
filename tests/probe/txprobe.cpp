// Probe calls on transactions through the storage-manager API: the
// transaction requests, the transaction's identity, the replication agent's
// undo of everything, test notes whose undo is recorded, and the XA entry
// points on a fixed XID.
#include "txprobe.h"

#include <cstring>
#include <iostream>
#include <string>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmtrans.h"
#include "engine/api/dsmxa.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbiwrite.h"
#include "engine/log/rlnote.h"
#include "engine/log/rlundo.h"
#include "engine/storage/mstrblk_format.h"

namespace dak::probe {

namespace {

constexpr uint8_t kProbeNoteCode = 91;  // a spare note code: do nothing
constexpr uint8_t kProbeNoteLen = 40;   // value (int32) at 32

int32_t num(const std::string& s) { return static_cast<int32_t>(std::stoll(s, nullptr, 0)); }

// Logs a test note of `code` carrying `value`.
void logValue(dsmContext* c, uint8_t code, int32_t value) {
  uint8_t n[kProbeNoteLen];
  rlInitNote(n, kProbeNoteLen, code, RL_LOGBI, 1);
  std::memcpy(n + 32, &value, 4);
  rlLogAndDo(c, n, 0, 0, nullptr);
}

void (*sayLine)(const std::string&) = nullptr;

// The recording undo: prints what it undoes, then logs the opposite change.
void probeUndo(dsmContext* c, uint8_t* note, uint32_t dlen, const uint8_t*) {
  int32_t v;
  std::memcpy(&v, note + 32, 4);
  if (sayLine) sayLine("  undo " + std::to_string(rlNoteCode(note)) + " value=" + std::to_string(v) +
                       " dlen=" + std::to_string(dlen));
  logValue(c, rlNoteCode(note), -v);
}

dbxaXID probeXid() {
  dbxaXID x{};
  x.formatID = 1;
  x.gtridLen = 5;
  x.bqualLen = 1;
  std::memcpy(x.data, "probeb", 6);
  return x;
}

int32_t xaFlags(const std::string& w) {
  if (w == "none") return TMNOFLAGS;
  if (w == "success") return TMSUCCESS;
  if (w == "suspend") return TMSUSPEND;
  if (w == "fail") return TMFAIL;
  if (w == "startscan") return TMSTARTRSCAN;
  if (w == "endscan") return TMENDRSCAN;
  if (w == "onephase") return TMONEPHASE;
  return num(w);
}

}  // namespace

bool runTx(const std::vector<std::string>& w, dsmContext* (*ctxOf)(const std::string&),
           void (*say)(const std::string&), std::string* out, int* rc) {
  const std::string& op = w[0];
  sayLine = say;
  auto arg = [&](size_t i) -> const std::string& {
    static const std::string none;
    return i < w.size() ? w[i] : none;
  };
  if (op == "txn") {  // C MODE [SP|none]
    dsmContext* c = ctxOf(arg(1));
    const bool hasSp = w.size() > 3 && arg(3) != "none";
    int32_t sp = hasSp ? num(arg(3)) : 0;
    *rc = dsmTransaction(c, hasSp ? &sp : nullptr, num(arg(2)), nullptr, nullptr);
    if (c && c->pusrctl) *out = "trid=" + std::to_string(c->pusrctl->uc_task);
    return true;
  }
  if (op == "txinfo") {  // C
    dsmContext* c = ctxOf(arg(1));
    int32_t trid = 0, slot = 0, word = 0, active = 0;
    *rc = dsmTransactionInfo(c, &trid, &slot, &word, &active);
    *out = "trid=" + std::to_string(trid) + " slot=" + std::to_string(slot) +
           " started=" + (word != 0 ? "yes" : "no") + " active=" + std::to_string(active);
    return true;
  }
  if (op == "txundoall") {  // C
    *rc = dsmTransactionsUndoAll(ctxOf(arg(1)));
    return true;
  }
  if (op == "usertype") {  // C TYPE
    dsmContext* c = ctxOf(arg(1));
    if (!c || !c->pusrctl) {
      *rc = DSM_S_INVALID_CONTEXT;
      return true;
    }
    c->pusrctl->uc_usertype = static_cast<uint16_t>(num(arg(2)));
    *rc = 0;
    return true;
  }
  if (op == "settask") {  // C TRID: the slot's transaction number, as a half-written slot shows it
    dsmContext* c = ctxOf(arg(1));
    if (!c || !c->pusrctl) {
      *rc = DSM_S_INVALID_CONTEXT;
      return true;
    }
    c->pusrctl->uc_task = num(arg(2));
    *rc = 0;
    return true;
  }
  if (op == "undorecord") {  // the probe's recording undo for the test note code
    rlUndoRegister(kProbeNoteCode, probeUndo);
    *rc = 0;
    *out = "code=" + std::to_string(kProbeNoteCode);
    return true;
  }
  if (op == "tnote") {  // C VALUE
    dsmContext* c = ctxOf(arg(1));
    if (!c || !c->pusrctl || !rlBiCtl(c)) {
      *rc = DSM_S_INVALID_CONTEXT;
      return true;
    }
    logValue(c, kProbeNoteCode, num(arg(2)));
    *rc = 0;
    return true;
  }
  if (op == "xaenable") {  // C 0|1: the master block's XA-support byte
    dsmContext* c = ctxOf(arg(1));
    if (!c || !c->pdbcontext || !c->pdbcontext->pmstrblk) {
      *rc = DSM_S_INVALID_CONTEXT;
      return true;
    }
    c->pdbcontext->pmstrblk->mb_XAsupportEnabled = static_cast<uint8_t>(num(arg(2)));
    *rc = 0;
    return true;
  }
  if (op == "xa") {  // C REQUEST ARGS...
    dsmContext* c = ctxOf(arg(1));
    const std::string& req = arg(2);
    const dbxaXID xid = probeXid();
    dbxaBranchCtx branch{};
    dbxaBranchCtx* outRec = arg(4) == "nullout" ? nullptr : &branch;
    if (req == "start") {
      *rc = dsmXAstart(c, &xid, xaFlags(arg(3)), outRec);
    } else if (req == "end") {
      *rc = dsmXAend(c, &xid, xaFlags(arg(3)), num(arg(4)));
    } else if (req == "prepare") {
      *rc = dsmXAprepare(c, &xid, xaFlags(arg(3)));
    } else if (req == "commit") {
      *rc = dsmXAcommit(c, &xid, xaFlags(arg(3)), outRec);
    } else if (req == "rollback") {
      *rc = dsmXArollback(c, &xid, xaFlags(arg(3)), outRec);
    } else if (req == "recover") {  // SIZE FLAGS, SIZE "null" for no array
      dbxaXID list[4]{};
      int32_t count = 0;
      const bool nullArray = arg(3) == "null";
      *rc = dsmXArecover(c, nullArray ? 4 : num(arg(3)), nullArray ? nullptr : list, &count, xaFlags(arg(4)));
      *out = "count=" + std::to_string(count);
    } else if (req == "schema") {
      *rc = dsmXASchemaChangeSet(c, &xid, num(arg(3)));
    } else {
      std::cerr << "smprobe: unknown XA request \"" << req << "\"\n";
      *rc = -99999;
    }
    return true;
  }
  return false;
}

}  // namespace dak::probe
