// Fuzz target for schema definition text: each input is a definition
// file's contents, parsed for core and user tables alike. A parse ends
// with 0 or -1; a refusal names a line of the input and leaves the set
// empty; an accepted set is consistent (components inside the array, each
// naming a field of its table, positions dense from 2 to the field count).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzzsupport.h"
#include "schema/schdef.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dakfuzz::quietProcess();
  const char* text = reinterpret_cast<const char*>(data);
  dak::schDefSet set;
  dak::schDefError err;
  const int rc = dak::schDefParse(text, size, "fuzz", dak::SCHDEF_CORE | dak::SCHDEF_USER, &set, &err);
  dakfuzz::check(rc == 0 || rc == -1);
  if (rc != 0) {
    size_t lines = 1;
    for (size_t i = 0; i < size; ++i) lines += data[i] == '\n';
    dakfuzz::check(err.line >= 0 && size_t(err.line) <= lines && !err.reason.empty());
    dakfuzz::check(set.files.empty() && set.fields.empty() && set.indexes.empty() &&
                   set.components.empty());
    return 0;
  }
  for (size_t t = 0; t < set.files.size(); ++t) {
    std::vector<char> seen(size_t(set.files[t].fieldCount) + 1, 0);
    for (const dak::schFieldDef& f : set.fields) {
      if (f.tableRow != int(t)) continue;
      dakfuzz::check(f.position >= 2 && f.position <= set.files[t].fieldCount && !seen[size_t(f.position)]);
      seen[size_t(f.position)] = 1;
    }
  }
  for (const dak::schIndexDef& x : set.indexes) {
    dakfuzz::check(x.componentCount > 0 &&
                   size_t(x.firstComponent) + size_t(x.componentCount) <= set.components.size());
    for (int i = 0; i < x.componentCount; ++i) {
      const dak::schIndexCompDef& c = set.components[size_t(x.firstComponent + i)];
      dakfuzz::check(set.findField(x.tableRow, c.fieldName) >= 0);
    }
  }
  return 0;
}
