// The startup switch "-nocore": no core image is written on a fatal exit.
#pragma once

namespace dak {

extern int argnocore;

}  // namespace dak
