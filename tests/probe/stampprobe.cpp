// Probe calls on the master block's schema time stamp, minor version and
// version number through the storage-manager API, with the stamps' clock
// held still so that a script's output is the same every run.
#include "stampprobe.h"

#include <string>

#include "engine/api/dsmstamp.h"
#include "engine/storage/bkspace.h"

namespace dak::probe {

namespace {

int64_t heldSecond = 0;
int64_t heldClock() { return heldSecond; }
int64_t (*const realClock)() = bkStampClock;

int64_t num(const std::string& s) { return std::stoll(s, nullptr, 0); }

}  // namespace

bool runStamp(const std::vector<std::string>& w, dsmContext* (*ctxOf)(const std::string&),
              std::string* out, int* rc) {
  const std::string& op = w[0];
  auto arg = [&](size_t i) -> const std::string& {
    static const std::string none;
    return i < w.size() ? w[i] : none;
  };
  if (op == "stampclock") {  // SECONDS|real
    if (arg(1) == "real") {
      bkStampClock = realClock;
    } else {
      heldSecond = num(arg(1));
      bkStampClock = &heldClock;
    }
    *rc = 0;
    return true;
  }
  if (op == "stamp") {  // C get|put [VALUE]|put2|check KNOWN|checknull
    dsmContext* c = ctxOf(arg(1));
    uint32_t stamp = 0;
    if (arg(2) == "get") {
      *rc = dsmSchemaGetStamp(c, &stamp);
    } else if (arg(2) == "put") {
      *rc = dsmSchemaPutStamp(c, uint32_t(w.size() > 3 ? num(arg(3)) : 0));
      return true;
    } else if (arg(2) == "put2") {
      *rc = dsmSchemaPutStamp2(c, &stamp);
    } else if (arg(2) == "check" || arg(2) == "checknull") {
      const uint32_t known = uint32_t(num(arg(3)));
      int unchanged = -1;
      *rc = dsmStampCheckAndGet(c, arg(2) == "check" ? &known : nullptr, &stamp, &unchanged);
      *out = "unchanged=" + std::to_string(unchanged) + " stamp=" + std::to_string(stamp);
      return true;
    } else {
      *rc = -99999;
      return true;
    }
    *out = "stamp=" + std::to_string(stamp);
    return true;
  }
  if (op == "minorvers") {  // C get|put VALUE
    dsmContext* c = ctxOf(arg(1));
    if (arg(2) == "put") {
      *rc = dsmPutMinorVers(c, int32_t(num(arg(3))));
      return true;
    }
    int32_t value = 0;
    *rc = dsmGetMinorVers(c, &value);
    *out = "minor=" + std::to_string(value);
    return true;
  }
  if (op == "versnum") {  // C
    uint16_t value = 0;
    *rc = dsmGetVersNum(ctxOf(arg(1)), &value);
    *out = "version=" + std::to_string(value);
    return true;
  }
  return false;
}

}  // namespace dak::probe
