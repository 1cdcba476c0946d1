// The index notes' do and undo handlers against a model of the block: each
// change must give the block the model says (written by the test's own
// layout writer, cxmodel.h), and its undo the block as it was.
#include <sys/mman.h>

#include "cxmodel.h"
#include "support/forked.h"

using namespace dak;
using namespace cxmodel;

// Its own namespace: the folder's test files are compiled as one unit.
namespace cxnotes_test {

// Not in the anonymous namespace: in a unity build GCC warns of test
// classes deriving from one that is.
class IndexNotes : public ::testing::Test {
 protected:
  logtest::LogPool lp{poolOptions()};
  dsmContext* ctx() { return lp.p.as(0); }
};

namespace {

cxEntryNote entryBody(int offset, int cs, int extracs, bool dbk64) {
  cxEntryNote b{};
  b.objDbkey = 2 << 6;
  b.root = 9 << 6;
  b.offset = static_cast<int16_t>(offset);
  b.cs = static_cast<int16_t>(cs);
  b.extracs = static_cast<int16_t>(extracs);
  b.dbkFlag = dbk64 ? 1 : 0;
  return b;
}

// The note that puts entry i of `after` (absent from `before`) into the
// block, as the B-tree writes it: RL_CXINS, or with `code` RL_CXREM the
// same body naming the entry in `after` to be removed.
struct EntryChange {
  std::vector<uint8_t> note, data;
};
// The change with its note's offset moved to `offset`.
template <typename Note>
EntryChange withOffset(EntryChange c, int offset) {
  Note n;
  std::memcpy(&n, c.note.data(), sizeof n);
  n.offset = static_cast<int16_t>(offset);
  std::memcpy(c.note.data(), &n, sizeof n);
  return c;
}
EntryChange wholeEntry(const Model& with, size_t i, uint8_t code) {
  const Entry& e = with.entries[i];
  const std::string prev = i > 0 ? with.entries[i - 1].key : "";
  const int cs = common(prev, e.key);
  int extracs = 0;
  if (i + 1 < with.entries.size()) {
    const std::string& next = with.entries[i + 1].key;
    extracs = common(e.key, next) - common(prev, next);
  }
  cxEntryNote b = entryBody(offsetOf(with, i), cs, extracs, with.leaf && e.is64);
  const std::vector<uint8_t> in = info(with, e);
  uint64_t field = 0;
  for (uint8_t c : in) field = (field << 8) | c;
  cxSetNoteRowid(b, field);
  return {noteWith(b, code, with.leaf ? CX_NOTE_BOTH : CX_NOTE_PHYSICAL, 2),
          keyImage(e.key, static_cast<int>(in.size()) | (with.leaf && e.is64 ? 0x40 : 0))};
}

EntryChange tagChange(const Model& m, size_t i, int tag, uint8_t code) {
  cxEntryNote b = entryBody(offsetOf(m, i), CX_TAG_ONLY, 0, m.entries[i].is64);
  cxSetNoteRowid(b, static_cast<uint64_t>(tag));
  return {noteWith(b, code, CX_NOTE_BOTH, 2), keyImage(m.entries[i].key, 1)};
}

// Runs the note's do on `from`: the block must be `to`'s; then its undo:
// the used bytes of `from` again.
void doThenUndo(dsmContext* ctx, EntryChange c, const Model& from, const Model& to,
                const std::string& what) {
  SCOPED_TRACE(what);
  std::vector<uint8_t> b = block(from);
  const std::vector<uint8_t> before = used(b);
  run(ctx, false, c.note, b, c.data);
  EXPECT_EQ(used(b), used(block(to))) << "after do";
  run(ctx, true, c.note, b, c.data);
  EXPECT_EQ(used(b), before) << "after undo";
}

// Runs the note's do (or undo) in a forked child over a shared copy of
// block `b`: the child must stop in the fatal path with `expect` among its
// messages, and the block must be left as it was.
void expectFatalUntouched(logtest::LogPool& lp, EntryChange ch, bool undo,
                          const std::vector<uint8_t>& b, const std::string& expect) {
  void* mem = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  uint8_t* shared = static_cast<uint8_t*>(mem);
  std::memcpy(shared, b.data(), kBlock);
  daktest::ForkedEnd end = daktest::forkChild([&] {
    lp.p.env.echo = true;
    const rldisp& row = prldisp[rlNoteCode(ch.note.data())];
    (undo ? row.undoFn : row.doFn)(lp.p.as(0), ch.note.data(), shared,
                                   static_cast<uint32_t>(ch.data.size()), ch.data.data());
    std::printf("SURVIVED\n");
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_NE(end.out.find(expect), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos) << end.out;
  EXPECT_EQ(std::vector<uint8_t>(shared, shared + kBlock), b);
  ::munmap(mem, kBlock);
}

// The RL_CXCOMPACT_RIGHT note that compacts block `right` so that entry
// `at` gives up the entries before it (non-leaf: its child goes to the
// empty first entry), with the data it carries: the moved bytes as the
// block holds them, then the cs bytes of the new first entry (leaf) or
// the full key of entry `at` (non-leaf); and the block it leaves.
struct Compaction {
  EntryChange change;
  Model after;
};
Compaction rightCompaction(const Model& right, size_t at) {
  std::vector<uint8_t> data = entryBytes(right, 0, at);
  cxCompactNote n{};
  n.root = 3 << 6;
  n.offset = static_cast<int16_t>(data.size());
  n.moveBufferSize = n.offset;
  n.cs = static_cast<int16_t>(common(right.entries[at - 1].key, right.entries[at].key));
  n.lengthOfEntries = static_cast<int16_t>(offsetOf(right, right.entries.size()));
  Model after = right;
  const std::string& key = right.entries[at].key;
  if (right.leaf) {
    Model gone = right;
    gone.entries.resize(at);
    n.numMoved = static_cast<int16_t>(gone.nment());
    data.insert(data.end(), key.begin(), key.begin() + n.cs);
    after.entries.erase(after.entries.begin(), after.entries.begin() + long(at));
  } else {
    n.numMoved = static_cast<int16_t>(at);
    if (at + 1 < right.entries.size()) n.csofnext = static_cast<int16_t>(common(key, right.entries[at + 1].key));
    data.insert(data.end(), key.begin(), key.end());
    after.entries.erase(after.entries.begin(), after.entries.begin() + long(at) + 1);
    after.entries.insert(after.entries.begin(), Entry{"", {}, right.entries[at].child, false});
  }
  return Compaction{{noteWith(n, RL_CXCOMPACT_RIGHT, CX_NOTE_PHYSICAL, 2), data}, after};
}

}  // namespace

// RL_CXINS and RL_CXREM of whole entries: random leaf and non-leaf blocks,
// every position, keys sharing prefixes of every length (so extracs takes
// many values), short and long headers, 3- and 8-byte rowid parts.
TEST_F(IndexNotes, InsertAndRemoveOfWholeEntriesMatchTheModelAndUndo) {
  std::mt19937 rng(2811);
  int inserts = 0, withExtracs = 0, longOnes = 0;
  for (int round = 0; round < 400; ++round) {
    const bool leaf = round % 3 != 0;
    Model m = randomModel(rng, leaf, 240);
    // A new key: one tag in a leaf, a child in a non-leaf block.
    std::uniform_int_distribution<int> coin(0, 1);
    Entry e;
    e.is64 = leaf && coin(rng);
    e.key = randomKey(rng, leaf, e.is64, true);
    bool clash = false;
    for (const Entry& o : m.entries) clash |= o.key == e.key;
    if (clash) continue;
    if (leaf) {
      e.tags = {static_cast<int>(rng() & 0xFF)};
    } else {
      e.child.assign(coin(rng) ? 4 : 8, static_cast<uint8_t>(rng()));
    }
    Model with = m;
    const auto at = std::upper_bound(with.entries.begin(), with.entries.end(), e,
                                     [](const Entry& a, const Entry& b) { return a.key < b.key; });
    const size_t i = static_cast<size_t>(at - with.entries.begin());
    with.entries.insert(at, e);
    if (entryBytes(with, 0, with.entries.size()).size() > kRoom) continue;
    const EntryChange ins = wholeEntry(with, i, RL_CXINS);
    cxEntryNote b;
    std::memcpy(&b, ins.note.data(), sizeof b);
    ++inserts;
    withExtracs += b.extracs != 0;
    longOnes += e.key.size() >= 206;
    doThenUndo(ctx(), ins, m, with, "insert " + std::to_string(round));
    doThenUndo(ctx(), wholeEntry(with, i, RL_CXREM), with, m, "remove " + std::to_string(round));
  }
  // The random blocks reached the cases that matter.
  EXPECT_GT(inserts, 300);
  EXPECT_GT(withExtracs, 50);
  EXPECT_GT(longOnes, 10);
}

// A tag joins or leaves a leaf entry: lists grow and shrink by a byte, the
// 33rd tag makes a map, a map left with 32 tags is a list again (and one
// left with 33 stays a map), a map of all 256 tags has count byte 0.
TEST_F(IndexNotes, TagsJoinAndLeaveEntriesAsTheModelSays) {
  std::mt19937 rng(4430);
  std::map<std::pair<size_t, size_t>, int> transitions;  // (tags before, after)
  for (int round = 0; round < 400; ++round) {
    Model m = randomModel(rng, true, 120);
    std::vector<size_t> keyed;
    for (size_t i = 0; i < m.entries.size(); ++i)
      if (!m.entries[i].key.empty()) keyed.push_back(i);
    if (keyed.empty()) continue;
    const size_t i = keyed[rng() % keyed.size()];
    const std::set<int> tags = m.entries[i].tags;
    const bool add = tags.size() < 256 && (tags.size() < 2 || rng() % 2);
    int tag = static_cast<int>(rng() & 0xFF);
    if (add) {
      while (tags.count(tag)) tag = (tag + 1) & 0xFF;
    } else {
      auto it = tags.begin();
      std::advance(it, static_cast<long>(rng() % tags.size()));
      tag = *it;
    }
    Model to = m;
    if (add) to.entries[i].tags.insert(tag);
    else to.entries[i].tags.erase(tag);
    if (entryBytes(to, 0, to.entries.size()).size() > kRoom) continue;
    ++transitions[{tags.size(), to.entries[i].tags.size()}];
    doThenUndo(ctx(), tagChange(add ? m : to, i, tag, add ? RL_CXINS : RL_CXREM), m, to,
               "round " + std::to_string(round));
  }
  for (auto t : {std::pair<size_t, size_t>{32, 33}, {33, 32}, {34, 33}, {255, 256}, {256, 255},
                 {1, 2}, {2, 1}}) {
    EXPECT_GT(transitions[t], 0) << t.first << " -> " << t.second;
  }
}

// A split: RL_CXSP1 on the old block and its undo, RL_CXSP2 on a new block,
// which must hold the moved entries with the first one's full key.
TEST_F(IndexNotes, SplitHalvesMatchTheModelAndTheOldBlockComesBack) {
  std::mt19937 rng(2813);
  int splits = 0;
  for (int round = 0; round < 300; ++round) {
    const bool leaf = round % 2 == 0;
    Model m = randomModel(rng, leaf, 40);
    m.top = static_cast<int8_t>(round % 3 == 0);
    if (m.entries.size() < 2) continue;
    const size_t k = 1 + rng() % (m.entries.size() - 1);  // first moved entry
    Model stay = m, moved = m;
    stay.entries.assign(m.entries.begin(), m.entries.begin() + static_cast<long>(k));
    moved.entries.assign(m.entries.begin() + static_cast<long>(k), m.entries.end());
    moved.top = 0;
    stay.top = 0;
    const std::vector<uint8_t> all = entryBytes(m, 0, m.entries.size());
    const int splitOffset = offsetOf(m, k);
    const int extracs = common(m.entries[k - 1].key, m.entries[k].key);
    cxSplitNote s{};
    s.ixhdr1 = header(block(m));
    s.ixhdr1.ih_nment = static_cast<uint16_t>(stay.nment());
    s.ixhdr1.ih_lnent = static_cast<int16_t>(splitOffset);
    s.ixhdr2 = header(block(m));
    s.ixhdr2.ih_nment = static_cast<uint16_t>(m.nment() - stay.nment());
    s.ixhdr2.ih_lnent = static_cast<int16_t>(all.size() - size_t(splitOffset) + size_t(extracs));
    s.extracs = static_cast<int16_t>(extracs);
    std::vector<uint8_t> data(all.begin() + splitOffset, all.end());
    data.insert(data.end(), m.entries[k].key.begin(), m.entries[k].key.begin() + extracs);
    ++splits;
    SCOPED_TRACE(round);

    std::vector<uint8_t> n1 = noteWith(s, RL_CXSP1, CX_NOTE_PHYSICAL, 1);
    std::vector<uint8_t> b = block(m);
    const std::vector<uint8_t> before = used(b);
    run(ctx(), false, n1, b, data);
    EXPECT_EQ(used(b), used(block(stay)));
    run(ctx(), true, n1, b, data);
    EXPECT_EQ(used(b), before);

    std::vector<uint8_t> n2 = noteWith(s, RL_CXSP2, CX_NOTE_PHYSICAL, 1);
    std::vector<uint8_t> fresh = block(Model{});
    fresh[kData + 12] = 0xAB;  // whatever the new block held before
    run(ctx(), false, n2, fresh, data);
    EXPECT_EQ(used(fresh), used(block(moved))) << firstDiff(used(fresh), used(block(moved)));
    run(ctx(), true, n2, fresh, data);  // cxClearBlock
    EXPECT_EQ(std::vector<uint8_t>(fresh.begin() + kData, fresh.begin() + kDataEnd),
              std::vector<uint8_t>(kDataLen, 0));
  }
  EXPECT_GT(splits, 200);
}

// Compaction: the left block takes entries at its end, the right block
// gives up its first entries; each undo gives the block back.
TEST_F(IndexNotes, CompactionMatchesTheModelAndUndoes) {
  std::mt19937 rng(4425);
  int lefts = 0, rights = 0, lastOnes = 0;
  for (int round = 0; round < 300; ++round) {
    const bool leaf = round % 2 == 0;
    Model m = randomModel(rng, leaf, 40);
    if (m.entries.size() < 3) continue;
    // Left block: entries [0, j); moved: [j, k); right block: [j, end).
    const size_t j = 1 + rng() % (m.entries.size() - 2);
    const size_t k = j + 1 + rng() % (m.entries.size() - j - 1);
    Model left = m, moved = m, right = m, leftAfter = m, rightAfter = m;
    left.entries.assign(m.entries.begin(), m.entries.begin() + long(j));
    moved.entries.assign(m.entries.begin() + long(j), m.entries.begin() + long(k));
    right.entries.assign(m.entries.begin() + long(j), m.entries.end());
    leftAfter.entries.assign(m.entries.begin(), m.entries.begin() + long(k));
    rightAfter.entries.assign(m.entries.begin() + long(k), m.entries.end());
    SCOPED_TRACE(round);

    // Left: the moved entries arrive with the first one's full key.
    const std::vector<uint8_t> movedBytes = entryBytes(moved, 0, moved.entries.size());
    cxCompactNote c{};
    c.root = 3 << 6;
    c.offset = static_cast<int16_t>(offsetOf(left, left.entries.size()));
    c.cs = static_cast<int16_t>(common(left.entries.back().key, moved.entries.front().key));
    c.numMoved = static_cast<int16_t>(moved.nment());
    c.moveBufferSize = static_cast<int16_t>(movedBytes.size());
    c.lengthOfEntries = c.offset;
    if (entryBytes(leftAfter, 0, leftAfter.entries.size()).size() <= kRoom) {
      ++lefts;
      std::vector<uint8_t> n = noteWith(c, RL_CXCOMPACT_LEFT, CX_NOTE_PHYSICAL, 2);
      std::vector<uint8_t> b = block(left);
      const std::vector<uint8_t> before = used(b);
      run(ctx(), false, n, b, movedBytes);
      EXPECT_EQ(used(b), used(block(leftAfter)));
      run(ctx(), true, n, b, movedBytes);
      EXPECT_EQ(used(b), before);
    }

    // Right: the moved bytes as the right block holds them, then the
    // prefix: the cs bytes of the new first entry (leaf), or the full key
    // of the entry whose child the first entry takes (non-leaf).
    if (!leaf) {
      // The non-leaf right block: its empty first entry, then separators.
      right.entries.insert(right.entries.begin(), Entry{"", {}, {0, 0, 0, 9}, false});
    }
    const size_t at = leaf ? k - j : k - j + 1;  // the entry at offset in the right block
    if (at >= right.entries.size()) continue;
    if (!leaf && at + 1 >= right.entries.size()) ++lastOnes;
    ++rights;
    Compaction r = rightCompaction(right, at);
    std::vector<uint8_t> b = block(right);
    const std::vector<uint8_t> before = used(b);
    run(ctx(), false, r.change.note, b, r.change.data);
    EXPECT_EQ(used(b), used(block(r.after)));
    run(ctx(), true, r.change.note, b, r.change.data);
    EXPECT_EQ(used(b), before);
  }
  EXPECT_GT(lefts, 100);
  EXPECT_GT(rights, 100);
  EXPECT_GT(lastOnes, 5);
}

// Whole-block notes: a new root, a block copy with its uncopy, a block
// delete's clear with its undo.
TEST_F(IndexNotes, WholeBlockNotes) {
  std::mt19937 rng(14213);
  Model m = randomModel(rng, true, 100);
  std::vector<uint8_t> b = block(m);
  const std::vector<uint8_t> source(b.begin() + kData, b.begin() + kDataEnd);

  // RL_IXMSTR: the root of a new index; ih_update and the free bytes stay.
  cxMasterNote mi{};
  mi.ixnum = 77;
  mi.ixbottom = 1;
  std::vector<uint8_t> n = noteWith(mi, RL_IXMSTR, CX_NOTE_PHYSICAL, 2);
  std::vector<uint8_t> root = block(Model{}, 0x5A);
  run(ctx(), false, n, root, {});
  const idxblk h = header(root);
  EXPECT_EQ(h.ih_top, 1);
  EXPECT_EQ(h.ih_bot, 1);
  EXPECT_EQ(h.ih_ixnum, 77);
  EXPECT_EQ(h.ih_nment, 1);
  EXPECT_EQ(h.ih_lnent, 3);
  EXPECT_EQ(h.ih_update, 0x01020304u);
  EXPECT_EQ(std::vector<uint8_t>(root.begin() + kData + 12, root.begin() + kData + 16),
            (std::vector<uint8_t>{0, 0, 0, 0x5A}));
  run(ctx(), true, n, root, {});
  EXPECT_EQ(std::vector<uint8_t>(root.begin() + kData, root.begin() + kDataEnd), std::vector<uint8_t>(kDataLen, 0));

  // Copy then uncopy, and the other way round; the block header is never touched.
  cxCopyNote c{};
  c.ixNum = 5;
  c.objDbkey = 2 << 6;
  for (uint8_t code : {RL_IDXBLOCK_COPY, RL_IDXBLOCK_UNCOPY}) {
    SCOPED_TRACE(int(code));
    std::vector<uint8_t> cn = noteWith(c, code, CX_NOTE_PHYSICAL, 2);
    std::vector<uint8_t> target = block(Model{}, 0);
    const bool copy = code == RL_IDXBLOCK_COPY;
    if (!copy) std::memcpy(target.data() + kData, source.data(), source.size());
    const std::vector<uint8_t> head(target.begin(), target.begin() + kData);
    run(ctx(), false, cn, target, source);
    EXPECT_EQ(std::vector<uint8_t>(target.begin() + kData, target.begin() + kDataEnd),
              copy ? source : std::vector<uint8_t>(kDataLen, 0));
    run(ctx(), true, cn, target, source);
    EXPECT_EQ(std::vector<uint8_t>(target.begin() + kData, target.begin() + kDataEnd),
              copy ? std::vector<uint8_t>(kDataLen, 0) : source);
    EXPECT_EQ(std::vector<uint8_t>(target.begin(), target.begin() + kData), head);
  }

  // RL_IXDBLK carries the header and entries: its undo puts them back.
  cxBlockNote d{};
  d.rootdbk = 9 << 6;
  d.dataSize = static_cast<int32_t>(kDataLen);
  std::vector<uint8_t> dn = noteWith(d, RL_IXDBLK, CX_NOTE_BOTH, 2);
  const std::vector<uint8_t> was = used(b);
  const std::vector<uint8_t> entries(was.begin() + kData, was.end());
  run(ctx(), false, dn, b, entries);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + kData, b.begin() + kDataEnd), std::vector<uint8_t>(kDataLen, 0));
  run(ctx(), true, dn, b, entries);
  EXPECT_EQ(used(b), was);
}

// The verification table: each field at its first bad value and its last
// good one, and a code that is no index note.
TEST_F(IndexNotes, VerificationReportsEachBadField) {
  struct Case {
    const char* what;
    std::vector<uint8_t> note;
    int number;         // 0: no finding
    const char* field;
  };
  auto entry = [](int cs, int offset) {
    cxEntryNote b = entryBody(offset, cs, 0, false);
    return noteWith(b, RL_CXINS, CX_NOTE_BOTH, 2);
  };
  auto split = [](int extracs, int l1, int l2) {
    cxSplitNote s{};
    s.extracs = static_cast<int16_t>(extracs);
    s.ixhdr1.ih_lnent = static_cast<int16_t>(l1);
    s.ixhdr2.ih_lnent = static_cast<int16_t>(l2);
    return noteWith(s, RL_CXSP2, CX_NOTE_PHYSICAL, 1);
  };
  auto compact = [](int64_t root, int offset, int cs, int mbs, int loe) {
    cxCompactNote c{};
    c.root = root;
    c.offset = static_cast<int16_t>(offset);
    c.cs = static_cast<int16_t>(cs);
    c.moveBufferSize = static_cast<int16_t>(mbs);
    c.lengthOfEntries = static_cast<int16_t>(loe);
    return noteWith(c, RL_CXCOMPACT_LEFT, CX_NOTE_PHYSICAL, 2);
  };
  auto master = [](int bottom) {
    cxMasterNote m{};
    m.ixbottom = static_cast<uint8_t>(bottom);
    return noteWith(m, RL_IXMSTR, CX_NOTE_PHYSICAL, 2);
  };
  auto blockNote = [](int64_t root) {
    cxBlockNote b{};
    b.rootdbk = root;
    return noteWith(b, RL_IXDBLK, CX_NOTE_BOTH, 2);
  };
  auto indexNote = [](uint8_t code, int64_t obj) {
    cxIndexNote i{};
    i.objDbkey = obj;
    std::vector<uint8_t> n = noteWith(i, code, CX_NOTE_LOGICAL, 1);
    return n;
  };
  auto copy = [](int64_t obj) {
    cxCopyNote c{};
    c.objDbkey = obj;
    return noteWith(c, RL_IDXBLOCK_COPY, CX_NOTE_BOTH, 2);
  };
  const Case cases[] = {
      {"ixbottom 0", master(0), 14213, "ixbottom"},
      {"ixbottom 1", master(1), 0, nullptr},
      {"rootdbk -1", blockNote(-1), 14216, "rootdbk"},
      {"rootdbk 0", blockNote(0), 0, nullptr},
      {"cs 1984", entry(1984, 0), 14213, "cs"},
      {"cs 1983", entry(1983, 0), 0, nullptr},
      {"cs of a tag", entry(CX_TAG_ONLY, 8192), 0, nullptr},
      {"offset 8193", entry(0, 8193), 14213, "offset"},
      {"objDbkey -1 (15)", indexNote(RL_IXFILC, -1), 14216, "objDbkey"},
      {"objDbkey -1 (60)", indexNote(RL_CXTEMPROOT, -1), 14216, "objDbkey"},
      {"objDbkey 0 (16)", indexNote(RL_IXKIL, 0), 0, nullptr},
      {"extracs 1984", split(1984, 0, 0), 14213, "extracs"},
      {"ixhdr1 8193", split(0, 8193, 8192), 14213, "ixhdr1.ih_lnent"},
      {"ixhdr2 8193", split(0, 8192, 8193), 14213, "ixhdr2.ih_lnent"},
      {"copy objDbkey -1", copy(-1), 14216, "objDbkey"},
      {"root -1", compact(-1, 0, 0, 0, 0), 14216, "indexRoot"},
      {"compact offset 8193", compact(0, 8193, 0, 0, 0), 14213, "offset"},
      {"compact cs 1984", compact(0, 0, 1984, 0, 0), 14213, "cs"},
      {"moveBufferSize 8193", compact(0, 0, 0, 8193, 0), 14213, "moveBufferSize"},
      {"lengthOfEntries 8193", compact(0, 0, 0, 8192, 8193), 14213, "lengthOfEntries"},
      {"compact at the limits", compact(0, 8192, 1983, 8192, 8192), 0, nullptr},
      {"RL_IXDEL has no body check", note(RL_IXDEL, CX_ENTRY_LEN, CX_NOTE_LOGICAL, 2), 0, nullptr},
      {"code 61", note(61, 40, CX_NOTE_LOGICAL, 1), 14217, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lp.p.env.messages.clear();
    int errors = 0;
    std::vector<uint8_t> n = c.note;
    cxNoteVerify(ctx(), n.data(), nullptr, 0, nullptr, &errors);
    const std::vector<int> want = c.number ? std::vector<int>{c.number} : std::vector<int>{};
    std::vector<int> got;
    for (int number : lp.p.env.numbers())
      if (number >= 14213 && number <= 14217) got.push_back(number);
    EXPECT_EQ(got, want);
    EXPECT_EQ(errors, c.number ? 1 : 0);
    if (c.field) {
      const auto* m = lp.p.env.find(c.number);
      ASSERT_NE(m, nullptr);
      ASSERT_GE(m->args.size(), 4u);
      EXPECT_EQ(m->args[0], "AiVerify");
      EXPECT_EQ(m->args[1], c.field);
      EXPECT_EQ(m->args[3], prldisp[rlNoteCode(n.data())].name);
    }
  }
  // The dispatch table sends every index code here.
  for (int code : {1, 2, 3, 14, 15, 16, 17, 33, 34, 35, 36, 56, 57, 58, 59, 60}) {
    EXPECT_EQ(prldisp[code].verifyFn, cxNoteVerify) << code;
  }
}

// Mend: a note whose move would pass the end of the block stops the process
// after its message and the dump; the block and the bytes after it are
// left as they were.
TEST_F(IndexNotes, AMovePastTheBlockEndIsFatalAndWritesNothing) {
  std::mt19937 rng(14039);
  Model full = randomModel(rng, true, 300);
  // Fill the block up to its last byte with one long key entry (6-byte
  // header, one tag).
  const size_t room = kRoom - entryBytes(full, 0, full.entries.size()).size();
  Entry filler;
  const int cs = full.entries.empty() || full.entries.back().key.empty() ? 0 : 4;
  filler.key = std::string("\0\0\0\x05", 4) + std::string(room - 7 + size_t(cs) - 4, 'z');
  filler.tags = {1};
  full.entries.push_back(filler);
  ASSERT_EQ(entryBytes(full, 0, full.entries.size()).size(), kRoom);

  struct Case {
    const char* what;
    EntryChange change;
    std::string expect;  // the handler's own message
  };
  Model with = full;
  Entry extra;
  extra.key = filler.key + "z";
  extra.tags = {2};
  with.entries.push_back(extra);
  const size_t lastTagged = full.entries.size() - 1;
  // A split's new half and a compaction's arrivals that overflow the block.
  cxSplitNote sp{};
  sp.ixhdr2.ih_lnent = static_cast<int16_t>(kRoom + 1);
  const std::vector<uint8_t> tooMuch = entryBytes(full, 0, full.entries.size());
  std::vector<uint8_t> oneMore = tooMuch;
  oneMore.push_back(0);
  cxCompactNote cl{};
  cl.offset = static_cast<int16_t>(kRoom);
  cl.moveBufferSize = static_cast<int16_t>(tooMuch.size());
  const Case cases[] = {
      {"an entry", wholeEntry(with, with.entries.size() - 1, RL_CXINS), "MSG 14044 |cxDoInsert"},
      {"a tag", tagChange(full, lastTagged, 7, RL_CXINS), "MSG 14043 |cxDoInsert"},
      {"a split half", {noteWith(sp, RL_CXSP2, CX_NOTE_PHYSICAL, 1), oneMore}, "MSG 14042 |cxDoEndSplit"},
      {"compacted entries", {noteWith(cl, RL_CXCOMPACT_LEFT, CX_NOTE_PHYSICAL, 2), tooMuch},
       "MSG 15152 |cxDoCompactLeft"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The block and a guard area after it, shared with the child.
    void* mem = ::mmap(nullptr, 2 * kBlock, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    uint8_t* shared = static_cast<uint8_t*>(mem);
    const std::vector<uint8_t> b = block(full);
    std::memcpy(shared, b.data(), kBlock);
    std::memset(shared + kBlock, 0xC3, kBlock);
    const std::vector<uint8_t> before(shared, shared + 2 * kBlock);
    EntryChange ch = c.change;
    daktest::ForkedEnd end = daktest::forkChild([&] {
      lp.p.env.echo = true;
      prldisp[rlNoteCode(ch.note.data())].doFn(ctx(), ch.note.data(), shared,
                                               static_cast<uint32_t>(ch.data.size()), ch.data.data());
      std::printf("SURVIVED\n");
    });
    EXPECT_EQ(end.status, 2) << end.out;
    EXPECT_NE(end.out.find(c.expect), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("MSG 14039"), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos) << end.out;
    EXPECT_EQ(std::vector<uint8_t>(shared, shared + 2 * kBlock), before);
    ::munmap(mem, 2 * kBlock);
  }
}

// A tag insert that names a tag its entry holds already (a list, a map)
// comes only from a damaged log or block: the handler stops with 14043
// before it moves a byte, where adding it would corrupt the entry.
TEST_F(IndexNotes, ATagTheEntryHoldsIsFatalAndWritesNothing) {
  Model m;
  Entry listed;
  listed.key = std::string("\0\0\0\x05" "abc", 7);
  listed.tags = {3, 9, 40};
  Entry mapped;
  mapped.key = std::string("\0\0\0\x05" "abd", 7);
  for (int t = 0; t < 40; ++t) mapped.tags.insert(t * 3);
  m.entries = {listed, mapped};
  struct Case {
    const char* what;
    size_t entry;
    int tag;
  };
  const Case cases[] = {
      {"first tag of a list", 0, 3}, {"middle tag of a list", 0, 9}, {"last tag of a list", 0, 40},
      {"a tag of a map", 1, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectFatalUntouched(lp, tagChange(m, c.entry, c.tag, RL_CXINS), false, block(m),
                         "MSG 14043 |cxDoInsert");
  }
}

// A delete that names a tag its entry does not hold comes only from a
// damaged log or block. A longer list and a map refuse it; an entry of one
// tag (or the empty first entry, of none) must refuse it too, on every road
// to cxDoDelete (redo of RL_CXREM, undo of RL_CXINS) and for a whole-entry
// note as well: 15152 at place d (100), nothing moved. A tag-only note is
// refused on such an entry even naming its tag: it is written only for
// entries of two tags or more, and taking the entry whole with it would
// leave the next entry without the prefix it shared. The whole-entry note
// naming the tag still takes the one-tag entry away.
TEST_F(IndexNotes, ATagTheEntryLacksIsFatalOnEveryDeleteAndWritesNothing) {
  Model m;
  m.entries.resize(4);  // the empty first entry, then three keyed ones
  m.entries[1].key = std::string("\0\0\0\x05" "abc", 7);
  m.entries[1].tags = {7};
  m.entries[2].key = std::string("\0\0\0\x05" "abd", 7);
  m.entries[2].tags = {3, 9, 40};
  m.entries[3].key = std::string("\0\0\0\x05" "abe", 7);
  for (int t = 0; t < 40; ++t) m.entries[3].tags.insert(t * 3);
  // A whole-entry note for entry i naming `tag` as its rowid tag.
  auto wholeWithTag = [&](size_t i, int tag, uint8_t code) {
    Model named = m;
    named.entries[i].tags = {tag};
    return wholeEntry(named, i, code);
  };
  struct Case {
    const char* what;
    EntryChange change;
    bool undo;
  };
  const Case cases[] = {
      {"one tag, another named, redo of a tag delete", tagChange(m, 1, 8, RL_CXREM), false},
      {"one tag, another named, undo of a tag insert", tagChange(m, 1, 6, RL_CXINS), true},
      {"one tag, another named, redo of an entry delete", wholeWithTag(1, 8, RL_CXREM), false},
      {"one tag, another named, undo of an entry insert", wholeWithTag(1, 255, RL_CXINS), true},
      {"one tag, that tag named, redo of a tag delete", tagChange(m, 1, 7, RL_CXREM), false},
      {"one tag, that tag named, undo of a tag insert", tagChange(m, 1, 7, RL_CXINS), true},
      {"no tag, one named", tagChange(m, 0, 0, RL_CXREM), false},
      {"a list without the tag", tagChange(m, 2, 10, RL_CXREM), false},
      {"a map without the tag", tagChange(m, 3, 1, RL_CXINS), true},
  };
  const std::vector<uint8_t> b = block(m);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectFatalUntouched(lp, c.change, c.undo, b, "MSG 15152 |cxDoDelete|5|100|");
  }
  // The whole-entry note naming the tag it holds: the entry goes, the next
  // one takes back the prefix it shared.
  Model without = m;
  without.entries.erase(without.entries.begin() + 1);
  EntryChange ch = wholeEntry(m, 1, RL_CXREM);
  std::vector<uint8_t> img = b;
  run(ctx(), false, ch.note, img, ch.data);
  EXPECT_EQ(used(img), used(block(without))) << firstDiff(used(img), used(block(without)));
}

// Mend: a note applied at another key's entry (a damaged offset, a block
// not in the state the note expects) is refused before it moves a byte, on
// every road through the entry handlers, redo and undo, tag and whole
// entry: the entry at the offset must hold the note's key, the prefix it
// shares with the entries before it included (the whole-entry remove of
// "abd" met at "xyd" stores the same byte "d" after the same 6 shared
// bytes); a new entry must take its shared prefix from the entry it
// follows and start at an entry. Each note here does its change at its
// own offset; only the offset is another entry's. Before the mend each
// changed that entry silently.
TEST_F(IndexNotes, ANoteAtAnotherKeysEntryIsFatalAndWritesNothing) {
  const std::string p("\0\0\0\x05", 4);
  Model m;
  m.entries.resize(6);  // the empty first entry, then five keyed ones
  m.entries[1].key = p + "abc";
  m.entries[1].tags = {3, 9};
  m.entries[2].key = p + "abd";
  m.entries[2].tags = {4, 9, 40};
  m.entries[3].key = p + "abe";
  m.entries[3].tags = {7};
  m.entries[4].key = p + "xy";
  m.entries[4].tags = {1, 2};
  m.entries[5].key = p + "xyd";
  m.entries[5].tags = {7};
  // Entry 2 with one tag, as a whole-entry note names it.
  Model oneTag = m;
  oneTag.entries[2].tags = {7};
  // A new key between entries 1 and 2.
  Model with = m;
  Entry added;
  added.key = p + "abcd";
  added.tags = {5};
  with.entries.insert(with.entries.begin() + 2, added);
  const auto at = withOffset<cxEntryNote>;
  const std::string del = "MSG 15152 |cxDoDelete|5|107|";
  const std::string tagIns = "MSG 14043 |cxDoInsert|5|107|";
  const std::string entryIns = "MSG 14045 |cxDoInsert|5|107|";
  struct Case {
    const char* what;
    EntryChange change;
    bool undo;
    std::string expect;
  };
  const Case cases[] = {
      {"redo of a tag remove", at(tagChange(m, 2, 9, RL_CXREM), offsetOf(m, 1)), false, del},
      {"undo of a tag remove", at(tagChange(m, 1, 5, RL_CXREM), offsetOf(m, 2)), true, tagIns},
      {"redo of a tag insert", at(tagChange(m, 1, 5, RL_CXINS), offsetOf(m, 2)), false, tagIns},
      {"undo of a tag insert", at(tagChange(m, 1, 9, RL_CXINS), offsetOf(m, 2)), true, del},
      {"redo of an entry remove", at(wholeEntry(m, 3, RL_CXREM), offsetOf(m, 5)), false, del},
      {"redo of an entry remove, the stored bytes alike", at(wholeEntry(oneTag, 2, RL_CXREM), offsetOf(m, 5)),
       false, del},
      {"undo of an entry insert", at(wholeEntry(oneTag, 2, RL_CXINS), offsetOf(m, 5)), true, del},
      {"redo of an entry insert after another prefix", at(wholeEntry(with, 2, RL_CXINS), offsetOf(m, 5)),
       false, entryIns},
      {"undo of an entry remove after another prefix", at(wholeEntry(with, 2, RL_CXREM), offsetOf(m, 5)),
       true, entryIns},
      {"redo of an entry insert inside an entry", at(wholeEntry(with, 2, RL_CXINS), offsetOf(m, 2) + 1),
       false, entryIns},
  };
  const std::vector<uint8_t> b = block(m);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectFatalUntouched(lp, c.change, c.undo, b, c.expect);
  }
}

// Mend: a whole-entry insert whose offset starts an entry after a
// predecessor that shares the note's cs bytes, but between neighbours its
// key does not fall between, is refused (14045, place k) on redo and on
// undo of a remove: applied, it broke the block's key order. The keys end
// in an 8-byte rowid part and differ before it, where bytes decide.
TEST_F(IndexNotes, AnEntryInsertOutOfKeyOrderIsFatalAndWritesNothing) {
  const std::string p("\0\0\0\x05", 4), r(8, '\x01');
  Model m;
  m.entries.resize(4);  // the empty first entry, then three keyed ones
  for (size_t i = 1; i < 4; ++i) {
    m.entries[i].key = p + "ab" + char('a' + 2 * i) + r;  // abc, abe, abg
    m.entries[i].tags = {int(i)};
  }
  // Entry 2 of `with` is `key`, put after entry 1 of m (abc).
  auto after1 = [&](const std::string& key) {
    Model with = m;
    Entry added;
    added.key = key;
    added.tags = {9};
    with.entries.insert(with.entries.begin() + 2, added);
    return with;
  };
  const Model aboveNext = after1(p + "abh" + r);  // shares "ab" with abc, above abe
  const Model belowPrev = after1(p + "aba" + r);  // shares "ab" with abc, below it
  const std::string entryIns = "MSG 14045 |cxDoInsert|5|107|";
  struct Case {
    const char* what;
    EntryChange change;
    bool undo;
  };
  const Case cases[] = {
      {"redo of an insert above the next key", wholeEntry(aboveNext, 2, RL_CXINS), false},
      {"undo of a remove above the next key", wholeEntry(aboveNext, 2, RL_CXREM), true},
      {"redo of an insert below the previous key", wholeEntry(belowPrev, 2, RL_CXINS), false},
      {"undo of a remove below the previous key", wholeEntry(belowPrev, 2, RL_CXREM), true},
  };
  const std::vector<uint8_t> b = block(m);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectFatalUntouched(lp, c.change, c.undo, b, entryIns);
  }
  // In order (abd between abc and abe) the same road takes it.
  const Model inOrder = after1(p + "abd" + r);
  doThenUndo(ctx(), wholeEntry(inOrder, 2, RL_CXINS), m, inOrder, "in order");
}

// Mend: a whole entry put in or taken out moves the entry after it by
// extracs bytes between its stored key and the prefix it shares. Read
// back from the log, a note whose extracs the keys do not allow gave that
// entry another key: the insert took the bytes from the new key, the
// remove from the removed one, and a remove could leave it sharing more
// than the entry before holds. On redo and undo such a note is refused
// (14045 or 15152, place k) before a byte moves. New key abcd between ab
// and abcex: it shares one byte more with abcex than ab does.
TEST_F(IndexNotes, AnEntryNoteWhoseExtracsTheKeysDoNotAllowIsFatalAndWritesNothing) {
  const std::string p("\0\0\0\x05", 4);
  Model m;
  m.entries.resize(3);  // the empty first entry, then two keyed ones
  m.entries[1].key = p + "ab";
  m.entries[1].tags = {3};
  m.entries[2].key = p + "abcex";
  m.entries[2].tags = {4};
  Model with = m;
  Entry added;
  added.key = p + "abcd";
  added.tags = {5};
  with.entries.insert(with.entries.begin() + 2, added);
  auto extracs = [](EntryChange c, int value) {
    cxEntryNote n;
    std::memcpy(&n, c.note.data(), sizeof n);
    EXPECT_EQ(n.extracs, 1) << "the writer's value";
    n.extracs = static_cast<int16_t>(value);
    std::memcpy(c.note.data(), &n, sizeof n);
    return c;
  };
  const std::string del = "MSG 15152 |cxDoDelete|5|107|";
  const std::string ins = "MSG 14045 |cxDoInsert|5|107|";
  struct Case {
    const char* what;
    EntryChange change;
    bool undo;
    bool onWith;  // the block holds the new key
    std::string expect;
  };
  const Case cases[] = {
      {"redo of an insert, 2", extracs(wholeEntry(with, 2, RL_CXINS), 2), false, false, ins},
      {"undo of a remove, 2", extracs(wholeEntry(with, 2, RL_CXREM), 2), true, false, ins},
      {"redo of a remove, 0", extracs(wholeEntry(with, 2, RL_CXREM), 0), false, true, del},
      {"redo of a remove, 2", extracs(wholeEntry(with, 2, RL_CXREM), 2), false, true, del},
      {"undo of an insert, 0", extracs(wholeEntry(with, 2, RL_CXINS), 0), true, true, del},
      {"undo of an insert, 2", extracs(wholeEntry(with, 2, RL_CXINS), 2), true, true, del},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectFatalUntouched(lp, c.change, c.undo, block(c.onWith ? with : m), c.expect);
  }
  doThenUndo(ctx(), wholeEntry(with, 2, RL_CXINS), m, with, "the writer's extracs");
}

// Mend: a right compaction read back from the log names the entry at its
// offset by key bytes: a non-leaf note carries that entry's full key, a
// leaf note the bytes it shares with the entry before it. Met at another
// entry (a damaged offset, a block not in the state the note expects) it
// is refused (15152, place k) before a byte moves; so is its undo on a
// block whose first entry does not begin with those bytes. Before the
// mend each rebuilt the block around the wrong entry silently.
TEST_F(IndexNotes, ARightCompactionAtAnotherEntryIsFatalAndWritesNothing) {
  const std::string p("\0\0\0\x05", 4), r(8, '\x01');
  const auto moved = withOffset<cxCompactNote>;
  // Non-leaf: separators abc, abd, abe, abf, each sharing "ab" with the one
  // before, so that the next entry's cs and the one after it are the
  // note's too: only the full key tells them apart; then xyz and xz.
  Model nonLeaf;
  nonLeaf.leaf = false;
  nonLeaf.entries.push_back(Entry{"", {}, {0, 0, 0, 9}, false});
  uint8_t child = 0;
  for (const char* k : {"abc", "abd", "abe", "abf", "xyz", "xz"}) {
    nonLeaf.entries.push_back(Entry{p + k + r, {}, {0, 0, 1, child++}, false});
  }
  // Leaf: abc, abd, then xyz, which shares only the first 4 bytes.
  Model leaf;
  for (const char* k : {"abc", "abd", "xyz", "xz"}) leaf.entries.push_back(Entry{p + k + r, {3, 5}, {}, false});
  const std::string fatal = "MSG 15152 |cxDoCompactRight|5|107|";
  const std::string undoFatal = "MSG 15152 |cxUndoCompactRight|5|107|";
  for (const bool isLeaf : {false, true}) {
    SCOPED_TRACE(isLeaf ? "leaf" : "non-leaf");
    const Model& right = isLeaf ? leaf : nonLeaf;
    const size_t at = isLeaf ? 1 : 2;
    const Compaction c = rightCompaction(right, at);
    // As written it applies and undoes.
    doThenUndo(ctx(), c.change, right, c.after, "at its own entry");
    // Its offset moved to the next entry.
    expectFatalUntouched(lp, moved(c.change, offsetOf(right, at + 1)), false, block(right), fatal);
    // Undone on the block a compaction at a later entry leaves, whose
    // entry with a full key begins with other bytes.
    expectFatalUntouched(lp, c.change, true, block(rightCompaction(right, at + (isLeaf ? 1 : 2)).after), undoFatal);
  }
}

// Mend: an index block's data area starts at the header size its block
// header states. Damaged, that size would place the area over the header
// (below 64) or past the block's end (above 80, where the area is the
// block less 80 bytes long): every index handler refuses such a block
// (17293) before it reads or writes a byte of it. Before the mend they
// cleared or wrote the block header, or went past the block. A size that
// leaves the index header unaligned (every block's is 64, 76 or 80) is
// refused too: the block check after a validated change reads the header
// in place.
TEST_F(IndexNotes, ADamagedHeaderSizeIsFatalForEveryHandlerAndWritesNothing) {
  std::mt19937 rng(17293);
  const Model m = randomModel(rng, true, 100);
  const std::vector<uint8_t> image = used(block(m));
  const std::vector<uint8_t> entries(image.begin() + kData, image.end());
  struct Code {
    uint8_t code;
    uint8_t len;
    uint8_t version;
  };
  const Code codes[] = {{RL_IXMSTR, CX_MASTER_LEN, 2},       {RL_IXDBLK, CX_BLOCK_LEN, 2},
                        {RL_IXIBLK, CX_BLOCK_LEN, 2},        {RL_CXINS, CX_ENTRY_LEN, 2},
                        {RL_CXREM, CX_ENTRY_LEN, 2},         {RL_CXSP1, CX_SPLIT_LEN, 1},
                        {RL_CXSP2, CX_SPLIT_LEN, 1},         {RL_IDXBLOCK_COPY, CX_COPY_LEN, 2},
                        {RL_IDXBLOCK_UNCOPY, CX_COPY_LEN, 2}, {RL_CXCOMPACT_LEFT, CX_COMPACT_LEN, 2},
                        {RL_CXCOMPACT_RIGHT, CX_COMPACT_LEN, 2}};
  for (const uint16_t hs : {uint16_t{0}, uint16_t{16}, uint16_t{63}, uint16_t{65}, uint16_t{78},
                            uint16_t{81}, uint16_t{1000}, uint16_t{0xFFFF}}) {
    for (const Code& c : codes) {
      for (const bool undo : {false, true}) {
        SCOPED_TRACE("header size " + std::to_string(hs) + ", code " + std::to_string(c.code) +
                     (undo ? " undo" : " do"));
        // The block, then a guard area that must stay as it is.
        void* mem = ::mmap(nullptr, 2 * kBlock, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mem, MAP_FAILED);
        uint8_t* shared = static_cast<uint8_t*>(mem);
        std::vector<uint8_t> b = block(m);
        std::memcpy(b.data() + 18, &hs, 2);
        std::memcpy(shared, b.data(), kBlock);
        std::memset(shared + kBlock, 0xC3, kBlock);
        const std::vector<uint8_t> before(shared, shared + 2 * kBlock);
        std::vector<uint8_t> n = note(c.code, c.len, CX_NOTE_PHYSICAL, c.version);
        daktest::ForkedEnd end = daktest::forkChild([&] {
          lp.p.env.echo = true;
          const rldisp& row = prldisp[c.code];
          (undo ? row.undoFn : row.doFn)(ctx(), n.data(), shared, static_cast<uint32_t>(entries.size()),
                                         entries.data());
          std::printf("SURVIVED\n");
        });
        EXPECT_EQ(end.status, 2) << end.out;
        EXPECT_NE(end.out.find("MSG 17293"), std::string::npos) << end.out;
        EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos) << end.out;
        EXPECT_EQ(std::vector<uint8_t>(shared, shared + 2 * kBlock), before);
        ::munmap(mem, 2 * kBlock);
      }
    }
  }
}

// Mend: a right compaction's note that moved nothing and carries no data
// (redo hands such a note over without a data pointer) compares none of
// its key bytes: the undo rebuilds the block as it is. It had passed the
// missing data to memcmp, which the sanitizer build reports.
TEST_F(IndexNotes, ARightCompactionUndoneWithoutDataLeavesTheBlock) {
  const std::string p("\0\0\0\x05", 4);
  Model m;
  m.leaf = false;
  m.entries.push_back(Entry{"", {}, {0, 0, 0, 9}, false});
  m.entries.push_back(Entry{p + "abc", {}, {0, 0, 1, 2}, false});
  m.entries.push_back(Entry{"\x01" + p + "x", {}, {0, 0, 1, 3}, false});
  cxCompactNote n{};
  n.root = 3 << 6;
  std::vector<uint8_t> note = noteWith(n, RL_CXCOMPACT_RIGHT, CX_NOTE_PHYSICAL, 2);
  std::vector<uint8_t> b = block(m);
  const std::vector<uint8_t> before = b;
  run(ctx(), true, note, b, {});
  EXPECT_EQ(b, before) << firstDiff(b, before);
}

TEST(IndexNoteSearch, CharBinSearchFindsOrPlaces) {
  // Against std::lower_bound over random sorted lists.
  std::mt19937 rng(33);
  for (int round = 0; round < 500; ++round) {
    std::set<uint8_t> s;
    const int n = static_cast<int>(rng() % 40);
    while (static_cast<int>(s.size()) < n) s.insert(static_cast<uint8_t>(rng()));
    const std::vector<uint8_t> list(s.begin(), s.end());
    const uint8_t probe = static_cast<uint8_t>(rng());
    const int want = static_cast<int>(std::lower_bound(list.begin(), list.end(), probe) - list.begin());
    EXPECT_EQ(cxCharBinSearch(probe, list.data(), n), want);
  }
}

}  // namespace cxnotes_test
