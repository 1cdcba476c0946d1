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

// Lower-case hex of bytes, for comparing binary results in messages.
std::string hexOf(const std::string& bytes);

}  // namespace daktest
