// The notes of in-memory state that open every before-image cluster
// (rlcluster.h): the transaction table (RL_INMEM), the ready-to-commit
// table (RL_RCTAB) and the after-image extent note (RL_AIEXT); their
// writers, their replay in redo and their checks against the live state.
//
// Replay and checks first find what is wrong as a code (the *Find
// functions, which readers of damaged logs and the fuzz target use), and
// only then end the process with the message, so that no input can make
// them read outside the note's data.
#include <algorithm>
#include <initializer_list>
#include <cstring>
#include <map>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/log/rlbiint.h"
#include "engine/log/rlcluster.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

constexpr int kMsgLiveDiffers = 863;
constexpr int kMsgRcCount = 3809;
constexpr int kMsgRcEntry = 3810;
constexpr int kMsgAiLive = 4554;
constexpr int kMsgSeriesLive = 7146;
constexpr int kMsgEntries = 7147;
constexpr int kMsgSequence = 10611;
constexpr int kMsgEntry = 10612;
constexpr int kMsgRcBounds = 17914;
constexpr int kMsgRcSeries = 17915;
constexpr int kMsgRcPlace = 17916;
constexpr int kMsgRcEntryPlace = 17917;
constexpr int kMsgRcHeld = 17918;
constexpr int kMsgCut = 17892;
constexpr int kFindJta = -1;  // the inline JTA line, no number

// Every writer gives a snapshot note its whole layout (RL_INMEM_LEN,
// RL_RCTAB_LEN), and redo takes a cluster's first note for its snapshot
// only at that length: a note cut shorter was damaged. Passed over, its
// entries were left out of the table and the series' count check with
// them; it is refused instead (cutFind).

template <typename T>
T get(const uint8_t* p, size_t at) {
  T v;
  std::memcpy(&v, p + at, sizeof v);
  return v;
}
template <typename T>
void put(uint8_t* p, size_t at, T v) {
  std::memcpy(p + at, &v, sizeof v);
}

MSTRBLK* masterOf(dsmContext* ctx) { return ctx && ctx->pdbcontext ? ctx->pdbcontext->pmstrblk : nullptr; }
dbshm* pubOf(dsmContext* ctx) { return ctx && ctx->pdbcontext ? ctx->pdbcontext->pdbpub : nullptr; }

bool aiOn(const MSTRBLK* mb) { return mb && mb->mb_ai.ainew != 0; }

// Journal copies of the snapshot notes come with the after-image journal.
void toJournal(dsmContext* ctx) {
  // STANDIN: the after-image journal is not built: a journal that would
  // take the note cannot, and the process ends.
  if (ctx->pdbcontext && ctx->pdbcontext->paictl) rlStandinReached(ctx, "rlaiwrt");
}

void initSnapshot(dsmContext* ctx, uint8_t* note, uint8_t len, uint8_t code, uint8_t version) {
  rlInitNote(note, len, code, RL_PHY, version);
  const MSTRBLK* mb = masterOf(ctx);
  if (mb && mb->mb_XAsupportEnabled) note[RLN_OPBYTE] = 1;
}

// The transaction table, built for the users when redo meets it missing.
tmtbl* tableFor(dsmContext* ctx) {
  if (tmtbl* t = tmTable(ctx)) return t;
  const dbshm* pub = pubOf(ctx);
  tmalc(ctx, pub ? pub->users : 0);
  return tmTable(ctx);
}

// Where a replay finding ends the process: its message and arguments.
struct Finding {
  int number = 0;
  long long a[6] = {};
  int set(int n, std::initializer_list<long long> v) {
    number = n;
    int i = 0;
    for (long long x : v) a[i++] = x;
    return -n;
  }
};

[[noreturn]] void fatal(dsmContext* ctx, const Finding& f) {
  switch (f.number) {
    case kMsgSeriesLive:
      rlbiFatal(ctx, f.number, {f.a[0], f.a[1], f.a[2]});
    case kMsgRcEntry:
      rlbiFatal(ctx, f.number, {f.a[0]});
    case kMsgEntry:
      rlbiFatal(ctx, f.number, {f.a[0], f.a[1], f.a[2], f.a[3], f.a[4], f.a[5]});
    case kMsgCut:
      rlbiFatal(ctx, f.number, {f.a[0], f.a[1], f.a[2]});
    default:
      rlbiFatal(ctx, f.number, {f.a[0], f.a[1]});
  }
}

// The refusal of a snapshot note whose fixed length ends before `need`.
int cutFind(const uint8_t* note, uint32_t need, Finding* f) {
  return f->set(kMsgCut, {rlNoteCode(note), rlNoteLen(note), need});
}

// ---- RL_INMEM --------------------------------------------------------------------

int memLoadFind(dsmContext* ctx, const uint8_t* note, uint32_t dlen, const uint8_t* data, Finding* f) {
  const uint32_t fixed = rlNoteLen(note);
  if (fixed < RL_INMEM_LEN) return cutFind(note, RL_INMEM_LEN, f);
  tmtbl* t = tableFor(ctx);
  MSTRBLK* mb = masterOf(ctx);
  if (!t) return 0;
  const int32_t count = get<uint16_t>(note, RLI_THISNOTE);
  // 5. (the data is checked before the table changes)
  if (dlen / RL_INMEM_ENTRY != static_cast<uint32_t>(count)) return f->set(kMsgEntries, {dlen, count});
  // 1.
  if (mb) {
    mb->mb_lasttask = get<uint32_t>(note, RLI_LASTTASK);
    mb->mb_txnSequence = get<int64_t>(note, RLI_SEQUENCE);
    mb->mb_lastLogOpSeq = get<int64_t>(note, RLI_LOGOPSEQ);
  } else {
    t->lastTask = get<int32_t>(note, RLI_LASTTASK);
  }
  // 2. The journal's position comes back with the journal; the counters
  // are the master block's.
  if (aiOn(mb)) {
    mb->mb_aictr = get<uint32_t>(note, RLI_AICTR);
    mb->mb_aiwrtloc64 = get<int64_t>(note, RLI_AIPOS);
  }
  // 4.
  const int32_t live = get<uint16_t>(note, RLI_NUMLIVE);
  const int place = note[RLI_PLACE];
  latlatch(ctx, MTL_TXT);
  if (place <= 1) {
    t->numLive = static_cast<uint16_t>(live);
    if (mb && mb->mb_XAsupportEnabled) t->numLiveGlobal = static_cast<uint16_t>(get<int32_t>(note, RLI_XAACTIVE));
  } else if (t->numLive != live) {
    const int32_t have = t->numLive;
    latunlatch(ctx, MTL_TXT);
    return f->set(kMsgSeriesLive, {place, live, have});
  }
  latunlatch(ctx, MTL_TXT);
  unPackTxTable(ctx, data, dlen, count);
  // Loaded whole: the live count is what the backout counts down, ending
  // when it reaches 0. One below the live entries the series held would end
  // it with a transaction still live and its older changes kept.
  if (note[RLI_PLACE] >= note[RLI_NOTES]) {
    int32_t held = 0;
    latlatch(ctx, MTL_TXT);
    for (int32_t s = 0; s <= t->mask; ++s) held += t->entries()[s].state > TM_TS_ALLOCATED;
    const int32_t counted = t->numLive;
    latunlatch(ctx, MTL_TXT);
    if (held != counted) return f->set(kMsgLiveDiffers, {counted, held});
  }
  return 0;
}

int memVerifyFind(dsmContext* ctx, const uint8_t* note, uint32_t dlen, const uint8_t* data, int strict,
                  Finding* f) {
  const tmtbl* t = tmTable(ctx);
  const MSTRBLK* mb = masterOf(ctx);
  const uint32_t fixed = rlNoteLen(note);
  if (fixed < RL_INMEM_LEN) return cutFind(note, RL_INMEM_LEN, f);
  const int64_t seq = get<int64_t>(note, RLI_SEQUENCE);
  if (mb && seq < mb->mb_txnSequence) return f->set(kMsgSequence, {seq, mb->mb_txnSequence});
  const int32_t live = get<uint16_t>(note, RLI_NUMLIVE);
  const int32_t have = t ? t->numLive : 0;
  if (live != have) return f->set(kMsgLiveDiffers, {live, have});
  const int32_t size = get<int16_t>(note, RLI_TMSIZE);
  const int32_t count = get<uint16_t>(note, RLI_THISNOTE);
  // An entry size other than the one written would read entries across
  // each other (and 0 would divide by zero): the data does not hold them.
  if (size != RL_INMEM_ENTRY || dlen / static_cast<uint32_t>(size) != static_cast<uint32_t>(count)) {
    return f->set(kMsgEntries, {dlen, count});
  }
  // The two-phase-commit log's position is checked with that log.
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* e = data + static_cast<size_t>(i) * RL_INMEM_ENTRY;
    const int32_t trid = get<int32_t>(e, offsetof(tmentry, trid));
    const int32_t ctr = get<int32_t>(e, offsetof(tmentry, rlcounter));
    const tmentry* s = t ? &const_cast<tmtbl*>(t)->entries()[trid & t->mask] : nullptr;
    const int32_t strid = s ? s->trid : 0;
    const int32_t sctr = s ? s->rlcounter : 0;
    if (strid != trid || (strict && sctr != ctr)) return f->set(kMsgEntry, {have, i, trid, ctr, strid, sctr});
  }
  if (mb && mb->mb_XAsupportEnabled && t) {
    const int32_t jta = get<int32_t>(note, RLI_XAACTIVE);
    if (jta != t->numLiveGlobal) {
      f->set(-kFindJta, {t->numLiveGlobal, jta});
      return kFindJta;
    }
  }
  return 0;
}

// ---- RL_RCTAB ---------------------------------------------------------------------

// The checks of a series being loaded, before the table changes: the limbo
// step trusts the table's count and entries, and a count of 0 would let it
// pass over transactions that are in limbo. A sound writer counts the used
// entries (1 to the table's places), writes (count / 512) + 1 notes in
// place order, and each entry once in its trid's place.
// The entries of a series being loaded, held apart from the table until the
// series' last note is in and sound: a refusal in a later note then leaves
// the table as it was, with nothing of the earlier notes in it (count and
// entries are what the limbo step reads). One per table, that is per open
// database; a table's first note starts it afresh.
struct RctStage {
  int16_t count = 0;
  std::vector<tmrcmEntry> places;
};
std::map<const tmrcmtbl*, RctStage>& rctStages() {
  static std::map<const tmrcmtbl*, RctStage> stages;
  return stages;
}

int rctSeriesFind(const tmtbl* t, tmrcmtbl* r, const RctStage& st, const uint8_t* note, const uint8_t* data,
                  int32_t count, Finding* f) {
  const int32_t numrc = get<int16_t>(note, RLC_NUMRC);
  const int32_t places = t->mask + 1;
  if (numrc < 1 || numrc > places) return f->set(kMsgRcBounds, {numrc, places});
  if (note[RLC_NOTES] != numrc / RL_INMEM_PER_NOTE + 1) return f->set(kMsgRcSeries, {numrc, note[RLC_NOTES]});
  if (note[RLC_PLACE] != r->placesLoaded + 1) return f->set(kMsgRcPlace, {note[RLC_PLACE], r->placesLoaded + 1});
  if (r->placesLoaded > 0 && numrc != st.count) return f->set(kMsgRcCount, {numrc, st.count});
  // The trid in a place once the series so far is in: the earlier notes'
  // entry, else the table's.
  auto placed = [&](uint32_t slot) { return st.places[slot].trid ? st.places[slot].trid : r->entries()[slot].trid; };
  std::vector<uint32_t> seen(static_cast<size_t>(places));  // the trid this note puts in each place
  int32_t held = 0;
  for (int32_t s = 0; s < places; ++s) held += placed(static_cast<uint32_t>(s)) != 0;
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t trid = get<uint32_t>(data, static_cast<size_t>(i) * RL_RCTAB_ENTRY);
    const uint32_t slot = trid & static_cast<uint32_t>(t->mask);
    // A place may already hold the entry redo rebuilt from the transaction's
    // own notes (a series in a later cluster than the first): the same trid.
    const uint32_t there = placed(slot);
    const uint32_t taken = seen[slot] ? seen[slot] : there;
    if (trid == 0 || seen[slot] || (there != 0 && there != trid)) {
      return f->set(kMsgRcEntryPlace, {static_cast<long long>(trid), static_cast<long long>(taken)});
    }
    seen[slot] = trid;
    held += there == 0;
  }
  // The note that completes the series leaves the table whole: it must then
  // hold the entries counted.
  if (note[RLC_PLACE] == note[RLC_NOTES] && held != numrc) return f->set(kMsgRcHeld, {numrc, held});
  return 0;
}

int rctLoadFind(dsmContext* ctx, const uint8_t* note, uint32_t dlen, const uint8_t* data, Finding* f) {
  if (rlNoteLen(note) < RL_RCTAB_LEN) return cutFind(note, RL_RCTAB_LEN, f);
  // 1.
  tmtbl* t = tableFor(ctx);
  if (!t || tmrcmalc(ctx) != 0) return 0;
  tmrcmtbl* r = tmRcmTable(ctx);
  const int32_t numrc = get<int16_t>(note, RLC_NUMRC);
  const int32_t count = get<int16_t>(note, RLC_THISNOTE);
  if (count < 0 || dlen / RL_RCTAB_ENTRY < static_cast<uint32_t>(count)) {
    return f->set(kMsgRcCount, {count, static_cast<long long>(dlen / RL_RCTAB_ENTRY)});
  }
  latlatch(ctx, MTL_TXT);
  int rc = 0;
  if (!r->loaded) {
    // 2. Staged until the series' last note, then into the table at once.
    RctStage& st = rctStages()[r];
    const size_t places = static_cast<size_t>(t->mask) + 1;
    if (r->placesLoaded == 0 || st.places.size() != places) st = RctStage{0, std::vector<tmrcmEntry>(places)};
    rc = rctSeriesFind(t, r, st, note, data, count, f);
    if (rc == 0) {
      st.count = static_cast<int16_t>(numrc);
      for (int32_t i = 0; i < count; ++i) {
        tmrcmEntry e;
        std::memcpy(&e, data + static_cast<size_t>(i) * RL_RCTAB_ENTRY, sizeof e);
        st.places[e.trid & static_cast<uint32_t>(t->mask)] = e;
      }
      ++r->placesLoaded;
      if (note[RLC_PLACE] == note[RLC_NOTES]) {
        for (size_t s = 0; s < places; ++s)
          if (st.places[s].trid != 0) r->entries()[s] = st.places[s];
        r->count = st.count;
        r->loaded = 1;
        rctStages().erase(r);
      }
    } else {
      rctStages().erase(r);
    }
    latunlatch(ctx, MTL_TXT);
    return rc;
  }
  // 3.
  if (numrc != r->count) {
    rc = f->set(kMsgRcCount, {numrc, r->count});
  } else {
    for (int32_t i = 0; i < count && rc == 0; ++i) {
      const uint8_t* e = data + static_cast<size_t>(i) * RL_RCTAB_ENTRY;
      const uint32_t trid = get<uint32_t>(e, 0);
      if (std::memcmp(e, &r->entries()[trid & static_cast<uint32_t>(t->mask)], RL_RCTAB_ENTRY) != 0) {
        rc = f->set(kMsgRcEntry, {static_cast<long long>(trid)});
      }
    }
  }
  latunlatch(ctx, MTL_TXT);
  return rc;
}

}  // namespace

// ---- writers ----------------------------------------------------------------------

int32_t rlGetMaxActiveTxs(dsmContext* ctx) {
  const bictl* bi = rlBiCtl(ctx);
  if (!bi) return 1;
  const int32_t n = bi->rlcap / 2 / 48;
  return n > 0 ? n : 1;
}

void rlmemwt(dsmContext* ctx) {
  tmtbl* t = tmTable(ctx);
  MSTRBLK* mb = masterOf(ctx);
  const dbshm* pub = pubOf(ctx);
  // 1. Live: state above Allocated, in table order.
  std::vector<int32_t> slots;
  if (t) {
    for (int32_t s = 0; s <= t->mask; ++s) {
      if (t->entries()[s].state > TM_TS_ALLOCATED) slots.push_back(s);
    }
  }
  const int32_t live = static_cast<int32_t>(slots.size());
  const int series = live / RL_INMEM_PER_NOTE + 1;
  uint8_t note[RL_INMEM_LEN];
  initSnapshot(ctx, note, RL_INMEM_LEN, RL_INMEM, 3);
  put<int64_t>(note, RLI_SEQUENCE, mb ? mb->mb_txnSequence : 0);
  put<int64_t>(note, RLI_LOGOPSEQ, mb ? mb->mb_lastLogOpSeq : 0);
  note[RLI_NOTES] = static_cast<uint8_t>(series);
  put<int16_t>(note, RLI_TMSIZE, RL_INMEM_ENTRY);
  put<int32_t>(note, RLI_LASTTASK, mb ? static_cast<int32_t>(mb->mb_lasttask) : (t ? t->lastTask : 0));
  put<uint16_t>(note, RLI_NUMLIVE, static_cast<uint16_t>(live));
  put<int32_t>(note, RLI_LOCKS, pub ? pub->locks : 0);
  put<int32_t>(note, RLI_XIDS, pub ? pub->maxxids : 0);
  put<int32_t>(note, RLI_XAACTIVE, t ? t->numLiveGlobal : 0);
  std::vector<uint8_t> data(static_cast<size_t>(std::min(live, RL_INMEM_PER_NOTE)) * RL_INMEM_ENTRY);
  // 2.
  size_t next = 0;
  for (int place = 1; place <= series; ++place) {
    latlatch(ctx, MTL_AIB);
    put<int32_t>(note, RLI_AICTR, aiOn(mb) ? static_cast<int32_t>(mb->mb_aictr) : 0);
    put<int32_t>(note, RLI_AINEW, mb ? static_cast<int32_t>(mb->mb_ai.ainew) : 0);
    put<int64_t>(note, RLI_AIPOS, aiOn(mb) ? mb->mb_aiwrtloc64 : 0);
    latunlatch(ctx, MTL_AIB);
    note[RLI_PLACE] = static_cast<uint8_t>(place);
    const size_t n = std::min(slots.size() - next, static_cast<size_t>(RL_INMEM_PER_NOTE));
    for (size_t i = 0; i < n; ++i) {
      std::memcpy(data.data() + i * RL_INMEM_ENTRY, &t->entries()[slots[next + i]], RL_INMEM_ENTRY);
    }
    next += n;
    put<uint16_t>(note, RLI_THISNOTE, static_cast<uint16_t>(n));
    rlwrite(ctx, note, static_cast<uint32_t>(n * RL_INMEM_ENTRY), data.data());
    toJournal(ctx);
  }
  // 3. In-flight encryption work comes with encryption, which no database
  // here has enabled.
  if (tmRcmTable(ctx)) rlrctwt(ctx);
}

void rlrctwt(dsmContext* ctx) {
  const tmtbl* t = tmTable(ctx);
  tmrcmtbl* r = tmRcmTable(ctx);
  if (!t || !r || r->count <= 0) return;
  std::vector<uint8_t> used;
  for (int32_t s = 0; s <= t->mask; ++s) {
    const tmrcmEntry& e = r->entries()[s];
    if (e.trid == 0) continue;
    const auto* p = reinterpret_cast<const uint8_t*>(&e);
    used.insert(used.end(), p, p + RL_RCTAB_ENTRY);
  }
  const int32_t entries = static_cast<int32_t>(used.size() / RL_RCTAB_ENTRY);
  const int series = r->count / RL_INMEM_PER_NOTE + 1;
  uint8_t note[RL_RCTAB_LEN];
  initSnapshot(ctx, note, RL_RCTAB_LEN, RL_RCTAB_CODE, 1);
  note[RLC_NOTES] = static_cast<uint8_t>(series);
  put<int16_t>(note, RLC_NUMRC, r->count);
  int32_t at = 0;
  for (int place = 1; place <= series; ++place) {
    const int32_t n = std::min(entries - at, RL_INMEM_PER_NOTE);
    note[RLC_PLACE] = static_cast<uint8_t>(place);
    put<int16_t>(note, RLC_THISNOTE, static_cast<int16_t>(n > 0 ? n : 0));
    rlwrite(ctx, note, static_cast<uint32_t>(n > 0 ? n : 0) * RL_RCTAB_ENTRY,
            used.data() + static_cast<size_t>(at) * RL_RCTAB_ENTRY);
    toJournal(ctx);
    at += n > 0 ? n : 0;
  }
}

void rlaiextwt(dsmContext* ctx, int kind, int aiOnly) {
  const MSTRBLK* mb = masterOf(ctx);
  const tmrcmtbl* r = tmRcmTable(ctx);
  uint8_t note[RL_AIEXT_LEN];
  initSnapshot(ctx, note, RL_AIEXT_LEN, RL_AIEXT_CODE, 2);
  int32_t busy = 0;
  latlatch(ctx, MTL_AIB);
  note[RLA_KIND] = static_cast<uint8_t>(kind == 3 || kind == 4 ? kind : 0);
  if (mb) {
    put<int32_t>(note, RLA_LASTTASK, static_cast<int32_t>(mb->mb_lasttask));
    put<int32_t>(note, RLA_AICTR, static_cast<int32_t>(mb->mb_aictr));
    busy = mb->mb_aibusy_extent;
    note[RLA_BUSY] = static_cast<uint8_t>(busy & 0xFF);
    put<int32_t>(note, RLA_AINEW, static_cast<int32_t>(mb->mb_ai.ainew));
    put<int64_t>(note, RLA_SEQUENCE, mb->mb_txnSequence);
    put<int64_t>(note, RLA_LOGOPSEQ, mb->mb_lastLogOpSeq);
  }
  latunlatch(ctx, MTL_AIB);
  put<int16_t>(note, RLA_NUMLIVE, static_cast<int16_t>(tmntask(ctx)));
  put<int16_t>(note, RLA_NUMRC, static_cast<int16_t>(r ? r->count : 0));
  uint8_t data[4];
  put<int32_t>(data, 0, busy);
  if (!aiOnly) rlwrite(ctx, note, sizeof data, data);
  toJournal(ctx);
}

// ---- replay -----------------------------------------------------------------------

void unPackTxTable(dsmContext* ctx, const uint8_t* data, uint32_t dlen, int32_t count) {
  tmtbl* t = tableFor(ctx);
  if (dlen / RL_INMEM_ENTRY != static_cast<uint32_t>(count)) rlbiFatal(ctx, kMsgEntries, {dlen, count});
  if (!t) return;
  latlatch(ctx, MTL_TXT);
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* e = data + static_cast<size_t>(i) * RL_INMEM_ENTRY;
    tmentry& s = t->entries()[get<int32_t>(e, offsetof(tmentry, trid)) & t->mask];
    std::memset(&s, 0, sizeof s);
    std::memcpy(&s, e, RL_INMEM_ENTRY);
  }
  latunlatch(ctx, MTL_TXT);
}

int rlmemLoad(dsmContext* ctx, const uint8_t* note, uint32_t dlen, const uint8_t* data) {
  Finding f;
  return memLoadFind(ctx, note, dlen, data, &f);
}

int rlmemVerify(dsmContext* ctx, const uint8_t* note, uint32_t dlen, const uint8_t* data, int strict) {
  Finding f;
  return memVerifyFind(ctx, note, dlen, data, strict, &f);
}

int rlrctLoad(dsmContext* ctx, const uint8_t* note, uint32_t dlen, const uint8_t* data) {
  Finding f;
  return rctLoadFind(ctx, note, dlen, data, &f);
}

void rlrctReset(dsmContext* ctx) {
  if (tmrcmtbl* r = tmRcmTable(ctx)) {
    r->loaded = r->placesLoaded = 0;
    rctStages().erase(r);
  }
}

void rlmemrd(dsmContext* ctx, uint8_t* note, uint8_t*, uint32_t dlen, const uint8_t* data) {
  Finding f;
  if (memLoadFind(ctx, note, dlen, data, &f) < 0) fatal(ctx, f);
}

void rlVerifyTxTable(dsmContext* ctx, const uint8_t* note, const void*, uint32_t dlen, const uint8_t* data,
                     int strict) {
  Finding f;
  const int rc = memVerifyFind(ctx, note, dlen, data, strict, &f);
  if (rc == kFindJta) {
    if (dbshm* pub = pubOf(ctx)) pub->shutdownFlag = 2;
    dsmMsgdCallBack(ctx, "%GrlVerifyTxnTable: num JTA live in tran tab %l and in note %l", {f.a[0], f.a[1]});
  }
  if (rc < 0) fatal(ctx, f);
}

void rlmemchk(dsmContext* ctx, uint8_t* note, uint8_t*, uint32_t dlen, const uint8_t* data) {
  rlVerifyTxTable(ctx, note, nullptr, dlen, data, 1);
}

void rlaiextrd(dsmContext* ctx, uint8_t* note, uint8_t*, uint32_t, const uint8_t*) {
  if (MSTRBLK* mb = masterOf(ctx)) mb->mb_chgd = 1;
  if (rlNoteLen(note) < RL_AIEXT_LEN) return;
  const int32_t live = get<int16_t>(note, RLA_NUMLIVE);
  if (live != tmntask(ctx)) rlbiFatal(ctx, kMsgAiLive, {live, tmntask(ctx)});
}

void rlrctrd(dsmContext* ctx, uint8_t* note, uint8_t*, uint32_t dlen, const uint8_t* data) {
  Finding f;
  if (rctLoadFind(ctx, note, dlen, data, &f) < 0) fatal(ctx, f);
}

}  // namespace dak
