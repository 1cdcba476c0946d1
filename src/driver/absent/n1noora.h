// The absent Oracle data server: its start answers 0; its record fetch
// reports that it is not available (message 1424).
#pragma once

namespace dak {

// Answer 0.
int orabgn();

// Reports message 1424 with its own name.
void orarmget();  // message 1424 with its name

}  // namespace dak
