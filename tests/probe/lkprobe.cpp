// Probe calls on the schema lock: requests and releases with the user's
// holdings after them, and the holder check.
#include "lkprobe.h"

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/record/lk.h"

namespace dak::probe {

bool runLk(const std::vector<std::string>& w, dsmContext* (*ctxOf)(const std::string&),
           std::string* out, int* rc) {
  const std::string& op = w[0];
  auto arg = [&](size_t i) -> const std::string& {
    static const std::string none;
    return i < w.size() ? w[i] : none;
  };
  if (op == "schlock") {  // C CODE
    dsmContext* c = ctxOf(arg(1));
    *rc = dblksch(c, static_cast<int>(std::stol(arg(2), nullptr, 0)));
    int32_t held = 0;
    dblkschcheck(c, &held);
    const dbshm* s = c->pdbcontext->pdbpub;
    *out = "held=" + std::to_string(held) + " share=" + std::to_string(s->schlkCount[0]) +
           " exclusive=" + std::to_string(s->schlkCount[1]);
    return true;
  }
  return false;
}

}  // namespace dak::probe
