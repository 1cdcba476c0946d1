// Positioned writes that fail, for tests of what a failed or short write
// leaves behind.
#pragma once

#include <sys/types.h>

namespace daktest {

// Installs a utIo.pwrite whose writes from byte `from` on fail with `err`;
// with `halfFirst`, the first of them writes half of what it was asked and
// only the later ones fail. Writes before `from` go through. utIoReset()
// puts the real one back.
void failPwritesFrom(off_t from, bool halfFirst, int err);

}  // namespace daktest
