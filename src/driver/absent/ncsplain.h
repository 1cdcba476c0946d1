// The absent network-client exit: does nothing.
#pragma once

namespace dak {

// Do nothing.
void ncs_exit();

}  // namespace dak
