// The one-line display of a note (rlDispNote), which every verifier and
// block check prints after a finding, and the chain and block-type names
// it and the chain diagnostics use.
//
// The line is a header common to all codes, then a detail text naming the
// code's type fields. The details are one table (kDetailRows): a format
// and the fields that fill it, in order; the few codes whose detail
// depends on a value or on the database are written out below the table.
// Each value is decoded to text first (as the number its field holds), and
// the format's conversions (%d, %i, %ld, %s) are replaced by those texts
// in turn, so a field never meets a conversion of another width.
//
// A note is read only within its fixed length: a field that lies beyond it
// shows as 0, so a short or damaged note never makes the display read past
// the note it was given. The XID data of the global-transaction notes, the
// one part of the variable data shown, is read only from data handed over
// with its length (rlDispNoteData), at most 128 bytes: the verifiers hold a
// note's data apart from the note, so nothing may be read past the note.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/api/fma_format.h"
#include "engine/index/cxnote_format.h"
#include "engine/log/rlcluster.h"
#include "engine/log/rldisp.h"
#include "engine/log/rlnote.h"
#include "engine/record/lk.h"
#include "engine/record/om.h"
#include "engine/record/rm.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

// Codes whose owners (global transactions, sequences, the encryption
// and object caches, the flush record) declare no names of their own yet.
constexpr uint8_t RL_GEND = 64, RL_GJOIN = 65, RL_GRESUME = 66, RL_GSUSPEND = 67,
                  RL_SEQTBL = 83, RL_SEQENB64 = 84, RL_CACHE = 87, RL_ENC_UPDATE = 88,
                  RL_INFLIGHT_ROWID = 89, RL_FLUSH = 90, RL_ENC_UPDATE_END = 94;

// The utility rows of the full after-image verify: its lines go to the
// terminal as well as the log.
constexpr int32_t kAiVerifyCommand = 148;
constexpr int32_t kAiVerifyFullRow = 151;

// The most XID data (global-transaction id and branch qualifier) a note
// carries.
constexpr int32_t kXidDataMax = 128;

constexpr const char* kChainNames[] = {"FREECHN", "RMCHN", "LOCKCHN", "CLIST_FREECHN"};
constexpr uint16_t kNoChain = 127;

constexpr const char* kBlockNames[] = {
    "MASTERBLK",  "IDXBLK",          "RMBLK",           "FREEBLK",      "ITBLBLK",
    "SEQBLK",     "EMPTYBLK",        "PARMBLK",         "AREABLK",      "OBJDIRBLK",
    "EXTLSTBL",   "OBJECTBLK",       "CONTROLBLK",      "OBJECT_LIST_BLK",
    "CLUSTER_MAP_BLK", "OBJ_CLIST_BLK", "BLOCK_MAP_BLK", "ROW_SPACE_BLK", "?"};
constexpr uint16_t kBlockTypes = 18;
static_assert(sizeof(kBlockNames) / sizeof(kBlockNames[0]) == kBlockTypes + 1);

// The note as the display reads it: its bytes up to its fixed length.
class NoteView {
 public:
  explicit NoteView(const uint8_t* note) : p_(note), len_(note[RLN_LEN]) {}

  uint32_t fixedLength() const { return len_; }
  bool holds(size_t off, size_t width) const { return off + width <= len_; }

  // A native field of type T at `off`; 0 when it lies beyond the fixed length.
  template <class T>
  T get(size_t off) const {
    T v{};
    if (holds(off, sizeof v)) std::memcpy(&v, p_ + off, sizeof v);
    return v;
  }
  // A big-endian field of `width` bytes at `off`, sign-extended.
  int64_t getBE(size_t off, size_t width) const {
    if (!holds(off, width)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | p_[off + i];
    const unsigned shift = static_cast<unsigned>(64 - 8 * width);
    return static_cast<int64_t>(v << shift) >> shift;
  }

 private:
  const uint8_t* p_;
  uint32_t len_;
};

// How one field of a detail row becomes text.
enum class Kind : uint8_t {
  End = 0,   // no more fields
  I8, U8, I16, U16, I32, I64,
  I32BE, I64BE,
  U64Text,   // a 64-bit counter shown as decimal text
  Chain,     // a chain number (uint8) shown by name
  BlockType, // a block type (uint8) shown by name
  RecFlags,  // a row's directory flag byte: three words
};

struct Field {
  Kind kind;
  uint8_t off;
};

struct DetailRow {
  uint8_t codes[4];  // the note codes the row serves (0: unused slot)
  const char* format;
  Field fields[12];
};

using K = Kind;

// The detail texts of the codes whose fields are shown as they stand.
// Every field is native except where marked BE. The row notes' next rowids
// are read in the byte order the record manager writes them (native).
const DetailRow kDetailRows[] = {
    {{RL_IXMSTR}, "ixdbk: %ld ixnum: %i ixbottom %ld", {{K::I64, 32}, {K::I16, 40}, {K::U8, 42}}},
    {{RL_IXDBLK, RL_IXIBLK}, "rootdbk: %ld objDbkey: %ld", {{K::I64, 32}, {K::I64, 40}}},
    {{RL_BKFRM, RL_BKFAM, RL_BKMBOT},
     "dbkey: %ld/%ld On#: %ld Add#: %d chain: %s",
     {{K::I64, 32}, {K::I64, 40}, {K::I64, 48}, {K::I16, 58}, {K::Chain, 56}}},
    {{RL_BKFRB, RL_BKFAB, RL_BKCHAIN_NEXT, RL_BKCHAIN_PREV},
     "dbkey: %ld/%ld type: %s/%s chain: %s",
     {{K::I64, 40}, {K::I64, 32}, {K::BlockType, 49}, {K::BlockType, 50}, {K::Chain, 48}}},
    {{RL_IXDEL, RL_CXINS, RL_CXREM},
     "objDbkey: %ld root: %ld offset: %i cs: %d extracs: %d attr: %d, dbkFlag %d",
     {{K::I64, 40}, {K::I64, 48}, {K::I16, 56}, {K::I16, 60}, {K::I16, 62}, {K::U8, 58},
      {K::I8, 59}}},
    {{RL_IXFILC, RL_IXKIL},
     "ixArea: %i objDbkey: %ld, ixdbk: %ld ixnum: %d ixunique %d",
     {{K::I32, 32}, {K::I64, 40}, {K::I64, 48}, {K::I16, 56}, {K::U8, 58}}},
    {{RL_RMCR, RL_RMDEL},
     "nextRowid: %ld flags: %s%s%s recnum: %d recsz: %i LogOp: %d obj: %ld objnum: %d",
     {{K::I64, 64}, {K::RecFlags, 37}, {K::U8, 38}, {K::I16, 40}, {K::U8, 42}, {K::I64, 56},
      {K::I16, 44}}},
    {{RL_XTDB}, "newtot: %ld", {{K::I64, 32}}},
    {{RL_RMNXTF},
     "nextRowid: %ld prevRowid: %ld recnum: %d logOp: %d",
     {{K::I64, 32}, {K::I64, 40}, {K::U8, 48}, {K::U8, 49}}},
    {{RL_BK2EM}, "top: %ld second: %ld bot: %ld", {{K::I64, 32}, {K::I64, 40}, {K::I64, 48}}},
    {{RL_BK2EB}, "newnext: %ld, oldnext: %ld", {{K::I64, 40}, {K::I64, 32}}},
    {{RL_BKBBOT}, "oldtype: %d", {{K::U8, 32}}},
    {{RL_RMCHG},
     "difLen: %i flags: %s%s%s recnum: %d logOp: %d recsz: %d newsz: %d obj: %ld objnum: %d",
     {{K::I32, 32}, {K::RecFlags, 37}, {K::U8, 38}, {K::U8, 39}, {K::I16, 40}, {K::I16, 42},
      {K::I64, 48}, {K::I16, 44}}},
    {{RL_BKFORMAT, RL_BKMAKE},
     "objDbkey: %ld prevCluster: %ld next: %ld blocks: %d type %s chain: %s",
     {{K::I64, 32}, {K::I64, 40}, {K::I64, 48}, {K::I16, 60}, {K::BlockType, 62},
      {K::Chain, 63}}},
    {{RL_BKHWM}, "newHwm: %ld", {{K::I64, 32}}},
    {{RL_TMSAVE}, "rectype: %i sp: %i, idxOpid:%i", {{K::I32, 44}, {K::I32, 48}, {K::U16, 58}}},
    {{RL_OBJECT_CREATE, RL_OBJECT_UPDATE},
     "objectType: %i objectId: %i area: %i, objDbkey: %ld",
     {{K::I32, 32}, {K::I16, 36}, {K::I32, 40}, {K::I64, 48}}},
    {{RL_IDXBLOCK_COPY}, "ixNum: %i objDbkey: %ld", {{K::I16, 32}, {K::I64, 40}}},
    {{RL_CXCOMPACT_LEFT, RL_CXCOMPACT_RIGHT},
     "root: %ld offset: %i cs: %d csofnext: %d numMoved: %d, buffersize %d lenOfEntries %d",
     {{K::I64, 32}, {K::I16, 40}, {K::I16, 42}, {K::I16, 44}, {K::I16, 46}, {K::I16, 48},
      {K::I16, 50}}},
    {{RL_GEND, RL_GJOIN, RL_GRESUME, RL_GSUSPEND},
     "usr: %d prev state: %i op: %i flags: %i timestamp: %i schemaChange: %d audit: %ld",
     {{K::I16, 56}, {K::I32, 32}, {K::I32, 36}, {K::I32, 40}, {K::I32, 60}, {K::U16, 58},
      {K::I32, 64}}},
    {{RL_GPREP},
     "usr: %d flags: %i prev state: %i op: %i txstate: %i audit: %ld",
     {{K::I16, 60}, {K::I32, 32}, {K::I32, 36}, {K::I32, 40}, {K::U8, 62}, {K::I32, 44}}},
    {{RL_LOGOP_START, RL_LOGOP_END},
     "logOpId: %d logOpType: %d area: %i rowid: %ld logOpSeq: %s",
     {{K::U8, 32}, {K::U8, 33}, {K::I32BE, 36}, {K::I64BE, 40}, {K::U64Text, 48}}},
    {{RL_OLIST_ADD, RL_OLIST_DEL},
     "prev: %ld/%ld next: %ld/%ld entry: %d/%d len: %d curr: %d type: %d objBlock: %ld objectId: %d",
     {{K::I64, 32}, {K::I64, 40}, {K::I64, 48}, {K::I64, 56}, {K::I32, 68}, {K::I32, 72},
      {K::U16, 76}, {K::U16, 78}, {K::I32, 96}, {K::I64, 88}, {K::I16, 100}}},
    {{RL_BKOBJHWM}, "newHwm: %ld oldHwm:%ld", {{K::I64, 32}, {K::I64, 40}}},
    {{RL_TBLLK}, "lockMode: %d Obj: %d", {{K::I32, 32}, {K::I16, 36}}},
    {{RL_BKCHAIN},
     "Prev:%ld/%ld Next: %ld/%ld chain: %i",
     {{K::I64, 56}, {K::I64, 48}, {K::I64, 40}, {K::I64, 32}, {K::U8, 64}}},
    {{RL_CLUSTER_OWNER}, "new: %i old: %i", {{K::I32, 36}, {K::I32, 32}}},
    {{RL_SEQTBL},
     "seqno:%d oldMin: %ld, newMin: %ld oldMax: %ld newMax: %ld oldflag: %d newflag: %d",
     {{K::I16, 64}, {K::I64, 32}, {K::I64, 48}, {K::I64, 40}, {K::I64, 56}, {K::U8, 66},
      {K::U8, 67}}},
    {{RL_FMABMAP}, "featureId: %d, operation: %d, flags: %d", {{K::I32, 32}, {K::I16, 40}, {K::I32, 36}}},
    {{RL_INFLIGHT_ROWID},
     "trid %d rowid %ld objid %d policy type %d version %i",
     {{K::I32, 40}, {K::I64, 32}, {K::I16, 46}, {K::U16, 44}, {K::I32, 48}}},
    {{RL_ENC_UPDATE_END}, "objectId: %d policyType: %d", {{K::I16, 40}, {K::U16, 44}}},
};

std::string num(int64_t v) { return std::to_string(v); }
std::string unum(uint64_t v) { return std::to_string(v); }

// Appends the text(s) of one field.
void decode(const NoteView& n, const Field& f, std::vector<std::string>& out) {
  switch (f.kind) {
    case K::End: break;
    case K::I8: out.push_back(num(n.get<int8_t>(f.off))); break;
    case K::U8: out.push_back(num(n.get<uint8_t>(f.off))); break;
    case K::I16: out.push_back(num(n.get<int16_t>(f.off))); break;
    case K::U16: out.push_back(num(n.get<uint16_t>(f.off))); break;
    case K::I32: out.push_back(num(n.get<int32_t>(f.off))); break;
    case K::I64: out.push_back(num(n.get<int64_t>(f.off))); break;
    case K::I32BE: out.push_back(num(n.getBE(f.off, 4))); break;
    case K::I64BE: out.push_back(num(n.getBE(f.off, 8))); break;
    case K::U64Text: out.push_back(unum(n.get<uint64_t>(f.off))); break;
    case K::Chain: out.push_back(rlChainString(n.get<uint8_t>(f.off))); break;
    case K::BlockType: out.push_back(rlBlockString(n.get<uint8_t>(f.off))); break;
    case K::RecFlags: {
      const uint8_t b = n.get<uint8_t>(f.off);
      out.push_back(b & 0x40 ? "SPLITREC " : "");
      out.push_back(b & 0x20 ? "CONT " : "");
      out.push_back(b & 0x10 ? "HOLD " : "");
      break;
    }
  }
}

// The format with each conversion (%d, %i, %s, optionally after "l")
// replaced by the next text; a conversion without a text shows nothing.
std::string fill(const char* format, const std::vector<std::string>& texts) {
  std::string out;
  size_t next = 0;
  for (const char* f = format; *f; ++f) {
    if (*f != '%') {
      out += *f;
      continue;
    }
    const char* c = f + 1;
    if (*c == 'l') ++c;
    if (*c == 'd' || *c == 'i' || *c == 's') {
      if (next < texts.size()) out += texts[next];
      ++next;
      f = c;
    } else {
      out += *f;
    }
  }
  return out;
}

// The note's data as the caller handed it over (none: length 0).
struct NoteData {
  const uint8_t* p;
  uint32_t len;
};

// The XID data (global-transaction id then branch qualifier) at the start
// of the note's data, as text up to its first zero byte.
std::string xidText(const NoteData& d, int32_t gtridLen, int32_t bqualLen) {
  int64_t total = int64_t(gtridLen > 0 ? gtridLen : 0) + (bqualLen > 0 ? bqualLen : 0);
  if (total > kXidDataMax) total = kXidDataMax;
  if (!d.p || total > d.len) total = d.p ? d.len : 0;
  char buf[kXidDataMax + 1] = {};
  if (total > 0) std::memcpy(buf, d.p, static_cast<size_t>(total));
  return std::string(buf);
}

bool xaSupport(dsmContext* ctx) {
  const dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  return db && db->pmstrblk && db->pmstrblk->mb_XAsupportEnabled;
}

bool fullAiVerify(dsmContext* ctx) {
  const dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  return db && db->utilCommand == kAiVerifyCommand && db->utilFinalRow == kAiVerifyFullRow;
}

// The policy part of an RL_CACHE note whose cache type is encryption.
std::string cachePolicy(const NoteView& n) {
  const uint8_t op = n.get<uint8_t>(33);
  std::vector<std::string> t;
  if (op == 1 || op == 2) {
    const uint8_t flags = n.get<uint8_t>(65);
    t = {num(n.get<int64_t>(40)),       num(n.get<int16_t>(62)),
         num(n.get<uint16_t>(60)),      num(n.get<int32_t>(56)),
         n.get<uint8_t>(64) == 0 ? "PREVIOUS" : "CURRENT",
         flags & 0x2 ? "NULLCIPHER" : "", flags & 0x4 ? "COMMITTED" : "",
         num(flags & 0x1)};
    return fill("rowid %ld objId %d type %d version %d state %s flags %s%s t %d", t);
  }
  const uint8_t flags = n.get<uint8_t>(56);
  t = {num(n.get<int64_t>(40)), num(n.get<int64_t>(48)), flags == 2 ? "NULLCIPHER" : "",
       flags == 4 ? "COMMITTED" : "", n.get<uint8_t>(57) == 0 ? "PREVIOUS" : "CURRENT",
       n.get<uint8_t>(58) == 0 ? "PREVIOUS" : "CURRENT"};
  return fill("dbRowid %ld ObjRowid %ld flags %s%s oldState %s newState %s", t);
}

// The detail of the codes the table does not cover; false when the code
// has no detail of its own here.
bool specialDetail(dsmContext* ctx, const NoteView& n, const NoteData& data, int code,
                   std::string* out) {
  switch (code) {
    case RL_INMEM: {
      if (xaSupport(ctx)) {
        *out = fill("numLiveLocks: %s numXids: %s numXAactive: %s",
                    {num(n.get<int32_t>(88)), num(n.get<int32_t>(92)), num(n.get<int32_t>(96))});
        return true;
      }
      const bool current = n.fixedLength() == 104;
      *out = fill(
          "numLive: %i numThisNote: %i aiwrtloc64: %ld aiupdctr: %i ainew: %i txnSequence: %s "
          "lastLogOpSeq: %s",
          {num(n.get<uint16_t>(84)), num(n.get<uint16_t>(86)), num(n.get<int64_t>(40)),
           num(n.get<int32_t>(32)), num(n.get<int32_t>(36)),
           current ? unum(n.get<uint64_t>(48)) : "", current ? unum(n.get<uint64_t>(56)) : ""});
      return true;
    }
    case RL_TBGN:
    case RL_TEND: {
      // The begin note's writer packs the last transaction number right
      // after the user number and the sequence after the zero byte
      // (rlnote_format.h); the end note keeps its kind at 52.
      const bool begin = code == RL_TBGN;
      const size_t lasttask = begin ? RLB_LASTTASK : 48, kind = begin ? RLB_ZERO : 52,
                   sequence = begin ? RLB_SEQUENCE : 56;
      const uint8_t accrej = n.get<uint8_t>(kind);
      const int64_t seq = n.fixedLength() == 64 ? int64_t(static_cast<int32_t>(n.get<uint64_t>(sequence)))
                                                : -1;
      *out = fill(
          "xaction: %i rlcounter: %i timestmp: %i usrnum: %i lasttask: %i accrej: %s%s "
          "txnSequence: %i",
          {num(n.get<int32_t>(32)), num(n.get<int32_t>(36)), num(n.get<int32_t>(40)),
           num(n.get<int16_t>(44)), num(n.get<int32_t>(lasttask)), accrej == 'A' ? "COMMIT" : "",
           accrej == 'R' ? "ABORT" : "", num(seq)});
      return true;
    }
    case RL_AIEXT_CODE: {
      const bool current = n.fixedLength() == 72;
      *out = fill(
          "lasttask: %i aiupdctr: %i numlive: %d numrc: %d extent: %d ainew: %i txnSequence: %s "
          "lastLogOpSeq: %s",
          {num(n.get<int32_t>(36)), num(n.get<int32_t>(40)), num(n.get<int16_t>(44)),
           num(n.get<int16_t>(46)), num(n.get<uint8_t>(48)), num(n.get<int32_t>(52)),
           current ? unum(n.get<uint64_t>(56)) : "", current ? unum(n.get<uint64_t>(64)) : ""});
      return true;
    }
    case RL_GXID:
      *out = fill("usr: %d formatId: %i gtrid: %i bqual: %i data: %s timestamp: %d audit: %ld",
                  {num(n.get<int16_t>(44)), num(n.get<int32_t>(32)), num(n.get<int32_t>(36)),
                   num(n.get<int32_t>(40)),
                   xidText(data, n.get<int32_t>(36), n.get<int32_t>(40)),
                   num(n.get<int32_t>(48)), num(n.get<int32_t>(52))});
      return true;
    case RL_GTEND: {
      const uint8_t kind = n.get<uint8_t>(52);
      if (kind == 3) {
        *out = fill("usr: %d action: %s%s%s%s", {num(n.get<int16_t>(68)), "FORCE ABORT"});
        return true;
      }
      *out = fill("usr: %d action: %s%s%s formatId: %i gtrid: %i bqual: %i data: %s",
                  {num(n.get<int16_t>(68)), kind == 1 ? "COMMIT" : "", kind == 2 ? "ABORT" : "",
                   kind == 0 ? "ONEPHASE" : "", num(n.get<int32_t>(56)),
                   num(n.get<int32_t>(60)), num(n.get<int32_t>(64)),
                   xidText(data, n.get<int32_t>(60), n.get<int32_t>(64))});
      return true;
    }
    case RL_CACHE: {
      const uint8_t type = n.get<uint8_t>(32), op = n.get<uint8_t>(33);
      *out = fill("cacheType %s%s cacheOp %s%s%s ",
                  {type == 1 ? "Encryption" : "", type == 2 ? "Om" : "", op == 1 ? "Insert" : "",
                   op == 2 ? "Remove" : "", op == 3 ? "Change" : ""});
      if (type == 1) *out += cachePolicy(n);
      return true;
    }
    case RL_FLUSH: {
      const int32_t op = n.get<int32_t>(32);
      *out = fill("op %s%s%s%s%s %d",
                  {op == 2 ? "Area" : "", op == 1 ? "BI" : "", op == 3 ? "BM" : "",
                   op == 4 ? "MB" : "", op == 5 ? "DB" : "", num(n.get<int32_t>(36))});
      return true;
    }
    case RL_SEQENB64:
    case RL_ENC_UPDATE:
      out->clear();
      return true;
    default:
      return false;
  }
}

// The detail rows by note code, built once from kDetailRows.
const DetailRow* rowOf(int code) {
  static const auto byCode = [] {
    std::vector<const DetailRow*> v(RL_ROWS, nullptr);
    for (const DetailRow& r : kDetailRows)
      for (uint8_t c : r.codes)
        if (c != 0) v[c] = &r;
    return v;
  }();
  return code >= 0 && code < RL_ROWS ? byCode[static_cast<size_t>(code)] : nullptr;
}

std::string header(dsmContext* ctx, const uint8_t* note, const char* prefix) {
  const int code = rlNoteCode(note);
  const int16_t flags = static_cast<int16_t>(rlNoteFlags(note));
  // A code beyond the table has no name; the rest of the note still shows.
  const char* name = code < RL_ROWS ? prldisp[code].name : "?";
  std::string h = fill(
      "%i: %s %s (%i: %s%s%s%s), op:%i, blk:%i, ofst:%i",
      {num(static_cast<int32_t>(rlNoteTrid(note))), prefix ? prefix : "", name, num(flags),
       flags & RL_PHY ? "P" : "", flags & RL_LOGBI ? "L" : "", flags & RL_UNDONE ? "U" : "",
       flags & RL_JMPFLD ? "J" : "", num(note[RLN_OPBYTE]), unum(rlNoteJmpBlock(note)),
       num(static_cast<int16_t>(rlNoteJmpOffset(note)))});
  const int64_t dbkey = rlNoteDbkey(note);
  if (dbkey == 0) return h;
  const std::string area = num(static_cast<int32_t>(rlNoteArea(note)));
  const std::string updctr = num(static_cast<int32_t>(rlNoteUpdctr(note)));
  if (xaSupport(ctx)) {
    const uint8_t op = note[RLN_OPBYTE];
    h += fill(" adbkey: %d/%ld updctr: %i opCode = %s%s%s",
              {area, num(dbkey), updctr, op & 0x01 ? "JTA " : "DAKG", op & 0x10 ? " SCH_X" : "",
               op & 0x08 ? " SCH_S" : ""});
  } else {
    h += fill(" adbkey: %d/%ld updctr: %i", {area, num(dbkey), updctr});
  }
  return h;
}

}  // namespace

const char* rlChainString(uint16_t chain) {
  if (chain < sizeof(kChainNames) / sizeof(kChainNames[0])) return kChainNames[chain];
  return chain == kNoChain ? "NOCHN" : "?";
}

const char* rlBlockString(uint16_t type) {
  return type >= 1 && type <= kBlockTypes ? kBlockNames[type - 1] : kBlockNames[kBlockTypes];
}

void rlDispNote(dsmContext* ctx, const uint8_t* note, const char* prefix) {
  rlDispNoteData(ctx, note, prefix, 0, nullptr);
}

void rlDispNoteData(dsmContext* ctx, const uint8_t* note, const char* prefix, uint32_t dlen,
                    const uint8_t* data) {
  const NoteView n(note);
  const int code = rlNoteCode(note);
  std::string detail;
  if (!specialDetail(ctx, n, NoteData{data, data ? dlen : 0}, code, &detail)) {
    if (const DetailRow* row = rowOf(code)) {
      std::vector<std::string> texts;
      for (const Field& f : row->fields) decode(n, f, texts);
      detail = fill(row->format, texts);
    } else {
      detail.assign(1, ' ');  // a code without a detail of its own
    }
  }
  dsmMsgdCallBack(ctx, fullAiVerify(ctx) ? "%B%s %s" : "%L%s %s", {header(ctx, note, prefix), detail});
}

}  // namespace dak
