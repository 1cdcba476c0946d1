// Block I/O as the driver's master-block inspection reaches it: the
// descriptor of an area's extent and the read of the master block.
#pragma once

#include <cstdint>

#include "engine/storage/mstrblk.h"

namespace dak {

struct dsmContext;
struct dbcontext;

// The open descriptor of the first data extent of the database, or -1.
int bkioGetFd(dsmContext* ctx, dbcontext* e);
// Reads the master block from `fd` into `mb`: 0, or non-zero after a
// message.
int bkReadMasterBlock(dsmContext* ctx, int fd, MSTRBLK* mb);

}  // namespace dak
