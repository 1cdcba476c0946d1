// The open-file name registry of the message layer: the file layer enters
// every descriptor it opens with its path and removes it at close, so error
// lines can name the file behind a descriptor.
#pragma once

namespace dak {

inline constexpr int FILEID_REGISTER = 1;
inline constexpr int FILEID_REMOVE = 2;
inline constexpr int FILEID_RESET = -1;

// Operation 1 registers `name` for `fd` (replacing an older name), 2 removes
// `fd`, -1 forgets every entry. Returns 0.
int drFileIDTable(int op, int fd, const char* name);
// The name registered for `fd`, or null. Valid until the entry changes.
const char* drFileIDGetName(int fd);

}  // namespace dak
