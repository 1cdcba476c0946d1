// Fuzz target: arbitrary bytes as a storage-object row, decoded into an
// object descriptor. The first byte chooses the database block size, the
// connection's user type and which outputs are asked for; the rest is the
// row, in a heap block of exactly its size so that any read past it is
// caught. Checks: the answer is 0 or -1 (7137 for a row over 256 bytes,
// 7138 for missing fields), and a decoded descriptor keeps the limits and
// the index mode the rules give.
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
  Context() {
    dak::dsmContextCreate(&ctx);
    ctx->pdbcontext = &db;
    db.pdbpub = &pub;
    ctx->pusrctl = &slot;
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
  const int rc = dak::omDecodeObjectRecord(c->ctx, row.get(), static_cast<int32_t>(len),
                                           wantDesc ? &d : nullptr, (opt & 16) ? nullptr : &number,
                                           (opt & 32) ? nullptr : &type);
  check(rc == 0 || rc == -1);
  if (len > 256) check(rc == -1);
  if (rc != 0 || !wantDesc) return 0;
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
