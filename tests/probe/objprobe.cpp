// The probe's calls on storage-object rows: an object's row found through
// index 1026 (`omGet`, `omGetObjectRowId`) and the number a new object
// would get (`omGetNewObjectNumber`).
#include "objprobe.h"

#include "engine/api/dsmcontext.h"
#include "engine/record/om.h"

namespace dak::probe {

namespace {

int32_t num(const std::string& s) { return static_cast<int32_t>(std::stoll(s, nullptr, 0)); }

uint32_t typeOf(const std::string& s) {
  if (s == "table") return OM_TABLE;
  if (s == "index") return OM_INDEX;
  if (s == "lob") return OM_LOB;
  return uint32_t(num(s));
}

}  // namespace

bool runObj(const std::vector<std::string>& w, dsmContext* (*ctxOf)(const std::string&),
            std::string* out, int* rc) {
  auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
  const std::string& op = w[0];
  if (op == "objrow") {  // C TYPE NUMBER
    dsmContext* c = ctxOf(arg(1));
    omdesc d{};
    int64_t rowid = 0;
    *rc = omGet(c, typeOf(arg(2)), num(arg(3)), &d);
    if (*rc == 0 && omGetObjectRowId(c, typeOf(arg(2)), num(arg(3)), &rowid) != 0) rowid = -1;
    if (*rc == 0)
      *out = "rowid=" + std::to_string(rowid) + " area=" + std::to_string(d.area) +
             " block=" + std::to_string(d.objectBlock) + " root=" + std::to_string(d.objectRoot) +
             " attrib=" + std::to_string(d.objectAttributes) + " assoc=" +
             std::to_string(d.objectAssociateType) + "/" + std::to_string(d.objectAssociate);
    return true;
  }
  if (op == "newnumber") {  // C TYPE
    int32_t n = 0;
    *rc = omGetNewObjectNumber(ctxOf(arg(1)), typeOf(arg(2)), &n);
    if (*rc == 0) *out = "number=" + std::to_string(n);
    return true;
  }
  return false;
}

}  // namespace dak::probe
