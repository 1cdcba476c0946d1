// Fuzz target: arbitrary bytes as an `_Area` or `_AreaExtent` row image, as
// the area load decodes them. The first byte chooses the row kind and the
// database path a "." path is resolved against; the rest is the row, in a
// heap block of exactly its size so that any read past it is caught.
// Checks: a row over 333 bytes is refused with 7108 / 7112 and nothing
// else; any other row decodes or fails cleanly without a message; a decoded
// row holds values the descriptors can take, and a decoded path is a
// NUL-terminated text that fits its room. A decoded row written back as a
// row of its own decodes to the same values (a path that names the
// database's directory by a leading "." aside: it would be resolved again).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/record/rec.h"
#include "engine/record/recfield.h"
#include "engine/storage/bkopen.h"
#include "fuzzsupport.h"

namespace {

using dakfuzz::check;

struct Context {
  dak::dsmContext* ctx = nullptr;
  dak::dbcontext db{};
  dak::dbshm pub{};
  std::vector<int> seen;
  static int keep(void* data, int, const char*, int number, const char*, char*, dak::MsgArgs) {
    static_cast<Context*>(data)->seen.push_back(number);
    return 0;
  }
  Context() {
    dak::dsmContextCreate(&ctx);
    ctx->pdbcontext = &db;
    db.pdbpub = &pub;
    dak::dsmContextSetVoidFunction(ctx, dak::DSM_TAGCONTEXT_MSGCALLBACK,
                                   reinterpret_cast<dak::dsmVoidFunction>(&keep));
    dak::dsmContextSetVoidPointer(ctx, dak::DSM_TAGCONTEXT_MSGCALLBACK_DATA, this);
  }
};

// A row of `fields` unknown fields that values are stored into.
struct Row {
  std::vector<uint8_t> buf = std::vector<uint8_t>(1024);
  uint32_t len = 0;
  explicit Row(uint16_t fields) { check(dak::recRecordNew(1, buf.data(), uint32_t(buf.size()), &len, fields, 0) == 0); }
  void longv(uint32_t n, int32_t v) {
    check(dak::recPutLONG(buf.data(), uint32_t(buf.size()), &len, n, 0, v, dak::REC_VALUE) == 0);
  }
  void text(uint32_t n, const char* v) {
    dak::recBytes b{};
    b.pbytes = reinterpret_cast<uint8_t*>(const_cast<char*>(v));
    b.length = b.size = uint32_t(std::strlen(v));
    check(dak::recPutBYTES(buf.data(), uint32_t(buf.size()), &len, n, 0, b, dak::REC_VALUE) == 0);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  dakfuzz::quietProcess();
  static Context* c = new Context;
  c->seen.clear();
  const uint8_t opt = data[0];
  const size_t len = size - 1;
  std::unique_ptr<uint8_t[]> row(new uint8_t[len ? len : 1]);
  if (len) std::memcpy(row.get(), data + 1, len);
  const int32_t length = static_cast<int32_t>(len);
  const bool tooLong = length > dak::BK_AREA_ROW_MAX;
  if (opt & 1) {
    static const char* const dbs[] = {"/data/base/db", "db", "/db.db", "./x/db"};
    dak::bkExtentRow x;
    std::memset(&x, 0xa5, sizeof x);
    const char* db = dbs[(opt >> 1) & 3];
    const int rc = dak::bkExtentRowDecode(c->ctx, row.get(), length, db, &x);
    check(rc == (tooLong ? dak::BKROW_TOO_LONG : rc));
    check(rc == dak::BKROW_OK || rc == dak::BKROW_TOO_LONG || rc == dak::BKROW_MISSING);
    check(c->seen == (tooLong ? std::vector<int>{7112} : std::vector<int>{}));
    if (rc != dak::BKROW_OK) return 0;
    const size_t n = ::strnlen(x.path, sizeof x.path);
    check(n > 0 && n < sizeof x.path);
    check(x.type != 0 && x.sizeKb >= 0);
    if (x.path[0] == '.' || n > size_t(dak::BK_EXTENT_PATH_MAX)) return 0;
    Row again(11);
    again.longv(6, x.type);
    again.longv(9, int32_t(x.sizeKb));
    again.text(10, x.path);
    dak::bkExtentRow y;
    std::memset(&y, 0x5a, sizeof y);
    check(dak::bkExtentRowDecode(c->ctx, again.buf.data(), int32_t(again.len), db, &y) == dak::BKROW_OK);
    check(y.type == x.type && y.sizeKb == x.sizeKb && std::strcmp(y.path, x.path) == 0);
  } else {
    dak::bkAreaRow a;
    std::memset(&a, 0xa5, sizeof a);
    const int rc = dak::bkAreaRowDecode(c->ctx, row.get(), length, &a);
    check(rc == (tooLong ? dak::BKROW_TOO_LONG : rc));
    check(rc == dak::BKROW_OK || rc == dak::BKROW_TOO_LONG || rc == dak::BKROW_MISSING);
    check(c->seen == (tooLong ? std::vector<int>{7108} : std::vector<int>{}));
    if (rc != dak::BKROW_OK) return 0;
    check(a.number >= 1 && a.number <= dak::DSMAREA_MAX);
    check(a.clusterSize >= 1 && a.recbits <= 15);
    // A Type II area's clusters are of the sizes an area is made with.
    check(a.version <= 1 || a.clusterSize == 8 || a.clusterSize == 64 || a.clusterSize == 512);
    Row again(11);
    again.longv(2, a.version);
    again.longv(3, a.number);
    again.longv(5, a.type);
    again.longv(7, a.attributes);
    again.longv(8, a.clusterSize);
    again.longv(10, a.recbits);
    dak::bkAreaRow b;
    std::memset(&b, 0x5a, sizeof b);
    check(dak::bkAreaRowDecode(c->ctx, again.buf.data(), int32_t(again.len), &b) == dak::BKROW_OK);
    check(b.number == a.number && b.type == a.type && b.attributes == a.attributes && b.version == a.version &&
          b.clusterSize == a.clusterSize && b.recbits == a.recbits);
  }
  return 0;
}
