// The split writer: a full leaf or branch block split at every kind of
// point (first and last entry moved, with and without a shared prefix, long
// keys) in an area whose index has a block on its free chain. The two
// halves are checked against the block model (entries, headers), against
// the block checks, and through the notes logged: RL_CXSP1 on the old
// block, then RL_CXSP2 on the block taken from the free chain, each of
// whose undo gives the block as it was before, byte for byte.
#include "cxmodel.h"
#include "engine/index/cxblock.h"
#include "engine/index/cxnotes.h"
#include "engine/storage/notecheck.h"
#include "engine/storage/spacefixture.h"
#include "support/forked.h"

using namespace dak;
using namespace cxmodel;
using spacefixture::kType2;
using spacefixture::Space;

// Its own namespace: the folder's test files are compiled as one unit.
namespace cxsplit_test {

// The model's entry, not the block test's one another file of the folder names.
using cxmodel::Entry;

namespace {

// The Space fixture with the model's 1024-byte blocks.
spacefixture::Options smallBlocks() {
  spacefixture::Options o;
  o.shift = 10;
  return o;
}

// A model filled until no further random key fits (a block that must split).
Model fullModel(std::mt19937& rng, bool leaf) {
  Model m;
  m.leaf = leaf;
  m.entries.push_back(Entry{});
  if (!leaf) m.entries[0].child = {0, 0, 0, 7};
  std::uniform_int_distribution<int> coin(0, 1);
  for (int misses = 0; misses < 40;) {
    Entry e;
    e.is64 = leaf && coin(rng);
    e.key = randomKey(rng, leaf, e.is64, true);
    if (leaf) {
      e.tags = randomTags(rng);
    } else {
      e.child.assign(coin(rng) ? 4 : 8, 0);
      for (uint8_t& c : e.child) c = static_cast<uint8_t>(rng());
    }
    auto at = std::lower_bound(m.entries.begin() + 1, m.entries.end(), e,
                               [](const Entry& a, const Entry& b) { return a.key < b.key; });
    if (at != m.entries.end() && at->key == e.key) {
      ++misses;
      continue;
    }
    Model with = m;
    with.entries.insert(with.entries.begin() + (at - m.entries.begin()), e);
    if (entryBytes(with, 0, with.entries.size()).size() > kRoom) {
      ++misses;
      continue;
    }
    m = with;
  }
  return m;
}

// A block of the pool in the model's form: its data part, which starts
// after the block's own header (64, 76 or 80 bytes), put where the model
// keeps it.
std::vector<uint8_t> asModel(const uint8_t* b) {
  uint16_t headerSize = 0;
  std::memcpy(&headerSize, b + offsetof(bkBlockHeader, bkHeaderSize), 2);
  std::vector<uint8_t> v(b, b + kBlock);
  std::memset(v.data() + kData, 0, kBlock - kData);
  std::memcpy(v.data() + kData, b + headerSize, kDataLen);
  return v;
}

std::vector<uint8_t> dataArea(const std::vector<uint8_t>& b) {
  const std::vector<uint8_t> u = used(b);
  return std::vector<uint8_t>(u.begin() + kData, u.end());
}

}  // namespace

TEST(CxSplit, HalvesMatchTheModelAndTheNotesUndoToTheOldBlocks) {
  Space s(smallBlocks());
  ASSERT_EQ(s.blockSize(), static_cast<int32_t>(kBlock));
  const DBKEY obj = s.dbkey(kType2, BK_AREA_OBJBLOCK);
  const cxIndexDesc desc{kType2, 5, 0, obj};
  std::mt19937 rng(9120);
  int splits = 0, withPrefix = 0, longFirst = 0, nearlyFull = 0;
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    const bool leaf = round % 2 == 0;
    Model m = fullModel(rng, leaf);
    m.top = static_cast<int8_t>(round % 4 < 2);
    ASSERT_GE(m.entries.size(), 3u);
    // The split point: the second entry, the last, or one in between.
    const size_t k = round % 8 < 2   ? 1
                     : round % 8 < 4 ? m.entries.size() - 1
                                     : 1 + rng() % (m.entries.size() - 1);
    Model stay = m, moved = m;
    stay.entries.assign(m.entries.begin(), m.entries.begin() + static_cast<long>(k));
    moved.entries.assign(m.entries.begin() + static_cast<long>(k), m.entries.end());
    stay.top = moved.top = 0;
    const int extracs = common(m.entries[k - 1].key, m.entries[k].key);
    withPrefix += extracs > 0;
    longFirst += m.entries[k].key.size() >= 206;
    nearlyFull += entryBytes(m, 0, m.entries.size()).size() + 60 > kRoom;

    s.begin();
    // The old block, holding the model.
    cxBlockHandle old{};
    ASSERT_EQ(cxGetNewBlock(s.ctx(), kType2, obj, &old), 0);
    const std::vector<uint8_t> image = block(m, 0);
    std::memcpy(reinterpret_cast<uint8_t*>(old.ixblk), image.data() + kData, kDataLen);
    // A block put on the index's free chain, for the split to take.
    cxBlockHandle spare{};
    ASSERT_EQ(cxGetNewBlock(s.ctx(), kType2, obj, &spare), 0);
    const DBKEY spareDbkey = spare.dbkey;
    ASSERT_EQ(cxFreeBlock(s.ctx(), &spare, obj), 0);
    s.release(spare.buffer);

    // The split's block, taken as cxSplit takes it before anything changes.
    cxBlockHandle fresh{};
    ASSERT_EQ(cxGetNewBlock(s.ctx(), kType2, obj, &fresh), 0);
    notecheck::NoteCheck check({RL_CXSP1, RL_CXSP2});
    uint8_t* const first = reinterpret_cast<uint8_t*>(old.ixblk) + IDX_HEADER;
    cxEntryPosition split{};
    split.dbkey = old.dbkey;
    split.buffer = old.buffer;
    split.block = old.block;
    split.ixblk = old.ixblk;
    split.dataLength = old.dataLength;
    split.entry = first + offsetOf(m, k);
    ASSERT_EQ(cxDoSplit(s.ctx(), &split, &desc, &fresh, stay.nment()), 0);
    EXPECT_EQ(fresh.dbkey, spareDbkey);
    const std::vector<uint8_t> oldAfter = asModel(old.block);
    const std::vector<uint8_t> newAfter = asModel(fresh.block);
    EXPECT_EQ(dataArea(oldAfter), dataArea(block(stay)))
        << firstDiff(dataArea(oldAfter), dataArea(block(stay)));
    EXPECT_EQ(dataArea(newAfter), dataArea(block(moved)))
        << firstDiff(dataArea(newAfter), dataArea(block(moved)));
    EXPECT_EQ(header(oldAfter).ih_nment + header(newAfter).ih_nment, m.nment());
    EXPECT_EQ(header(newAfter).ih_bot, leaf ? 1 : 0);
    for (const cxBlockHandle* h : {&old, &fresh}) {
      const cxCheckArgs args{h->dbkey, -1, 2000, false};
      EXPECT_EQ(cxBlockValid(s.ctx(), h->ixblk, h->dataLength, &args, 1), 0) << h->dbkey;
    }
    // Each note's undo on its block gives the block as it was before: the
    // old block with all its entries, the new one cleared as it came off
    // the free chain.
    ASSERT_EQ(check.codes(), (std::vector<int>{RL_CXSP1, RL_CXSP2}));
    EXPECT_EQ(check.failures(), "");
    EXPECT_EQ(dataArea(asModel(notecheck::seen()[0].before.data())), dataArea(image));
    const std::vector<uint8_t> cleared = asModel(notecheck::seen()[1].before.data());
    EXPECT_EQ(std::vector<uint8_t>(cleared.begin() + kData, cleared.begin() + kDataEnd),
              std::vector<uint8_t>(kDataLen, 0));
    s.release(old.buffer);
    s.release(fresh.buffer);
    s.commit();

    // The notes as logged: one body logged twice, on the old block and
    // then on the new one, physical only, with the moved entries and the
    // first moved key's shared prefix as data.
    std::vector<logtest::Rec> notes;
    for (const logtest::Rec& r : s.lp.readBack().notes)
      if (r.code == RL_CXSP1 || r.code == RL_CXSP2) notes.push_back(r);
    ASSERT_GE(notes.size(), 2u);
    const logtest::Rec& n1 = notes[notes.size() - 2];
    const logtest::Rec& n2 = notes.back();
    EXPECT_EQ(n1.code, RL_CXSP1);
    EXPECT_EQ(n2.code, RL_CXSP2);
    EXPECT_EQ(n1.dbkey, old.dbkey);
    EXPECT_EQ(n2.dbkey, spareDbkey);
    const std::vector<uint8_t> all = entryBytes(m, 0, m.entries.size());
    std::vector<uint8_t> want(all.begin() + offsetOf(m, k), all.end());
    want.insert(want.end(), m.entries[k].key.begin(), m.entries[k].key.begin() + extracs);
    cxSplitNote body[2];
    for (int i = 0; i < 2; ++i) {
      const logtest::Rec& r = i == 0 ? n1 : n2;
      EXPECT_EQ(r.flags & 3, CX_NOTE_PHYSICAL);
      EXPECT_EQ(r.version, 1);
      EXPECT_EQ(logtest::unhex(r.dataHex), want);
      const std::vector<uint8_t> raw = logtest::unhex(r.noteHex);
      ASSERT_EQ(raw.size(), sizeof(cxSplitNote));
      std::memcpy(&body[i], raw.data(), sizeof(cxSplitNote));
      EXPECT_EQ(body[i].extracs, extracs);
      EXPECT_EQ(std::memcmp(&body[i].ixhdr2, &body[0].ixhdr2, sizeof(idxblk)), 0);
      EXPECT_EQ(body[i].ixhdr1.ih_nment, stay.nment());
      EXPECT_EQ(body[i].ixhdr1.ih_lnent, offsetOf(m, k));
      EXPECT_EQ(body[i].ixhdr1.ih_top, m.top);  // what the undo restores
      EXPECT_EQ(body[i].ixhdr2.ih_nment, moved.nment());
      EXPECT_EQ(body[i].ixhdr2.ih_lnent,
                static_cast<int>(all.size()) - offsetOf(m, k) + extracs);
    }
    ++splits;

    // Both blocks back to the free chain for the next round.
    s.begin();
    for (DBKEY d : {old.dbkey, spareDbkey}) {
      cxBlockHandle h{};
      ASSERT_EQ(cxGetIndexBlock(s.ctx(), &h, kType2, d, BM_EXCL), 0);
      ASSERT_EQ(cxFreeBlock(s.ctx(), &h, obj), 0);
      s.release(h.buffer);
    }
    s.commit();
  }
  EXPECT_EQ(splits, 16);
  EXPECT_GT(withPrefix, 4);
  EXPECT_GT(longFirst + nearlyFull, 8);
}

// A split the writer refuses (the entry at the split point does not lie
// inside the entries) logs nothing and takes nothing: the block the caller
// took stays the caller's, to give back, and the free chain keeps every
// other block. The writer took a block of its own first and, refusing
// after, kept it held and named by nothing.
TEST(CxSplit, ARefusedSplitLogsNothingAndTakesNoBlock) {
  Space s(smallBlocks());
  const DBKEY obj = s.dbkey(kType2, BK_AREA_OBJBLOCK);
  const cxIndexDesc desc{kType2, 5, 0, obj};
  std::mt19937 rng(17908);
  const Model m = fullModel(rng, true);
  auto freeCount = [&] {
    uint8_t* data = nullptr;
    int32_t length = 0;
    const QP q = bmLocateBuffer2(s.ctx(), kType2, obj, BM_SHARE, nullptr, &data, &length);
    OBJBLK ob{};
    std::memcpy(&ob, data, sizeof ob);
    s.release(q);
    return ob.numBlocksOnChain[FREECHN];
  };
  s.begin();
  cxBlockHandle old{};
  ASSERT_EQ(cxGetNewBlock(s.ctx(), kType2, obj, &old), 0);
  const std::vector<uint8_t> image = block(m, 0);
  std::memcpy(reinterpret_cast<uint8_t*>(old.ixblk), image.data() + kData, kDataLen);
  cxBlockHandle fresh{};
  ASSERT_EQ(cxGetNewBlock(s.ctx(), kType2, obj, &fresh), 0);
  ASSERT_GT(freeCount(), 0);
  const int64_t before = freeCount();
  notecheck::NoteCheck check({RL_CXSP1, RL_CXSP2});
  cxEntryPosition split{};
  split.dbkey = old.dbkey;
  split.buffer = old.buffer;
  split.block = old.block;
  split.ixblk = old.ixblk;
  split.dataLength = old.dataLength;
  // The entries' last byte: no entry starts there whole.
  split.entry = reinterpret_cast<uint8_t*>(old.ixblk) + IDX_HEADER + old.ixblk->ih_lnent - 1;
  const cxBlockHandle given = fresh;
  EXPECT_EQ(cxDoSplit(s.ctx(), &split, &desc, &fresh, 1), -1);
  EXPECT_TRUE(check.codes().empty());
  EXPECT_EQ(freeCount(), before) << "the refused split took a block";
  EXPECT_EQ(fresh.buffer, given.buffer);
  EXPECT_EQ(fresh.dbkey, given.dbkey);
  EXPECT_EQ(cxFreeBlock(s.ctx(), &fresh, obj), 0);
  s.release(fresh.buffer);
  s.release(old.buffer);
  s.commit();
}

// A split reads the entries it moves between its point and the entries'
// end, as the block says they lie: a damaged entries' length (past the
// data, or below its start) or a point outside the entries must be
// refused before anything is copied or logged, as a block with room for
// the bytes moved would otherwise take bytes from past the old block's
// data (or its header) into the new one. Each case runs in a child: the
// note's own check would end a process that logged it.
TEST(CxSplit, ADamagedEntriesLengthOrPointIsRefusedBeforeAnythingIsRead) {
  std::mt19937 rng(17881);
  const Model m = fullModel(rng, true);
  ASSERT_GE(m.entries.size(), 3u);
  const int mid = offsetOf(m, m.entries.size() / 2);
  constexpr int kAsModel = -1, kPastData = -2;
  struct Case {
    const char* what;
    int lnent;   // the damaged entries' length; kAsModel, or kPastData (one past the data)
    int point;   // the split point, counted from the entries' start
  } cases[] = {
      {"entries' length one past the data", kPastData, mid},
      {"entries' length far past the block", 0x7000, mid},
      {"negative entries' length", -8, mid},
      {"point before the entries", kAsModel, -6},
      {"point at the entries' end", kAsModel, offsetOf(m, m.entries.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Space s(smallBlocks());
    const DBKEY obj = s.dbkey(kType2, BK_AREA_OBJBLOCK);
    const cxIndexDesc desc{kType2, 5, 0, obj};
    daktest::ForkedEnd end = daktest::forkChild([&] {
      s.env().echo = true;
      s.begin();
      cxBlockHandle old{};
      CHILD_CHECK(cxGetNewBlock(s.ctx(), kType2, obj, &old) == 0);
      const std::vector<uint8_t> image = block(m, 0);
      std::memcpy(reinterpret_cast<uint8_t*>(old.ixblk), image.data() + kData, kDataLen);
      if (c.lnent == kPastData) {
        old.ixblk->ih_lnent = static_cast<int16_t>(old.dataLength - IDX_HEADER + 1);
      } else if (c.lnent != kAsModel) {
        old.ixblk->ih_lnent = static_cast<int16_t>(c.lnent);
      }
      const std::vector<uint8_t> before(old.block, old.block + kBlock);
      cxBlockHandle fresh{};
      CHILD_CHECK(cxGetNewBlock(s.ctx(), kType2, obj, &fresh) == 0);
      notecheck::NoteCheck check({RL_CXSP1, RL_CXSP2});
      cxEntryPosition split{};
      split.dbkey = old.dbkey;
      split.buffer = old.buffer;
      split.block = old.block;
      split.ixblk = old.ixblk;
      split.dataLength = old.dataLength;
      split.entry = reinterpret_cast<uint8_t*>(old.ixblk) + IDX_HEADER + c.point;
      std::printf("rc %d\n", cxDoSplit(s.ctx(), &split, &desc, &fresh, 1));
      std::printf("notes %zu\n", check.codes().size());
      std::printf("old block %s\n",
                  std::equal(before.begin(), before.end(), old.block) ? "kept" : "changed");
      std::fflush(stdout);
      daktest::childExit(0);
    });
    EXPECT_EQ(end.status, 0) << end.out;
    EXPECT_NE(end.out.find("rc -1\n"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("notes 0\n"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("old block kept\n"), std::string::npos) << end.out;
  }
}

}  // namespace cxsplit_test
