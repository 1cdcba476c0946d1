// Areas of one extent over a scratch file, put into a context's area table
// the way a benchmark's own engine side needs them.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "engine/storage/bkarea.h"

namespace benchareas {

// Loads `path` as the single extent of area `number`, of `blocks` blocks of
// `blockSize` bytes after a first block left to the extent header, and puts
// returns its descriptor for the caller to finish and put into the table.
// Aborts when the file table cannot be loaded: a benchmark has no
// meaningful result without its area.
inline dak::bkAreaDesc* putArea(dak::dsmContext* ctx, const char* path, uint8_t extentType, uint32_t number,
                                int32_t areaType, int32_t blockSize, int blockShift, int64_t blocks,
                                int openMode) {
  using namespace dak;
  bkExtentRecord rec{extentType, 0, path};
  bkAreaDesc* a = bkLoadFileTable(ctx, 1, &rec);
  if (!a) std::abort();
  a->areaNumber = number;
  a->areaType = areaType;
  a->blockSize = static_cast<uint32_t>(blockSize);
  bkExtentDesc& x = a->extents[0];
  x.blockSize = blockSize;
  x.blockShift = blockShift;
  x.extFirstOffset = blockSize;
  x.extlen = blocks * blockSize;
  x.openMode = openMode;
  return a;
}

}  // namespace benchareas
