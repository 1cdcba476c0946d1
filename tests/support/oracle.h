// Test support: independent oracles. Python's standard library answers
// questions our code must agree with (Base64, hex, dates, decimals ...).
#pragma once

#include <string>

namespace daktest {

// Runs `python3 -c script` with `input` on its standard input and returns
// its standard output; the test fails (and "" is returned) when Python
// exits non-zero.
std::string python(const std::string& script, const std::string& input = "");

// Lower-case hex of bytes, for comparing binary results in messages.
std::string hexOf(const std::string& bytes);

}  // namespace daktest
