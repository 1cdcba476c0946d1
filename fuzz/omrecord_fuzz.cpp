// Fuzz target: arbitrary bytes as a storage-object row, decoded into an
// object descriptor. The first byte chooses the database block size, the
// connection's user type and which outputs are asked for; the rest is the
// row, in a heap block of exactly its size so that any read past it is
// caught. Checks: the answer is 0 with no message, or -1 with one message:
// 7137 for a row over 256 bytes, 7138 for missing fields or a number or
// associate wider than 16 bits. The number alone is decoded whenever the
// whole row is, and the same; a decoded descriptor keeps the limits and the
// index mode the rules give.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/record/om.h"
#include "fuzzsupport.h"

namespace {

using dakfuzz::check;

struct Context {
  dak::dsmContext* ctx = nullptr;
  dak::dbcontext db{};
  dak::dbshm pub{};
  dak::usrctl slot{};
  std::vector<int> seen;
  static int keep(void* data, int, const char*, int number, const char*, char*, dak::MsgArgs) {
    static_cast<Context*>(data)->seen.push_back(number);
    return 0;
  }
  Context() {
    dak::dsmContextCreate(&ctx);
    ctx->pdbcontext = &db;
    db.pdbpub = &pub;
    ctx->pusrctl = &slot;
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
  const uint8_t opt = data[0];
  c->pub.blockSize = static_cast<int16_t>(1024 << (opt & 3));
  c->slot.uc_usertype = (opt & 4) ? 0x1200 : 0;
  const size_t len = size - 1;
  std::unique_ptr<uint8_t[]> row(new uint8_t[len ? len : 1]);
  if (len) std::memcpy(row.get(), data + 1, len);
  dak::omdesc d;
  std::memset(&d, 0xa5, sizeof d);
  int16_t number = 0;
  uint32_t type = 0xdeadbeef;
  const bool wantDesc = !(opt & 8);
  c->seen.clear();
  const int rc = dak::omDecodeObjectRecord(c->ctx, row.get(), static_cast<int32_t>(len),
                                           wantDesc ? &d : nullptr, (opt & 16) ? nullptr : &number,
                                           (opt & 32) ? nullptr : &type);
  check(rc == 0 || rc == -1);
  if (len > 256) check(rc == -1);
  check(c->seen == (rc == 0 ? std::vector<int>{} : std::vector<int>{len > 256 ? 7137 : 7138}));
  // The number alone: read from the same field, whatever else is asked.
  int16_t alone = 0;
  c->seen.clear();
  const int rcAlone = dak::omDecodeObjectRecord(c->ctx, row.get(), static_cast<int32_t>(len), nullptr,
                                                &alone, nullptr);
  check(rcAlone == 0 || rcAlone == -1);
  check(c->seen == (rcAlone == 0 ? std::vector<int>{} : std::vector<int>{len > 256 ? 7137 : 7138}));
  if (rc == 0) check(rcAlone == 0 && (opt & 16 || number == alone));
  if (rc != 0 || !wantDesc) return 0;
  check(d.objectNumber == alone);
  const bool large = c->pub.blockSize > 1024;
  check(d.createLimit != 0 && d.tossLimit != 0);
  if (opt & 4) {
    check(d.createLimit == (large ? 150 : 75) && d.tossLimit == (large ? 300 : 150));
  }
  if (!(opt & 32)) {
    const bool inactive = type == dak::OM_INDEX && (d.objectAttributes & dak::OM_ATTR_INACTIVE);
    check(d.mode == (inactive ? 1 : 0));
  }
  check(d.pad == 0);
  return 0;
}
