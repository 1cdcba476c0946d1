// The synchronisation hook of the absent distributed-transaction facility,
// which every storage-manager context receives (context tag 8).
#pragma once

namespace dak {

// Does nothing; returns 0.
int enssarsy();

}  // namespace dak
