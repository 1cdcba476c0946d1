// A data block that fails its checksum on disk, met by a database in use.
// The block must reach no reader and never go back to disk: a change made
// to it would be written under a fresh checksum, and the damage could no
// longer be seen by anyone. The run that meets it ends, naming the block,
// with the area's blocks as they were; so does every later one, after the
// crash recovery the first one's end asks for.
#include "blackbox/crashsweep.h"

#include "support/oracle.h"

namespace damagedblock {

using namespace crashsweep;

// Block size and the table's row block: the first block of area 7 whose
// type is a row block (3) and whose object is the table.
constexpr int kBlock = 4096;

int64_t firstRowBlock(const std::string& file) {
  const std::string found = daktest::python(
      "import struct, sys\n"
      "b = open(sys.stdin.read().strip(), 'rb').read()\n"
      "for n in range(1, len(b) // 4096):\n"
      "    blk = b[n * 4096:(n + 1) * 4096]\n"
      "    if blk[4] == 3 and struct.unpack_from('<H', blk, 20)[0] == 3:\n"
      "        print(n); break\n",
      file);
  return found.empty() ? -1 : std::stoll(found);
}

TEST(DamagedBlock, ABlockFailingItsChecksumIsNeverUsedNorWrittenBack) {
  InstallTree t;
  // Area 7 with clusters of 8 blocks: its blocks carry checksums.
  const Base b = makeBase(t, "b .", "d \"Data\":7,32;8 .");
  ASSERT_EQ(walkIndexes(b.dir, b.desc).rows, b.rows);
  // An empty log: no note left from which a crash recovery could rebuild
  // the block.
  const RunResult truncated = daktest::run({t.exe(), "db", "-C", "truncate", "bi"}, t.env(), "", daktest::kHangMs, b.dir);
  ASSERT_EQ(truncated.status, 0) << all(truncated);
  const std::string file = b.dir + "/db_7.d1";
  const int64_t block = firstRowBlock(file);
  ASSERT_GT(block, 0);

  // One byte of the block's free space changed: the rows still read as
  // they were, only the checksum tells.
  {
    std::string bytes = daktest::fileBytes(file);
    bytes[size_t(block * kBlock + kBlock - 40)] ^= 0x21;
    writeText(file, bytes);
  }
  // The blocks after the extent's header (which a run's open stamps).
  const auto blocks = [&] { return daktest::fileBytes(file).substr(kBlock); };
  const std::string damaged = blocks();

  const std::string dbkey = std::to_string(block << 5);
  // A transaction that adds a row to the table, then a walk of its rows.
  const std::string addRow = daktest::probeOpen(b.dir, "db", {{kCore, "core"}, {b.desc, "user"}}) +
                             "txn c 1\nrow r7 3 7 1 70\nrowcreate c r7\nkey c a 10 7\nkeyadd c a 3 r7\n"
                             "txn c 65\n" +
                             daktest::probeClose();
  for (const char* run : {"a change", "a walk after the recovery", "a change again"}) {
    SCOPED_TRACE(run);
    std::string raw;
    if (std::string(run) == "a walk after the recovery") {
      const Walk w = walkIndexes(b.dir, b.desc);
      raw = w.fault;
    } else {
      daktest::runProbe(addRow, &raw);
    }
    EXPECT_NE(raw.find("msg 1 14410 " + dbkey + " "), std::string::npos) << tail(raw);
    EXPECT_NE(raw.find("msg 1 17685 " + dbkey + " 7 "),
              std::string::npos)
        << tail(raw);
    EXPECT_EQ(raw.find("txn c 65 -> 0"), std::string::npos) << tail(raw);
    EXPECT_TRUE(blocks() == damaged) << "the area's blocks changed";
  }
}

}  // namespace damagedblock
