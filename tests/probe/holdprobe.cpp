// `hold [SECONDS]`: prints "holding <pid>" at once (the line is flushed, so
// a test reading the probe's output knows the state is reached) and sleeps
// SECONDS (default 600) before the script goes on. A test that kills the
// probe meanwhile leaves the database as a crash does.
#include "holdprobe.h"

#include <unistd.h>

#include <iostream>

namespace dak::probe {

bool runHold(const std::vector<std::string>& w, std::string* out, int* rc) {
  if (w.empty() || w[0] != "hold") return false;
  const long seconds = w.size() > 1 ? std::stol(w[1]) : 600;
  std::cout << " holding " << ::getpid() << "\n" << std::flush;
  for (long left = seconds; left > 0;) left = static_cast<long>(::sleep(static_cast<unsigned>(left)));
  *out = "held";
  *rc = 0;
  return true;
}

}  // namespace dak::probe
