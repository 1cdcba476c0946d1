// STANDIN: the session record `common` with its default settings; see
// driver/common.h for what it does not do yet.
#include "runtime/common.h"

namespace dak {

namespace {
common theCommon;
}  // namespace

common* pc = &theCommon;

}  // namespace dak
