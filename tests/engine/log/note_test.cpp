// Notes: framing in the before-image log as an independent reader sees it,
// the begin note, the jump fields, unlogged areas, and the fatal ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine/log/rlnotetrace.h"
#include "engine/storage/bkrepl.h"
#include "logtest.h"
#include "support/forked.h"
#include "support/packed.h"

using namespace dak;
using logtest::LogPool;
using logtest::Rec;

namespace {

// A comment note (do: nothing) of fixed length `fixed` and `dlen` data bytes.
void logComment(dsmContext* ctx, uint32_t fixed, uint32_t dlen, uint16_t flags = RL_LOGBI,
                uint8_t fill = 0x5a) {
  // A fixed length below the header's still needs room for the header.
  std::vector<uint8_t> note(std::max<uint32_t>(fixed, RL_HDR_SIZE)), data(dlen);
  for (uint32_t i = 0; i < dlen; ++i) data[i] = static_cast<uint8_t>(fill + i);
  rlInitNote(note.data(), static_cast<uint8_t>(fixed), 82, flags, 1);
  for (uint32_t i = RL_HDR_SIZE; i < fixed; ++i) note[i] = static_cast<uint8_t>(i);
  rlLogAndDo(ctx, note.data(), 0, dlen, data.data());
}

uint32_t updctrOf(const uint8_t* block) {
  uint32_t v;
  std::memcpy(&v, block + 12, 4);
  return v;
}

}  // namespace

TEST(NoteFraming, OneNoteByteForByte) {
  LogPool lp;
  dsmContext* ctx = lp.p.as(0);
  lp.p.env.slot.uc_task = 77;
  logComment(ctx, 40, 5, RL_LOGBI | RL_PHY);
  const auto r = lp.readBack();
  ASSERT_EQ(r.notes.size(), 1u);
  const Rec& n = r.notes[0];
  EXPECT_EQ(n.code, 82);
  EXPECT_EQ(n.flags, RL_LOGBI | RL_PHY);
  EXPECT_EQ(n.trid, 77);
  EXPECT_EQ(n.dbkey, 0);
  EXPECT_EQ(n.total, 40 + 5 + 4);
  EXPECT_EQ(n.version, 1);
  // The first note starts after the cluster's 128-byte first header and
  // the in-memory note that opens every cluster (108 bytes framed).
  ASSERT_EQ(r.snapshot.size(), 1u);
  EXPECT_EQ(r.snapshot[0].startOffset, 128);
  EXPECT_EQ(r.snapshot[0].endOffset, 235);
  EXPECT_EQ(n.startBlock, 0);
  EXPECT_EQ(n.startOffset, 236);
  EXPECT_EQ(n.endOffset, 236 + 49 - 1);
  EXPECT_EQ(n.dataHex, "5a5b5c5d5e");
  EXPECT_EQ(n.noteHex.substr(64), "2021222324252627");  // type fields as written
  EXPECT_TRUE(r.backwardMatches);
}

TEST(NoteFraming, BlockEndAndSpanningNotes) {
  LogPool lp;
  dsmContext* ctx = lp.p.as(0);
  // The first block holds 1024 - 236 bytes after its header and in-memory
  // note: a note of exactly that total fills it; the next starts after the
  // second block's header; a long one spans several blocks and reads back
  // whole both ways.
  logComment(ctx, 32, 788 - 36);
  logComment(ctx, 64, 10);
  logComment(ctx, 255, 2600, RL_LOGBI, 0x11);
  logComment(ctx, 32, 0);
  const auto r = lp.readBack();
  ASSERT_EQ(r.notes.size(), 4u);
  EXPECT_EQ(r.notes[0].endBlock, 0);
  EXPECT_EQ(r.notes[0].endOffset, 1023);
  EXPECT_EQ(r.notes[1].startBlock, 1);
  EXPECT_EQ(r.notes[1].startOffset, 24);
  EXPECT_GT(r.notes[2].endBlock, r.notes[2].startBlock + 1);
  EXPECT_EQ(r.notes[2].total, 255 + 2600 + 4);
  std::string want;
  for (int i = 0; i < 2600; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", (0x11 + i) & 0xff);
    want += b;
  }
  EXPECT_EQ(r.notes[2].dataHex, want);
  EXPECT_TRUE(r.backwardMatches);
  // The counters: one per note (the in-memory note too), two more per
  // block switch.
  const bictl* bi = rlBiCtl(ctx);
  EXPECT_EQ(bi->depend, 5 + 2 * bi->curBlk);
}

TEST(NoteFraming, TotalOutsideTheRangeIsFatal) {
  struct Case {
    uint32_t fixed, dlen;
    const char* message;
  };
  for (const Case& c : {Case{32, 30720 - 36 + 1, "MSG 3820 |82|30721"}, Case{20, 0, "MSG 3820 |82|24"}}) {
    daktest::ForkedEnd end = daktest::forkChild([&] {
      LogPool lp;
      lp.p.env.echo = true;
      logComment(lp.p.as(0), c.fixed, c.dlen);
      std::printf("SURVIVED\n");
    });
    EXPECT_EQ(end.status, 2) << end.out;
    EXPECT_NE(end.out.find(c.message), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("shutdown 2"), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos);
    // The control structure is dumped before the fatal message.
    const size_t dumpEnd = end.out.find("END RL Control Structure Dump");
    EXPECT_LT(end.out.find("BEGIN RL Control Structure Dump"), dumpEnd) << end.out;
    EXPECT_LT(dumpEnd, end.out.find(c.message)) << end.out;
  }
}

// A block switch never runs past the cluster's last block into the next
// cluster's header: it ends the process (3829) instead.
TEST(NoteFraming, ABlockSwitchPastTheClustersLastBlockIsFatal) {
  daktest::ForkedEnd end = daktest::forkChild([] {
    LogPool lp;  // 16 blocks of 1 KiB to the cluster
    lp.p.env.echo = true;
    dsmContext* ctx = lp.p.as(0);
    const bictl* bi = rlBiCtl(ctx);
    const uint64_t last = bi->rlcurr + static_cast<uint64_t>(bi->clusterBlocks) - 1;
    while (bi->curBlk < last) rlbinext(ctx);
    std::printf("AT %llu OF %llu\n", static_cast<unsigned long long>(bi->curBlk),
                static_cast<unsigned long long>(bi->rlcurr));
    std::fflush(stdout);
    rlbinext(ctx);
    std::printf("SURVIVED\n");
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_NE(end.out.find("AT 15 OF 0"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("MSG 3829 |16|10"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos) << end.out;
}

TEST(NoteFraming, LargestTotalIsTaken) {
  LogPool lp({}, 4096, 16);
  logComment(lp.p.as(0), 32, 30720 - 36);
  const auto r = lp.readBack();
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(r.notes[0].total, 30720);
  EXPECT_TRUE(r.backwardMatches);
}

TEST(BeginNote, FirstChangeOfATransactionBringsExactlyOne) {
  LogPool lp;
  MSTRBLK& mb = lp.p.master;
  mb.mb_lasttask = 40;
  mb.mb_txnSequence = 900;
  lp.p.env.slot.uc_qusrnam = "ana";
  lp.p.env.slot.uc_usrnum = 3;
  dsmContext* ctx = lp.p.as(0);
  ASSERT_EQ(tmstrt(ctx), 0);
  EXPECT_EQ(lp.p.env.slot.uc_task, 41);
  logComment(ctx, 32, 1);
  logComment(ctx, 32, 1);
  const auto r = lp.readBack();
  ASSERT_EQ(r.notes.size(), 3u);
  const Rec& b = r.notes[0];
  EXPECT_EQ(b.code, RL_TBGN);
  EXPECT_EQ(b.flags, RL_LOGBI | RL_PHY);
  EXPECT_EQ(b.total, 64 + 3 + 4);
  EXPECT_EQ(b.opByte, 0);
  EXPECT_EQ(b.trid, 41);
  EXPECT_EQ(b.dataHex, "616e61");
  // Type fields in native order, read with struct: trid, cluster, time,
  // user, last task, zero, sequence.
  const std::string f = daktest::python(
      "import sys,struct\nb=bytes.fromhex(sys.stdin.read())\n"
      "print(*struct.unpack_from('=iiihiBq',b,32))",
      b.noteHex);
  std::istringstream in(f);
  long long trid, cluster, start, usr, last, zero, seq;
  in >> trid >> cluster >> start >> usr >> last >> zero >> seq;
  EXPECT_EQ(trid, 41);
  EXPECT_EQ(cluster, 1);
  EXPECT_GT(start, 1700000000);
  EXPECT_EQ(usr, 3);
  EXPECT_EQ(last, 41);
  EXPECT_EQ(zero, 0);
  EXPECT_EQ(seq, 901);
  EXPECT_EQ(daktest::byValue(mb.mb_txnSequence), 901);
  EXPECT_EQ(r.notes[1].code, 82);
  EXPECT_EQ(r.notes[2].code, 82);
  EXPECT_EQ(tmEntryState(ctx), TM_TS_ACTIVE);
}

TEST(BeginNote, GlobalFormCarriesOperationByteOne) {
  LogPool lp;
  dsmContext* ctx = lp.p.as(0);
  ASSERT_EQ(tmstrt(ctx), 0);
  rlWriteTxBegin(ctx, RL_GXID);
  const auto r = lp.readBack();
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(r.notes[0].code, RL_GTBGN);
  EXPECT_EQ(r.notes[0].opByte, 1);
}

TEST(JumpFields, AlternatingUsersChainTheirOwnNotes) {
  LogPool lp;
  dsmContext* a = nullptr;
  lp.p.users[0]->uc_task = 5;
  lp.p.users[1]->uc_task = 6;
  // a a b a b b: the notes after the other user's carry "J" naming the
  // same user's previous note; consecutive notes of one user do not.
  const int order[] = {0, 0, 1, 0, 1, 1};
  for (int u : order) {
    a = lp.p.as(u);
    std::vector<uint8_t> note(32);
    rlInitNote(note.data(), 32, 82, RL_LOGBI, 1);
    rlLogAndDo(a, note.data(), 0, 0, nullptr);
    EXPECT_EQ(rlNoteFlags(note.data()) & RL_JMPFLD, 0);  // the caller's copy comes back clean
    EXPECT_EQ(rlNoteJmpBlock(note.data()), 0u);
    EXPECT_EQ(rlNoteJmpOffset(note.data()), 0);
  }
  const auto r = lp.readBack();
  ASSERT_EQ(r.notes.size(), 6u);
  const Rec* lastOf[2] = {nullptr, nullptr};
  for (size_t i = 0; i < 6; ++i) {
    const int u = order[i];
    const Rec& n = r.notes[i];
    EXPECT_EQ(n.trid, u == 0 ? 5 : 6);
    const bool expectJump = lastOf[u] && i > 0 && order[i - 1] != u;
    EXPECT_EQ((n.flags & RL_JMPFLD) != 0, expectJump) << i;
    if (expectJump) {
      EXPECT_EQ(n.jmpBlock, lastOf[u]->endBlock) << i;
      EXPECT_EQ(n.jmpOffset, lastOf[u]->endOffset) << i;
    } else {
      EXPECT_EQ(n.jmpBlock, 0) << i;
      EXPECT_EQ(n.jmpOffset, 0) << i;
    }
    lastOf[u] = &n;
  }
}

TEST(JumpFields, PreviousNoteBeyondThirtyOneBitsTakesAJumpNote) {
  LogPool lp;
  dsmContext* ctx = lp.p.as(0);
  lp.p.env.slot.uc_task = 9;
  lp.p.env.slot.uc_lastBlock = 0x80000005ull;
  lp.p.env.slot.uc_lastOffset = 700;
  logComment(ctx, 32, 0);
  const auto r = lp.readBack();
  ASSERT_EQ(r.notes.size(), 2u);
  EXPECT_EQ(r.notes[0].code, RL_JMP);
  EXPECT_EQ(r.notes[0].flags, RL_LOGBI);
  EXPECT_EQ(r.notes[0].version, 2);
  EXPECT_EQ(r.notes[0].trid, 9);
  EXPECT_EQ(r.notes[0].total, 60);
  EXPECT_EQ(r.notes[0].noteHex.substr(64),
            "0000000000000000" "0000000080000005" "000002bc" "00000000");
  EXPECT_EQ(r.notes[1].flags & RL_JMPFLD, 0);
}

TEST(UnloggedAreas, ControlAreaChangeIsMadeWithNothingLogged) {
  bmtest::Options o;
  o.areaNumber = 1;
  LogPool lp(o);
  int traced = 0;
  static int* tracedp;
  tracedp = &traced;
  const rlNoteTraceFn old = rlSetNoteTrace([](dsmContext*, const uint8_t*, uint32_t) { ++*tracedp; });
  const QP q = lp.p.lock(0, 4, BM_EXCL);
  uint8_t* block = lp.p.buf(q)->bt_pblk;
  const uint32_t before = updctrOf(block);
  const uint8_t bytes[3] = {1, 2, 3};
  bkReplace(lp.p.as(0), q, block + 100, bytes, 3);
  rlSetNoteTrace(old);
  EXPECT_EQ(std::memcmp(block + 100, bytes, 3), 0);
  EXPECT_EQ(updctrOf(block), before + 1);
  EXPECT_EQ(traced, 0);
  EXPECT_TRUE(lp.readBack().notes.empty());
  lp.p.release(0, q);
}

TEST(UnloggedAreas, IntegrityOffLogsOnlyChainedNotes) {
  LogPool lp;
  lp.p.env.pub.integ = 0;
  dsmContext* ctx = lp.p.as(0);
  logComment(ctx, 32, 1, RL_PHY);
  logComment(ctx, 32, 2, RL_LOGBI);
  const auto r = lp.readBack();
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(r.notes[0].flags, RL_LOGBI);
}

TEST(NoteTrace, EveryLoggedNoteIsShownOnce) {
  LogPool lp;
  static std::vector<int>* seen;
  std::vector<int> codes;
  seen = &codes;
  const rlNoteTraceFn old =
      rlSetNoteTrace([](dsmContext*, const uint8_t* n, uint32_t len) { seen->push_back(n[1] * 1000 + int(len)); });
  dsmContext* ctx = lp.p.as(0);
  ASSERT_EQ(tmstrt(ctx), 0);
  logComment(ctx, 40, 3);
  rlSetNoteTrace(old);
  EXPECT_EQ(codes, (std::vector<int>{RL_TBGN * 1000 + 64, 82 * 1000 + 40}));
}

TEST(DispatchTable, HandlersNotBuiltEndTheProcess) {
  for (const rldisp& row : rldisptab) {
    EXPECT_NE(row.name, nullptr);
    EXPECT_NE(row.doFn, nullptr) << row.name;
    EXPECT_NE(row.undoFn, nullptr) << row.name;
    EXPECT_NE(row.dispFn, nullptr) << row.name;
    EXPECT_NE(row.verifyFn, nullptr) << row.name;
  }
  daktest::ForkedEnd end = daktest::forkChild([] {
    LogPool lp;
    lp.p.env.echo = true;
    std::vector<uint8_t> note(40);
    rlInitNote(note.data(), 40, 38, RL_LOGBI | RL_PHY, 1);  // a sequence assignment
    rlLogAndDo(lp.p.as(0), note.data(), 0, 0, nullptr);
    std::printf("SURVIVED\n");
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_NE(end.out.find("MSG 17260 |seqDoAssign"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos);
}

// A global branch's prepare and end notes take their trid from the
// branch's XID entry; the table is not built, so none is found: the note
// writer says which lookup found nothing and ends the process instead of
// logging the note under the user's trid. A forced abort end (type 3)
// names no branch and is logged under the user's own trid.
TEST(NoteWriter, GlobalBranchNotesWithoutAnXidEntry) {
  struct Case {
    uint8_t code, kind;
    const char* line;  // the log line before the end, or none: logged
    const char* handler;
  };
  const Case cases[] = {{RL_GPREP, 0, "%Lrlputnote: after dbxaGlobalTxnReserve call %i", "dbxaGlobalTxnReserve"},
                        {RL_GTEND, 1, "%Lrlputnote: after dbxaXIDget call %i", "dbxaXIDget"},
                        {RL_GTEND, 2, "%Lrlputnote: after dbxaXIDget call %i", "dbxaXIDget"},
                        {RL_GTEND, 3, nullptr, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " type " + std::to_string(c.kind));
    daktest::ForkedEnd end = daktest::forkChild([&] {
      LogPool lp;
      lp.p.env.echo = true;
      dsmContext* ctx = lp.p.as(1);
      if (tmstrt(ctx) != 0) return;
      logComment(ctx, 40, 0);  // the transaction's begin note goes first
      const uint8_t len = c.code == RL_GPREP ? 64 : 80;
      std::vector<uint8_t> note(len);
      rlInitNote(note.data(), len, c.code, RL_LOGBI, 1);
      note[RLE_KIND] = c.kind;
      rlputnote(ctx, note.data(), 0, nullptr, 0, nullptr);
      for (const logtest::Rec& r : lp.readBack().notes)
        if (r.code == c.code) std::printf("LOGGED trid %lld of %d\n", r.trid, int(ctx->pusrctl->uc_task));
      std::printf("SURVIVED\n");
    });
    if (c.line) {
      EXPECT_EQ(end.status, 2) << end.out;
      const std::string line = std::string("MSG 0 [") + c.line + "] |1\n";
      const size_t at = end.out.find(line);
      EXPECT_NE(at, std::string::npos) << end.out;
      EXPECT_LT(at, end.out.find(std::string("MSG 17260 |") + c.handler)) << end.out;
      EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos) << end.out;
    } else {
      EXPECT_EQ(end.status, 0) << end.out;
      int trid = 0, task = -1;
      const size_t at = end.out.find("LOGGED trid ");
      ASSERT_NE(at, std::string::npos) << end.out;
      ASSERT_EQ(std::sscanf(end.out.c_str() + at, "LOGGED trid %d of %d", &trid, &task), 2);
      EXPECT_GT(task, 0);
      EXPECT_EQ(trid, task);
    }
  }
}

TEST(NoteFraming, BackwardReaderReturnsWhatTheForwardReaderSaw) {
  LogPool lp;
  dsmContext* ctx = lp.p.as(0);
  logComment(ctx, 32, 788 - 36);           // fills the first block exactly
  logComment(ctx, 64, 10);
  logComment(ctx, 255, 2600, RL_LOGBI, 0x11);  // spans blocks
  logComment(ctx, 40, 900, RL_LOGBI, 0x77);    // ends inside a later block
  const auto fwd = lp.readBack();
  ASSERT_EQ(fwd.notes.size(), 4u);
  rlBiCursor c = rlBiEnd(ctx);
  std::vector<uint8_t> got;
  for (size_t i = fwd.notes.size(); i-- > 0;) {
    ASSERT_EQ(rlrdprv(ctx, &c, &got), 1) << i;
    std::vector<uint8_t> want = logtest::unhex(fwd.notes[i].noteHex);
    const std::vector<uint8_t> data = logtest::unhex(fwd.notes[i].dataHex);
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(got, want) << i;
  }
  ASSERT_EQ(rlrdprv(ctx, &c, &got), 1);  // the cluster's in-memory note
  EXPECT_EQ(got[RLN_CODE], RL_INMEM);
  EXPECT_EQ(rlrdprv(ctx, &c, &got), 0);  // nothing before it
  EXPECT_EQ(c.block, 0u);
  EXPECT_EQ(c.offset, 128);
}

TEST(NoteFraming, BackwardReaderRefusesADamagedLengthWord) {
  daktest::ForkedEnd end = daktest::forkChild([] {
    LogPool lp;
    lp.p.env.echo = true;
    logComment(lp.p.as(0), 32, 4);
    bictl* bi = rlBiCtl(lp.p.env.ctx);
    bi->outBuf->mem[static_cast<size_t>(bi->curOfst) - 2] = 0x7f;  // the trailing length word
    rlBiCursor c = rlBiEnd(lp.p.env.ctx);
    std::vector<uint8_t> got;
    rlrdprv(lp.p.env.ctx, &c, &got);
    std::printf("SURVIVED\n");
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_NE(end.out.find("MSG 3831"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos);
}

// A verify shows each finding through the note's row and goes on: no row's
// display may end the run, the transaction and global-transaction rows
// included, whose lines come before the header's. The time is checked
// against the C library's own clock format.
TEST(NoteVerify, EveryRowShowsItsFindingsAndTheVerifyGoesOn) {
  daktest::ForkedEnd end = daktest::forkChild([] {
    LogPool lp;
    lp.p.env.echo = true;
    constexpr int32_t kWhen = 1700000000;
    char expectTime[64];
    const time_t when = kWhen;
    struct tm parts {};
    localtime_r(&when, &parts);
    std::strftime(expectTime, sizeof expectTime, "%a %b %e %H:%M:%S %Y", &parts);
    for (int code = 0; code < RL_ROWS; ++code) {
      SCOPED_TRACE(prldisp[code].name);
      std::vector<uint8_t> note(80);
      rlInitNote(note.data(), 80, static_cast<uint8_t>(code), RL_LOGBI, 1);
      std::memset(note.data() + RLN_TRID, 0xff, 4);  // trid -1: two findings
      std::memcpy(note.data() + 40, &kWhen, 4);
      note[52] = 2;
      lp.p.env.messages.clear();
      int errors = -1;
      rlNoteVerify(lp.p.as(0), note.data(), nullptr, 0, nullptr, &errors);
      EXPECT_EQ(errors, 2);
      EXPECT_EQ(lp.p.env.count(12528), 2);
      const bool tm = code == RL_TBGN || code == RL_TEND || code == RL_CTEND || code == RL_RTEND;
      EXPECT_EQ(lp.p.env.count(2598), tm ? 2 : 0);
      if (tm) {
        const auto* m = lp.p.env.find(2598);
        EXPECT_EQ(m->args, (std::vector<std::string>{"4294967295", expectTime}));
      }
      int xa = 0;
      for (const auto& m : lp.p.env.messages) xa += m.number == 0 && m.format.rfind("%OTrid: ", 0) == 0;
      EXPECT_EQ(xa, code >= RL_GTBGN && code <= RL_GTEND ? 2 : 0);
      // The log-control rows check their type fields after the header,
      // the transaction rows too, never ending the run.
      if (prldisp[code].verifyFn == rlLogNoteVerify) {
        lp.p.env.messages.clear();
        rlLogNoteVerify(lp.p.as(0), note.data(), nullptr, 0, nullptr, &errors);
        EXPECT_EQ(errors, 2);
        EXPECT_EQ(lp.p.env.count(14224), 0);
      }
    }
    // The lines of the global-transaction rows, the end's action by type.
    const std::pair<int, const char*> lines[] = {
        {RL_GTBGN, "%OTrid: %l %s JTA started"}, {RL_GXID, "%OTrid: %l XID: %s"},
        {RL_GPREP, "%OTrid: %l XID: %s"}, {RL_GTEND, "%OTrid: %l XID: %s action: %s%s%s%s"}};
    for (const auto& [code, format] : lines) {
      std::vector<uint8_t> note(80);
      rlInitNote(note.data(), 80, static_cast<uint8_t>(code), RL_LOGBI, 1);
      note[RLN_TRID + 3] = 7;
      std::memcpy(note.data() + 40, &kWhen, 4);
      note[52] = 3;
      lp.p.env.messages.clear();
      prldisp[code].dispFn(lp.p.as(0), note.data(), "");
      ASSERT_EQ(lp.p.env.messages.size(), 3u);
      EXPECT_EQ(lp.p.env.messages[0].format, format);
      EXPECT_EQ(lp.p.env.messages[0].args[0], "7");
      if (code == RL_GTBGN) {
        EXPECT_EQ(lp.p.env.messages[0].args[1], expectTime);
      }
      if (code == RL_GTEND) {
        EXPECT_EQ(lp.p.env.messages[0].args, (std::vector<std::string>{"7", "", "", "", "FORCE ABORT", ""}));
      }
      // Then the header: no dbkey, so 12530 after 12528.
      EXPECT_EQ(lp.p.env.messages[1].number, 12528);
      EXPECT_EQ(lp.p.env.messages[2].number, 12530);
    }
    std::printf("SURVIVED %d\n", ::testing::Test::HasFailure() ? 0 : 1);
  });
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_NE(end.out.find("SURVIVED 1"), std::string::npos) << end.out;
}
