// Leftover files of killed makers: files a process makes beside another
// under a name that carries its process id ("HEAD PID . N TAIL") and
// removes or renames before it ends. A kill in between leaves one behind;
// the next maker removes such leftovers, and nothing else.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace dak {

// The process id in `name` when it has exactly the form HEAD PID "." N
// TAIL (PID and N decimal, without sign or leading zeros, PID positive and
// both within an int); else 0.
int32_t utLeftoverPid(const char* name, std::string_view head, std::string_view tail);

// Walks the folder `dir` ("" the current one) for names of that form whose
// process is not alive here (this process's own id only with `ownMayGo`),
// regular files reached without following a link. For each, `judge` is
// called with the file open (read only) and its status, and may take a
// lock on the descriptor; the file is removed when it answers true and the
// name still names the file examined. A failure only leaves a file where
// it was.
void utRemoveLeftovers(const std::string& dir, std::string_view head, std::string_view tail, bool ownMayGo,
                       const std::function<bool(int fd, const struct stat& st)>& judge);

}  // namespace dak
