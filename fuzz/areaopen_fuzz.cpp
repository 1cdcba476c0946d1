// Fuzz target: a small data area on disk whose object block, first blocks
// and extent header the input patches, opened as the area open does
// (object-block checks, the reconcile of its total with the files), then
// an extension, high-water or object-block note applied to its object
// block, or the extension writer asked for an arbitrary count.
//
// Input: byte 0 the area's kind (bit 0 Type II, bit 1 two extents, bit 2
// the first of two fixed, bit 3 a read-only open, bits 4-5 the last
// extent's size limit); bytes 1-2 the extents' blocks past the least;
// byte 3 the note (0 none, 1 extension, 2 area high-water, 3 object
// high-water, 4 object-block write, 5 the extension writer alone); bytes
// 4-11 and 12-19 its two values; byte 20 its flags (bit 0 the first value
// relative to the blocks held, bit 1 the mark sent as data, bit 2 the
// total restored by the undo); then patches: a selector byte (bit 7 set:
// one 8-byte field of the object body, bit 6 the value relative to the
// blocks held; else bits 0-2 modulo 5 the block patched: the object block,
// the first extent's block 1, the second's, the first's header block, the
// second's), a 16-bit offset and a length byte, and the bytes.
//
// Checks: a refused area leaves every file byte for byte as it was; an
// accepted one has a mark within what its files hold, and an open for
// change leaves the object block's total equal to the files' blocks; no
// file grows past its limit, and only the last extent grows. Each note's
// do leaves what it says, and its undo takes back what it says it does
// (a mark never moves down: an area mark's undo leaves it).
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/log/rlnote.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkopen.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bkxtn.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/exthdr_format.h"
#include "engine/storage/objblk_format.h"
#include "fuzzsupport.h"

namespace {

using dakfuzz::check;

constexpr int32_t kBlockSize = 1024;
constexpr int kShift = 10;
constexpr int32_t kArea = 7;
constexpr uint16_t kCluster = 8;

struct Fixture {
  dak::dsmContext* ctx = nullptr;
  dak::dbcontext db{};
  dak::dbshm pub{};
  std::string dir;
  std::vector<int> seen;
  static int keep(void* data, int, const char*, int number, const char*, char*, dak::MsgArgs) {
    static_cast<Fixture*>(data)->seen.push_back(number);
    return 0;
  }
  Fixture() : dir(dakfuzz::scratchDir("fz-areaopen")) {
    dak::dsmContextCreate(&ctx);
    ctx->pdbcontext = &db;
    db.pdbpub = &pub;
    pub.blockSize = kBlockSize;
    dak::dsmContextSetVoidFunction(ctx, dak::DSM_TAGCONTEXT_MSGCALLBACK,
                                   reinterpret_cast<dak::dsmVoidFunction>(&keep));
    dak::dsmContextSetVoidPointer(ctx, dak::DSM_TAGCONTEXT_MSGCALLBACK_DATA, this);
    dak::bkAreaTableCreate(ctx, 16);
  }
  // Every descriptor the input's open made, closed and freed: each input
  // starts without an I/O table.
  void closeSlots() { dak::bkClose(ctx); }
};

std::vector<uint8_t> readFile(const std::string& path) {
  std::vector<uint8_t> v;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
    std::fclose(f);
  }
  return v;
}

int64_t blocksIn(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) / kBlockSize : -1;
}

// The object body of a block image, or null where its header leaves no room.
dak::OBJBLK* body(uint8_t* block, bool type2) {
  const int32_t off = dak::bkBodyOffsetChecked(block, kBlockSize, type2, int32_t(dak::OBJBLK_SIZE));
  return off < 0 ? nullptr : reinterpret_cast<dak::OBJBLK*>(block + off);
}

// Every read of an object block widens its older 32-bit fields when the
// old mark is set: the old mark, the old total and the old chain counts
// move to their 8-byte fields, and the block past the body is cleared.
void widen(uint8_t* o, int32_t off) {
  uint32_t oldMark;
  std::memcpy(&oldMark, o + 4, 4);
  if (oldMark == 0) return;
  static const int kFrom[] = {4, 0, 32, 36, 40}, kTo[] = {104, 96, 112, 120, 128};
  uint64_t wide[5];
  for (int i = 0; i < 5; ++i) {
    uint32_t v;
    std::memcpy(&v, o + kFrom[i], 4);
    wide[i] = v;
  }
  for (int i = 0; i < 5; ++i) std::memset(o + kFrom[i], 0, 4);
  for (int i = 0; i < 5; ++i) std::memcpy(o + kTo[i], &wide[i], 8);
  std::memset(o + dak::OBJBLK_SIZE, 0, size_t(kBlockSize - off) - dak::OBJBLK_SIZE);
}

// The object body as a read sees it.
dak::OBJBLK bodyCopy(const uint8_t* block, bool type2) {
  std::vector<uint8_t> b(block, block + kBlockSize);
  uint8_t* o = reinterpret_cast<uint8_t*>(body(b.data(), type2));
  widen(o, int32_t(o - b.data()));
  dak::OBJBLK v;
  std::memcpy(&v, o, sizeof v);
  return v;
}

// The notes' 8-byte fields are in native order.
void store(uint8_t* p, int64_t v) { std::memcpy(p, &v, 8); }

int64_t load(const uint8_t* p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dakfuzz::quietProcess();
  if (size < 21) return 0;
  static Fixture* fx = new Fixture;
  fx->seen.clear();
  dak::dsmContext* ctx = fx->ctx;

  const bool type2 = data[0] & 1;
  const bool two = data[0] & 2;
  const bool firstFixed = two && (data[0] & 4);
  const bool readOnly = data[0] & 8;
  static const int64_t kLimitsKb[] = {40, 64, 100, 200};
  const int64_t limitKb = kLimitsKb[(data[0] >> 4) & 3];
  const uint16_t recbits = type2 ? 6 : 5;
  const int64_t areaBlocks = type2 ? kCluster - 1 : dak::BK_AREA_OBJBLOCK;
  const int64_t held1 = areaBlocks + data[1] % 24;  // blocks past the header block
  const int64_t held2 = two ? 1 + data[2] % 16 : 0;
  const int64_t held = held1 + held2;
  const uint8_t noteKind = data[3] % 6;
  int64_t valueA = load(data + 4);
  const int64_t valueB = load(data + 12);
  const uint8_t noteFlags = data[20];
  if (noteFlags & 1) valueA = held + int8_t(data[4]);

  // The files: the first extent's area blocks as a new area's, new blocks
  // after them.
  std::vector<std::vector<uint8_t>> files;
  files.emplace_back(size_t((held1 + 1) * kBlockSize), 0);
  if (two) files.emplace_back(size_t((held2 + 1) * kBlockSize), 0);
  // A refused format (an area whose own blocks its first cluster cannot
  // hold) leaves the blocks zero: one more damaged area for the open.
  static_cast<void>(dak::bkFormatAreaBlocks(files[0].data() + kBlockSize, areaBlocks, kBlockSize, recbits,
                                            type2 ? kCluster : 1, type2 ? 2 : 1, held));
  for (auto& f : files)
    for (size_t b = 1; b < f.size() / kBlockSize; ++b) {
      if (&f == &files[0] && int64_t(b) <= areaBlocks) continue;
      f[b * kBlockSize + offsetof(dak::bkBlockHeader, bk_type)] = dak::EMPTYBLK;
      f[b * kBlockSize + offsetof(dak::bkBlockHeader, bk_frchn)] = dak::NOCHN;
    }
  // Every extent's header as the structure file's: the open compares their dates.
  dak::EXTHDR model{};
  model.dbVersion = 2;
  model.dateVerification = 1;
  model.creationDate[0] = model.creationDate[1] = 0x61000000;
  model.lastOpenDate[0] = 0x61000100;
  model.lastOpenDate[1] = 0x61000200;
  for (auto& f : files) std::memcpy(f.data(), &model, sizeof model);
  uint8_t* objBlock = files[0].data() + dak::BK_AREA_OBJBLOCK * kBlockSize;
  const int32_t bodyAt = type2 ? dak::bkBodyOffsetChecked(objBlock, kBlockSize, true, 0) : 16;
  check(bodyAt > 0);
  for (size_t at = 21; at < size;) {
    const uint8_t sel = data[at++];
    if (sel & 0x80) {
      // One 8-byte field of the object body: the chain heads, the free
      // cluster list, the total, the mark and the chain counts.
      static const uint8_t kFields[] = {8, 16, 24, 80, 88, 96, 104, 112, 120, 128};
      if (at + 8 > size) break;
      int64_t v = load(data + at);
      at += 8;
      if (sel & 0x40) v = held + int8_t(v & 0xff);
      std::memcpy(objBlock + bodyAt + kFields[(sel & 0x3f) % sizeof kFields], &v, 8);
      continue;
    }
    if (at + 3 > size) break;
    const uint16_t off = uint16_t(data[at] | data[at + 1] << 8) % kBlockSize;
    const size_t len = std::min<size_t>({data[at + 2], size - at - 3, size_t(kBlockSize - off)});
    at += 3;
    uint8_t* const second = two ? files[1].data() : nullptr;
    uint8_t* const blocks[] = {objBlock, files[0].data() + kBlockSize, second ? second + kBlockSize : nullptr,
                               files[0].data(), second};
    uint8_t* block = blocks[(sel & 7) % 5];
    if (block) std::memcpy(block + off, data + at, len);
    at += len;
  }

  std::vector<std::string> paths;
  for (size_t i = 0; i < files.size(); ++i) {
    paths.push_back(fx->dir + "/x" + std::to_string(i + 1) + ".d");
    check(dakfuzz::writeInput(paths.back(), files[i].data(), files[i].size()));
  }
  std::vector<dak::bkExtentRecord> records;
  if (two)
    records.push_back({uint8_t(dak::BKETYPE_DATA | (firstFixed ? dak::BKETYPE_FIXED : 0)),
                       firstFixed ? held1 + 1 : limitKb, paths[0].c_str()});
  records.push_back({dak::BKETYPE_DATA, limitKb, paths.back().c_str()});
  if (!two) records.back().path = paths[0].c_str();
  const int64_t limitBlocks = limitKb * 1024 / kBlockSize;

  dak::bkAreaDesc* a = nullptr;
  const int flags = dak::BKOPEN_FLAG_FILES | (readOnly ? dak::BKOPEN_FLAG_READONLY : 0);
  const int rc = dak::bkBuildExtentTable(ctx, flags, dak::DSMAREA_TYPE_DATA, kArea, type2 ? 2 : 1,
                                         type2 ? kCluster : 1, recbits, &a, int(records.size()),
                                         records.data(), &model);
  std::vector<std::vector<uint8_t>> after;
  for (const std::string& p : paths) after.push_back(readFile(p));
  check(rc == 0 || rc == 2);
  check((rc == 0) == (a != nullptr));
  if (rc != 0 || readOnly) {
    // Refused, or read only: not a byte of any file changed.
    check(after == files);
  } else {
    // Block 2 is all the open may write in place, and only as the object
    // block it read: its older 32-bit fields widened when the old mark is
    // set, its total reconciled (a Type II block's checksum then sums it
    // to 0). Only the last extent grows, never past its limit.
    std::vector<uint8_t> expected = files[0];
    check(after[0].size() >= expected.size() && (!two || after[0].size() == expected.size()));
    const size_t objAt = size_t(dak::BK_AREA_OBJBLOCK) * kBlockSize;
    const int32_t off = type2 ? dak::bkBodyOffsetChecked(files[0].data() + objAt, kBlockSize, true,
                                                         int32_t(dak::OBJBLK_SIZE))
                              : 16;
    check(off > 0);
    if (std::memcmp(expected.data() + objAt, after[0].data() + objAt, kBlockSize) != 0) {
      uint8_t* o = expected.data() + objAt + off;
      widen(o, off);
      const size_t totalAt = size_t(off) + offsetof(dak::OBJBLK, totalBlocks);
      std::memcpy(o - off + totalAt, after[0].data() + objAt + totalAt, 8);
      if (type2) {
        const size_t sumAt = offsetof(dak::bkBlockHeader, bkCheckSum);
        std::memcpy(o - off + sumAt, after[0].data() + objAt + sumAt, 2);
        check(dak::bkBlockSum(after[0].data() + objAt, kBlockSize) == 0);
      }
    }
    check(std::equal(expected.begin(), expected.end(), after[0].begin()));  // a longer file: grown
    for (size_t i = 1; i + 1 < files.size(); ++i) check(after[i] == files[i]);
    check(after.back().size() >= files.back().size());
    check(int64_t(after.back().size()) <= std::max<int64_t>(int64_t(files.back().size()), limitKb * 1024));
  }
  if (rc != 0) {
    fx->closeSlots();
    return 0;
  }
  int64_t nowHeld = 0;
  for (const auto& f : after) nowHeld += int64_t(f.size()) / kBlockSize - 1;
  check(a->hiWaterBlock >= areaBlocks && a->hiWaterBlock <= nowHeld);
  if (!readOnly) {
    const dak::OBJBLK o = bodyCopy(after[0].data() + dak::BK_AREA_OBJBLOCK * kBlockSize, type2);
    check(o.totalBlocks == nowHeld);
    check(a->endDbkey == (nowHeld + 1) << recbits);
  }

  // The notes: on the object block as the open left it on disk, the area
  // in the table as the handlers find it.
  if (noteKind != 0 && !readOnly && dak::bkAreaTablePut(ctx, a) == 0) {
    std::vector<uint8_t> block(after[0].begin() + dak::BK_AREA_OBJBLOCK * kBlockSize,
                               after[0].begin() + (dak::BK_AREA_OBJBLOCK + 1) * kBlockSize);
    dak::OBJBLK* o = body(block.data(), type2);
    widen(reinterpret_cast<uint8_t*>(o), int32_t(reinterpret_cast<uint8_t*>(o) - block.data()));  // as the pool reads it
    const std::vector<uint8_t> original = block;
    const dak::OBJBLK before = *o;
    uint8_t note[64] = {};
    const auto prepare = [&](uint8_t len, uint8_t code, uint16_t noteFlagsBits) {
      std::memset(note, 0, sizeof note);
      dak::rlInitNote(note, len, code, noteFlagsBits, 2);
      dak::slng(note + dak::RLN_AREA, kArea);
      dak::slng64(note + dak::RLN_DBKEY, dak::BK_AREA_OBJBLOCK << recbits);
    };
    const std::string& last = paths.back();
    const int64_t lastBefore = blocksIn(last);
    switch (noteKind) {
      case 1: {  // the redo of an extension: the files grown to the note's total
        prepare(dak::RL_XTDB_LEN, dak::RL_XTDB, dak::RL_PHY);
        store(note + dak::RLX_NEWTOT, valueA);
        const int64_t present = dak::bkflen(ctx, kArea);
        check(present == nowHeld);
        // A total too far below the files' for the difference to be a
        // count lacks nothing, as any total below them does.
        int64_t missing = 0;
        if (__builtin_sub_overflow(valueA, present, &missing)) missing = INT64_MIN;
        // A growth the last extent has no room for ends the process by
        // design (8897).
        if (missing >= 1 && missing > dak::bkxtnRoom(ctx, a, nullptr)) break;
        dak::bkExtendDo(ctx, note, block.data(), 0, nullptr);
        const int64_t grown = blocksIn(last) - lastBefore;
        check(missing >= 1 ? grown >= missing : grown == 0);
        check(blocksIn(last) <= std::max(lastBefore, limitBlocks));
        check(o->totalBlocks == nowHeld + grown && o->totalBlocks == dak::bkflen(ctx, kArea));
        check(a->endDbkey == (o->totalBlocks + 1) << recbits);
        break;
      }
      case 2: {  // the area's mark only rises, and its undo takes nothing back
        prepare(dak::RL_BKHWM_LEN, dak::RL_BKHWM, dak::RL_PHY);
        store(note + dak::RLH_NEWHWM, valueA);
        // A mark raised past the files' blocks ends the process by design
        // (17292).
        if (valueA > before.hiWaterBlock && valueA > dak::bkflen(ctx, kArea)) break;
        dak::bkHwmDo(ctx, note, block.data(), 0, nullptr);
        check(o->hiWaterBlock == std::max(before.hiWaterBlock, valueA));
        // The descriptor follows the area's own object block only.
        if (dak::bkBlockDbkey(block.data(), type2) >> recbits == dak::BK_AREA_OBJBLOCK)
          check(a->hiWaterBlock == o->hiWaterBlock);
        else
          check(a->hiWaterBlock == before.hiWaterBlock);
        const std::vector<uint8_t> done = block;
        dak::bkHwmUndo(ctx, note, block.data(), 0, nullptr);
        check(block == done);
        break;
      }
      case 3: {  // an object's mark and one more cluster, and back
        prepare(dak::RL_BKOBJHWM_LEN, dak::RL_BKOBJHWM, dak::RL_PHY);
        store(note + dak::RLO_NEWHWM, valueA);
        store(note + dak::RLO_OLDHWM, before.hiWaterBlock);
        // A new or old mark below the area's own blocks or past the files'
        // ends the process by design (17292).
        const int64_t files = dak::bkflen(ctx, kArea);
        const int64_t lowest = dak::bkAreaLowestMark(a);
        if (valueA < lowest || valueA > files || before.hiWaterBlock < lowest ||
            before.hiWaterBlock > files)
          break;
        dak::bkObjHwmDo(ctx, note, block.data(), 0, nullptr);
        check(o->hiWaterBlock == valueA && o->totalBlocks == before.totalBlocks + a->clusterSize);
        dak::bkObjHwmUndo(ctx, note, block.data(), 0, nullptr);
        check(block == original);
        break;
      }
      case 4: {  // the object block's total and mark written, the total back
        prepare(dak::RL_BKWOB_LEN, dak::RL_BKWRITE_OBJECT_BLOCK, dak::RL_LOGBI | dak::RL_PHY);
        store(note + dak::RLW_NEWTOT, valueA);
        store(note + dak::RLW_NEWHWM, valueB);
        store(note + dak::RLW_OLDTOT, before.totalBlocks);
        const uint16_t restore = (noteFlags & 4) ? 1 : 0;
        std::memcpy(note + dak::RLW_RESTORE, &restore, 2);
        uint8_t mark[8];
        dak::slng64(mark, valueB);
        const bool asData = noteFlags & 2;
        // A total or mark past the files' blocks, a negative total or a
        // mark below the area's own blocks ends the process by design
        // (17292).
        const int64_t files = dak::bkflen(ctx, kArea);
        if (valueA < 0 || valueA > files || valueB < dak::bkAreaLowestMark(a) || valueB > files) break;
        // So does an old total to put back outside them.
        if (restore && (before.totalBlocks < 0 || before.totalBlocks > files)) break;
        dak::bkWriteObjectBlockDo(ctx, note, block.data(), asData ? 8 : 0, asData ? mark : nullptr);
        check(o->totalBlocks == valueA && o->hiWaterBlock == valueB);
        dak::bkWriteObjectBlockUndo(ctx, note, block.data(), 0, nullptr);
        check(o->totalBlocks == (restore ? before.totalBlocks : valueA) && o->hiWaterBlock == valueB);
        break;
      }
      default: {  // the extension writer alone, asked for any count
        dak::bkExtentDesc* x = nullptr;
        dak::bkxtnRoom(ctx, a, &x);
        const int64_t lenBefore = x->extlen;
        const int64_t got = dak::bkxtnfile(ctx, x, a, valueA);
        const int64_t grown = blocksIn(last) - lastBefore;
        check(got >= 0 && grown == got && x->extlen == lenBefore + (got << kShift));
        check(blocksIn(last) <= std::max(lastBefore, limitBlocks));
        if (valueA > 0 && got > 0) check(got >= valueA);
        // A negative count adds nothing.
        if (valueA < 0) check(got == 0);
        // A count past the limit is refused before a byte is written.
        if (valueA > limitBlocks) check(got == 0);
        break;
      }
    }
    fx->db.pbkAreas->areas[kArea] = nullptr;
  }
  dak::bkFreeFileTable(a);
  fx->closeSlots();
  return 0;
}
