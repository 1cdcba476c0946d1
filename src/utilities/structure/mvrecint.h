// What the schema-record routines share inside this folder: the keys of
// the system indexes, the table descriptors they read and write through,
// the control block and master block, and the in-service counter.
#pragma once

#include <cstdint>

#include "engine/index/keyformat.h"
#include "engine/index/syskeys.h"
#include "engine/env/dbsvc.h"
#include "engine/index/syskeys.h"
#include "engine/record/om.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

struct dsmContext;

// The connected database's master block in memory, null when none.
MSTRBLK* mvMasterBlock(dsmContext* ctx);

// A descriptor of schema table `table` stored in `area`: the cached one,
// else one made for reading and writing without the cache. False when
// neither can be had.
bool mvTableDesc(dsmContext* ctx, int32_t table, int32_t area, omdesc* d);

// A copy of the control block (block 1 of area 1) as the buffer pool holds
// it; image() is null when it cannot be read.
class mvControlBlock {
 public:
  explicit mvControlBlock(dsmContext* ctx);
  const uint8_t* image() const { return ok_ ? bytes_ : nullptr; }

 private:
  uint8_t bytes_[288];
  bool ok_ = false;
};

// The root of index 1027 or 1028 recorded in a control-block image.
int64_t mvControlRoot(const uint8_t* controlBlock, int16_t index);

}  // namespace dak
