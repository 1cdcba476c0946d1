// Startup settings of the retry of unbuffered stream writes.
#pragma once

namespace dak {

// -wrttries: tries of an interrupted or would-block single-byte write.
extern int argwrttries;
// -wrttrypause: pause one second before each retry when set.
extern int argwrttrypause;

}  // namespace dak
