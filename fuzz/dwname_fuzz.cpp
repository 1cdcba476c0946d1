// Fuzz target for the names the double-write file records for extents and
// the restore's check and resolution of them. Each input is a database's
// base path, a newline, then a name (without the newline, the name alone
// against a fixed base). The name, as an entry would carry it, must be
// refused exactly when one of its steps is ".." (the standard library's
// path iteration as the model); a name that passes and starts with "./"
// must resolve inside the database's folder. The name, as an extent path
// the writer is given, must be recorded without a ".." step and resolve
// back to the same file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/storage/bkdw.h"

#include "fuzzsupport.h"

namespace {

namespace fs = std::filesystem;

bool hasParentStep(const std::string& name) {
  for (const fs::path& step : fs::path(name))
    if (step == "..") return true;
  return false;
}

// The database's folder, as the restore takes it from the base path.
fs::path folderOf(const std::string& base) {
  const size_t slash = base.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? fs::path("/") : fs::path(base.substr(0, slash));
}

fs::path whole(const fs::path& p) {
  std::error_code ec;
  const fs::path a = fs::absolute(p, ec);
  return (ec ? p : a).lexically_normal();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string base = "/db/folder/sample";
  if (const size_t nl = in.find('\n'); nl != std::string::npos) {
    base = in.substr(0, nl);
    in.erase(0, nl + 1);
  }
  // Paths are C strings on both sides: an entry holding a NUL is skipped
  // by the reader, an extent path ends at one.
  if (const size_t nul = in.find('\0'); nul != std::string::npos) in.resize(nul);
  if (const size_t nul = base.find('\0'); nul != std::string::npos) base.resize(nul);

  // The restore's side: the name as an entry recorded it.
  const bool leaves = dak::bkdwNameLeavesFolder(in);
  dakfuzz::check(leaves == hasParentStep(in));
  if (!leaves && in.rfind("./", 0) == 0) {
    const fs::path resolved = whole(dak::bkdwResolvedName(base, in));
    const fs::path inside = resolved.lexically_relative(whole(folderOf(base)));
    dakfuzz::check(!inside.empty() && *inside.begin() != "..");
  }

  // The writer's side: the name as an extent path.
  const std::string recorded = dak::bkdwRecordedName(dak::bkdwPath(base), in.c_str());
  dakfuzz::check(!dak::bkdwNameLeavesFolder(recorded));
  dakfuzz::check(whole(dak::bkdwResolvedName(base, recorded)) == whole(in));
  return 0;
}
