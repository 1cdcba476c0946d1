// The session record `common` of the process, with its default settings.
#include "runtime/common.h"

namespace dak {

namespace {
common theCommon;
}  // namespace

common* pc = &theCommon;

}  // namespace dak
