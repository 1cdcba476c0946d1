// The process code pages: `ccSetUp` turns the code-page options into the
// internal, stream, log, terminal and print code pages with their
// conversions, the process attribute record, case tables and collation;
// the known code-page names; the double-byte warning; and the reset used
// by tests.
#include <strings.h>

#include <cstring>
#include <vector>

#include "codepage/convmap.h"
#include "codepage/cpbuild.h"
#include "codepage/cpreader.h"
#include "codepage/icu.h"
#include "codepage/msgtext.h"
#include "codepage/unicode.h"
#include "runtime/msg/msg.h"
#include "runtime/msg/msgout.h"
#include "runtime/startopts.h"
#include "codepage/cpsettings.h"
#include "runtime/strcase.h"

namespace dak {

ccConvHandle pCharToStreamCcTable = nullptr;
ccConvHandle pStreamToCharCcTable = nullptr;
ccConvHandle pCcTableForStdin = nullptr;
ccConvHandle pCcTableForStdout = nullptr;
ccConvHandle pCharToNativeCcTable = nullptr;
ccConvHandle pNativeToCharCcTable = nullptr;
const collMaps* pGlobCollMaps = nullptr;

void ccResetReaderState();  // cpreader.cpp

// The capability word the double-byte warning asks about: bit 0, the
// internationalised capitalisation of multi-byte text, is present here.
int32_t ccCapabilityWord = 1;

namespace {

constexpr const char* kKnownCodePages[] = {
    "709", "708", "721", "711", "786", "714", "710", "720", "ISO8859-1", "ISO8859-2",
    "ISO8859-5", "ISO8859-8", "ISO8859-15", "ROMAN-8", "MAZOVIA", "KOI8-R", "IBM850",
    "IBM851", "IBM852", "IBM857", "IBM858", "IBM861", "IBM862", "IBM866", "IBM437",
    "IBM037", "IBM278", "IBM500", "IBM297", "IBM273", "IBM277", "IBM284", "1250", "1251",
    "1252", "1253", "1254", "1256", "1257", "SHIFT-JIS", "EUCJIS", "KSC5601", "BIG-5",
    "GB2312", "CP949", "CP1361", "CP950", "CP936", "620-2533", "UTF-8", "UCS2"};

// The operating system's character set, as a map name.
constexpr const char* kNativeCharset = "ISO8859-1";

const char* orDefault(const char* v, const char* def) { return v && *v ? v : def; }

bool same(const char* a, const char* b) { return ::strcasecmp(a, b) == 0; }

constexpr int kMsgTempdirTooLong = 17726;
constexpr int kMsgTempdirNotConverted = 17982;

// Converts the temporary directory from the native to the internal page.
// Its bytes may grow (a Latin-1 letter is two bytes of UTF-8): one that no
// longer fits was refused without a word. The output has room for the
// worst growth, so a failed conversion is the input's fault, not the room's,
// and is named as such.
int convertTempdir() {
  if (!pNativeToCharCcTable || !tempdir[0]) return 0;
  const int32_t len = static_cast<int32_t>(std::strlen(tempdir)) + 1;
  std::vector<char> out(static_cast<size_t>(4 * len + 4), '\0');
  int32_t n = 0;
  const int16_t rc = ccConvertBytes(reinterpret_cast<uint8_t*>(out.data()),
                                    static_cast<int32_t>(out.size() - 1),
                                    reinterpret_cast<const uint8_t*>(tempdir), len,
                                    pNativeToCharCcTable, &n);
  if (rc != 0 && rc != -2) {
    msgn(kMsgTempdirNotConverted, {kNativeCharset, clientSwitchName});
    return 1;
  }
  const size_t converted = std::strlen(out.data());
  if (converted >= static_cast<size_t>(kTempdirSize)) {
    msgn(kMsgTempdirTooLong, {clientSwitchName, kTempdirSize - 1});
    return 1;
  }
  std::memcpy(tempdir, out.data(), converted + 1);
  return 0;
}

}  // namespace

int ccKnownCodePage(const char* name) {
  if (!name) return 0;
  for (const char* k : kKnownCodePages)
    if (std::strcmp(k, name) == 0) return 1;
  return 0;
}

// True when the map's attribute record for `name` marks a page of two- or
// four-byte units (UTF-16, UCS-2, UTF-32): text in it holds zero bytes, so
// it cannot be the page of the process's NUL-terminated strings. A page the
// map does not list is left to the lookups below, which name it.
bool wideCodePage(const char* name) {
  const cpAttrib* attr = ccListedAttrib(name);
  return attr && (attr->flags & (CP_UTF16 | CP_UCS4)) != 0;
}

// True when the open map names `name` as a code page: the source or target
// of a conversion, or the owner of an attribute table. "UNDEFINED" (any
// case) is the spelling of no code page: no conversion is made to or from
// it. The map keeps 19 characters of a name, so a longer one is never
// listed, even where its first 19 characters are.
bool mapNamesCodePage(const char* name) {
  if (same(name, "UNDEFINED")) return true;
  if (std::strlen(name) > static_cast<size_t>(kCmNameMax)) return false;
  char upper[256];
  capscop(upper, name);
  int count = 0;
  const ccTocEntry* toc = ccTocEntries(&count);
  for (int i = 0; toc && i < count; ++i) {
    const ccTocEntry& e = toc[i];
    if (e.type != 1 && e.type != 2) continue;
    if (std::strcmp(e.source, upper) == 0) return true;
    if (e.type == 1 && std::strcmp(e.target, upper) == 0) return true;
  }
  return false;
}

// The code pages the options name, checked before anything is converted:
// a name the map does not know is refused with the option that gave it
// (a log or r-code page was otherwise never looked at, or looked at only
// to say that texts stay unconverted), and a page of two- or four-byte
// units cannot be the page of a stream, the terminal, the log or the
// printer, whose texts are NUL-terminated bytes. Defaults count as given by
// the option they default from.
int checkOptionPages(const char* map) {
  struct Named {
    const char* option;
    const char* name;
    bool textPage;  // carries the process's texts
  } const pages[] = {
      {orDefault(clientSwitchOption, "-cpinternal"), clientSwitchName, true},
      {orDefault(streamSwitchOption, "-cpstream"), streamSwitchName, true},
      {"-cplog", cplogSwitchName, true},       {"-cpterm", cptermCodePageName, true},
      {"-cpprint", cpprintCodePageName, true}, {"-cprcodein", rcodeInSwitch, false},
      {"-cprcodeout", rcodeOutSwitch, false},
  };
  for (const Named& p : pages) {
    if (!p.name) continue;  // not given, and no default
    if (!mapNamesCodePage(p.name)) {
      msgn(17700, {p.name, p.option, map});
      return 1;
    }
  }
  for (const Named& p : pages) {
    if (!p.name || !p.textPage || p.name == clientSwitchName) continue;
    if (wideCodePage(p.name)) {
      msgn(17701, {p.name, p.option});
      return 1;
    }
  }
  return 0;
}

int ccSetUp() {
  if (ccOpenConvMap() != 0) return 1;
  // The message layer checks its text and log conversions through the map.
  // The message layer converts its texts through the map.
  ccInstallMessageConversions();
  const char* map = ccConvMapName();
  clientSwitchName = orDefault(clientSwitchName, "iso8859-1");
  streamSwitchName = orDefault(streamSwitchName, "ibm850");
  cpCaseName = orDefault(cpCaseName, "basic");
  xcCollationName = orDefault(xcCollationName, "basic");
  if (::strcasestr(streamSwitchName, "7-BIT")) {
    msgn(2825, {streamSwitchName});
    msgn(2830);
    streamSwitchName = "ISO8859-1";
  }
  cplogSwitchName = orDefault(cplogSwitchName, streamSwitchName);
  cptermCodePageName = orDefault(cptermCodePageName, streamSwitchName);
  cpprintCodePageName = orDefault(cpprintCodePageName, streamSwitchName);
  // Checked before the message layer takes the page: its texts converted
  // into it would end at the first zero byte, and the refusal itself came
  // out as a lone "%".
  if (wideCodePage(clientSwitchName)) {
    msgn(17686, {clientSwitchName});
    return 1;
  }
  if (checkOptionPages(map) != 0) return 1;
  msgSetData(4, clientSwitchName);
  msgSetData(6, cplogSwitchName);

  const char* internal = clientSwitchName;
  if (ccGetConvTablePtr(internal, streamSwitchName, 0, &pCharToStreamCcTable) != 0) {
    msgn(1535, {internal, streamSwitchName});
    msgn(1546, {map});
    return 1;
  }
  if (ccGetConvTablePtr(streamSwitchName, internal, 0, &pStreamToCharCcTable) != 0) {
    msgn(1535, {internal, streamSwitchName});
    msgn(1547, {map});
    return 1;
  }
  if (ccGetConvTablePtr(cptermCodePageName, internal, 0, &pCcTableForStdin) != 0 ||
      ccGetConvTablePtr(internal, cptermCodePageName, 0, &pCcTableForStdout) != 0) {
    msgn(1548, {internal, cptermCodePageName});
    msgn(1556, {map});
    return 1;
  }
  msgSetTermConv(pCcTableForStdout);
  ccConvHandle print = nullptr;
  if (ccGetConvTablePtr(internal, cpprintCodePageName, 0, &print) != 0) {
    msgn(2821, {internal, cpprintCodePageName});
    msgn(2840, {map});
    return 1;
  }

  const cpAttrib* attr = nullptr;
  if (ccGetAttribStructPtr(internal, &attr) != 0) return 1;
  cpSetSession(attr);

  if (isAsian) {
    if (!same(internal, "UNDEFINED") && !same(streamSwitchName, "UNDEFINED") &&
        !same(internal, streamSwitchName)) {
      msgn(1535, {internal, streamSwitchName});
      msgn(5319);
    }
    if (!same(internal, "UNDEFINED") && !same(cpprintCodePageName, "UNDEFINED") &&
        !same(internal, cpprintCodePageName)) {
      msgn(2821, {internal, cpprintCodePageName});
      msgn(5319);
    }
  }

  // The map keeps 19 characters of a name: a longer case table or
  // collation is none of its, and is named whole. The lookups cut it, so
  // the refusal named, and the map could answer for, another name. An
  // ICU collation is named to ICU as spelled.
  char upperInternal[256];
  capscop(upperInternal, internal);
  if (std::strlen(cpCaseName) > static_cast<size_t>(kCmNameMax)) {
    msgn(1038, {upperInternal, cpCaseName, map});
    return 1;
  }
  if (std::strlen(xcCollationName) > static_cast<size_t>(kCmNameMax) &&
      ::strncasecmp(xcCollationName, "ICU-", 4) != 0) {
    msgn(1043, {upperInternal, xcCollationName, map});
    return 1;
  }
  const void* caseMaps = nullptr;
  if (ccGetCaseStructPtr(internal, cpCaseName, &caseMaps) != 0) return 1;
  if (same(internal, "UTF-8")) {
    pGlobCaseMaps = static_cast<ucCaseMaps>(caseMaps);
  } else {
    const auto* t = static_cast<const ccCaseTable*>(caseMaps);
    GlobalUptable = t->upper;
    GlobalDntable = t->lower;
  }

  collMaps* coll = nullptr;
  if (ccGetCollStructPtr(internal, xcCollationName, &coll) != 0) return 1;
  pGlobCollMaps = coll;

  if (same(internal, "UTF-8") && ccKnownCodePage(kNativeCharset)) {
    ccGetConvTablePtr(internal, kNativeCharset, CC_QUIET, &pCharToNativeCcTable);
    ccGetConvTablePtr(kNativeCharset, internal, CC_QUIET, &pNativeToCharCcTable);
    if (convertTempdir() != 0) return 1;
  }
  return 0;
}

int16_t ccNeedDBEWarning(int issue, char* name) {
  const char* internal = orDefault(clientSwitchName, "iso8859-1");
  if (name) {
    std::strncpy(name, internal, 20);
    name[20] = '\0';
  }
  if (!isDbcs) return 0;
  if (!utI18NCap(ccCapabilityWord)) {
    if (issue & 1) msgn(3624, {internal});
    return 3624;
  }
  if (argbatch || argnoutf8warning || argwsys || argweb || argucc || !same(internal, "UTF-8"))
    return 0;
  if (issue & 1) msgn(11994);
  return 11994;
}

void ccResetReader() {
  ccResetReaderState();
  // Objects built from the reader's tables go with them.
  ccResetBuilders();
  ccResetUtf8Tables();
  ccIcuResetTables();
  pCharToStreamCcTable = pStreamToCharCcTable = nullptr;
  pCcTableForStdin = pCcTableForStdout = nullptr;
  msgForgetConversions();  // the message layer's handles went with the reader
  pCharToNativeCcTable = pNativeToCharCcTable = nullptr;
  pGlobCollMaps = nullptr;
  pGlobCaseMaps = nullptr;
  GlobalUptable = ISOL1_uptable.data();
  GlobalDntable = ISOL1_dntable.data();
  cpSetSession(nullptr);
}

}  // namespace dak
