// Arbitrary bytes as a compiled collation file ("dakcoll.dat"), read by the
// V6 collation loader through DAKCOLL for a database of code page
// iso8859-1 in an iso8859-1 process. Nothing may read out of bounds, and a
// load that succeeds must hold the file's two weight tables (at the header
// length + 512; weight 254 read as 0 when header byte 3 is set; version 2
// when header byte 4 is set, else 1), and a file that holds them whole
// must load, unless it asks for user sort routines that do not start.
// The map is DAKCONV, else the one built beside the fuzz targets.
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codepage/cpreader.h"
#include "codepage/langtab.h"
#include "driver/options/argglobals.h"
#include "driver/dbctl.h"
#include "runtime/msg/msgout.h"
#include "runtime/globals.h"

#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string map = dakfuzz::builtMapPath();
  static const std::string file = [] {
    dakfuzz::quietProcess();
    std::string path = dakfuzz::scratchFile("dakcollfuzz");
    setenv("DAKCOLL", path.c_str(), 1);
    return path;
  }();
  if (size > 1 << 16) return 0;
  if (!dakfuzz::writeInput(file, data, size)) return 0;

  // Every load enters its tables as a new collation: start from a fresh
  // reader each time.
  dak::ccResetReader();
  dak::convMapFileName = map.c_str();
  if (dak::ccOpenConvMap() != 0) std::abort();
  dak::clientSwitchName = "iso8859-1";
  dak::xcDefault = 0;  // never the process collation
  dak::dbctl b;
  b.dbName = "fuzz";
  b.langCodePage = "iso8859-1";
  // A file whose header reads and names format 7, and whose two tables
  // lie whole inside it, loads; any other is refused. Header byte 4 asks
  // for the user's own sort routines as well (version 2): a load whose
  // routines do not start is refused with 4712, the file read whole.
  const size_t at = size < 6 ? 0 : ((size_t{data[0]} << 8) | data[1]) + 512;
  const bool whole = size >= 6 && data[2] == 7 && size >= at + 512;
  dakfuzz::lastDiscarded[0] = '\0';
  const int rc = dak::utOldLangi(3, &b);
  const bool noRoutines =
      rc != 0 && whole && data[4] && std::strstr(dakfuzz::lastDiscarded, "(4712)");
  if ((rc == 0) != whole && !noRoutines) {
    std::fprintf(stderr, "fuzz: load %d, last message: %s\n", rc, dakfuzz::lastDiscarded);
    std::abort();
  }
  if (rc == 0) {
    // Header byte 4 marks the second table version.
    if (!b.collation || b.collation->kind != (data[4] ? 2 : 1) || b.collation->minor != 1)
      std::abort();
    for (size_t n = 0; n < 256; ++n) {
      auto weight = [&](uint8_t v) { return data[3] && v == 254 ? 0 : v; };
      if (b.collation->caseInsensitive[n] != weight(data[at + n]) ||
          b.collation->caseSensitive[n] != weight(data[at + 256 + n]))
        std::abort();
    }
  }
  dak::utlangiEnd();
  dak::ccResetReader();
  dak::convMapFileName = nullptr;
  dak::clientSwitchName = nullptr;
  return 0;
}
