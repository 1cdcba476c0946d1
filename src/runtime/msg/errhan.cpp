// The process's error-handler slot: null until the message file opens
// (msgOpen points it at msgn); callers skip it while it is null.
#include "runtime/msg/errhan.h"

namespace dak {

ErrHandler errhan = nullptr;

}  // namespace dak
