// Test support for the log: a buffer pool (engine/storage/bmtest.h) with
// crash protection on and a before-image log of one cluster over a file
// (bifixture.h), and an independent reader of that file written with
// Python's struct module that walks the blocks, unframes every note
// forwards and again backwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/log/bifixture.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiopen.h"
#include "engine/log/rlbiwrite.h"
#include "engine/log/rlcluster.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"
#include "engine/storage/bmflush.h"
#include "engine/storage/bmtest.h"
#include "support/child.h"
#include "support/oracle.h"

namespace logtest {

// A sync that fails (EIO) for one descriptor, the data extent's, while the
// log's own syncs succeed: set gFailSyncFd and install it as
// bkioFunctions.sync.
inline int gFailSyncFd = -1;
inline int failOneSync(int fd) {
  if (fd == gFailSyncFd) {
    errno = EIO;
    return -1;
  }
  return ::fdatasync(fd);
}

// One note as the oracle read it back.
struct Rec {
  int code = 0, flags = 0;
  long long trid = 0, dbkey = 0, area = 0, updctr = 0, jmpBlock = 0, jmpOffset = 0;
  int version = 0, opByte = 0;
  long long total = 0;
  long long startBlock = 0, startOffset = 0, endBlock = 0, endOffset = 0;
  std::string noteHex, dataHex;
};

struct ReadBack {
  std::vector<Rec> snapshot;  // the in-memory notes that open the cluster
  std::vector<Rec> notes;     // the notes after them
  bool backwardMatches = false;  // the backward walk found the same framed notes
};

inline const char* kReader = R"PY(
import sys, struct
bs = int(sys.argv[1]) if len(sys.argv) > 1 else BS
d = open(sys.argv[2], 'rb').read()[bs:]
nblocks = int(sys.argv[3])
stream = bytearray(); pos = []
for b in range(nblocks):
    blk = d[b * bs:(b + 1) * bs]
    num, ctr, ver, hs, used = struct.unpack_from('<QiiHH', blk, 0)
    assert num == b, (num, b)
    assert ctr == 1 and ver == 7
    assert hs == (128 if b == 0 else 24), hs
    assert hs <= used <= bs
    pos += [(num, o) for o in range(hs, used)]
    stream += blk[hs:used]
i = 0; fwd = []
while i < len(stream):
    (t,) = struct.unpack_from('>H', stream, i)
    fl = stream[i + 2]
    note = stream[i + 2:i + 2 + fl]; data = stream[i + 2 + fl:i + t - 2]
    (t2,) = struct.unpack_from('>H', stream, i + t - 2)
    assert t2 == t
    flags, trid, dbkey, area, upd, jb, ver, jo, op = struct.unpack_from('>HIqIIIBHB', note, 2)
    sb, so = pos[i]; eb, eo = pos[i + t - 1]
    print(note[1], flags, trid, dbkey, area, upd, jb, jo, ver, op, t, sb, so, eb, eo,
          note.hex() or '-', data.hex() or '-')
    fwd.append(bytes(stream[i:i + t])); i += t
j = len(stream); back = []
while j > 0:
    (t,) = struct.unpack_from('>H', stream, j - 2)
    back.append(bytes(stream[j - t:j])); j -= t
print('BACK', 1 if list(reversed(back)) == fwd else 0)
)PY";

class LogPool {
 public:
  explicit LogPool(bmtest::Options o = {}, int32_t biBlock = 1024, int32_t clusterBlocks = 16,
                   int16_t biBufs = 3)
      : p(o), biBlock(biBlock) {
    p.env.pub.integ = 1;
    file = bifixture::open(p.env, p.master, {biBlock, clusterBlocks, biBufs});
    EXPECT_FALSE(file.empty());
  }
  ~LogPool() { dak::rlBiFree(p.env.ctx); }
  LogPool(const LogPool&) = delete;
  LogPool& operator=(const LogPool&) = delete;

  // Changes block n of the test area in its buffer: `f` gets the block's
  // bytes, and the buffer is marked modified so that the change reaches
  // the file (no note is written for it).
  template <class F>
  void edit(int64_t n, F f) {
    const dak::QP q = p.lock(0, n, dak::BM_EXCL);
    f(p.buf(q)->bt_pblk);
    dak::bmMarkModified(p.as(0), q, 0);
    p.release(0, q);
  }
  // A copy of block n of the test area as the pool holds it.
  std::vector<uint8_t> image(int64_t n) {
    const dak::QP q = p.lock(0, n, dak::BM_SHARE);
    const uint8_t* b = p.buf(q)->bt_pblk;
    std::vector<uint8_t> v(b, b + (size_t{1} << p.opt.shift));
    p.release(0, q);
    return v;
  }

  // Forces the whole log to its file, then reads the file back.
  ReadBack readBack() {
    dak::rlbiflsh(p.env.ctx, -1);
    const dak::bictl* bi = dak::rlBiCtl(p.env.ctx);
    std::string script = kReader;
    script.replace(script.find("BS\n"), 2, std::to_string(biBlock));
    script = "import sys\nsys.argv = ['r', '" + std::to_string(biBlock) + "', '" + file + "', '" +
             std::to_string(bi->curBlk + 1) + "']\n" + script;
    std::istringstream in(daktest::python(script));
    ReadBack r;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream l(line);
      if (line.rfind("BACK", 0) == 0) {
        std::string word;
        int ok = 0;
        l >> word >> ok;
        r.backwardMatches = ok == 1;
        continue;
      }
      Rec n;
      l >> n.code >> n.flags >> n.trid >> n.dbkey >> n.area >> n.updctr >> n.jmpBlock >>
          n.jmpOffset >> n.version >> n.opByte >> n.total >> n.startBlock >> n.startOffset >>
          n.endBlock >> n.endOffset >> n.noteHex >> n.dataHex;
      if (n.noteHex == "-") n.noteHex.clear();
      if (n.dataHex == "-") n.dataHex.clear();
      if ((n.code == 9 || n.code == 44) && r.notes.empty()) {
        r.snapshot.push_back(n);
      } else {
        r.notes.push_back(n);
      }
    }
    return r;
  }

  bmtest::Pool p;
  int32_t biBlock;
  std::string file;  // the BI extent
};

// The master block as a clean close leaves it, before any open: closed,
// no flags, taint, dates or kept position, no replication or encryption.
inline void markClosedCleanly(dak::MSTRBLK* mb) {
  mb->mb_dbstate = dak::DBCLOSED;
  mb->mb_flags = 0;
  mb->mb_tainted = 0;
  mb->mb_biopen = mb->mb_biprev = 0;
  mb->mb_rlAgeFloorDone = 0;
  mb->mb_biReopenBlock = 0;
  mb->mb_biReopenOffset = 0;
  mb->mb_replEnabled = 0;
  mb->mb_encPolicyArea = 0;
}

// Gives a space fixture's master block the log's fields as a clean close
// leaves them (8 KiB log blocks, the fixture's cluster) and opens the log
// by the log's own open, so that the next open recovers what a killed
// process left. `Space` is spacefixture::Space (engine/storage).
template <class Space>
void openLogOnSpace(Space& s) {
  dak::MSTRBLK* mb = s.env().db.pmstrblk;
  mb->mb_dbvers = static_cast<uint16_t>(dak::DBVERSION | s.blockSize());
  mb->mb_biblksize = 8192;
  mb->mb_rlclsize = static_cast<uint16_t>(8192 * s.opt.biClusterBlocks / 16384);
  mb->mb_bistate = dak::BIEXIST;
  mb->mb_ai.ainew = 0;
  mb->mb_lightai = 0;  // nor the two-phase-commit log
  markClosedCleanly(mb);
  s.env().pub.integ = 0;
  dak::rlsetc(s.ctx());
  s.env().pub.integ = 1;
  EXPECT_EQ(dak::rlseto(s.ctx(), dak::RLOPEN_LOGS), 0) << ::testing::PrintToString(s.env().numbers());
}

// What a new process finds after another that shared this one's state
// died: blocks 1 to `blocks` of `type1` (from 2: block 1 holds the master
// block) and of `type2`, and the master block, as the extent files hold
// them, no block waiting for a note.
template <class Space>
void reloadSpaceFromFiles(Space& s, int32_t type1, int32_t type2, int64_t blocks) {
  const size_t bs = static_cast<size_t>(s.blockSize());
  for (const int32_t area : {type1, type2}) {
    const std::string bytes = daktest::fileBytes(s.path(area));
    for (int64_t n = area == type1 ? 2 : 1; n <= blocks; ++n) {
      uint8_t* b = nullptr;
      const dak::QP q = s.lock(area, n, dak::BM_EXCL, &b);
      std::memcpy(b, bytes.data() + static_cast<size_t>(n) * bs, bs);
      dak::bmBuf(s.ctx(), q)->bt_notepos = 0;
      s.release(q);
    }
    if (area == type1) std::memcpy(s.env().db.pmstrblk, bytes.data() + bs, sizeof(dak::MSTRBLK));
  }
}

// A log pool whose master block is block 1 of the schema area's file, so
// that every master-block flush reaches that file, with the fields the log
// reads given their values.
struct MasterPool {
  explicit MasterPool(int32_t biBlock = 1024, int32_t clusterBlocks = 16) : lp(options(), biBlock, clusterBlocks) {
    ctx = lp.p.as(0);
    dak::bmLockDownMasterBlock(ctx);
    mb = lp.p.env.db.pmstrblk;
    mb->mb_dbvers = static_cast<uint16_t>(dak::DBVERSION | 1024);
    mb->mb_biblksize = static_cast<uint16_t>(biBlock);
    mb->mb_rlclsize = static_cast<uint16_t>(int64_t(biBlock) * clusterBlocks / 16384);
    mb->mb_bistate = dak::BIEXIST;
    mb->mb_ai.ainew = 0;
    mb->mb_lightai = 0;  // nor the two-phase-commit log
  }
  static bmtest::Options options() {
    bmtest::Options o;
    o.areaNumber = dak::DSMAREA_SCHEMA;
    return o;
  }
  void closedCleanly() { markClosedCleanly(mb); }
  // The numbers Python prints for `expr` over the master block on disk,
  // bound to `d` (its 1,024 bytes).
  std::vector<long long> onDisk(const std::string& expr) {
    std::ostringstream py;
    py << "import struct\nd=open('" << lp.p.env.path("area6.d") << "','rb').read()[1024:2048]\n"
       << "print(" << expr << ")";
    std::istringstream in(daktest::python(py.str()));
    std::vector<long long> v;
    for (long long x; in >> x;) v.push_back(x);
    return v;
  }
  // A crash of a run whose block changes stayed in the pool: the log and
  // the master block as the run last wrote them, each of `blocks` back to
  // its image in `saved` (what the log's open found) with no note
  // position, the log control and transaction table gone, the master block
  // saying open.
  void crashWithBlocks(const std::vector<int64_t>& blocks, const std::vector<std::vector<uint8_t>>& saved) {
    dak::rlbiflsh(ctx, -1);
    ASSERT_EQ(dak::bmFlushMasterblock(ctx), 0);
    for (size_t i = 0; i < blocks.size(); ++i) {
      const dak::QP q = lp.p.lock(0, blocks[i], dak::BM_EXCL);
      std::memcpy(lp.p.buf(q)->bt_pblk, saved[i].data(), saved[i].size());
      lp.p.buf(q)->bt_notepos = 0;
      lp.p.release(0, q);
    }
    dak::rlBiFree(ctx);
    dak::tmfree(ctx);
    mb->mb_dbstate = dak::DBOPEN;
  }
  LogPool lp;
  dak::dsmContext* ctx = nullptr;
  dak::MSTRBLK* mb = nullptr;
};

// Logs one three-byte change note.
inline void logChange(dak::dsmContext* ctx) {
  uint8_t note[40];
  const uint8_t data[3] = {1, 2, 3};
  dak::rlInitNote(note, 40, 82, dak::RL_LOGBI, 1);
  dak::rlLogAndDo(ctx, note, 0, 3, data);
}

// The header of a one-note RL_RCTAB series holding `entries` entries.
inline void rctabNote(uint8_t (&n)[dak::RL_RCTAB_LEN], int16_t entries) {
  dak::rlInitNote(n, dak::RL_RCTAB_LEN, dak::RL_RCTAB_CODE, dak::RL_PHY, 1);
  n[dak::RLC_NOTES] = 1;
  n[dak::RLC_PLACE] = 1;
  std::memcpy(n + dak::RLC_NUMRC, &entries, 2);
  std::memcpy(n + dak::RLC_THISNOTE, &entries, 2);
}

// Bytes from lower-case hex.
inline std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return v;
}

}  // namespace logtest
