// The process's error-handler slot: the hook through which low layers
// (the stream layer's disk-full and file-too-large cases) report a numbered
// message once the message file is open. Null until then; callers test it.
#pragma once

#include "runtime/msg/msg.h"

namespace dak {

using ErrHandler = int (*)(int number, MsgArgs args);

// Points at `msgn` once the message file has been opened; null before.
extern ErrHandler errhan;

}  // namespace dak
