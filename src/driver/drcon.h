// The connect of every listed database: each control block of the list in
// turn is checked and connected through the schema cache.
#pragma once

#include <cstdint>

namespace dak {

// Takes the blocks off the list one by one, skipping blocks without a
// database name and the placeholder "QUORVANE OID"; a block whose options
// are invalid is freed and stops the connect. 0 when every block
// connected, 1 otherwise.
int drcon(const char* userName, uint32_t openMode, int connectFlag);

}  // namespace dak
