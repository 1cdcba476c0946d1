// The one-line note display, the chain and block-type names, and the
// record-manager chain diagnostics.
//
// Every note code is shown once with its type fields filled from a seeded
// byte pattern (so signed, unsigned, narrow and wide fields all take
// values that a wrong width or sign would show), and again for the codes
// whose writers exist, built through the writers' own builders or layout
// constants. The expected line comes from an independent decoder written
// in Python with struct and printf-style % formatting over the display
// table; the edge cases of the display are also checked against literal
// lines.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/fma_format.h"
#include "engine/index/cxnote_format.h"
#include "engine/log/rlcluster.h"
#include "engine/log/rldisp.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"
#include "engine/record/lk.h"
#include "engine/record/om.h"
#include "engine/record/rm.h"
#include "engine/record/rmblock_format.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkchain_format.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bmtest.h"
#include "engine/storage/mstrblk_format.h"
#include "engine/storage/storagetest.h"
#include "support/hang.h"
#include "support/oracle.h"

using namespace dak;

// Its own namespace: the folder's test files are compiled as one unit.
namespace disp_test {

namespace {

// ---- notes ------------------------------------------------------------------------

// A note (header and type fields) followed by its data, exactly as long as
// both: a display that reads past it is caught by the sanitizers.
struct NoteBytes {
  // The fixed part comes first and the data follows at index b[RLN_LEN]. show() splits the vector
  // at that point by subtracting the length from the size, so the vector must not be shorter than
  // the length its header gives.
  std::vector<uint8_t> b;

  // All bytes are zero before rlInitNote writes the header, so a field that a case leaves unset is
  // expected to show as 0. With fixed 80 and dataLen 20 the vector has 100 bytes, and the data
  // starts at offset 80.
  NoteBytes(uint8_t code, uint8_t fixed, uint16_t flags = RL_LOGBI | RL_PHY, size_t dataLen = 0)
      : b(fixed + dataLen, 0) {
    rlInitNote(b.data(), fixed, code, flags, 1);
  }
  // The caller must have written the header into the bytes already, the length byte above all,
  // because nothing is initialised here.
  explicit NoteBytes(std::vector<uint8_t> bytes) : b(std::move(bytes)) {}

  // T decides how many bytes are written, so callers spell it out: put<uint8_t>(48, 4) touches one
  // byte, put<int32_t>(48, 4) would also clear the three after it. The value goes in with the
  // machine's own byte order.
  template <class T>
  NoteBytes& put(size_t off, T v) {
    // A plain copy works at any address. That is needed because some notes are packed: the begin
    // note has a four-byte number at 46 and an eight-byte one at 51. The offset is not checked
    // against the size.
    std::memcpy(b.data() + off, &v, sizeof v);
    return *this;
  }
  NoteBytes& be(size_t off, uint64_t v, size_t width) {
    // The most significant byte goes first. With v = 9 and width 4 the shifts are 24, 16, 8 and 0,
    // which gives 00 00 00 09. Bits of v above the width are dropped, so a negative number cast to
    // unsigned keeps its two's complement form.
    for (size_t i = 0; i < width; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
    return *this;
  }
  // Header fields the log fills when it takes a note.
  NoteBytes& hdr(int32_t trid, int64_t dbkey, int32_t area, int32_t updctr, uint32_t jmpBlock = 0,
                 int16_t jmpOffset = 0, uint8_t opByte = 0) {
    // The header numbers are big-endian, unlike most type fields, and the decoder reads them with
    // a single big-endian struct format. Arguments left out are written as 0, so a second call
    // also clears the jump fields and the op byte. The flags, length and code set by rlInitNote
    // are left alone.
    be(RLN_TRID, static_cast<uint32_t>(trid), 4);
    be(RLN_DBKEY, static_cast<uint64_t>(dbkey), 8);
    be(RLN_AREA, static_cast<uint32_t>(area), 4);
    be(RLN_UPDCTR, static_cast<uint32_t>(updctr), 4);
    be(RLN_JMPBLK, jmpBlock, 4);
    be(RLN_JMPOFF, static_cast<uint16_t>(jmpOffset), 2);
    b[RLN_OPBYTE] = opByte;
    return *this;
  }
  NoteBytes& text(size_t off, const std::string& s) {
    // The length comes from the string object and not from a terminator, so zero bytes inside the
    // text are copied and no zero is added behind it.
    std::memcpy(b.data() + off, s.data(), s.size());
    return *this;
  }
};

// Fixed lengths of every code as its writer (or, where none exists yet,
// the widest field its display reads) makes it.
uint8_t fixedLengthOf(int code) {
  // The length matters to the expected line as well as to the buffer. The decoder returns 0 for a
  // field that ends past the fixed length, so a value too small here hides a field on both sides
  // instead of failing. A few codes also show their sequence numbers only at one exact length.
  switch (code) {
    case RL_IXMSTR: return CX_MASTER_LEN;
    case RL_IXDBLK: case RL_IXIBLK: return CX_BLOCK_LEN;
    case RL_BKFRM: case RL_BKFAM: case RL_BKMBOT: return BKCH_OBJ_LEN;
    case RL_BKFRB: case RL_BKFAB: case RL_BKCHAIN_NEXT: case RL_BKCHAIN_PREV: return BKCH_BLK_LEN;
    case RL_INMEM: return RL_INMEM_LEN;
    case RL_TBGN: return RL_TBGN_LEN;
    case RL_TEND: return RL_TEND_LEN;
    case RL_IXDEL: case RL_CXINS: case RL_CXREM: return CX_ENTRY_LEN;
    case RL_IXFILC: case RL_IXKIL: return CX_INDEX_LEN;
    case RL_RMCR: case RL_RMDEL: return RL_RMCR_LEN;
    case RL_XTDB: return RL_XTDB_LEN;
    case RL_RMNXTF: return RL_RMNXTF_LEN;
    case RL_BK2EM: return BK2EM_LEN;
    case RL_BK2EB: return BK2EB_LEN;
    case RL_BKBBOT: return BKBBOT_LEN;
    case RL_RMCHG: return RL_RMCHG_LEN;
    case RL_AIEXT_CODE: return RL_AIEXT_LEN;
    case RL_BKFORMAT: case RL_BKMAKE: return BKMK_LEN;
    case RL_BKHWM: return RL_BKHWM_LEN;
    case RL_TMSAVE: return RL_TMSAVE_LEN;
    case RL_OBJECT_CREATE: case RL_OBJECT_UPDATE: return OM_NOTE_LENGTH;
    case RL_IDXBLOCK_COPY: return CX_COPY_LEN;
    case RL_CXCOMPACT_LEFT: case RL_CXCOMPACT_RIGHT: return CX_COMPACT_LEN;
    case RL_GXID: return 56;
    // The last field decoded for these four codes is the four-byte audit number at 64. It ends at
    // 68, so 72 bytes hold it.
    case 64: case 65: case 66: case 67: return 72;
    case RL_GPREP: return 64;
    case RL_GTEND: return 80;
    case RL_LOGOP_START: case RL_LOGOP_END: return RL_LOGOP_LEN;
    case RL_OLIST_ADD: case RL_OLIST_DEL: return RL_OLIST_LEN;
    case RL_BKOBJHWM: return RL_BKOBJHWM_LEN;
    case RL_TBLLK: return RL_TBLLK_LEN;
    case RL_BKCHAIN: return BKCHAIN_LEN;
    case RL_CLUSTER_OWNER: return BKOWN_LEN;
    case 83: return 72;   // sequence bounds
    case RL_FMABMAP: return FMA_NOTE_LENGTH;
    // The decoder reads two four-byte numbers, at 32 and at 36, so the last one ends exactly at
    // 40. A shorter length would turn the second number into 0.
    case 87: return 72;   // cache change
    case 89: return 56;   // in-flight rowid
    case 90: return 40;   // flush record
    case 94: return 48;   // encryption update end
    case RL_JMP: return RL_JMP_LEN;
    default: return 64;
  }
}

// Codes whose notes carry XID data right after the fixed part.
bool carriesXid(int code) { return code == RL_GXID || code == RL_GTEND; }

// A note of `code` whose type fields are a seeded byte pattern.
NoteBytes patterned(int code, std::mt19937& rng) {
  const uint8_t fixed = fixedLengthOf(code);
  const size_t data = carriesXid(code) ? 40 : 0;
  // The mask keeps the four flag bits that the header line shows as the letters L, P, U and J, so
  // the rounds meet various mixes of them.
  NoteBytes n(static_cast<uint8_t>(code), fixed, static_cast<uint16_t>(rng() & 0xF), data);
  // The pattern starts behind the header so that length and code survive. It also covers the data
  // bytes, which is why the XID lengths and text further down must be written after this loop.
  for (size_t i = RL_HDR_SIZE; i < n.b.size(); ++i) n.b[i] = static_cast<uint8_t>(rng());
  // About half the notes get dbkey 0, which leaves the adbkey part out of the line. The others are
  // shifted by 5 and can pass 32 bits. C++ does not fix the order in which the rng() calls among
  // the arguments run, so values may land in different fields under another compiler. The expected
  // line is worked out from the finished bytes, so the comparison holds either way.
  n.hdr(static_cast<int32_t>(rng()), (rng() & 1) ? static_cast<int64_t>(rng()) << 5 : 0,
        static_cast<int32_t>(rng() % 40), static_cast<int32_t>(rng()), rng() & 0x7FFFFFFF,
        static_cast<int16_t>(rng()), static_cast<uint8_t>(rng()));
  if (carriesXid(code)) {
    // XID lengths that fit the data, and printable data with a zero inside.
    const size_t g = code == RL_GXID ? 36 : 60, q = code == RL_GXID ? 40 : 64;
    // The lengths add up to 19, so 19 of the 40 data bytes are taken. The zero at index 14 ends
    // the text earlier, and the line shows gtrid-bytes:bq. Random lengths would seldom test the
    // sum and the cut at the zero together.
    n.put<int32_t>(g, 12).put<int32_t>(q, 7);
    static const char raw[] = "gtrid-bytes:bq\0ual-tail-xxxxxxxxxxxxxxxxxxx";
    static_assert(sizeof raw > 40);
    // The length 40 is given explicitly, since building the string from the array alone would stop
    // at the zero inside it. The static_assert above keeps this from reading past the array.
    n.text(fixed, std::string(raw, 40));
  }
  return n;
}

// ---- display capture --------------------------------------------------------------

class DispEnv {
 public:
  // The environment holds a pointer to this object's own master block, through which the display
  // learns of XA support. A copied DispEnv would still point at the block of the object it was
  // copied from.
  DispEnv() { env.db.pmstrblk = &master; }

  void xa(bool on) { master.mb_XAsupportEnabled = on ? 1 : 0; }

  // The one line the display wrote (format kept in `format`).
  // With `withData` the bytes after the fixed length go along as the data.
  std::string show(const NoteBytes& n, bool withData = true, const char* prefix = "D") {
    // Messages pile up in the environment, so the list is emptied first. Otherwise the check for
    // exactly one line would also count the lines of earlier calls.
    env.messages.clear();
    const size_t fixed = n.b[RLN_LEN];
    if (withData) {
      // The data length is whatever lies beyond the fixed part. For a note without data it is 0
      // and the pointer is one past the end, which may be passed but not read.
      rlDispNoteData(env.ctx, n.b.data(), prefix, static_cast<uint32_t>(n.b.size() - fixed),
                     n.b.data() + fixed);
    } else {
      rlDispNote(env.ctx, n.b.data(), prefix);
    }
    EXPECT_EQ(env.messages.size(), 1u);
    // The expectation above does not leave the function, so this return keeps the lines below from
    // indexing a missing message or argument. The text it gives matches no expected line, so the
    // caller's comparison fails too.
    if (env.messages.size() != 1 || env.messages[0].args.size() != 2) return "<no line>";
    format = env.messages[0].format;
    // The first argument is the header text and the second the decoded fields. The joining space
    // comes from the format, so a code whose field text is itself one space ends in two spaces,
    // and one with empty field text ends in one.
    return env.messages[0].args[0] + " " + env.messages[0].args[1];
  }

  // Public so that a test can set the utility command and row before it calls show(). The
  // constructor body runs after the members exist, so the address of the master block is good by
  // then.
  sttest::Env env;
  MSTRBLK master{};
  std::string format;
};

// Two lower-case digits per byte, high half first: 0x3f gives 3f. Hex keeps zero bytes and line
// breaks inside a note from breaking the decoder's one-line-per-case input.
std::string hexOf(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// The independent decoder: one input line per case ("xa name hex") and
// one output line per case, the expected display line in hex.
const char* kDecoder = R"PY(
import struct, sys
CH = {0: "FREECHN", 1: "RMCHN", 2: "LOCKCHN", 3: "CLIST_FREECHN", 127: "NOCHN"}
BT = ["MASTERBLK", "IDXBLK", "RMBLK", "FREEBLK", "ITBLBLK", "SEQBLK", "EMPTYBLK", "PARMBLK",
      "AREABLK", "OBJDIRBLK", "EXTLSTBL", "OBJECTBLK", "CONTROLBLK", "OBJECT_LIST_BLK",
      "CLUSTER_MAP_BLK", "OBJ_CLIST_BLK", "BLOCK_MAP_BLK", "ROW_SPACE_BLK"]
SIZE = {'b': 1, 'B': 1, 'h': 2, 'H': 2, 'i': 4, 'q': 8, 'Q': 8}

def decode(b, xa):
    fixed = b[0]
    def g(t, o, e='<'):
        return struct.unpack_from(e + t, b, o)[0] if o + SIZE[t] <= fixed else 0
    ch = lambda o: CH.get(g('B', o), "?")
    bt = lambda o: BT[g('B', o) - 1] if 1 <= g('B', o) <= 18 else "?"
    def rf(o):
        v = g('B', o)
        return ("SPLITREC " if v & 0x40 else "", "CONT " if v & 0x20 else "", "HOLD " if v & 0x10 else "")
    def xid(gl, bl):
        n = min(max(gl, 0) + max(bl, 0), 128)
        return b[fixed:fixed + n].split(b"\0")[0].decode("latin-1")
    q = lambda o: g('q', o)
    i = lambda o: g('i', o)
    h = lambda o: g('h', o)
    H = lambda o: g('H', o)
    B = lambda o: g('B', o)
    code = b[1]
    R = {}
    def row(codes, fmt, *vals):
        for c in codes: R[c] = (fmt, vals)
    row([1], "ixdbk: %ld ixnum: %i ixbottom %ld", q(32), h(40), B(42))
    row([2, 3], "rootdbk: %ld objDbkey: %ld", q(32), q(40))
    row([5, 7, 26], "dbkey: %ld/%ld On#: %ld Add#: %d chain: %s", q(32), q(40), q(48), h(58), ch(56))
    row([6, 8, 79, 80], "dbkey: %ld/%ld type: %s/%s chain: %s", q(40), q(32), bt(49), bt(50), ch(48))
    row([14, 33, 34], "objDbkey: %ld root: %ld offset: %i cs: %d extracs: %d attr: %d, dbkFlag %d",
        q(40), q(48), h(56), h(60), h(62), B(58), g('b', 59))
    row([15, 16], "ixArea: %i objDbkey: %ld, ixdbk: %ld ixnum: %d ixunique %d", i(32), q(40), q(48), h(56), B(58))
    # The row notes' next rowids are written in native order by the record manager.
    row([18, 19], "nextRowid: %ld flags: %s%s%s recnum: %d recsz: %i LogOp: %d obj: %ld objnum: %d",
        q(64), *rf(37), B(38), h(40), B(42), q(56), h(44))
    row([21], "newtot: %ld", q(32))
    row([23], "nextRowid: %ld prevRowid: %ld recnum: %d logOp: %d", q(32), q(40), B(48), B(49))
    row([24], "top: %ld second: %ld bot: %ld", q(32), q(40), q(48))
    row([25], "newnext: %ld, oldnext: %ld", q(40), q(32))
    row([27], "oldtype: %d", B(32))
    row([28], "difLen: %i flags: %s%s%s recnum: %d logOp: %d recsz: %d newsz: %d obj: %ld objnum: %d",
        i(32), *rf(37), B(38), B(39), h(40), h(42), q(48), h(44))
    row([45, 46], "objDbkey: %ld prevCluster: %ld next: %ld blocks: %d type %s chain: %s",
        q(32), q(40), q(48), h(60), bt(62), ch(63))
    row([47], "newHwm: %ld", q(32))
    row([51], "rectype: %i sp: %i, idxOpid:%i", i(44), i(48), H(58))
    row([52, 53], "objectType: %i objectId: %i area: %i, objDbkey: %ld", i(32), h(36), i(40), q(48))
    row([56], "ixNum: %i objDbkey: %ld", h(32), q(40))
    row([58, 59], "root: %ld offset: %i cs: %d csofnext: %d numMoved: %d, buffersize %d lenOfEntries %d",
        q(32), h(40), h(42), h(44), h(46), h(48), h(50))
    row([63], "usr: %d formatId: %i gtrid: %i bqual: %i data: %s timestamp: %d audit: %ld",
        h(44), i(32), i(36), i(40), xid(i(36), i(40)), i(48), i(52))
    row([64, 65, 66, 67], "usr: %d prev state: %i op: %i flags: %i timestamp: %i schemaChange: %d audit: %ld",
        h(56), i(32), i(36), i(40), i(60), H(58), i(64))
    row([68], "usr: %d flags: %i prev state: %i op: %i txstate: %i audit: %ld",
        h(60), i(32), i(36), i(40), B(62), i(44))
    row([70, 71], "logOpId: %d logOpType: %d area: %i rowid: %ld logOpSeq: %s",
        B(32), B(33), g('i', 36, '>'), g('q', 40, '>'), str(g('Q', 48)))
    row([72, 73], "prev: %ld/%ld next: %ld/%ld entry: %d/%d len: %d curr: %d type: %d objBlock: %ld objectId: %d",
        q(32), q(40), q(48), q(56), i(68), i(72), H(76), H(78), i(96), q(88), h(100))
    row([76], "newHwm: %ld oldHwm:%ld", q(32), q(40))
    row([77], "lockMode: %d Obj: %d", i(32), h(36))
    row([78], "Prev:%ld/%ld Next: %ld/%ld chain: %i", q(56), q(48), q(40), q(32), B(64))
    row([81], "new: %i old: %i", i(36), i(32))
    row([83], "seqno:%d oldMin: %ld, newMin: %ld oldMax: %ld newMax: %ld oldflag: %d newflag: %d",
        h(64), q(32), q(48), q(40), q(56), B(66), B(67))
    row([85], "featureId: %d, operation: %d, flags: %d", i(32), h(40), i(36))
    row([89], "trid %d rowid %ld objid %d policy type %d version %i", i(40), q(32), h(46), H(44), i(48))
    row([94], "objectId: %d policyType: %d", h(40), H(44))
    if code == 9:
        if xa:
            d = "numLiveLocks: %s numXids: %s numXAactive: %s" % (i(88), i(92), i(96))
        else:
            cur = fixed == 104
            d = ("numLive: %i numThisNote: %i aiwrtloc64: %ld aiupdctr: %i ainew: %i txnSequence: %s lastLogOpSeq: %s"
                 % (H(84), H(86), q(40), i(32), i(36), str(g('Q', 48)) if cur else "", str(g('Q', 56)) if cur else ""))
    elif code in (10, 11):
        # The begin note's writer packs the last transaction number at 46, the
        # zero byte at 50 and the sequence at 51; the end note's kind is at 52.
        lt, kd, sq = (46, 50, 51) if code == 10 else (48, 52, 56)
        a = B(kd)
        seq = struct.unpack('<i', struct.pack('<I', g('Q', sq) & 0xffffffff))[0] if fixed == 64 else -1
        d = ("xaction: %i rlcounter: %i timestmp: %i usrnum: %i lasttask: %i accrej: %s%s txnSequence: %i"
             % (i(32), i(36), i(40), h(44), i(lt), "COMMIT" if a == 65 else "", "ABORT" if a == 82 else "", seq))
    elif code == 37:
        cur = fixed == 72
        d = ("lasttask: %i aiupdctr: %i numlive: %d numrc: %d extent: %d ainew: %i txnSequence: %s lastLogOpSeq: %s"
             % (i(36), i(40), h(44), h(46), B(48), i(52), str(g('Q', 56)) if cur else "", str(g('Q', 64)) if cur else ""))
    elif code == 69:
        k = B(52)
        if k == 3:
            d = "usr: %d action: %s%s%s%s" % (h(68), "FORCE ABORT", "", "", "")
        else:
            d = ("usr: %d action: %s%s%s formatId: %i gtrid: %i bqual: %i data: %s"
                 % (h(68), "COMMIT" if k == 1 else "", "ABORT" if k == 2 else "", "ONEPHASE" if k == 0 else "",
                    i(56), i(60), i(64), xid(i(60), i(64))))
    elif code == 87:
        t, op = B(32), B(33)
        d = "cacheType %s%s cacheOp %s%s%s " % ("Encryption" if t == 1 else "", "Om" if t == 2 else "",
                                                 "Insert" if op == 1 else "", "Remove" if op == 2 else "",
                                                 "Change" if op == 3 else "")
        if t == 1:
            if op in (1, 2):
                f = B(65)
                d += ("rowid %ld objId %d type %d version %d state %s flags %s%s t %d"
                      % (q(40), h(62), H(60), i(56), "PREVIOUS" if B(64) == 0 else "CURRENT",
                         "NULLCIPHER" if f & 2 else "", "COMMITTED" if f & 4 else "", f & 1))
            else:
                d += ("dbRowid %ld ObjRowid %ld flags %s%s oldState %s newState %s"
                      % (q(40), q(48), "NULLCIPHER" if B(56) == 2 else "", "COMMITTED" if B(56) == 4 else "",
                         "PREVIOUS" if B(57) == 0 else "CURRENT", "PREVIOUS" if B(58) == 0 else "CURRENT"))
    elif code == 90:
        o = i(32)
        d = "op %s%s%s%s%s %d" % ("Area" if o == 2 else "", "BI" if o == 1 else "", "BM" if o == 3 else "",
                                  "MB" if o == 4 else "", "DB" if o == 5 else "", i(36))
    elif code in (84, 88):
        d = ""
    elif code in R:
        fmt, vals = R[code]
        d = fmt % vals
    else:
        d = " "
    return d

def header(b, name, xa):
    (ln, code, flags, trid, dbkey, area, updctr, jb, ver, jo, op) = struct.unpack_from('>BBhiqiiIBhB', b, 0)
    s = "%i: %s %s (%i: %s%s%s%s), op:%i, blk:%i, ofst:%i" % (
        trid, "D", name, flags, "P" if flags & 2 else "", "L" if flags & 1 else "",
        "U" if flags & 4 else "", "J" if flags & 8 else "", op, jb, jo)
    if dbkey != 0:
        if xa:
            s += " adbkey: %d/%ld updctr: %i opCode = %s%s%s" % (
                area, dbkey, updctr, "JTA " if op & 1 else "DAKG", " SCH_X" if op & 0x10 else "",
                " SCH_S" if op & 8 else "")
        else:
            s += " adbkey: %d/%ld updctr: %i" % (area, dbkey, updctr)
    return s

for line in sys.stdin:
    xa, name, hx = line.split()
    b = bytes.fromhex(hx)
    out = header(b, name, xa == "1") + " " + decode(b, xa == "1")
    print(out.encode("latin-1").hex())
)PY";

// The xa value is used twice, in the decoder's input line and in the master block before the
// display is called. The two must agree, since XA support changes both the header and the
// in-memory note's fields.
struct Case {
  std::string what;
  bool xa;
  NoteBytes note;
};

// Every note code, with a seeded pattern, with XA support off and on; and
// the notes built by the writers that exist.
std::vector<Case> allCases() {
  std::vector<Case> cases;
  // A fixed seed makes every run on one build produce the same notes. The generator is not
  // reseeded between rounds, so the same code gets other bytes in each round.
  std::mt19937 rng(0x37d15);
  // Rounds 0 and 1 run with XA support off and round 2 with it on. Starting from code 0 and
  // stopping before RL_ROWS is what lets the test demand later that each code was seen.
  for (int round = 0; round < 3; ++round)
    for (int code = 0; code < RL_ROWS; ++code)
      cases.push_back({"pattern code " + std::to_string(code) + " round " + std::to_string(round),
                       round == 2, patterned(code, rng)});

  // The note is taken by value. The chained setters return a reference to a temporary that dies at
  // the end of the calling statement, so the list must hold its own copy.
  auto add = [&](const std::string& what, NoteBytes n, bool xa = false) {
    cases.push_back({what, xa, std::move(n)});
  };
  // Object notes through their builder.
  {
    NoteBytes n(RL_OBJECT_UPDATE, OM_NOTE_LENGTH);
    // The negative number needs a signed field to show correctly. The last argument is
    // 0x48D159E240, which does not fit in 32 bits, so a narrow read of the dbkey would change the
    // line.
    omBuildNote(n.b.data(), RL_OBJECT_UPDATE, 2, -321, 9, int64_t{0x123456789} << 6);
    add("object update builder", n.hdr(55, 0, 0, 0));
  }
  {
    NoteBytes n(RL_OBJECT_CREATE, OM_NOTE_LENGTH);
    omBuildNote(n.b.data(), RL_OBJECT_CREATE, 1, 7, 12, 0);
    add("object create builder", n.hdr(55, 0, 0, 0));
  }
  // Table lock through its builder.
  {
    NoteBytes n(RL_TBLLK, RL_TBLLK_LEN);
    lkBuildTableLockNote(n.b.data(), -4, 0x1004);
    add("table lock builder", n.hdr(9, 0, 0, 0));
  }
  // Index notes through their layout structs.
  {
    cxEntryNote e{};
    cxSetNoteRowid(e, 0x1234);
    e.objDbkey = 96;
    e.root = 4160;
    e.offset = 17;
    e.attr = CX_ATTR_UNIQUE;
    e.dbkFlag = 1;
    e.cs = CX_TAG_ONLY;
    e.extracs = -2;
    // The vector has the size of the struct while the header gives CX_ENTRY_LEN. The struct must
    // be at least that long, because show() subtracts one from the other.
    std::vector<uint8_t> b(sizeof e);
    rlInitNote(b.data(), CX_ENTRY_LEN, RL_CXINS, CX_NOTE_BOTH, 2);
    // Only the bytes behind the header are copied from the struct. Its own header part is still
    // zero and would wipe the length, code and flags that rlInitNote has just written.
    std::memcpy(b.data() + RL_HDR_SIZE, reinterpret_cast<const uint8_t*>(&e) + RL_HDR_SIZE,
                sizeof e - RL_HDR_SIZE);
    add("index entry layout", NoteBytes(b).hdr(70, 4160, 8, 12));
  }
  {
    cxCompactNote c{};
    c.root = 1 << 20;
    c.offset = 3;
    c.cs = 4;
    c.csofnext = 5;
    c.numMoved = 6;
    c.moveBufferSize = 700;
    c.lengthOfEntries = 800;
    std::vector<uint8_t> b(sizeof c);
    // The same steps as for the entry note apply: header first, then the struct's bytes from
    // RL_HDR_SIZE on. Every count has a different value, so two swapped fields would show in the
    // line.
    rlInitNote(b.data(), CX_COMPACT_LEN, RL_CXCOMPACT_RIGHT, CX_NOTE_PHYSICAL, 2);
    std::memcpy(b.data() + RL_HDR_SIZE, reinterpret_cast<const uint8_t*>(&c) + RL_HDR_SIZE,
                sizeof c - RL_HDR_SIZE);
    add("index compact layout", NoteBytes(b).hdr(71, 64, 8, 1));
  }
  // Row notes through the record manager's layout.
  add("row create split",
      NoteBytes(RL_RMCR, RL_RMCR_LEN)
          .put<uint16_t>(RMN_FLAGS, RM_SPLITREC | RM_CONT)
          .put<uint8_t>(RMN_RECNUM, 3)
          .put<uint16_t>(RMN_RECSZ, 40000)
          .put<uint8_t>(RMN_LOGOP, 250)
          .put<int16_t>(RMN_OBJNUM, -7)
          .put<int64_t>(RMN_OBJ, 4096)
          .put<int64_t>(RMN_NEXT, static_cast<int64_t>(0x8000000000001234ull))
          .hdr(5, 3 << 5, 7, 1));
  // The first number, -12, is the new size 88 less the old size 100. It shows that a record that
  // shrinks is given with its sign.
  add("row change",
      NoteBytes(RL_RMCHG, RL_RMCHG_LEN)
          .put<int32_t>(32, -12)
          .put<uint16_t>(RMC_FLAGS, 0x1000)
          .put<uint8_t>(RMC_RECNUM, 9)
          .put<uint8_t>(RMC_LOGOP, 1)
          .put<uint16_t>(RMC_RECSZ, 100)
          .put<uint16_t>(RMC_NEWSZ, 88)
          .put<int16_t>(RMC_OBJNUM, 3)
          .put<int64_t>(RMC_OBJ, 64)
          .hdr(5, 3 << 5, 7, 2));
  // Record number 200 and operation 201 are above 127, so reading either byte as signed would show
  // a negative number. The next rowid is 77 shifted by 5, or 2464.
  add("row next fragment",
      NoteBytes(RL_RMNXTF, RL_RMNXTF_LEN)
          .put<int64_t>(RMX_NEXT, 77 << 5)
          .put<int64_t>(RMX_PREV, 0)
          .put<uint8_t>(RMX_RECNUM, 200)
          .put<uint8_t>(RMX_LOGOP, 201)
          .hdr(5, 3 << 5, 7, 3));
  // The area and rowid of this note are big-endian while its sequence is in native order. Read the
  // wrong way round, area 9 would show as 150994944. The sequence has its top bit set and must
  // appear unsigned, as 18446744073709551600.
  add("logical operation mark",
      NoteBytes(RL_LOGOP_START, RL_LOGOP_LEN)
          .put<uint8_t>(RMM_ID, 4)
          .put<uint8_t>(RMM_TYPE, 2)
          .be(RMM_AREA, 9, 4)
          .be(RMM_ROWID, 0x100000000ull, 8)
          .put<uint64_t>(RMM_SEQ, 0xFFFFFFFFFFFFFFF0ull)
          .hdr(6, 0, 0, 0));
  // Chain and cluster notes through their layout constants.
  add("object chain note",
      NoteBytes(RL_BKFAM, BKCH_OBJ_LEN)
          .put<int64_t>(BKCH_NEW, 10 << 5)
          .put<int64_t>(BKCH_OLD, 0)
          .put<int64_t>(BKCH_COUNT, 5)
          .put<uint8_t>(BKCH_CHAIN, RMCHN)
          .put<uint16_t>(BKCH_NBLOCKS, 8)
          .hdr(3, 2 << 5, 7, 40));
  // Block types count from 1, so the old type 0 has no name and shows as a question mark, next to
  // RMBLK for the new one.
  add("chain block note",
      NoteBytes(RL_BKFAB, BKCH_BLK_LEN)
          .put<int64_t>(BKCB_OLD, 0)
          .put<int64_t>(BKCB_NEW, 11 << 5)
          .put<uint8_t>(BKCB_CHAIN, NOCHN)
          .put<uint8_t>(BKCB_NEWTYPE, RMBLK)
          .put<uint8_t>(BKCB_OLDTYPE, 0)
          .hdr(3, 10 << 5, 7, 41));
  // Type 19 and chain 4 are the first numbers behind the named ones, so both show as question
  // marks. The note has data behind its fixed part, which must not alter the line for this code.
  add("cluster make",
      NoteBytes(RL_BKMAKE, BKMK_LEN, RL_PHY, OBJLIST_ENTRY_SIZE)
          .put<int64_t>(BKMK_OBJ, 8 << 6)
          .put<int64_t>(BKMK_PREV, 0)
          .put<int64_t>(BKMK_NEXT, 24 << 6)
          .put<int32_t>(BKMK_TAKE, -1)
          .put<int16_t>(BKMK_NBLOCKS, 8)
          .put<uint8_t>(BKMK_TYPE, 19)
          .put<uint8_t>(BKMK_CHAIN, 4)
          .hdr(8, 8 << 6, 9, 1));
  // The four links have different values, so an exchange of old and new or of next and previous
  // changes the line. This code shows the chain as a number, where the cluster make note shows a
  // name.
  add("cluster chain",
      NoteBytes(RL_BKCHAIN, BKCHAIN_LEN)
          .put<int64_t>(BKCHAIN_OLDNEXT, 1)
          .put<int64_t>(BKCHAIN_NEWNEXT, 2)
          .put<int64_t>(BKCHAIN_OLDPREV, 3)
          .put<int64_t>(BKCHAIN_NEWPREV, 4)
          .put<uint8_t>(BKCHAIN_CHAIN, CLIST_FREECHN)
          .hdr(8, 15 << 6, 9, 2));
  // The current entry is unsigned and shows as 65535. The object id at the end of the entry is
  // read as a signed two-byte number, so the 40000 stored there is expected as -25536.
  add("object list", NoteBytes(RL_OLIST_ADD, RL_OLIST_LEN)
                         .put<int64_t>(RLL_NEWPREV, 1).put<int64_t>(RLL_OLDPREV, 2)
                         .put<int64_t>(RLL_NEWNEXT, 3).put<int64_t>(RLL_OLDNEXT, 4)
                         .put<int32_t>(RLL_NEWNUM, 5).put<int32_t>(RLL_OLDNUM, 6)
                         .put<uint16_t>(RLL_ENTRYLEN, 24).put<uint16_t>(RLL_CURENTRY, 65535)
                         .put<int32_t>(RLL_ENTRY + 16, 1).put<int64_t>(RLL_ENTRY + 8, 4 << 6)
                         .put<uint16_t>(RLL_ENTRY + 20, 40000)
                         .hdr(2, 3 << 6, 9, 7));
  // Log-control notes through their layouts.
  add("in-memory note", NoteBytes(RL_INMEM, RL_INMEM_LEN, RL_PHY)
                            .put<int32_t>(RLI_AICTR, 3).put<int32_t>(RLI_AINEW, -1)
                            .put<uint64_t>(RLI_AIPOS, 1ull << 40)
                            .put<uint64_t>(RLI_SEQUENCE, 0x8000000000000001ull)
                            .put<uint64_t>(RLI_LOGOPSEQ, 12)
                            .put<uint16_t>(RLI_NUMLIVE, 600).put<uint16_t>(RLI_THISNOTE, 512)
                            .put<int32_t>(RLI_LOCKS, 8192).put<int32_t>(RLI_XIDS, 40)
                            .put<int32_t>(RLI_XAACTIVE, 2));
  // The last field is an unsigned two-byte number. Read as signed, 65000 would show as -536.
  add("save point", NoteBytes(RL_TMSAVE, RL_TMSAVE_LEN)
                        .put<int32_t>(RLS_KIND, 4).put<int32_t>(RLS_NUMBER, 17)
                        .put<uint16_t>(RLS_IDXOPID, 65000).hdr(31, 0, 0, 0));
  // The decoder keeps the low 32 bits of the sequence and shows them as a signed number, and does
  // so only at a fixed length of 64. There 0x100000007 becomes 7.
  add("begin note", NoteBytes(RL_TBGN, RL_TBGN_LEN)
                        .put<int32_t>(RLB_TRID, 31).put<int32_t>(RLB_CLUSTER, 4)
                        .put<int32_t>(RLB_TIME, 1700000000).put<int16_t>(RLB_USRNUM, 2)
                        .put<int32_t>(RLB_LASTTASK, 30).put<uint64_t>(RLB_SEQUENCE, 0x1'0000'0007ull)
                        .hdr(31, 0, 0, 0));
  // The kind is a letter: A shows as COMMIT and R as ABORT, and other values show neither word.
  // The R is covered by a literal line in EdgeCases.
  add("end note", NoteBytes(RL_TEND, RL_TEND_LEN)
                      .put<int32_t>(RLE_TRID, 31).put<int32_t>(RLE_TIME, 1700000001)
                      .put<uint8_t>(RLE_KIND, 'A').hdr(31, 0, 0, 0));
  // The operation is a signed two-byte field, so -2 must not appear as 65534.
  add("feature note", NoteBytes(RL_FMABMAP, FMA_NOTE_LENGTH)
                          .put<int32_t>(FMAN_ID, 13).put<int32_t>(FMAN_SIDE, 2)
                          .put<int16_t>(FMAN_OP, -2).hdr(4, 1 << 5, 6, 99));
  // The display's variants.
  for (uint8_t kind : {0, 1, 2, 3, 4})
    add("global end kind " + std::to_string(kind),
        NoteBytes(RL_GTEND, 80, RL_LOGBI | RL_PHY, 20)
            .put<uint8_t>(52, kind).put<int32_t>(56, 0x4f).put<int32_t>(60, 200)
            .put<int32_t>(64, 1).put<int16_t>(68, 5).text(80, "gtrid-longer-than-20")
            .hdr(3, 0, 0, 0));
  // Type 3 and operation 4 have no name, and only type 1 adds details. The bytes at 56 to 58 serve
  // two layouts. For operation 3 they are flag 4 (COMMITTED), old state CURRENT and new state
  // PREVIOUS. For operation 1 the bytes from 56 on form a version number, 2 + 256 = 258, while
  // byte 65 is 7 & 3 = 3, which gives NULLCIPHER and t 1.
  for (uint8_t type : {1, 2, 3})
    for (uint8_t op : {1, 2, 3, 4})
      add("cache type " + std::to_string(type) + " op " + std::to_string(op),
          NoteBytes(87, 72).put<uint8_t>(32, type).put<uint8_t>(33, op)
              .put<int64_t>(40, -5).put<int64_t>(48, 6).put<uint8_t>(56, op == 3 ? 4 : 2)
              .put<uint8_t>(57, op & 1).put<uint8_t>(58, 0).put<uint16_t>(60, 9)
              .put<int16_t>(62, 10).put<uint8_t>(64, op & 2).put<uint8_t>(65, 0x7 & (op * 3))
              .hdr(3, 0, 0, 0));
  // Operations 1 to 5 have names, while 0 and 6 lie just outside and leave the name blank. The
  // second number is the negated operation, so operation 2 ends in Area -2.
  for (int32_t op = 0; op <= 6; ++op)
    add("flush op " + std::to_string(op),
        NoteBytes(90, 40).put<int32_t>(32, op).put<int32_t>(36, -op).hdr(0, 0, 0, 0));
  // Offset 37 is the high byte of the two-byte flags at 36. There 0x40 means SPLITREC, 0x20 CONT
  // and 0x10 HOLD, so 0x70 shows all three. 0x8f sets only the other bits and must show none.
  for (uint8_t flags : {0x00, 0x10, 0x20, 0x40, 0x70, 0x8f})
    add("row flags " + std::to_string(flags),
        NoteBytes(RL_RMDEL, RL_RMCR_LEN).put<uint8_t>(37, flags).hdr(1, 1 << 5, 7, 0));
  // The dbkey is 32 and not 0, because the opCode part is left out for a zero dbkey. Bit 0x01
  // gives JTA, 0x10 gives SCH_X and 0x08 gives SCH_S, so 0x19 shows all of them; without 0x01 the
  // text is DAKG.
  for (uint8_t op : {0x00, 0x01, 0x08, 0x10, 0x19})
    add("header op byte " + std::to_string(op) + " XA", NoteBytes(RL_BKREPL, 40).hdr(1, 1 << 5, 7, 0, 0, 0, op),
        true);
  // Notes shorter than their layout: fields beyond the fixed length read 0.
  add("short in-memory note", NoteBytes(RL_INMEM, 40, RL_PHY).put<int32_t>(32, 5));
  // At 48 bytes the user number at 44 still fits and shows 3. The last-task number at 46 would end
  // at 50, so it reads as 0. The length is not 64, so the sequence shows as -1.
  add("short begin note", NoteBytes(RL_TBGN, 48).put<int32_t>(32, 5).put<int16_t>(44, 3));
  // The number at 52 ends exactly at 56 and is still read. Both sequence numbers stay blank, since
  // this note shows them only at its full length of 72.
  add("short aiext note", NoteBytes(RL_AIEXT_CODE, 56).put<int32_t>(36, 9));
  // The kind at 52 lies inside the 60 bytes, so COMMIT is shown. Both XID lengths begin at 60 or
  // later and read as 0, so the text after data is empty.
  add("short global end", NoteBytes(RL_GTEND, 60).put<uint8_t>(52, 1));
  // Both lengths lie inside the fixed part and show as 100, but the note has no data at all. The
  // text must come out empty and the timestamp at 48 must read as 0.
  add("short xid note", NoteBytes(RL_GXID, 48).put<int32_t>(36, 100).put<int32_t>(40, 100));
  // XID lengths beyond the 128 bytes a note can carry are cut there.
  {
    NoteBytes n(RL_GXID, 56, RL_LOGBI | RL_PHY, 128);
    // The lengths claim 200 bytes and exactly 128 are present, so a read that is not cut at 128
    // would run past the vector.
    n.put<int32_t>(36, 100).put<int32_t>(40, 100).text(56, std::string(128, 'x'));
    add("xid lengths beyond 128", n);
    NoteBytes m(RL_GXID, 56, RL_LOGBI | RL_PHY, 0);
    // Each length below zero counts as 0 when the text is taken, yet the numbers themselves are
    // shown as -5 and -9.
    m.put<int32_t>(36, -5).put<int32_t>(40, -9);
    add("negative xid lengths", m);
  }
  return cases;
}

TEST(NoteDisplay, EveryCodeAgreesWithIndependentDecoder) {
  DispEnv d;
  std::vector<Case> cases = allCases();
  // All cases go to the decoder in one run, so Python starts once. The decoder splits each line at
  // blanks into exactly three parts, so a display name must not contain a blank. It echoes the
  // name it is given; literal names are checked in EdgeCases.
  std::ostringstream in;
  for (const Case& c : cases)
    in << (c.xa ? 1 : 0) << ' ' << prldisp[c.note.b[RLN_CODE]].name << ' ' << hexOf(c.note.b) << '\n';
  const std::string out = daktest::python(kDecoder, in.str());
  std::istringstream lines(out);
  // Kept apart from the case count, because many cases share a code and the total alone would not
  // show that a code was left out.
  std::vector<bool> seen(RL_ROWS, false);
  size_t n = 0;
  for (const Case& c : cases) {
    std::string hex;
    // Answers are matched to cases by position alone. A missing line would leave nothing to
    // compare, so the test stops here and names the case that lost its answer.
    ASSERT_TRUE(std::getline(lines, hex)) << "decoder gave no line for " << c.what;
    d.xa(c.xa);
    const std::string got = d.show(c.note);
    // The decoder's answer comes back in hex too, since XID text may hold bytes that are not
    // printable.
    EXPECT_EQ(got, sttest::unhex(hex)) << c.what << " (note " << hexOf(c.note.b) << ")";
    EXPECT_EQ(d.format, "%L%s %s") << c.what;
    seen[c.note.b[RLN_CODE]] = true;
    ++n;
  }
  EXPECT_EQ(n, cases.size());
  for (int code = 0; code < RL_ROWS; ++code) EXPECT_TRUE(seen[code]) << code;
}

// The display's edge cases, against literal lines.
TEST(NoteDisplay, EdgeCases) {
  struct Row {
    const char* what;
    bool xa;
    NoteBytes note;
    const char* line;
  };
  // Blanks at the end of these lines count. A code without fields ends in two, one from the format
  // and one as its field text, whereas the sequence switch ends in one. In the record flags row,
  // 0x7000 at 36 puts 0x70 into byte 37, which sets all three flags. Code 200 lies beyond the
  // table and gets a question mark for its name.
  const std::vector<Row> rows = {
      {"flags L and P, no dbkey", false, NoteBytes(RL_PBKOUT, 32, RL_LOGBI | RL_PHY),
       "0: D RL_PBKOUT (3: PL), op:0, blk:0, ofst:0  "},
      {"every flag, a jump and a block", false,
       NoteBytes(RL_BKREPL, 40, 0xF).hdr(-2, 96, 7, -1, 4000000000u, -3, 0x19),
       "-2: D RL_BKREPL (15: PLUJ), op:25, blk:4000000000, ofst:-3 adbkey: 7/96 updctr: -1  "},
      {"block under XA support", true, NoteBytes(RL_BKREPL, 40, RL_PHY).hdr(1, 96, 7, 2, 0, 0, 0x19),
       "1: D RL_BKREPL (2: P), op:25, blk:0, ofst:0 adbkey: 7/96 updctr: 2 opCode = JTA  SCH_X SCH_S  "},
      {"block under XA support, no JTA", true, NoteBytes(RL_BKREPL, 40, RL_PHY).hdr(1, 96, 7, 2),
       "1: D RL_BKREPL (2: P), op:0, blk:0, ofst:0 adbkey: 7/96 updctr: 2 opCode = DAKG  "},
      {"end note rejected", false,
       NoteBytes(RL_TEND, 64).put<int32_t>(32, 8).put<uint8_t>(52, 'R').hdr(8, 0, 0, 0),
       "8: D RL_TEND (3: PL), op:0, blk:0, ofst:0 xaction: 8 rlcounter: 0 timestmp: 0 usrnum: 0 "
       "lasttask: 0 accrej: ABORT txnSequence: 0"},
      {"begin note of another length", false, NoteBytes(RL_TBGN, 56).put<int32_t>(32, 8),
       "0: D RL_TBGN (3: PL), op:0, blk:0, ofst:0 xaction: 8 rlcounter: 0 timestmp: 0 usrnum: 0 "
       "lasttask: 0 accrej:  txnSequence: -1"},
      {"forced abort of a global transaction", false,
       NoteBytes(RL_GTEND, 80, RL_LOGBI | RL_PHY, 8).put<uint8_t>(52, 3).put<int16_t>(68, 4)
           .put<int32_t>(60, 4).put<int32_t>(64, 4).text(80, "abcdefgh"),
       "0: D RL_GTEND (3: PL), op:0, blk:0, ofst:0 usr: 4 action: FORCE ABORT"},
      {"in-memory note under XA support", true,
       NoteBytes(RL_INMEM, 104, RL_PHY).put<int32_t>(88, 100).put<int32_t>(92, -1).put<int32_t>(96, 3)
           .put<uint16_t>(84, 9),
       "0: D RL_INMEM (2: P), op:0, blk:0, ofst:0 numLiveLocks: 100 numXids: -1 numXAactive: 3"},
      {"64-bit sequence switch", false, NoteBytes(84, 40).hdr(0, 0, 0, 0),
       "0: D RL_SEQENB64 (3: PL), op:0, blk:0, ofst:0 "},
      {"record flags", false,
       NoteBytes(RL_RMCR, 72).put<uint16_t>(36, 0x7000).put<int64_t>(64, -1),
       "0: D RL_RMCR (3: PL), op:0, blk:0, ofst:0 nextRowid: -1 flags: SPLITREC CONT HOLD  recnum: 0 "
       "recsz: 0 LogOp: 0 obj: 0 objnum: 0"},
      {"chain block with unknown names", false,
       NoteBytes(RL_BKFRB, 56).put<uint8_t>(48, 4).put<uint8_t>(49, 19).put<uint8_t>(50, 1),
       "0: D RL_BKFRB (3: PL), op:0, blk:0, ofst:0 dbkey: 0/0 type: ?/MASTERBLK chain: ?"},
      {"a code beyond the table", false, NoteBytes(200, 40),
       "0: D ? (3: PL), op:0, blk:0, ofst:0  "},
  };
  DispEnv d;
  for (const Row& r : rows) {
    // The same environment serves all rows, so the switch is set for every row and not only for
    // those that need it on.
    d.xa(r.xa);
    EXPECT_EQ(d.show(r.note), r.line) << r.what;
  }
  // Without its data at hand a global-transaction note shows no XID text:
  // nothing past the fixed length is read.
  NoteBytes gxid(RL_GXID, 56, RL_LOGBI | RL_PHY, 4);
  // The lengths 2 and 2 cover the four data bytes exactly, so with data the text is abcd. Without
  // data the lengths are still shown but the blank before the timestamp follows at once.
  gxid.put<int32_t>(36, 2).put<int32_t>(40, 2).text(56, "abcd");
  const std::string tail = "gtrid: 2 bqual: 2 data: ";
  EXPECT_NE(d.show(gxid, true).find(tail + "abcd timestamp"), std::string::npos);
  EXPECT_NE(d.show(gxid, false).find(tail + " timestamp"), std::string::npos);
  NoteBytes gtend(RL_GTEND, 80, RL_LOGBI | RL_PHY, 3);
  // The lengths add up to 10 but only 3 data bytes are given, so the text must stop at xyz. The
  // size of the data at hand limits the read as well as the lengths do.
  gtend.put<uint8_t>(52, 1).put<int32_t>(60, 1).put<int32_t>(64, 9).text(80, "xyz");
  EXPECT_NE(d.show(gtend, true).find("action: COMMIT formatId: 0 gtrid: 1 bqual: 9 data: xyz"), std::string::npos);
  EXPECT_NE(d.show(gtend, false).find("bqual: 9 data: "), std::string::npos);
  // The search above would also succeed with text behind the label. Comparing the last six
  // characters with the label itself proves that nothing follows it.
  const std::string bare = d.show(gtend, false);
  EXPECT_EQ(bare.substr(bare.size() - 6), "data: ");
}

// The full after-image verify shows each line on the terminal as well;
// every other utility, the partial verify included, only in the log.
TEST(NoteDisplay, FullAfterImageVerifyGoesToTerminal) {
  struct Row {
    int32_t command, finalRow;
    const char* format;
  };
  // Both numbers must match for the terminal format. The second row has the command with another
  // final row, and the last has the final row with another command; each alone keeps the log
  // format.
  const Row rows[] = {{148, 151, "%B%s %s"}, {148, 149, "%L%s %s"}, {0, 0, "%L%s %s"}, {3, 151, "%L%s %s"}};
  DispEnv d;
  for (const Row& r : rows) {
    // Both fields stay set in the shared environment, so each row writes the pair before it shows
    // a note.
    d.env.db.utilCommand = r.command;
    d.env.db.utilFinalRow = r.finalRow;
    d.show(NoteBytes(RL_NULL, 32));
    EXPECT_EQ(d.format, r.format) << r.command << "/" << r.finalRow;
  }
}

TEST(NoteDisplay, ChainAndBlockNames) {
  const char* blocks[] = {"MASTERBLK", "IDXBLK", "RMBLK", "FREEBLK", "ITBLBLK", "SEQBLK", "EMPTYBLK",
                          "PARMBLK", "AREABLK", "OBJDIRBLK", "EXTLSTBL", "OBJECTBLK", "CONTROLBLK",
                          "OBJECT_LIST_BLK", "CLUSTER_MAP_BLK", "OBJ_CLIST_BLK", "BLOCK_MAP_BLK",
                          "ROW_SPACE_BLK"};
  // The names are listed from type 1 on, hence the index t - 1. The next loop takes 0 and 19, the
  // neighbours of the valid range, and values that need more than one byte.
  for (uint16_t t = 1; t <= 18; ++t) EXPECT_STREQ(rlBlockString(t), blocks[t - 1]) << t;
  for (uint16_t t : {0, 19, 127, 254, 255, 256, 65535}) EXPECT_STREQ(rlBlockString(t), "?") << t;

  struct Chain {
    uint16_t chain;
    const char* name;
  };
  // 383 is 256 + 127. If the number were cut to one byte it would become 127 and show NOCHN, so
  // the question mark proves that the full width is compared. 126 and 128 check both sides of 127.
  const Chain chains[] = {{0, "FREECHN"}, {1, "RMCHN"},  {2, "LOCKCHN"}, {3, "CLIST_FREECHN"},
                          {127, "NOCHN"}, {4, "?"},      {126, "?"},     {128, "?"},
                          {255, "?"},     {383, "?"},    {65535, "?"}};
  for (const Chain& c : chains) EXPECT_STREQ(rlChainString(c.chain), c.name) << c.chain;
}

// ---- the record-manager chain diagnostics ------------------------------------------

bmtest::Options chainPool(uint16_t version) {
  bmtest::Options o;
  o.version = version;
  o.blocks = 64;
  o.bufNum = 80;  // every block stays in the pool: the edits are never written
  return o;
}

struct ChainCase {
  const char* what;
  // A flat list of pairs, not a list of blocks: {10, 11, 11, 12, 12, 0} means 10 to 11, 11 to 12,
  // and 12 ends the chain.
  std::vector<int64_t> links;  // block n -> next, in order
  int64_t recorded;            // numBlocksOnChain[RMCHN]
  // Stored separately from the links so that a case can record a first or last block that
  // disagrees with them.
  int64_t first, last;         // chainFirst / chainLast (block numbers, 0 none)
  bool consistent;
};

class ChainFixture {
 public:
  // The fixture picks the block layout from the version: above 1 the Type II form is used when a
  // next pointer is written.
  explicit ChainFixture(uint16_t version) : p(chainPool(version)), t2(version > 1) {}

  // The change is made straight in the pool's buffer under an exclusive lock and lasts only as
  // long as the block stays there. The pointer handed to f is not to be kept after the release.
  void edit(int64_t n, const std::function<void(uint8_t*)>& f) {
    const QP q = p.lock(0, n, BM_EXCL);
    f(p.buf(q)->bt_pblk);
    p.release(0, q);
  }

  // Links the listed pairs (block, next block; 0 none) and records the
  // object block's chain fields.
  void build(const ChainCase& c) {
    // Testing i + 1 against the size handles an empty list without an unsigned subtraction, and an
    // odd number left at the end is ignored.
    for (size_t i = 0; i + 1 < c.links.size(); i += 2) {
      const int64_t next = c.links[i + 1];
      // Only positive numbers are turned into dbkeys. 0 is written as it is, since it marks the
      // end of the chain.
      edit(c.links[i], [&](uint8_t* b) { bkSetNextf(b, next > 0 ? bmtest::dbk(next) : next, t2); });
    }
    // Block 2 serves as the object block, and the tests pass its dbkey to the check and the dump.
    // The body is cleared first, so the other chains are empty; a test that wants further changes
    // to this block must make them after build().
    edit(2, [&](uint8_t* b) {
      OBJBLK* o = bkObjBlk(p.area, b);
      std::memset(o, 0, sizeof *o);
      o->chainFirst[RMCHN] = c.first ? bmtest::dbk(c.first) : 0;
      o->chainLast[RMCHN] = c.last ? bmtest::dbk(c.last) : 0;
      o->numBlocksOnChain[RMCHN] = c.recorded;
    });
  }

  std::vector<std::string> formats() const {
    std::vector<std::string> v;
    for (const auto& m : p.env.messages) v.push_back(m.format);
    return v;
  }

  bmtest::Pool p;
  bool t2;
};

// The order matters: SwitchAddsDump takes the entry at index 5, the chain that is too long, so new
// cases belong at the end. In that entry four blocks are linked and three recorded. In the
// misended one the third block is the recorded last but still points to block 20.
const std::vector<ChainCase>& chainCases() {
  static const std::vector<ChainCase> cases = {
      {"empty", {}, 0, 0, 0, true},
      {"empty with a stale tail", {}, 0, 0, 5, false},
      {"empty with a count", {}, 2, 0, 0, false},
      {"sound", {10, 11, 11, 12, 12, 0}, 3, 10, 12, true},
      {"one block", {20, 0}, 1, 20, 20, true},
      {"too long", {10, 11, 11, 12, 12, 13, 13, 0}, 3, 10, 13, false},
      {"shorter than its count", {10, 11, 11, 0}, 3, 10, 11, false},
      {"misended: the last block points on", {10, 11, 11, 12, 12, 20, 20, 0}, 3, 10, 12, false},
      {"tail never met", {10, 11, 11, 0}, 2, 10, 30, false},
      {"a loop", {10, 11, 11, 10}, 2, 10, 30, false},
      {"a next pointer outside the area", {10, 5000}, 2, 10, 5000, false},
  };
  return cases;
}

TEST(RmChainCheck, SoundLongAndMisendedChains) {
  for (uint16_t version : {1, 2}) {
    for (const ChainCase& c : chainCases()) {
      // Each case gets a new pool, so links written for one chain cannot be met by the walk of
      // another.
      ChainFixture f(version);
      f.build(c);
      f.p.env.messages.clear();
      const int rc = rlCheckRmChainCount(f.p.as(0), f.p.opt.areaNumber, bmtest::dbk(2));
      // The whole list is compared, so any additional message fails the test. A broken chain gives
      // only the error line here because the dump switch is off.
      const std::vector<std::string> want = {c.consistent
                                                 ? "%LChain is consistent"
                                                 : "%L****ERROR: Chain inconsistency -- dumping RM chain"};
      EXPECT_EQ(f.formats(), want) << c.what << " version " << version;
      EXPECT_EQ(rc, c.consistent ? 1 : 0) << c.what;
      // Every lock the walk took was given back.
      EXPECT_EQ(f.p.as(0)->pusrctl->uc_bufStackDepth, 0) << c.what;
    }
  }
}

// The dump lists the chain up to its end, marks the recorded last block,
// and gives up ten blocks past it (or past the count) on a chain that
// does not end.
TEST(RmChainCheck, DumpListsChainAndStopsOnLoops) {
  struct Row {
    const char* what;
    ChainCase chain;
    std::vector<int64_t> listed;  // block numbers the dump lists
    int64_t lastMetAt;            // blocks listed when the tail was met, 0 never
    bool quit;
  };
  // Both loops list 12 blocks for different reasons. Without its tail the walk stops ten blocks
  // past the recorded count, 2 + 10. With the tail met at the second block it stops ten blocks
  // past that one, again 2 + 10.
  const std::vector<Row> rows = {
      {"sound", {"", {10, 11, 11, 12, 12, 0}, 3, 10, 12, true}, {10, 11, 12}, 3, false},
      {"loop without its tail", {"", {10, 11, 11, 10}, 2, 10, 30, false},
       {10, 11, 10, 11, 10, 11, 10, 11, 10, 11, 10, 11}, 0, true},
      {"loop through its tail", {"", {10, 11, 11, 10}, 2, 10, 11, false},
       {10, 11, 10, 11, 10, 11, 10, 11, 10, 11, 10, 11}, 2, true},
      {"empty", {"", {}, 0, 0, 0, true}, {}, 0, false},
  };
  for (const Row& r : rows) {
    ChainFixture f(1);
    f.build(r.chain);
    // This number differs from every count recorded in the rows, so it shows that the dump prints
    // the area's own counter and not the one in the object block.
    f.p.area->rmChainCount = 42;
    f.p.env.messages.clear();
    rlDumpRMChain(f.p.as(0), f.p.opt.areaNumber, bmtest::dbk(2));
    std::vector<int64_t> listed;
    int64_t metAt = 0;
    bool quit = false;
    bool sawAreaCount = false;
    const auto& ms = f.p.env.messages;
    for (const auto& m : ms) {
      // The argument is a dbkey in decimal text. Shifting it down by the record bits gives back
      // the block number that the row lists.
      if (m.format == "%L    dbkey: %j        next: %j") listed.push_back(std::stoll(m.args[0]) >> bmtest::kRecbits);
      // The first meeting counts; a loop through the tail meets it again.
      if (m.format.find("thought to be last") != std::string::npos && metAt == 0) metAt = std::stoll(m.args[0]);
      if (m.format.find("quit dumping") != std::string::npos) quit = true;
      // Index 1 is the record chain, so lines for the other chains are passed over.
      if (m.format == "%L    bkNumBlocksOnChain[%d]: %j" && m.args[0] == "1") sawAreaCount = m.args[1] == "42";
    }
    EXPECT_EQ(listed, r.listed) << r.what;
    EXPECT_EQ(metAt, r.lastMetAt) << r.what;
    EXPECT_EQ(quit, r.quit) << r.what;
    EXPECT_TRUE(sawAreaCount) << r.what;
    // Guards the front() and back() calls that follow, which are undefined on an empty list.
    ASSERT_FALSE(ms.empty());
    EXPECT_EQ(ms.front().format, "%LObject Block:") << r.what;
    EXPECT_EQ(ms.back().format, "%L    **** end of RM chain dump - numBlocks = %j ***********") << r.what;
    EXPECT_EQ(ms.back().args, std::vector<std::string>{std::to_string(r.listed.size())}) << r.what;
    EXPECT_EQ(f.p.as(0)->pusrctl->uc_bufStackDepth, 0) << r.what;
  }
}

// A Type II object block whose header size leaves its body no room in the
// block (damage) holds no chain: the check says the chain is inconsistent
// and the dump shows nothing of it, where both read the object block's
// fields from past the block's end.
TEST(RmChainCheck, AnObjectBlockWithoutRoomForItsBodyHoldsNoChain) {
  ChainFixture f(2);
  // The chain itself is sound, so only the header size can make the check report an inconsistency.
  // It must be built before the size is changed, while the object block's body still has its room.
  f.build({"", {10, 11, 11, 0}, 2, 10, 11, true});
  f.edit(2, [&](uint8_t* b) {
    // This leaves 8 bytes of the block behind the header, too few for the object block's fields.
    const uint16_t hs = static_cast<uint16_t>(f.p.area->blockSize - 8);
    std::memcpy(b + offsetof(bkBlockHeader, bkHeaderSize), &hs, 2);
  });
  f.p.env.messages.clear();
  EXPECT_EQ(rlCheckRmChainCount(f.p.as(0), f.p.opt.areaNumber, bmtest::dbk(2)), 0);
  EXPECT_EQ(f.formats(), std::vector<std::string>{"%L****ERROR: Chain inconsistency -- dumping RM chain"});
  f.p.env.messages.clear();
  rlDumpRMChain(f.p.as(0), f.p.opt.areaNumber, bmtest::dbk(2));
  // Only the closing line is expected. The heading of the object block must be missing, since
  // there are no fields to show under it.
  EXPECT_EQ(f.formats(), std::vector<std::string>{"%L    **** end of RM chain dump - numBlocks = %j ***********"});
  EXPECT_EQ(f.p.as(0)->pusrctl->uc_bufStackDepth, 0);
}

// Dbkeys and block counts of an area of millions of blocks pass 2^31 (and
// a 16-bit count far sooner): the dump shows each value as it is, not cut
// to the width of a narrower directive.
TEST(RmChainCheck, DumpShowsWideValuesWhole) {
  for (uint16_t version : {1, 2}) {
    ChainFixture f(version);
    // One more than the largest signed 32-bit number. Shown through a 32-bit directive, base + 7
    // would come out as -2147483641.
    const int64_t base = int64_t{1} << 31;
    // All values differ, so finding one in the output identifies its field. The fifth is
    // 21474836483; cut to 32 bits it would show as 3, a believable number that only the full
    // comparison exposes.
    const int64_t planted[] = {base + 64, base + (int64_t{1} << 32) + 96, base + 7, base + 9,
                               (int64_t{5} << 32) + 3, base + 11, base + 13};
    // The fields are set directly because build() takes block numbers and converts them, while
    // these values must be stored as they stand.
    f.edit(2, [&](uint8_t* b) {
      OBJBLK* o = bkObjBlk(f.p.area, b);
      std::memset(o, 0, sizeof *o);
      // Outside the area: the walk stops at once, only the counters show.
      o->chainFirst[RMCHN] = planted[0];
      o->chainLast[RMCHN] = planted[1];
      o->numBlocksOnChain[RMCHN] = planted[2];
    });
    f.p.area->hiWaterBlock = planted[3];
    f.p.area->freeChainFirst = planted[4];
    f.p.area->rmChainCount = planted[5];
    f.p.area->lockChainCount = planted[6];
    f.p.env.messages.clear();
    rlDumpRMChain(f.p.as(0), f.p.opt.areaNumber, bmtest::dbk(2));
    std::string all;
    for (const auto& m : f.p.env.messages) {
      // This is the text after formatting. Comparing it with the arguments catches a directive
      // that is too narrow, which the raw arguments alone could not show.
      const std::string line = sttest::shownText(m);
      all += line + "\n";
      // Every integer given is shown in full.
      for (const std::string& a : m.args)
        EXPECT_NE(line.find(a), std::string::npos) << m.format << " shows [" << line << "]";
    }
    for (int64_t v : planted)
      EXPECT_NE(all.find(std::to_string(v)), std::string::npos) << v << " version " << version;
  }
}

// A damaged object block may record any count. A chain holds each block
// of its area at most once, so a loop is given up once the walk has gone
// past the area's size (the dump ten blocks later), whatever the count.
TEST(RmChainCheck, LoopWithDamagedCountEndsWithinTheArea) {
  ChainFixture sized(1);
  // The size is read from a pool of the same kind instead of being written as a number, so the
  // expected counts follow the area if the pool options change.
  const int64_t areaBlocks = (sized.p.area->endDbkey >> sized.p.area->recbits) - 1;
  struct Row {
    int64_t recorded;
    size_t listed;  // blocks the dump lists before it quits
  };
  // The limit is the smaller of the recorded count and the area's blocks, plus ten. INT64_MAX
  // stands for the case in which adding ten to the recorded count itself would overflow.
  const Row rows[] = {
      {2, 12},                                    // a sane count: the count + 10
      {areaBlocks, size_t(areaBlocks + 10)},      // as many as the area holds
      {100000, size_t(areaBlocks + 10)},          // more than the area holds
      {INT64_MAX, size_t(areaBlocks + 10)},
  };
  for (const Row& r : rows) {
    ChainFixture f(1);
    f.build({"", {10, 11, 11, 10}, r.recorded, 10, 30, false});
    f.p.env.messages.clear();
    rlDumpRMChain(f.p.as(0), f.p.opt.areaNumber, bmtest::dbk(2));
    size_t listed = 0;
    bool quit = false;
    for (const auto& m : f.p.env.messages) {
      if (m.format == "%L    dbkey: %j        next: %j") ++listed;
      if (m.format.find("quit dumping") != std::string::npos) quit = true;
    }
    EXPECT_EQ(listed, r.listed) << r.recorded;
    EXPECT_TRUE(quit) << r.recorded;
  }
  // The check on such a loop must end (in a child, so that a walk that
  // does not end fails the test instead of hanging it).
  for (int64_t recorded : {int64_t{100000000}, INT64_MAX}) {
    // The child gets its own copy of the process, so a walk that never ends can be stopped there
    // without losing the test run.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The default action of the alarm signal ends the child, which the parent sees as an end by
      // signal. The division drops the remainder, so a limit below 1000 ms would become 0 and set
      // no alarm.
      alarm(daktest::kHangMs / 1000);
      ChainFixture f(1);
      f.build({"", {10, 11, 11, 10}, recorded, 10, 30, false});
      f.p.env.messages.clear();
      const int rc = rlCheckRmChainCount(f.p.as(0), f.p.opt.areaNumber, bmtest::dbk(2));
      const bool said = f.formats() ==
                        std::vector<std::string>{"%L****ERROR: Chain inconsistency -- dumping RM chain"};
      // The verdict travels in the exit status, because a failed expectation in the child would
      // not reach the parent. _exit leaves at once, without running exit handlers or flushing
      // output buffers inherited from the parent.
      _exit(rc == 0 && said && f.p.as(0)->pusrctl->uc_bufStackDepth == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << recorded << " ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    // The exit status has a meaning only if the child ended by itself; an end by signal is already
    // reported by the expectation above.
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << recorded;
    }
  }
}

// With its switch on, the check follows its error line with the dump.
TEST(RmChainCheck, SwitchAddsDump) {
  ChainFixture f(1);
  f.build(chainCases()[5]);  // too long
  rlCheckRmChainDumps = true;
  f.p.env.messages.clear();
  rlCheckRmChainCount(f.p.as(0), f.p.opt.areaNumber, bmtest::dbk(2));
  // The switch is global, so it is turned off before the first assertion. A failing ASSERT returns
  // at once and would otherwise leave it on for the tests that follow.
  rlCheckRmChainDumps = false;
  const auto v = f.formats();
  // Makes sure the indexed lines exist. The order matters to the test: the error line first, then
  // the dump from its heading to its closing line.
  ASSERT_GE(v.size(), 3u);
  EXPECT_EQ(v[0], "%L****ERROR: Chain inconsistency -- dumping RM chain");
  EXPECT_EQ(v[1], "%LObject Block:");
  EXPECT_EQ(v.back(), "%L    **** end of RM chain dump - numBlocks = %j ***********");
}

}  // namespace

}  // namespace disp_test
