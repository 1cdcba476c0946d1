// Test support: independent oracles. Python's standard library answers
// questions our code must agree with (Base64, hex, dates, decimals ...).
#pragma once

#include <string>

namespace daktest {

// Runs `<interpreter> -c script` (the interpreter CMake found, by its real
// path) with `input` on its standard input and returns
// its standard output; the test fails (and "" is returned) when Python
// exits non-zero.
std::string python(const std::string& script, const std::string& input = "");

// Compares every file of folder `a` with its namesake in `b`, byte for byte
// (in database logs, lines' process and thread ids masked): one line per
// difference (the names, or a file and its first differing byte), then
// "compared NAMES\n".
std::string compareFolders(const std::string& a, const std::string& b);

// Lower-case hex of bytes, for comparing binary results in messages.
std::string hexOf(const std::string& bytes);

}  // namespace daktest
