// Crash recovery over a damaged before-image log. A workload dies at its
// last transaction end, so that the log holds commits whose blocks were
// never written; the log is then damaged in one way of a table, and the
// installed executable opens the database. A damage the log's format shows
// must be refused, naming it, with the database's data blocks as they
// were; the untouched copy recovered by the same executable is the oracle
// the case's fixture is checked against.
#include "blackbox/crashsweep.h"

#include <cstring>
#include <functional>
#include <regex>
#include <iostream>

namespace damagedlog {

using namespace crashsweep;

void copyDir(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from))
    if (e.path().extension() != ".lk") fs::copy_file(e.path(), to + "/" + e.path().filename().string());
}

int32_t get32(const std::string& s, size_t at) {
  int32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
uint16_t get16(const std::string& s, size_t at) {
  uint16_t v;
  std::memcpy(&v, s.data() + at, 2);
  return v;
}

// One note as it lies in the log file: the file offset of every byte of
// its frame (a note may continue in the next block), its code and flags.
struct Note {
  std::vector<size_t> at;  // frame byte i lies at file offset at[i]
  uint8_t code = 0;
  uint16_t flags = 0;
  uint8_t fixed = 0;
  size_t ordinal = 0;
};

// The log's notes in the order a forward reader takes them: the used
// clusters by their counters, each from its first block through the blocks
// that carry its counter, the frames laid end to end.
struct Log {
  long long blockSize = 0, clusterBlocks = 0;
  std::vector<Note> notes;
  std::vector<size_t> clusterHeaders;  // file offsets of the used clusters' first blocks, oldest first
};

Log parseLog(const std::string& bytes, long long blockSize, long long clusterBlocks) {
  Log log{blockSize, clusterBlocks, {}, {}};
  const long long blocks = static_cast<long long>(bytes.size()) / blockSize - 1;
  std::vector<std::pair<int32_t, long long>> used;
  for (long long c = 0; c + clusterBlocks <= blocks; c += clusterBlocks) {
    const int32_t ctr = get32(bytes, size_t((c + 1) * blockSize) + 8);
    if (ctr > 0) used.push_back({ctr, c});
  }
  std::sort(used.begin(), used.end());
  for (const auto& [ctr, first] : used) {
    log.clusterHeaders.push_back(size_t((first + 1) * blockSize));
    std::vector<size_t> stream;
    for (long long b = first; b < first + clusterBlocks; ++b) {
      const size_t base = size_t((b + 1) * blockSize);
      if (get32(bytes, base + 8) != ctr) break;
      const int hs = get16(bytes, base + 16), u = get16(bytes, base + 18);
      for (int i = hs; i < u; ++i) stream.push_back(base + size_t(i));
      if (u < blockSize) break;
    }
    const auto byte = [&](size_t i) { return uint8_t(bytes[stream[i]]); };
    for (size_t i = 0; i + 2 <= stream.size();) {
      const size_t total = size_t(byte(i)) << 8 | byte(i + 1);
      if (total < 36 || i + total > stream.size()) break;
      Note n;
      n.at.assign(stream.begin() + long(i), stream.begin() + long(i + total));
      n.fixed = byte(i + 2);
      n.code = byte(i + 3);
      n.flags = uint16_t(byte(i + 4) << 8 | byte(i + 5));
      n.ordinal = log.notes.size();
      log.notes.push_back(std::move(n));
      i += total;
    }
  }
  return log;
}

struct Outcome {
  RunResult run;
  std::string changed;  // where the data blocks differ from before the open
  Walk rows;            // after an open that returned 0
};

struct Damage {
  std::string name;
  std::function<void(std::string& log, const Log& parsed)> apply;
};

struct Fixture {
  InstallTree t;
  Base b;
  std::string crashed;  // the crashed database, saved
  Rows expected;        // what recovery of the undamaged log leaves
  Log log;
};

void setUp(Fixture& f, int transactions) {
  f.b = makeBase(f.t);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::vector<Txn> txns = workload(20261216, transactions, f.b.rows, 1000);
  const std::string dir = copyOf(f.t, f.b, "workload");
  const crashsweep::Outcome w = runWorkload(dir, txns, "drop", "-" + std::to_string(transactions));
  ASSERT_EQ(w.run.status, 0) << all(w.run);
  ASSERT_TRUE(w.crashed) << w.run.out;
  f.crashed = f.t.work() + "/crashed";
  copyDir(dir, f.crashed);
  const RunResult r = daktest::run({f.t.exe(), "db", "-C", "truncate", "bi"}, f.t.env(), "", daktest::kHangMs, dir);
  ASSERT_EQ(r.status, 0) << all(r);
  const Walk w2 = walkIndexes(dir, f.b.desc);
  ASSERT_EQ(w2.fault, "");
  ASSERT_TRUE(w2.rows == txns[size_t(w.committed) - 1].after || w2.rows == txns[size_t(w.committed)].after);
  f.expected = w2.rows;
  const RunResult s = daktest::run({f.t.exe(), "db", "-C", "biscan"}, f.t.env(), "", daktest::kHangMs, dir);
  std::smatch m;
  const std::string text = all(s);
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(Before-image block size: (\d+) bytes)"))) << text;
  const long long bs = std::stoll(m[1]);
  std::set<long long> blks;
  static const std::regex line(R"(Cluster: \d+ Blk:(\d+))");
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) blks.insert(std::stoll((*it)[1]));
  ASSERT_GE(blks.size(), 2u) << text;
  f.log = parseLog(daktest::fileBytes(f.crashed + "/db.b1"), bs, *std::next(blks.begin()) - *blks.begin());
  ASSERT_FALSE(f.log.notes.empty());
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The database files but the logs, with the blocks an open stamps before
// recovery starts (every extent's header block, the master block) left
// out: what a refused recovery must leave as it found it.
std::map<std::string, std::string> dataBlocks(const std::string& dir, long long blockSize) {
  std::map<std::string, std::string> out;
  for (auto& [name, bytes] : daktest::databaseFiles(dir + "/db")) {
    // The double-write file is no data extent: its images are written back
    // (the same bytes, after a kill) and it goes at the lock of the open.
    if (name.find(".b") != std::string::npos || name.find(".d") == std::string::npos ||
        name.ends_with(".dw"))
      continue;
    const size_t skip = size_t(blockSize) * (name == "db.d1" ? 2 : 1);
    out[name] = bytes.size() > skip ? bytes.substr(skip) : "";
  }
  return out;
}

Outcome openDamaged(Fixture& f, const Damage& d) {
  const std::string& dir = f.b.dir;
  copyDir(f.crashed, dir);
  std::string log = daktest::fileBytes(dir + "/db.b1");
  d.apply(log, f.log);
  writeBytes(dir + "/db.b1", log);
  const auto before = dataBlocks(dir, 4096);
  Outcome o;
  o.run = daktest::run({f.t.exe(), "db", "-C", "truncate", "bi"}, f.t.env(), "", daktest::kHangMs, dir);
  const auto after = dataBlocks(dir, 4096);
  for (const auto& [name, bytes] : before) {
    const std::string& now = after.at(name);
    size_t i = 0;
    while (i < bytes.size() && i < now.size() && bytes[i] == now[i]) ++i;
    if (i < bytes.size() || i < now.size()) o.changed += name + " at byte " + std::to_string(i) + " of the data blocks\n";
  }
  if (o.run.status == 0) o.rows = walkIndexes(dir, f.b.desc);
  return o;
}

// The open of a damaged log refused it with `number` and wrote no data
// block; a recovery that ended 0 shows what it made of the rows. The
// refusal is a fatal end inside the open: status 2, and the lock file the
// run made removed (it was left for the next open to take over).
void expectRefused(const Fixture& f, const Outcome& o, const std::string& number) {
  EXPECT_NE(o.run.status, 0) << (o.run.status == 0 ? "recovered rows " + dump(o.rows.rows) + "\nexpected " +
                                                      dump(f.expected) + "\n" + o.rows.fault
                                                : "");
  if (o.run.status != 0) {
    EXPECT_EQ(o.run.status, 2) << all(o.run);
  }
  EXPECT_TRUE(daktest::has(all(o.run), number)) << all(o.run);
  EXPECT_EQ(o.changed, "");
  EXPECT_FALSE(fs::exists(f.b.dir + "/db.lk")) << "the fatal end left its lock file";
}

// A note's fixed length (its first byte: header plus type fields) that
// does not hold the header, or that runs past the note. Redo took the
// bytes past the fixed length for the note's data: a fixed length past
// the note left a block replace with no data, so that its block got the
// note's update counter without its change, and the open returned 0.
// Every such note must be refused by the reader, before any do-function
// sees it, with the database as it was; a second open refuses again.
TEST(DamagedLog, AFixedLengthOutsideItsNoteIsRefused) {
  Fixture f;
  setUp(f, 8);
  ASSERT_FALSE(::testing::Test::HasFailure());
  // The last note of each code the log holds, the snapshot notes aside.
  std::map<uint8_t, size_t> last;
  for (const Note& n : f.log.notes)
    if (n.code != 9) last[n.code] = n.ordinal;
  ASSERT_TRUE(last.count(4)) << "no block replace note in the log";
  std::vector<Damage> table;
  for (const auto& [code, ordinal] : last) {
    const size_t k = ordinal;  // a lambda may not capture a structured binding everywhere
    const size_t len = f.log.notes[k].at.size() - 4;
    for (size_t fixed : {size_t(0), size_t(31), len + 1, size_t(255)}) {
      if (fixed > 255 || (fixed == 255 && len >= 255)) continue;
      table.push_back({"note " + std::to_string(k) + " (code " + std::to_string(code) + ", " + std::to_string(len) +
                           " bytes) with the fixed length " + std::to_string(fixed),
                       [k, fixed](std::string& log, const Log& p) { log[p.notes[k].at[2]] = char(fixed); }});
    }
  }
  for (const Damage& d : table) {
    SCOPED_TRACE(d.name);
    expectRefused(f, openDamaged(f, d), "(17266)");
    const RunResult again = daktest::run({f.t.exe(), "db", "-C", "truncate", "bi"}, f.t.env(), "", daktest::kHangMs, f.b.dir);
    EXPECT_NE(again.status, 0);
    EXPECT_TRUE(daktest::has(all(again), "(17266)")) << all(again);
  }
  std::cout << table.size() << " damaged fixed lengths refused\n";
}

// The start cluster's header names the position just past the backout
// note (RL_PBKOUT) of a physical backout a crash left open, from which
// recovery resumes it: with no backout open it is block 0, offset 0. A
// damaged position made recovery resume a backout that was never begun,
// from wherever it pointed; from a spot before any note it backed out
// nothing, wrote its end note and returned 0 with the transaction in
// flight half kept. The note before a resumed position must be a backout
// note, else the header lied: the open refuses (3831) and changes no data
// block.
TEST(DamagedLog, ABackoutPositionThatNamesNoBackoutNoteIsRefused) {
  Fixture f;
  setUp(f, 8);
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_FALSE(f.log.clusterHeaders.empty());
  const size_t h = f.log.clusterHeaders.back();
  {
    // No backout is open in the crashed log: the header says so.
    const std::string log = daktest::fileBytes(f.crashed + "/db.b1");
    ASSERT_EQ(std::string(log, h + 64, 12), std::string(12, '\0'));
  }
  // Offsets in the header: the backout note's block (native 64 bits) at
  // 64, the offset (native 32 bits) at 72.
  const auto set = [h](size_t at, uint64_t v, size_t width) {
    return [h, at, v, width](std::string& log, const Log&) { std::memcpy(log.data() + h + at, &v, width); };
  };
  const Note& last = f.log.notes.back();
  const uint64_t lastBlock = last.at.back() / size_t(f.log.blockSize) - 1;
  const uint64_t lastEnd = last.at.back() % size_t(f.log.blockSize) + 1;
  const Note& mid = f.log.notes[f.log.notes.size() / 2];
  const uint64_t midBlock = mid.at.back() / size_t(f.log.blockSize) - 1;
  const uint64_t midEnd = mid.at.back() % size_t(f.log.blockSize) + 1;
  const std::vector<Damage> table = {
      {"offset 1 of block 0", set(72, 1, 4)},
      {"offset 128 of block 0 (the first note)", set(72, 128, 4)},
      {"offset 255 of block 0", set(72, 255, 4)},
      {"block 1, offset 0", set(64, 1, 8)},
      {"just past the log's last note", [=](std::string& log, const Log& p) {
         set(64, lastBlock, 8)(log, p);
         set(72, lastEnd, 4)(log, p);
       }},
      {"just past a note in the middle of the log", [=](std::string& log, const Log& p) {
         set(64, midBlock, 8)(log, p);
         set(72, midEnd, 4)(log, p);
       }},
  };
  for (const Damage& d : table) {
    SCOPED_TRACE(d.name);
    expectRefused(f, openDamaged(f, d), "(3831)");
  }
}

}  // namespace damagedlog
