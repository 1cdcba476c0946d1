// Entry points of features this program does not carry. Each keeps the
// interface its callers expect and does nothing.
#pragma once

namespace dak {

// The statistics report of the interactive statistics mode.
void crstats();

}  // namespace dak
