// Test support: databases on disk. `makeTestDb` writes every file of a
// small database through the storage layer's own routines and installs the
// area list the environment open builds its area table from; a probe
// script (`smprobe mkdb`) and any gtest make one the same way.
// `TestDbConnection` connects a context to it in a private environment.
// Built as the library dak_testdb, which needs nothing but the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dak {
struct dsmConnectContext;
struct dsmContext;
struct omdesc;
struct recFieldValue;
}

namespace daktest {

// One data area of a test database. Type I (cluster size 1) extents are
// grown by the extension writer with every data block carrying its dbkey,
// blocks 1 and 2 of a data area's first extent then formatted as its area
// block and area object block (the schema area's block 1 is the master
// block); Type II extents are made and formatted by bkExtentCreateFile, the first
// one with the area's first cluster.
struct TestDbArea {
  int32_t number = 7;                // 6 the schema area, 7 and up data
  uint16_t clusterSize = 1;          // 1 Type I; 8, 64 or 512 Type II
  uint16_t recbits = 5;              // records per block, as a power of 2
  std::vector<int64_t> extentBlocks = {16};  // per extent, its header block included
  int64_t maxKb = 0;                 // the last extent's maximum size in KB (0: none)
};

// What `mkdb NAME` has always made: schema area 6 and data area 7, Type I.
std::vector<TestDbArea> typeOneAreas();
// Those and three Type II areas with room for a few clusters each: area 8
// of cluster size 8 (two extents), 9 of 64 and 10 of 512, 64 records a block.
std::vector<TestDbArea> typeTwoAreas();
// Room for rows split over many 4096-byte blocks: schema area 6, a Type I
// area 7 and a Type II area 8 of cluster size 8, 400 blocks each.
std::vector<TestDbArea> splitRowAreas();

// The file of extent `extent` (from 1) of area `area` of database `base`:
// "<base>.dN" for the schema area, "<base>_A.dN" for the others.
std::string extentPath(const std::string& base, int32_t area, int extent);

// Makes the database `base` (its path without ".db", in a directory that
// exists) of block size 1024, 2048, 4096 or 8192: the structure file with
// its control block, a before-image extent of one 16384-byte cluster, the
// areas (schema area 6 must be among them, Type I: it holds the master
// block, written closed cleanly), then installs the area list. 0, or -1
// with nothing installed. Creation dates are fixed and rise by one second
// per database made in the process, so that two databases tell their
// extents apart and messages that show the dates read the same every run.
int makeTestDb(const std::string& base, int32_t blockSize, const std::vector<TestDbArea>& areas);
// What `mkdb` makes: makeTestDb's database (its structure file grown to
// 32768 bytes, 16 blocks at least, block 2 the control area's object
// block) holding what structure create writes into a new database: the
// `_StorageObject` rows of the storage tables -67, -70, -71, -72 and their
// indexes 1025 to 1028, the keys of index 1026 (root in `mb_objectRoot`),
// an `_Area` row per area and an `_AreaExtent` row per extent in area 1
// with their indexes 1027 and 1028 (roots in the control block), and the
// feature bitmaps of a new database; the rows go through structure
// create's own writers (utilities/structure/mvrecord.h). `dbRecid` goes
// into `mb_dbrecid`, the first component of every 1026 key (create leaves
// it 0 until the schema's `_Db` row exists). 0, or -1.
int makeObjectDb(const std::string& base, int32_t blockSize, const std::vector<TestDbArea>& areas,
                 int32_t dbRecid = 0);
// The root block of a new, empty index `index` in `area` (a Type I area:
// its object block is block 2), made inside the connection's transaction:
// 0 and *root, or -1.
int makeIndexRoot(dak::dsmContext* ctx, int32_t area, int16_t index, int64_t* root);
// Index `index` of `table`: an empty root leaf in `area` under the area's
// object block, made in a transaction of its own, and its descriptor
// (unique or not, with `mode`) entered into the object cache: 0 and *out
// (when not null), or -1.
int makeTestIndex(dak::dsmContext* ctx, int16_t index, int16_t table, int32_t area, bool unique,
                  uint16_t mode, dak::omdesc* out);

// The `_StorageObject` row of object (type, number) as structure create
// writes one (fields 2 to 11 from `d` and the master block's recid; the
// limits unknown), created in the connection's transaction with its index
// 1026 key: 0 and *rowid (when not null), or -1.
int addObjectRow(dak::dsmContext* ctx, uint32_t type, int16_t number, const dak::omdesc& d,
                 int64_t* rowid = nullptr);

// Installs the area list of a database made earlier (the open forgets
// nothing, but another process or a reset list needs it again).
void installAreaList(const std::string& base, const std::vector<TestDbArea>& areas);

// Enters table `table` of `area` into the connected context's object
// cache, as the storage-object create would lay it out: in a Type I area
// the table shares the area's object block; in a Type II area it gets an
// object block of its own, the first block of a new cluster stamped with
// its number and listed in the area's object list (rows then go to blocks
// of that object). REQUIRES a transaction in a Type II area (the cluster is
// logged). 0, or -1 with nothing entered.
int makeTestTable(dak::dsmContext* ctx, int16_t table, int32_t area);

// A row of `table` whose second field holds `value`: the least image the
// record calls take as the table's row (they read its table number).
std::vector<uint8_t> valueRow(int16_t table, int32_t value);

// One entry of an index walked whole: the row it names and the row's bytes.
struct IndexRow {
  int64_t rowid;
  std::vector<uint8_t> row;
};
// Every entry of `index` of `table` in key order, each with its row, read
// through a cursor over the whole index; empty when the cursor cannot be
// made.
std::vector<IndexRow> indexRows(dak::dsmContext* ctx, int32_t table, int16_t index);
// The same within a bracket: the first `count` key components `values`
// compared with `op` (a KEY_ operator of the bracket build).
std::vector<IndexRow> indexRows(dak::dsmContext* ctx, int32_t table, int16_t index, int count,
                                const dak::recFieldValue* const* values, int op);

// A fresh directory under /tmp, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Connects a new context to the database `base` as `user`, its single
// self-service user in a private environment (`dsmUserSecureConnect` with
// `flags` and the connect context `cc`), its messages to `callback` (a
// message callback) with `data`,
// and `buffers` buffers when above 0. With `users` above 1 the environment
// has that many slots, and further users connect through copies of the
// context (`dsmContextCopy` with the database context). The context comes
// back in *ctx even when the connect is refused; the result is the
// connect's status, or -1 with *ctx null when the context could not be
// made and set.
int connectPrivateUser(const std::string& base, const char* user, uint32_t flags, void (*callback)(),
                       void* data, int32_t buffers, dak::dsmContext** ctx, int32_t users = 1,
                       dak::dsmConnectContext* cc = nullptr);

// Sets the master block's key-store bit of the database `base` (and the
// enabled bitmap's check value that counts it) on disk. 0, or -1.
int markKeyStore(const std::string& base);

// A context connected to the database `base` as its single user in a
// private environment (`dsmUserSecureConnect`), with a message callback
// that keeps the numbers of the messages it issues. Disconnected (status
// 8: the log closed cleanly) and deleted at the end unless done before.
class TestDbConnection {
 public:
  explicit TestDbConnection(const std::string& base, uint32_t flags = 0x8000);
  ~TestDbConnection();
  TestDbConnection(const TestDbConnection&) = delete;
  TestDbConnection& operator=(const TestDbConnection&) = delete;

  // The connect's status: 0 when connected.
  int status() const { return status_; }
  dak::dsmContext* ctx() const { return ctx_; }
  // Message numbers issued through the context since it was made.
  const std::vector<int>& messages() const { return messages_; }
  // Called by the message callback.
  void recordMessage(int number) { messages_.push_back(number); }
  // Ends the connection (status as `dsmUserDisconnect` takes it): its status.
  int disconnect(int status = 8);

 private:
  dak::dsmContext* ctx_ = nullptr;
  int status_ = -1;
  bool connected_ = false;
  std::vector<int> messages_;
};

// A message as a context's callback gave it: kind, number, inline format
// and the integer and text arguments in their order.
struct SeenMessage {
  int kind = 0;
  int number = 0;
  std::string format;
  std::vector<int64_t> ints;
  std::vector<std::string> texts;
};

// A database made by makeObjectDb in a scratch directory, connected through
// a TestDbConnection whose messages are kept whole in `seen`.
class ObjectDbSession {
 public:
  ObjectDbSession(int32_t blockSize, const std::vector<TestDbArea>& areas, uint32_t flags);
  virtual ~ObjectDbSession();
  ObjectDbSession(const ObjectDbSession&) = delete;
  ObjectDbSession& operator=(const ObjectDbSession&) = delete;

  bool ok() const { return made_ == 0 && conn_ && conn_->status() == 0; }
  dak::dsmContext* ctx() { return conn_->ctx(); }
  const std::string& base() const { return base_; }
  std::vector<SeenMessage> seen;

 private:
  ScratchDir dir_;
  std::string base_;
  int made_ = -1;
  std::unique_ptr<TestDbConnection> conn_;
};

}  // namespace daktest
