// The compiler common to the collation and word-rule definitions: reads a
// definition file through to its end (symbol definitions, tables of the
// list, skipped tokens), checks that it is complete and writes the file.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "codepage/upl_int.h"
#include "runtime/fsops.h"
#include "runtime/stream.h"

namespace dak {

namespace {

// Closes the definition file however the compile ends.
struct DefFile {
  explicit DefFile(uplReader& r) : rd(r) {}
  ~DefFile() {
    if (rd.file) fclosex(rd.file);
    rd.file = nullptr;
  }
  DefFile(const DefFile&) = delete;
  DefFile& operator=(const DefFile&) = delete;
  uplReader& rd;
};

// "#" "define" NAME NUMBER, from just after the "#".
int defineSymbol(uplCompile& c) {
  uplToken kw, name, num;
  bool wellFormed = false;
  int k = uplngTok(c, kw);
  if (k == UPL_ERROR) return 1;
  if (k == UPL_WORD && ::strcasecmp(kw.text, "define") == 0) {
    k = uplngTok(c, name);
    if (k == UPL_ERROR) return 1;
    if (k == UPL_WORD) {
      k = uplngTok(c, num);
      if (k == UPL_ERROR) return 1;
      wellFormed = k == UPL_NUMBER;
    }
  }
  if (!wellFormed) {
    uplMsg(c.ctx, 1849, {c.rd.line});
    return 1;
  }
  if (c.symbols.size() >= c.symbolCap) {
    uplMsg(c.ctx, 1850, {c.rd.line});
    return 1;
  }
  uplSymbol s{};
  std::memcpy(s.name, name.text, std::min(std::strlen(name.text), sizeof s.name - 1));
  s.value = num.value;
  c.symbols.push_back(s);
  return 0;
}

// The definition through to the end of the file: 0 or 1.
int readDefinition(uplCompile& c) {
  for (;;) {
    uplToken t;
    switch (uplngTok(c, t)) {
      case UPL_EOF:
        return 0;
      case UPL_ERROR:
        // A token error fails the compile: what follows it was never read.
        return 1;
      case UPL_PUNCT:
        if (t.text[0] == '#' && defineSymbol(c) != 0) return 1;
        break;
      case UPL_WORD: {
        const uplTable* table = nullptr;
        for (int i = 0; i < c.listSize && !table; ++i)
          if (::strcasecmp(t.text, c.list[i].name) == 0) table = &c.list[i];
        if (!table) return upl_badsm(c, t.text);
        const int rc = table->id <= UPL_CSWEIGHT ? upl_gtab(c, table->id)
                                                 : upl_gwtab(c, table->id);
        if (rc != 0) return 1;
        break;
      }
      default:  // numbers and characters between tables are skipped
        break;
    }
  }
}

// The first table of `names` not defined: message 8531 naming it.
int requireAll(uplCompile& c, const uplTable* names, int n) {
  for (int i = 0; i < n; ++i) {
    if (!c.defined[names[i].id]) {
      uplMsg(c.ctx, 8531, {names[i].name});
      return 1;
    }
  }
  return 0;
}

}  // namespace

int upl_do(dsmContext* ctx, const char* defFile, const uplTable* list, int listSize,
           const char* outName, int format, uplCompile* out) {
  uplCompile local;
  uplCompile& c = out ? *out : local;
  c = uplCompile{};
  c.ctx = ctx;
  c.list = list;
  c.listSize = listSize;
  c.symbolCap = uplSymbolCapacity();

  {
    errno = 0;
    c.rd.file = fopenx(defFile ? defFile : "", "r");
    const int openErr = errno ? errno : ENOENT;  // no system reason: not found
    DefFile closer(c.rd);
    if (!c.rd.file) {
      uplMsg(ctx, 1846, {defFile, openErr});
      return 1;
    }
    const int rc = readDefinition(c);
    if (c.rd.readError) {
      uplMsg(ctx, 4773, {defFile, c.rd.readError});
      return 1;
    }
    if (rc != 0) return 1;
  }

  // The output takes its name's place: a definition file under that name
  // (in any spelling) would be replaced by what was compiled from it.
  if (defFile && utSameFile(defFile, outName)) {
    uplMsg(ctx, 6047, {defFile, outName});
    return 1;
  }
  std::vector<uint8_t> image;
  if (list == uplCollationList) {
    if (requireAll(c, uplCollationList, 4) != 0) return 1;
    image = uplCollationImage(c);
  } else {
    if (c.defined[UPL_VERSION]) {
      // word_attr, wordrules-name, codepage, version, type.
      if (requireAll(c, uplWordList, 5) != 0) return 1;
    } else if (!c.defined[UPL_WORDATTR]) {
      uplMsg(ctx, 1851);
      return 1;
    }
    if (uplWordImage(c, format, &image) != 0) return 1;
  }
  return uplWriteFile(ctx, outName, image);
}

}  // namespace dak
