// Fuzz target: arbitrary bytes as an `_Area` or `_AreaExtent` row image, as
// the area load decodes them. The first byte chooses the row kind and the
// database path a "." path is resolved against; the rest is the row, in a
// heap block of exactly its size so that any read past it is caught.
// Checks: a row over 333 bytes is refused with 7108 / 7112 and nothing
// else; any other row decodes or fails cleanly without a message; a decoded
// row holds values the descriptors can take, and a decoded path is a
// NUL-terminated text that fits its room.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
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
  }
  return 0;
}
