// The in-memory notes that open a cluster: a live-transaction table too big
// for one note is split 512 entries a note, as an independent reader of the
// file finds (Python's struct), and replayed whole into an empty table; a
// ready-to-commit table of 600 entries loads completely before anything is
// compared; a snapshot that disagrees with the live table ends the process
// with its message; a ready-to-commit series the table cannot hold is
// refused before it changes the table, and each open database loads its own
// table; an extent note inside the snapshot series takes no place; the
// verifier names fields out of range.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/log/rlcluster.h"
#include "engine/log/rlnotetrace.h"
#include "engine/log/rlredo.h"
#include "engine/log/rltm.h"
#include "logtest.h"
#include "runtime/msg/msgsub.h"
#include "support/forked.h"
#include "support/packed.h"

using namespace dak;
using logtest::LogPool;

// Its own namespace: the folder's test files are compiled as one unit.
namespace inmem_test {

namespace {

constexpr int32_t kBlock = 1024;
constexpr int32_t kPer = 128;  // 128 KiB clusters: room for 1333 transactions

// Fills the table with `live` live entries (states 2 and 4 alternating) and
// a few allocated ones that no snapshot may carry; returns the live ones.
std::vector<tmentry> fill(dsmContext* ctx, int live) {
  tmtbl* t = tmTable(ctx);
  std::vector<tmentry> v;
  for (int i = 0; i < live + 5; ++i) {
    tmentry e{};
    e.trid = 7 + i * 1;
    e.state = static_cast<uint8_t>(i >= live ? TM_TS_ALLOCATED : (i % 2 ? TM_TS_PREPARED : TM_TS_ACTIVE));
    e.usrnum = static_cast<uint16_t>(i % 300);
    e.rlcounter = 1;
    e.startTime = 1700000000 + i;
    e.flags = static_cast<uint8_t>(i % 2);
    t->entries()[e.trid & t->mask] = e;
  }
  for (int32_t s = 0; s <= t->mask; ++s)
    if (t->entries()[s].state > TM_TS_ALLOCATED) v.push_back(t->entries()[s]);
  t->numLive = static_cast<uint16_t>(live);
  return v;
}

// Closes the current cluster and opens the next (a new one: the live
// transactions keep the old one).
void switchCluster(dsmContext* ctx) {
  rlclcls(ctx, 0);
  rlclnxt(ctx);
}

struct Snap {
  int code = 0, notes = 0, place = 0, size = 0, live = 0, count = 0;
  long long lasttask = 0;
  std::vector<std::vector<long long>> entries;  // state, flags, user, trid, counter, time
};

// The snapshot notes at the start of the cluster whose first block is
// `cluster`, read from the file with Python's struct.
std::vector<Snap> snapshots(const std::string& file, long long cluster) {
  const std::string script = "import struct\nbs=" + std::to_string(kBlock) + "\nper=" + std::to_string(kPer) +
                             "\nfirst=" + std::to_string(cluster) + "\nd=open('" + file + R"PY(','rb').read()[bs:]
stream = bytearray()
ctr = struct.unpack_from('<i', d, first * bs + 8)[0]
for b in range(first, first + per):
    blk = d[b * bs:(b + 1) * bs]
    c, hs, used = struct.unpack_from('<i', blk, 8)[0], *struct.unpack_from('<HH', blk, 16)
    if c != ctr: break
    stream += blk[hs:used]
i = 0
while i < len(stream):
    (t,) = struct.unpack_from('>H', stream, i)
    note = stream[i + 2:i + t - 2]
    fixed, code = note[0], note[1]
    if code == 9:
        n, place, size = note[76], note[77], struct.unpack_from('<h', note, 78)[0]
        lasttask, live, cnt = struct.unpack_from('<iHH', note, 80)
        data = note[fixed:]
        ents = [struct.unpack_from('<BBHiii', data, k * 16) for k in range(len(data) // 16)]
        print(9, n, place, size, live, cnt, lasttask, len(ents), *[x for e in ents for x in e])
    elif code == 44:
        n, place, numrc, cnt = struct.unpack_from('<BBhh', note, 32)
        data = note[fixed:]
        ents = [struct.unpack_from('<II', data, k * 20) for k in range(len(data) // 20)]
        print(44, n, place, 20, numrc, cnt, 0, len(ents), *[x for e in ents for x in e])
    else:
        break
    i += t
)PY";
  std::istringstream in(daktest::python(script));
  std::vector<Snap> v;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    Snap s;
    size_t n = 0;
    l >> s.code >> s.notes >> s.place >> s.size >> s.live >> s.count >> s.lasttask >> n;
    const size_t width = s.code == 9 ? 6 : 2;
    for (size_t k = 0; k < n; ++k) {
      std::vector<long long> e(width);
      for (long long& x : e) l >> x;
      s.entries.push_back(e);
    }
    v.push_back(s);
  }
  return v;
}

// The snapshot notes of a cluster as the forward reader hands them over.
std::vector<std::vector<uint8_t>> snapshotNotes(dsmContext* ctx, uint64_t cluster) {
  std::vector<std::vector<uint8_t>> v;
  rlReader r;
  rlinitn(ctx, &r, cluster, nullptr);
  while (const uint8_t* p = rlrdnxt(ctx, &r)) {
    if (p[RLN_CODE] != RL_INMEM && p[RLN_CODE] != RL_RCTAB_CODE) break;
    v.emplace_back(p, p + r.len);
  }
  return v;
}

void replay(dsmContext* ctx, const std::vector<uint8_t>& n, rlDoFn fn) {
  std::vector<uint8_t> note(n);
  const uint32_t fixed = note[0];
  fn(ctx, note.data(), nullptr, static_cast<uint32_t>(note.size() - fixed), note.data() + fixed);
}

}  // namespace

// 1000 live transactions: two notes of 512 and 488 entries (series 2,
// places 1 and 2), in table order, without the allocated ones; replayed
// into an emptied table they give back every live entry and the counts,
// and the strict check then agrees.
TEST(BiInMemory, ALargeTableIsSplitAcrossNotesAndReplayedWhole) {
  LogPool lp({}, kBlock, kPer, 4);
  dsmContext* ctx = lp.p.env.ctx;
  ASSERT_EQ(tmalc(ctx, 1024), 0);
  ASSERT_GE(rlGetMaxActiveTxs(ctx), 1000);
  lp.p.master.mb_lasttask = 4242;
  lp.p.master.mb_txnSequence = 99;
  const std::vector<tmentry> live = fill(ctx, 1000);
  ASSERT_EQ(live.size(), 1000u);
  switchCluster(ctx);
  const uint64_t cluster = rlBiCtl(ctx)->rlcurr;
  ASSERT_EQ(cluster, uint64_t(kPer));
  const std::vector<Snap> s = snapshots(lp.file, kPer);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].notes, 2);
  EXPECT_EQ(s[0].place, 1);
  EXPECT_EQ(s[1].place, 2);
  EXPECT_EQ(s[0].count, 512);
  EXPECT_EQ(s[1].count, 488);
  EXPECT_EQ(s[0].size, 16);
  EXPECT_EQ(s[0].live, 1000);
  EXPECT_EQ(s[1].live, 1000);
  EXPECT_EQ(s[0].lasttask, 4242);
  std::vector<std::vector<long long>> all = s[0].entries;
  all.insert(all.end(), s[1].entries.begin(), s[1].entries.end());
  ASSERT_EQ(all.size(), live.size());
  for (size_t i = 0; i < live.size(); ++i) {
    const tmentry& e = live[i];
    EXPECT_EQ(all[i], (std::vector<long long>{e.state, e.flags, e.usrnum, e.trid, e.rlcounter, e.startTime})) << i;
  }
  // Replay into an emptied table.
  const std::vector<std::vector<uint8_t>> notes = snapshotNotes(ctx, cluster);
  ASSERT_EQ(notes.size(), 2u);
  tmtbl* t = tmTable(ctx);
  std::memset(t->entries(), 0, sizeof(tmentry) * size_t(t->mask + 1));
  t->numLive = 0;
  lp.p.master.mb_lasttask = 0;
  for (const auto& n : notes) replay(ctx, n, rlmemrd);
  EXPECT_EQ(t->numLive, 1000);
  EXPECT_EQ(daktest::byValue(lp.p.master.mb_lasttask), 4242u);
  EXPECT_EQ(daktest::byValue(lp.p.master.mb_txnSequence), 99);
  int found = 0;
  for (int32_t sl = 0; sl <= t->mask; ++sl) found += t->entries()[sl].state > TM_TS_ALLOCATED;
  EXPECT_EQ(found, 1000);
  for (const tmentry& e : live) EXPECT_EQ(std::memcmp(&t->entries()[e.trid & t->mask], &e, 16), 0) << e.trid;
  for (const auto& n : notes) replay(ctx, n, rlmemchk);  // agrees: returns
  for (const auto& n : notes) {
    const uint32_t fixed = n[0];
    EXPECT_EQ(rlmemVerify(ctx, n.data(), uint32_t(n.size() - fixed), n.data() + fixed, 1), 0);
  }
}

// Disagreements found by the strict check, each with its message; the
// process ends on the first.
TEST(BiInMemory, ASnapshotThatDisagreesIsFatal) {
  struct Case {
    const char* name;
    int msg;
    void (*spoil)(dsmContext* ctx, std::vector<uint8_t>& note);
  } cases[] = {
      {"another begin counter", 10612,
       [](dsmContext* ctx, std::vector<uint8_t>&) { tmTable(ctx)->entries()[7 & tmTable(ctx)->mask].rlcounter = 5; }},
      {"another live count", 863, [](dsmContext* ctx, std::vector<uint8_t>&) { tmTable(ctx)->numLive += 1; }},
      {"a sequence gone back", 10611,
       [](dsmContext* ctx, std::vector<uint8_t>&) { ctx->pdbcontext->pmstrblk->mb_txnSequence = 1000; }},
      {"data short of its entries", 7147, [](dsmContext*, std::vector<uint8_t>& n) { n.resize(n.size() - 16); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const daktest::ForkedEnd end = daktest::forkChild([&c] {
      LogPool lp({}, kBlock, 16, 4);
      lp.p.env.echo = true;
      dsmContext* ctx = lp.p.env.ctx;
      CHILD_CHECK(tmalc(ctx, 64) == 0);
      fill(ctx, 20);
      switchCluster(ctx);
      std::vector<std::vector<uint8_t>> notes = snapshotNotes(ctx, rlBiCtl(ctx)->rlcurr);
      CHILD_CHECK(notes.size() == 1);
      c.spoil(ctx, notes[0]);
      const uint32_t fixed = notes[0][0];
      std::printf("CODE %d\n", rlmemVerify(ctx, notes[0].data(), uint32_t(notes[0].size() - fixed),
                                          notes[0].data() + fixed, 1));
      std::fflush(stdout);
      replay(ctx, notes[0], rlmemchk);
      std::printf("RETURNED\n");
    });
    EXPECT_NE(end.out.find("CODE -" + std::to_string(c.msg)), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("MSG " + std::to_string(c.msg)), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
  }
}

// A later note of a series whose live count differs from the first's is
// fatal (7146) in replay, before any of its entries is loaded.
TEST(BiInMemory, ASeriesWhoseCountsDifferIsFatalInReplay) {
  const daktest::ForkedEnd end = daktest::forkChild([] {
    LogPool lp({}, kBlock, kPer, 4);
    lp.p.env.echo = true;
    dsmContext* ctx = lp.p.env.ctx;
    CHILD_CHECK(tmalc(ctx, 1024) == 0);
    fill(ctx, 600);
    switchCluster(ctx);
    std::vector<std::vector<uint8_t>> notes = snapshotNotes(ctx, rlBiCtl(ctx)->rlcurr);
    CHILD_CHECK(notes.size() == 2);
    const uint16_t other = 599;
    std::memcpy(notes[1].data() + RLI_NUMLIVE, &other, 2);
    replay(ctx, notes[0], rlmemrd);
    replay(ctx, notes[1], rlmemrd);
    std::printf("RETURNED\n");
  });
  EXPECT_NE(end.out.find("MSG 7146 |2|599|600"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
}

// 600 ready-to-commit entries: two notes (512 and 88) after the
// transaction snapshot; replayed into an emptied table the first note alone
// does not complete the load, the second does, and a later series is then
// compared entry by entry (3810 for a changed one). An empty table writes
// no such note.
TEST(BiInMemory, AReadyToCommitTableLoadsWholeBeforeItIsCompared) {
  LogPool lp({}, kBlock, kPer, 4);
  dsmContext* ctx = lp.p.env.ctx;
  ASSERT_EQ(tmalc(ctx, 1024), 0);
  ASSERT_EQ(tmrcmalc(ctx), 0);
  switchCluster(ctx);
  EXPECT_EQ(snapshotNotes(ctx, rlBiCtl(ctx)->rlcurr).size(), 1u);  // empty: no RL_RCTAB
  tmtbl* t = tmTable(ctx);
  tmrcmtbl* r = tmRcmTable(ctx);
  std::vector<tmrcmEntry> kept;
  for (int i = 0; i < 600; ++i) {
    tmrcmEntry e{};
    e.trid = static_cast<uint32_t>(100 + i);
    e.coordTrid = static_cast<uint32_t>(9000 + i);
    std::snprintf(e.coordName, sizeof e.coordName, "co%d", i % 7);
    r->entries()[e.trid & static_cast<uint32_t>(t->mask)] = e;
  }
  r->count = 600;
  for (int32_t s = 0; s <= t->mask; ++s)
    if (r->entries()[s].trid) kept.push_back(r->entries()[s]);
  switchCluster(ctx);
  const uint64_t cluster = rlBiCtl(ctx)->rlcurr;
  const std::vector<Snap> s = snapshots(lp.file, static_cast<long long>(cluster));
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[1].code, 44);
  EXPECT_EQ(s[1].notes, 2);
  EXPECT_EQ(s[1].count, 512);
  EXPECT_EQ(s[2].count, 88);
  EXPECT_EQ(s[1].live, 600);
  EXPECT_EQ(s[1].entries[0], (std::vector<long long>{kept[0].trid, kept[0].coordTrid}));
  EXPECT_EQ(s[2].entries.back(), (std::vector<long long>{kept.back().trid, kept.back().coordTrid}));
  const std::vector<std::vector<uint8_t>> notes = snapshotNotes(ctx, cluster);
  ASSERT_EQ(notes.size(), 3u);
  // Replay: the first note is taken without comparing, held apart until
  // the series is whole (the table unchanged), the second completes it.
  std::memset(r->entries(), 0, sizeof(tmrcmEntry) * size_t(t->mask + 1));
  r->count = 0;
  rlrctReset(ctx);
  replay(ctx, notes[1], rlrctrd);
  EXPECT_EQ(r->count, 0);
  EXPECT_EQ(r->entries()[kept[0].trid & static_cast<uint32_t>(t->mask)].trid, 0u);
  replay(ctx, notes[2], rlrctrd);
  for (const tmrcmEntry& e : kept) {
    EXPECT_EQ(std::memcmp(&r->entries()[e.trid & static_cast<uint32_t>(t->mask)], &e, sizeof e), 0) << e.trid;
  }
  // Loaded: the series again agrees; with one entry changed it does not.
  replay(ctx, notes[1], rlrctrd);
  replay(ctx, notes[2], rlrctrd);
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    lp.p.env.echo = true;
    r->entries()[kept[3].trid & static_cast<uint32_t>(t->mask)].coordTrid += 1;
    replay(ctx, notes[1], rlrctrd);
    std::printf("RETURNED\n");
  });
  EXPECT_NE(end.out.find("MSG 3810 |" + std::to_string(kept[3].trid)), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
  rlrctReset(ctx);
}

// The text of catalogue message `number`.
std::string catalogueText(int number) {
  std::ifstream in(DAK_TEST_SOURCE_DIR "/../messages/engine.txt");
  const std::string key = std::to_string(number) + "\t";
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  return {};
}

// Message `number` as shown, with the arguments of its "MSG n |a|b..."
// line in `out`.
std::string shown(const std::string& out, int number) {
  const std::string key = "MSG " + std::to_string(number) + " |";
  const size_t at = out.find(key);
  if (at == std::string::npos) return {};
  std::istringstream line(out.substr(at + key.size(), out.find('\n', at) - at - key.size()));
  std::vector<MsgArg> args;
  for (std::string a; std::getline(line, a, '|');) args.emplace_back(std::stoll(a));
  char text[512] = {};
  msgsub(text, catalogueText(number).c_str(), args);
  return text;
}

// A snapshot entry that differs from the table is reported with the entry
// number and the table's live count each where the text names it.
TEST(BiInMemory, ADifferingEntryIsNamedByItsNumber) {
  constexpr int kLive = 20, kEntry = 5;
  const daktest::ForkedEnd end = daktest::forkChild([] {
    LogPool lp({}, kBlock, 16, 4);
    lp.p.env.echo = true;
    dsmContext* ctx = lp.p.env.ctx;
    CHILD_CHECK(tmalc(ctx, 64) == 0);
    const std::vector<tmentry> live = fill(ctx, kLive);
    switchCluster(ctx);
    std::vector<std::vector<uint8_t>> notes = snapshotNotes(ctx, rlBiCtl(ctx)->rlcurr);
    CHILD_CHECK(notes.size() == 1);
    tmtbl* t = tmTable(ctx);
    t->entries()[live[kEntry].trid & t->mask].rlcounter = 5;
    replay(ctx, notes[0], rlmemchk);
  });
  const std::string text = shown(end.out, 10612);
  const std::string entry = "entry " + std::to_string(kEntry);
  const size_t at = text.find(entry);
  ASSERT_NE(at, std::string::npos) << text << "\n" << end.out;
  EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(text[at + entry.size()]))) << text;
  EXPECT_NE(text.find("(" + std::to_string(kLive) + " live)"), std::string::npos) << text;
  EXPECT_NE(text.find("transaction 12 from cluster 1 in the note, 12 from cluster 5 in the table"), std::string::npos)
      << text;
}

// The flag that says this process has loaded the ready-to-commit table goes
// with the table: after the table is freed (the database closed) and made
// again (opened again in the same process), the next open's first series
// loads the table anew, where it was compared with the new, empty table and
// refused (3809) a sound log.
TEST(BiInMemory, AReadyToCommitTableIsLoadedAgainAfterItIsFreed) {
  LogPool lp;
  dsmContext* ctx = lp.p.env.ctx;
  ASSERT_EQ(tmalc(ctx, 8), 0);
  tmrcmEntry e[2]{};
  e[0].trid = 3;
  e[0].coordTrid = 300;
  std::strcpy(e[0].coordName, "north");
  e[1].trid = 5;
  e[1].coordTrid = 301;
  std::strcpy(e[1].coordName, "south");
  uint8_t n[RL_RCTAB_LEN];
  logtest::rctabNote(n, 2);
  const auto* data = reinterpret_cast<const uint8_t*>(e);
  tmfree(ctx);  // as a close leaves it: whatever an earlier test loaded is gone
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open);
    ASSERT_EQ(tmalc(ctx, 8), 0);
    ASSERT_EQ(rlrctLoad(ctx, n, sizeof e, data), 0);
    tmrcmtbl* r = tmRcmTable(ctx);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->count, 2);
    for (const tmrcmEntry& x : e) EXPECT_EQ(std::memcmp(&r->entries()[x.trid & 7], &x, sizeof x), 0) << x.trid;
    EXPECT_EQ(rlrctLoad(ctx, n, sizeof e, data), 0);  // loaded: the same series agrees
    tmfree(ctx);
  }
}

// A ready-to-commit series that cannot be the table's is refused before it
// changes the table: the limbo step trusts the count (0 would pass over
// transactions in limbo, whose work would then be kept or undone without
// the operator's decision) and the entries. Each case loads one note into
// a fresh table of 8 places; a sound series loads (the last case).
TEST(BiInMemory, AReadyToCommitSeriesTheTableCannotHoldIsRefused) {
  struct Case {
    const char* name;
    int16_t numrc, thisNote;
    uint8_t notes, place;
    std::vector<uint32_t> trids;
    int msg;
  };
  const std::vector<Case> cases = {
      {"count 0 over entries", 0, 2, 1, 1, {3, 5}, 17914},
      {"count 0, no entries", 0, 0, 1, 1, {}, 17914},
      {"negative count", -2, 2, 1, 1, {3, 5}, 17914},
      {"count above the places", 9, 2, 1, 1, {3, 5}, 17914},
      {"count above the entries", 3, 2, 1, 1, {3, 5}, 17918},
      {"count below the entries", 1, 2, 1, 1, {3, 5}, 17918},
      {"series too long for the count", 2, 2, 2, 1, {3, 5}, 17915},
      {"first note not in place 1", 2, 2, 1, 2, {3, 5}, 17916},
      {"an entry of trid 0", 2, 2, 1, 1, {3, 0}, 17917},
      {"two entries in one place", 2, 2, 1, 1, {3, 11}, 17917},
      {"sound", 2, 2, 1, 1, {3, 5}, 0},
  };
  LogPool lp;
  dsmContext* ctx = lp.p.env.ctx;
  tmfree(ctx);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(tmalc(ctx, 8), 0);
    ASSERT_EQ(tmTable(ctx)->mask, 7);
    std::vector<tmrcmEntry> e(c.trids.size());
    for (size_t i = 0; i < e.size(); ++i) {
      e[i].trid = c.trids[i];
      e[i].coordTrid = 300 + uint32_t(i);
      std::strcpy(e[i].coordName, "north");
    }
    uint8_t n[RL_RCTAB_LEN];
    logtest::rctabNote(n, c.thisNote);
    std::memcpy(n + RLC_NUMRC, &c.numrc, 2);
    n[RLC_NOTES] = c.notes;
    n[RLC_PLACE] = c.place;
    const auto* data = reinterpret_cast<const uint8_t*>(e.data());
    EXPECT_EQ(rlrctLoad(ctx, n, uint32_t(e.size() * sizeof(tmrcmEntry)), data), -c.msg);
    tmrcmtbl* r = tmRcmTable(ctx);
    ASSERT_NE(r, nullptr);
    int held = 0;
    for (int s = 0; s < 8; ++s) held += r->entries()[s].trid != 0;
    if (c.msg != 0) {
      EXPECT_EQ(r->count, 0);  // refused before the table changed
      EXPECT_EQ(held, 0);
    } else {
      EXPECT_EQ(r->count, 2);
      EXPECT_EQ(held, 2);
    }
    tmfree(ctx);
  }
}

// A series of two notes whose second is refused leaves the table as it was
// before the series: nothing of the first note's 512 entries, and the count
// not set, so nothing can take a half-loaded table for the limbo set. Each
// case breaks the second note one way (a table of 1024 places, 600 counted).
TEST(BiInMemory, ASeriesRefusedInItsSecondNoteLeavesTheTableUnchanged) {
  struct Case {
    const char* name;
    int16_t numrc;                           // the second note's count
    std::function<void(std::vector<tmrcmEntry>&)> spoil;  // its entries
    int msg;
  };
  const std::vector<Case> cases = {
      {"another count", 601, [](std::vector<tmrcmEntry>&) {}, 3809},
      {"an entry of trid 0", 600, [](std::vector<tmrcmEntry>& e) { e[10].trid = 0; }, 17917},
      {"a place the first note filled", 600, [](std::vector<tmrcmEntry>& e) { e[10].trid = 100 + 1024; }, 17917},
      {"one entry short", 600, [](std::vector<tmrcmEntry>& e) { e.pop_back(); }, 17918},
      {"sound", 600, [](std::vector<tmrcmEntry>&) {}, 0},
  };
  LogPool lp({}, kBlock, kPer, 4);
  dsmContext* ctx = lp.p.env.ctx;
  tmfree(ctx);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(tmalc(ctx, 1024), 0);
    ASSERT_EQ(tmTable(ctx)->mask, 1023);
    std::vector<tmrcmEntry> all(600);
    for (size_t i = 0; i < all.size(); ++i) {
      all[i].trid = 100 + uint32_t(i);
      all[i].coordTrid = 9000 + uint32_t(i);
      std::snprintf(all[i].coordName, sizeof all[i].coordName, "co%zu", i % 7);
    }
    std::vector<tmrcmEntry> first(all.begin(), all.begin() + 512), second(all.begin() + 512, all.end());
    c.spoil(second);
    uint8_t n1[RL_RCTAB_LEN], n2[RL_RCTAB_LEN];
    logtest::rctabNote(n1, 512);
    logtest::rctabNote(n2, int16_t(second.size()));
    const int16_t count = 600;
    std::memcpy(n1 + RLC_NUMRC, &count, 2);
    std::memcpy(n2 + RLC_NUMRC, &c.numrc, 2);
    n1[RLC_NOTES] = n2[RLC_NOTES] = 2;
    n2[RLC_PLACE] = 2;
    ASSERT_EQ(rlrctLoad(ctx, n1, uint32_t(first.size() * sizeof(tmrcmEntry)),
                        reinterpret_cast<const uint8_t*>(first.data())),
              0);
    EXPECT_EQ(rlrctLoad(ctx, n2, uint32_t(second.size() * sizeof(tmrcmEntry)),
                        reinterpret_cast<const uint8_t*>(second.data())),
              -c.msg);
    tmrcmtbl* r = tmRcmTable(ctx);
    ASSERT_NE(r, nullptr);
    std::multiset<uint32_t> held, want;
    for (int s = 0; s < 1024; ++s)
      if (r->entries()[s].trid) held.insert(r->entries()[s].trid);
    if (c.msg == 0) {
      for (const tmrcmEntry& e : all) want.insert(e.trid);
      EXPECT_EQ(r->count, 600);
      for (const tmrcmEntry& e : all) EXPECT_EQ(std::memcmp(&r->entries()[e.trid & 1023], &e, sizeof e), 0) << e.trid;
    } else {
      EXPECT_EQ(r->count, 0);
    }
    EXPECT_EQ(held, want);
    tmfree(ctx);
  }
}

// In redo the refusal ends the process with its message, before the limbo
// step could pass over the transactions of a table loaded with count 0.
TEST(BiInMemory, AReadyToCommitCountOfZeroEndsRedo) {
  const daktest::ForkedEnd end = daktest::forkChild([] {
    LogPool lp;
    lp.p.env.echo = true;
    dsmContext* ctx = lp.p.as(0);
    tmfree(ctx);
    CHILD_CHECK(tmalc(ctx, 8) == 0);
    tmrcmEntry e[1]{};
    e[0].trid = 3;
    e[0].coordTrid = 300;
    std::strcpy(e[0].coordName, "north");
    uint8_t n[RL_RCTAB_LEN];
    logtest::rctabNote(n, 1);
    const int16_t zero = 0;
    std::memcpy(n + RLC_NUMRC, &zero, 2);
    std::vector<uint8_t> note(n, n + RL_RCTAB_LEN);
    note.insert(note.end(), reinterpret_cast<uint8_t*>(e), reinterpret_cast<uint8_t*>(e) + sizeof e);
    replay(ctx, note, rlrctrd);
    std::printf("RETURNED\n");
    tmLimboTxnManage(ctx, 0);
    std::printf("NO LIMBO\n");
  });
  EXPECT_NE(end.out.find("MSG 17914 |0|8"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
  EXPECT_EQ(end.status, 2) << end.out;
}

// Two databases open in one process (a copy holds its source and its
// target) have a ready-to-commit table each: the first one's load does not
// make the second's first series a comparison with its empty table, which
// refused (3809) a sound log; and each table still compares its own later
// series.
TEST(BiInMemory, TwoDatabasesEachLoadTheirOwnReadyToCommitTable) {
  LogPool a;
  LogPool b;
  dsmContext* ca = a.p.env.ctx;
  dsmContext* cb = b.p.env.ctx;
  ASSERT_NE(ca->pdbcontext->pdbpub, cb->pdbcontext->pdbpub);  // two databases' shared areas
  tmfree(ca);
  tmfree(cb);
  ASSERT_EQ(tmalc(ca, 8), 0);
  ASSERT_EQ(tmalc(cb, 8), 0);
  tmrcmEntry ea[1]{}, eb[2]{};
  ea[0] = {3, 300, "north"};
  eb[0] = {4, 400, "south"};
  eb[1] = {6, 401, "west"};
  uint8_t na[RL_RCTAB_LEN], nb[RL_RCTAB_LEN];
  logtest::rctabNote(na, 1);
  logtest::rctabNote(nb, 2);
  const auto* da = reinterpret_cast<const uint8_t*>(ea);
  const auto* db = reinterpret_cast<const uint8_t*>(eb);
  ASSERT_EQ(rlrctLoad(ca, na, sizeof ea, da), 0);
  EXPECT_EQ(rlrctLoad(cb, nb, sizeof eb, db), 0);
  EXPECT_EQ(tmRcmTable(cb)->count, 2);
  for (const tmrcmEntry& x : eb) EXPECT_EQ(std::memcmp(&tmRcmTable(cb)->entries()[x.trid & 7], &x, sizeof x), 0);
  EXPECT_EQ(tmRcmTable(ca)->count, 1);
  // Loaded, each: the same series agrees, another one does not.
  EXPECT_EQ(rlrctLoad(ca, na, sizeof ea, da), 0);
  EXPECT_EQ(rlrctLoad(cb, nb, sizeof eb, db), 0);
  EXPECT_EQ(rlrctLoad(ca, nb, sizeof eb, db), -3809);
  tmfree(ca);
  tmfree(cb);
}

// An after-image extent note inside the snapshot series carries nothing the
// transaction table needs: redo passes over it without it taking a place,
// and the series' last note is loaded, where it was only checked against a
// table that did not yet hold its entries (10612).
namespace {
bool extentNoteDone = false;
void extentBeforePlace2(dsmContext* ctx, const uint8_t* note, uint32_t) {
  if (note[RLN_CODE] != RL_INMEM || note[RLI_PLACE] != 2 || extentNoteDone) return;
  extentNoteDone = true;
  rlaiextwt(ctx, 0, 0);
}
}  // namespace

TEST(BiInMemory, AnExtentNoteInsideTheSeriesTakesNoPlace) {
  const daktest::ForkedEnd end = daktest::forkChild([] {
    LogPool lp({}, kBlock, kPer, 4);
    lp.p.env.echo = true;
    dsmContext* ctx = lp.p.env.ctx;
    CHILD_CHECK(tmalc(ctx, 1024) == 0);
    const std::vector<tmentry> live = fill(ctx, 1000);
    extentNoteDone = false;
    const rlNoteTraceFn before = rlSetNoteTrace(extentBeforePlace2);
    switchCluster(ctx);
    rlSetNoteTrace(before);
    const uint64_t cluster = rlBiCtl(ctx)->rlcurr;
    rlbiflsh(ctx, -1);
    rlReader r;
    rlinitn(ctx, &r, cluster, nullptr);
    std::printf("CODES");
    for (int i = 0; i < 3; ++i) {
      const uint8_t* p = rlrdnxt(ctx, &r);
      std::printf(" %d", p ? p[RLN_CODE] : -1);
    }
    std::printf("\n");
    tmtbl* t = tmTable(ctx);
    std::memset(t->entries(), 0, sizeof(tmentry) * size_t(t->mask + 1));
    t->numLive = 0;
    auto work = std::make_unique<uint64_t[]>(RLRD_WORK / 8 + 1);
    dorollf(ctx, cluster, reinterpret_cast<uint8_t*>(work.get()));
    int same = 0;
    for (const tmentry& e : live) same += std::memcmp(&t->entries()[e.trid & t->mask], &e, 16) == 0;
    std::printf("LOADED %d LIVE %d\n", same, int(t->numLive));
  });
  EXPECT_NE(end.out.find("CODES 9 37 9\n"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("LOADED 1000 LIVE 1000"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("MSG 10612"), std::string::npos) << end.out;
}

// The verifier names the in-memory notes' fields that are out of range.
TEST(BiInMemory, TheVerifierNamesFieldsOutOfRange) {
  LogPool lp;
  dsmContext* ctx = lp.p.env.ctx;
  uint8_t note[RL_INMEM_LEN];
  rlInitNote(note, RL_INMEM_LEN, RL_INMEM, RL_PHY, 3);
  const int16_t size = 17;
  const uint16_t entries = 513;
  std::memcpy(note + RLI_TMSIZE, &size, 2);
  std::memcpy(note + RLI_THISNOTE, &entries, 2);
  int errors = 0;
  std::vector<uint8_t> data(17 * 513 + 1);
  rlLogNoteVerify(ctx, note, nullptr, uint32_t(data.size()), data.data(), &errors);
  std::vector<std::string> fields;
  for (const auto& m : lp.p.env.messages)
    if ((m.number == 14221 || m.number == 14223) && m.args.size() > 1) fields.push_back(m.args[1]);
  EXPECT_EQ(fields, (std::vector<std::string>{"tmsize", "numThisNote", "dlen"}));
  uint8_t rc[RL_RCTAB_LEN];
  rlInitNote(rc, RL_RCTAB_LEN, RL_RCTAB_CODE, RL_PHY, 1);
  const int16_t numrc = -1;
  std::memcpy(rc + RLC_NUMRC, &numrc, 2);
  rc[RLC_NOTES] = 3;
  lp.p.env.messages.clear();
  rlLogNoteVerify(ctx, rc, nullptr, 0, nullptr, &errors);
  fields.clear();
  for (const auto& m : lp.p.env.messages)
    if (m.number == 14221 && m.args.size() > 1) fields.push_back(m.args[1]);
  EXPECT_EQ(fields, (std::vector<std::string>{"numRcNotes", "numrc"}));
}

}  // namespace inmem_test

namespace inmem_test {
namespace {

// The fields the log-note verifier names for `note` with `dlen` data bytes.
std::vector<std::string> verifierFields(LogPool& lp, const uint8_t* note, const std::vector<uint8_t>& data) {
  lp.p.env.messages.clear();
  int errors = 0;
  rlLogNoteVerify(lp.p.env.ctx, note, nullptr, uint32_t(data.size()), data.data(), &errors);
  std::vector<std::string> fields;
  for (const auto& m : lp.p.env.messages)
    if ((m.number == 14221 || m.number == 14223) && m.args.size() > 1) fields.push_back(m.args[1]);
  return fields;
}

}  // namespace

// The shape of a snapshot note (entry size, entries, data length, series)
// is what the verifier can check without the live state: a note it passes
// is one redo replays, and one whose data does not hold the entries it
// names, or whose entry size is not the one every writer uses, is named,
// since redo ends the process on it.
TEST(BiInMemory, TheVerifierPassesOnlySnapshotShapesRedoTakes) {
  LogPool lp;
  dsmContext* ctx = lp.p.env.ctx;
  const struct {
    const char* what;
    int16_t size;
    uint16_t entries;
    size_t dlen;
    std::vector<std::string> fields;
    bool redoRefuses;
  } tx[] = {
      {"sound", 16, 2, 32, {}, false},
      {"no live transactions", 16, 0, 0, {}, false},
      {"data an entry short", 16, 2, 16, {"dlen"}, true},
      {"data a byte short", 16, 2, 31, {"dlen"}, true},
      {"data past the entries", 16, 2, 33, {"dlen"}, false},
      {"data without entries", 16, 0, 16, {"dlen"}, true},
      {"entry size 0", 0, 2, 32, {"tmsize"}, true},
      {"entry size 8", 8, 2, 32, {"tmsize"}, true},
      {"negative entry size", -1, 2, 32, {"tmsize"}, true},
  };
  for (const auto& c : tx) {
    SCOPED_TRACE(c.what);
    tmfree(ctx);
    ASSERT_EQ(tmalc(ctx, 8), 0);
    uint8_t note[RL_INMEM_LEN];
    rlInitNote(note, RL_INMEM_LEN, RL_INMEM, RL_PHY, 3);
    note[RLI_NOTES] = 1;
    note[RLI_PLACE] = 1;
    std::memcpy(note + RLI_TMSIZE, &c.size, 2);
    std::memcpy(note + RLI_THISNOTE, &c.entries, 2);
    std::memcpy(note + RLI_NUMLIVE, &c.entries, 2);
    std::vector<uint8_t> data(c.dlen);
    for (size_t i = 0; i < c.entries && (i + 1) * 16 <= data.size(); ++i) {
      tmentry e{};
      e.trid = 3 + int32_t(i);
      e.state = TM_TS_ACTIVE;
      e.rlcounter = 1;
      std::memcpy(data.data() + i * 16, &e, 16);
    }
    EXPECT_EQ(verifierFields(lp, note, data), c.fields);
    // Redo loads the table from the note, then checks it against the table.
    const bool refused = rlmemLoad(ctx, note, uint32_t(data.size()), data.data()) != 0 ||
                         rlmemVerify(ctx, note, uint32_t(data.size()), data.data(), 0) != 0;
    EXPECT_EQ(refused, c.redoRefuses);
  }
  const struct {
    const char* what;
    int16_t numrc, entries;
    uint8_t notes;
    size_t dlen;
    std::vector<std::string> fields;
    bool redoRefuses;
  } rc[] = {
      {"sound", 2, 2, 1, 40, {}, false},
      {"data an entry short", 2, 2, 1, 20, {"dlen"}, true},
      {"data past the entries", 2, 2, 1, 41, {"dlen"}, false},
      {"no entries counted", 0, 0, 1, 0, {"numrc"}, true},
      {"a series shorter than the count needs", 2, 2, 0, 40, {"numRcNotes"}, true},
      {"a series longer than the count needs", 2, 2, 2, 40, {"numRcNotes"}, true},
      {"negative entries", 2, -1, 1, 0, {"numThisNote", "dlen"}, true},
  };
  for (const auto& c : rc) {
    SCOPED_TRACE(c.what);
    tmfree(ctx);
    ASSERT_EQ(tmalc(ctx, 8), 0);
    uint8_t note[RL_RCTAB_LEN];
    logtest::rctabNote(note, c.entries);
    std::memcpy(note + RLC_NUMRC, &c.numrc, 2);
    note[RLC_NOTES] = c.notes;
    std::vector<uint8_t> data(c.dlen);
    for (size_t i = 0; (i + 1) * sizeof(tmrcmEntry) <= data.size(); ++i) {
      tmrcmEntry e{};
      e.trid = 3 + 2 * uint32_t(i);
      e.coordTrid = 300;
      std::strcpy(e.coordName, "north");
      std::memcpy(data.data() + i * sizeof e, &e, sizeof e);
    }
    EXPECT_EQ(verifierFields(lp, note, data), c.fields);
    EXPECT_EQ(rlrctLoad(ctx, note, uint32_t(data.size()), data.data()) != 0, c.redoRefuses);
  }
  tmfree(ctx);
}

}  // namespace inmem_test

namespace inmem_test {

// A snapshot note whose fixed length was damaged short of its layout is
// refused, not passed over: a series' later note passed over left its
// transactions out of the table, their changes never backed out, and the
// whole-series count check unmade. The verifier names such a note too.
TEST(BiInMemory, ASnapshotNoteCutBelowItsFieldsIsRefused) {
  LogPool lp({}, kBlock, kPer, 4);
  dsmContext* ctx = lp.p.env.ctx;
  ASSERT_EQ(tmalc(ctx, 1024), 0);
  const std::vector<tmentry> live = fill(ctx, 1000);
  switchCluster(ctx);
  const std::vector<std::vector<uint8_t>> notes = snapshotNotes(ctx, rlBiCtl(ctx)->rlcurr);
  ASSERT_EQ(notes.size(), 2u);
  tmtbl* t = tmTable(ctx);
  const struct {
    const char* what;
    uint8_t fixed;  // the second note's fixed length as the log holds it
    int answer;
    std::vector<std::string> fields;
  } cases[] = {
      {"sound", RL_INMEM_LEN, 0, {}},
      {"a byte short", RL_INMEM_LEN - 1, -17892, {"length"}},
      {"cut inside the entry count", RLI_THISNOTE + 1, -17892, {"length"}},
      {"cut before the live count", 80, -17892, {"length"}},
      {"the header alone", 32, -17892, {"length"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(t->entries(), 0, sizeof(tmentry) * size_t(t->mask + 1));
    t->numLive = 0;
    const uint32_t dlen = uint32_t(notes[1].size() - RL_INMEM_LEN);
    ASSERT_EQ(rlmemLoad(ctx, notes[0].data(), uint32_t(notes[0].size() - RL_INMEM_LEN), notes[0].data() + RL_INMEM_LEN), 0);
    std::vector<uint8_t> second = notes[1];
    second[RLN_LEN] = c.fixed;
    EXPECT_EQ(rlmemLoad(ctx, second.data(), dlen, second.data() + RL_INMEM_LEN), c.answer);
    int found = 0;
    for (int32_t s = 0; s <= t->mask; ++s) found += t->entries()[s].state > TM_TS_ALLOCATED;
    EXPECT_EQ(found, c.answer == 0 ? 1000 : 512);
    EXPECT_EQ(rlmemVerify(ctx, second.data(), dlen, second.data() + RL_INMEM_LEN, 0), c.answer);
    std::vector<uint8_t> data(second.begin() + RL_INMEM_LEN, second.end());
    EXPECT_EQ(verifierFields(lp, second.data(), data), c.fields);
  }
  // The ready-to-commit note.
  for (const uint8_t fixed : {uint8_t(RL_RCTAB_LEN), uint8_t(RL_RCTAB_LEN - 1), uint8_t(RLC_THISNOTE + 1), uint8_t(32)}) {
    SCOPED_TRACE(int(fixed));
    tmfree(ctx);
    ASSERT_EQ(tmalc(ctx, 8), 0);
    uint8_t n[RL_RCTAB_LEN];
    logtest::rctabNote(n, 1);
    n[RLN_LEN] = fixed;
    tmrcmEntry e{};
    e.trid = 3;
    e.coordTrid = 300;
    std::strcpy(e.coordName, "north");
    std::vector<uint8_t> data(reinterpret_cast<uint8_t*>(&e), reinterpret_cast<uint8_t*>(&e) + sizeof e);
    const bool whole = fixed >= RL_RCTAB_LEN;
    EXPECT_EQ(rlrctLoad(ctx, n, uint32_t(data.size()), data.data()), whole ? 0 : -17892);
    const tmrcmtbl* r = tmRcmTable(ctx);
    EXPECT_EQ(r ? r->count : 0, whole ? 1 : 0);
    EXPECT_EQ(verifierFields(lp, n, data), whole ? std::vector<std::string>{} : std::vector<std::string>{"length"});
  }
  tmfree(ctx);
}

// In redo the refusal ends the process with its message.
TEST(BiInMemory, ASnapshotNoteCutBelowItsFieldsEndsRedo) {
  const daktest::ForkedEnd end = daktest::forkChild([] {
    LogPool lp;
    lp.p.env.echo = true;
    dsmContext* ctx = lp.p.as(0);
    uint8_t n[RL_INMEM_LEN];
    rlInitNote(n, 80, RL_INMEM, RL_PHY, 3);
    n[RLI_NOTES] = 1;
    n[RLI_PLACE] = 1;
    std::vector<uint8_t> note(n, n + 80);
    replay(ctx, note, rlmemrd);
    std::printf("RETURNED\n");
  });
  EXPECT_NE(end.out.find("MSG 17892 |9|80|104"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
  EXPECT_EQ(end.status, 2) << end.out;
}

}  // namespace inmem_test
