// STANDIN: the error-handler slot before the message-file opener exists;
// nothing sets it yet, so the hook stays null and callers skip it.
#include "runtime/msg/errhan.h"

namespace dak {

ErrHandler errhan = nullptr;

}  // namespace dak
