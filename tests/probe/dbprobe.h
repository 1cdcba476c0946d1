// The probe's calls on a database on disk (dbprobe.cpp): `mkdb` and the
// damage done to its files, connect and disconnect with their connect
// contexts, the user calls and the pass-phrase records.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace dak {
struct dsmContext;
}

namespace dak::probe {

// Runs call `w` when it is one of these: true, with its status in `rc` and
// the words to print in `out`; false for any other call. `context` finds a
// context by its script name (null for "null" or an unknown one);
// `scratch` is the probe's scratch directory, made here when empty;
// `lineBreak` ends the call's open line before a line of its own.
bool runDb(const std::vector<std::string>& w, std::string* out, int* rc,
           const std::function<dsmContext*(const std::string&)>& context, std::string* scratch,
           const std::function<void()>& lineBreak);

}  // namespace dak::probe
