// A database's collation fields from arbitrary bytes: the bytes choose the
// values of a `_Db` record image's fields 13 to 16 (each element unknown,
// empty, a value of any length, a 256-byte table, a code-page name the map
// knows or a kind and minor version), written in the record encoding, and
// the image is loaded as a connection loads it (utLangSaveTables, then
// utLangGetTbls; the map is $DAKCONV, else the build's convmap.cp, and ICU
// is the build's). A model of the fields decides whether the first step
// takes them: element 6 to 10 of field 15 holding anything (also a value
// too long to be read), a weight table of another size than 256, a version
// shorter than 2 bytes or any value longer than the reader's 4096-byte item
// must each refuse the record;
// a record taken gives the block the normalised code page and the
// collation name (up to a NUL, kept whole) and saves exactly the
// record's tables. The second step, for a Latin-1 database whose record carries
// both tables, must enter them unchanged with the record's kind and minor
// version, or refuse a kind whose routines are missing (2). Collations of
// every kind are entered, ICU ones (5) among them, whose regions hold
// arbitrary bytes; nothing may read past a buffer or call through them.
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "codepage/cpreader.h"
#include "codepage/icu.h"
#include "codepage/langtab.h"
#include "codepage/cpsettings.h"
#include "driver/dbctl.h"
#include "runtime/globals.h"

#include "fuzzsupport.h"

namespace {

using dakfuzz::check;

using dakfuzz::Input;

constexpr size_t kKept = 4096;  // the reader's item room

// One element as the model sees it: unknown, or its bytes.
using Value = std::optional<std::string>;

std::string encodeValue(const Value& v) {
  if (!v) return "\xFD";
  if (v->empty()) return "\xFE";
  if (v->size() < 230) return std::string(1, static_cast<char>(v->size())) + *v;
  return std::string("\xE6") + static_cast<char>(v->size() >> 8) + static_cast<char>(v->size() & 0xFF) + *v;
}

std::string encodeVector(const std::vector<Value>& elements) {
  std::string body;
  for (const Value& e : elements) body += encodeValue(e);
  return std::string("\xFA") + static_cast<char>(body.size() >> 8) + static_cast<char>(body.size() & 0xFF) +
         body;
}

const char* const kPages[] = {"iso8859-1", "ISO 8859-1", "ISO-Latin-1", "Codepage 850",
                              "ibm850",    "None",       "utf-8"};

// A value of the kind the next byte chooses.
Value element(Input& in, bool page, bool version) {
  const uint8_t c = in.byte();
  switch (c % 8) {
    case 0: return std::nullopt;
    case 1: return std::string();
    case 2: return in.take(in.byte());
    case 3:
      if (page) return std::string(kPages[in.byte() % 7]);
      if (version) {
        const auto kind = static_cast<char>(in.byte() % 7);
        return std::string{kind, static_cast<char>(in.byte() % 3)};
      }
      return in.take(256);
    case 4: return in.take(256);
    case 5: return in.take(kKept + 1 + in.byte());  // more than the reader keeps
    default: return page ? std::string(kPages[c % 7]) : in.take(in.byte() % 24);
  }
}

bool tooLong(const Value& v) { return v && v->size() > kKept; }

std::string normalised(const std::string& page) {
  auto is = [&](const char* s) { return ::strcasecmp(page.c_str(), s) == 0; };
  if (is("ISO 8859-1") || is("ISO-Latin-1")) return "ISO8859-1";
  if (is("Codepage 850")) return "IBM850";
  if (is("None")) return "Undefined";
  return page;
}

// A name as the block keeps it: up to its first NUL, whole.
std::string blockName(const std::string& name) { return std::string(name.c_str()); }

bool sameValue(const Value& saved, const Value& model) {
  return saved.has_value() == model.has_value() && (!saved || *saved == *model);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string map = dakfuzz::builtMapPath();
  static const bool ready = [] {
    dakfuzz::quietProcess();
    // ICU from the build tree, beside the map.
    const std::string dir = map.substr(0, map.rfind('/'));
    ::setenv("BINPATHX", dir.c_str(), 1);
    // Loaded, as in a process that already uses an ICU collation: every
    // ICU call the regions lead to is made.
    return dak::UL_init_icu(2) == 0;
  }();
  (void)ready;
  if (size > 1 << 12) return 0;
  Input in{data, size};

  // Fields 13 (two tables kept but not used), 14 (code page), 15 (ten
  // elements: the case-insensitive and case-sensitive weights, two others,
  // the version, five that must be unknown) and 16 (collation name).
  std::vector<Value> f13{element(in, false, false), element(in, false, false)};
  const Value page = element(in, true, false);
  std::vector<Value> f15;
  for (int e = 1; e <= 10; ++e) f15.push_back(element(in, false, e == 5));
  const Value coll = element(in, false, false);
  std::string image;
  for (int f = 1; f <= 12; ++f) image += "\xFE";
  image += encodeVector(f13) + encodeValue(page) + encodeVector(f15) + encodeValue(coll) + "\xFF";
  std::vector<uint8_t> exact(image.begin(), image.end());

  // What the first step must decide.
  bool refused = tooLong(f13[0]) || tooLong(f13[1]) || tooLong(page) || tooLong(coll) ||
                 tooLong(f15[0]) || tooLong(f15[1]) || tooLong(f15[4]);
  for (int e = 6; e <= 10; ++e) refused |= f15[static_cast<size_t>(e - 1)].has_value();
  for (int e : {1, 2}) refused |= f15[static_cast<size_t>(e - 1)] && f15[static_cast<size_t>(e - 1)]->size() != 256;
  refused |= f15[4] && f15[4]->size() < 2;

  dak::ccResetReader();
  dak::convMapFileName = map.c_str();
  if (dak::ccOpenConvMap() != 0) std::abort();
  dak::clientSwitchName = "iso8859-1";
  dak::xcDefault = 0;  // never the process collation
  dak::dbctl b;
  b.dbName = "fuzz";
  const int rc = dak::utLangSaveTables(0, exact.data(), 0, &b);
  if ((rc != 0) != refused) {
    std::fprintf(stderr, "dbcollrec_fuzz: save %d, model %s\n", rc, refused ? "refuses" : "takes");
    std::abort();
  }
  if (rc == 0) {
    const std::string wantPage =
        page && !page->empty() ? blockName(normalised(page->c_str())) : std::string("ISO8859-1");
    check(b.langCodePage && wantPage == b.langCodePage);
    if (coll && !coll->empty())
      check(b.langCollation && blockName(*coll) == b.langCollation);
    else
      check(!b.langCollation);
    const dak::utSavedCollation& saved = dak::utSavedTables();
    check(sameValue(saved.caseInsensitive, f15[0]) && sameValue(saved.caseSensitive, f15[1]) &&
          sameValue(saved.version, f15[4]) && sameValue(saved.extra1, f13[0]) &&
          sameValue(saved.extra2, f13[1]));

    const bool tables = f15[0] && f15[1];
    const bool latin1 = ::strcasecmp(b.langCodePage, "ISO8859-1") == 0;
    const int kind = f15[4] ? static_cast<uint8_t>((*f15[4])[0]) : 1;
    const int minor = f15[4] ? static_cast<uint8_t>((*f15[4])[1]) : 1;
    const int rc2 = dak::utLangGetTbls(&b);
    if (tables && latin1 && kind == 2) check(rc2 != 0);
    if (rc2 == 0) {
      check(b.collation != nullptr);
      if (tables && latin1 && kind != 5) {
        check(b.collation->kind == kind && b.collation->minor == minor);
        check(std::memcmp(b.collation->caseInsensitive, f15[0]->data(), 256) == 0 &&
              std::memcmp(b.collation->caseSensitive, f15[1]->data(), 256) == 0);
      }
    }
  }
  dak::utlangiEnd();
  dak::ccResetReader();
  dak::convMapFileName = nullptr;
  dak::clientSwitchName = nullptr;
  return 0;
}
