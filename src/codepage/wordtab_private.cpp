// A connection's private word table: a copy of the database's shared table
// in the control block's pool, completed once for the connection's code
// pages: native integers, the class of every code under the table's own
// classes, and how the connection's text reaches the rules (wordtab.h).
#include <strings.h>

#include <cstring>

#include "codepage/convert.h"
#include "codepage/cpreader.h"
#include "codepage/munge.h"
#include "codepage/wordtab.h"
#include "codepage/wordtab_int.h"
#include "driver/dbctl.h"
#include "engine/api/dsmcontext.h"
#include "runtime/cpattrib.h"
#include "runtime/stpool.h"

namespace dak {

namespace {

void be16ToNative(uint8_t* p) {
  const uint16_t v = wbBe16(p);
  std::memcpy(p, &v, 2);
}

uint16_t native16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

bool isUtf8Name(const char* name) { return name && ::strcasecmp(name, "utf-8") == 0; }

// Letters, digits "0"-"9" and terminators under an attribute record (null:
// the ASCII letters).
void classesFrom(const cpAttrib* attr, uint8_t* built) {
  for (int c = 0; c < 256; ++c) {
    const bool letter = attr ? attr->isAlpha[c] != 0
                             : ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
    built[c] = c >= '0' && c <= '9' ? WB_DIGIT : letter ? WB_LETTER : WB_TERMINATOR;
  }
}

}  // namespace

uint8_t* qwLocalTtab(const uint8_t* source, uint8_t format, uint8_t terminator, uint16_t size,
                     uint8_t flags) {
  dbctl* b = curdbctl();
  if (!b || !b->pool) return nullptr;
  const uint32_t len = uint32_t{size} + kWbTableSlack;
  auto* t = static_cast<uint8_t*>(ST_GET(b->pool, len));
  std::memset(t, 0, len);
  wbSetHead(t, wbTable{format, terminator, size, static_cast<uint16_t>(kWbClasses), flags, 0});
  if (size == 256)
    std::memcpy(t + kWbClasses, source + kWbClasses, 256);
  else
    std::memcpy(t + kWbData, source + kWbData, size);
  return t;
}

void qwGetClientWbTable(const char* clientCodePage) {
  dbctl* b = curdbctl();
  if (!b || b->wordTable) return;
  void* shared = nullptr;
  if (!b->storageContext ||
      dsmContextGetVoidPointer(b->storageContext, DSM_TAGCONTEXT_WORD_TABLE, &shared) != 0 ||
      !shared)
    return;
  const auto* s = static_cast<const uint8_t*>(shared);
  const wbTable sh = wbHead(s);
  // A long-form table shorter than its class area cannot come from the
  // loaders; refuse it rather than copy past it.
  if (sh.format == kWbLongFormat && sh.size < kWbLongMin) return;
  uint8_t* t = qwLocalTtab(s, sh.format, sh.terminator, sh.format == kWbLongFormat ? sh.size : 256,
                           sh.flags);
  if (!t) return;
  b->wordTable = t;
  wbTable head = wbHead(t);
  const bool isLong = head.format == kWbLongFormat;

  uint16_t type = 0;
  if (isLong) {
    be16ToNative(t + kWbType);
    type = native16(t + kWbType);
    if (head.size >= kWbMbEntries - kWbData) {
      be16ToNative(t + kWbMbCount);
      be16ToNative(t + kWbMbCount + 2);
      const uint32_t room = (head.size - (kWbMbEntries - kWbData)) / 4;
      uint32_t count = native16(t + kWbMbCount);
      if (count > room) count = room;
      for (uint32_t i = 0; i < 2 * count; ++i) be16ToNative(t + kWbMbEntries + 2 * i);
    }
  }

  const cpAttrib* dbAttr = b->cpAttributes;
  const bool dbUtf8 = dbAttr && (dbAttr->flags & CP_UTF8);
  const bool dbMulti = dbAttr && (dbAttr->flags & CP_MULTIBYTE);
  uint8_t built[256] = {};
  if (head.format < kWbLongFormat && !dbUtf8) {
    classesFrom(pGlobCpAttrib, built);
  } else if (head.format < kWbLongFormat) {
    // A UTF-8 database under the short-form or built-in rules: the rules
    // name only punctuation, so without the letters and digits of the
    // single-byte range no plain word would ever be found. Bytes above 127
    // are lead bytes (classed below) or trail bytes, which keep no class.
    classesFrom(dbAttr, built);
    std::memset(built + 128, 0, 128);
  } else if (isLong && type == 1) {
    classesFrom(dbAttr, built);
  }
  if (dbMulti && (dbUtf8 || isLong)) {
    for (int c = 0; c < 256; ++c) {
      const uint8_t lb = dbAttr->leadByte[c];
      if (lb & LB_TRAILMASK)
        built[c] = lb & LB_NARROW ? WB_LEAD_NARROW : static_cast<uint8_t>(8 + (lb & LB_TRAILMASK));
    }
  }
  for (int c = 0; c < 256; ++c)
    if (t[kWbClasses + c]) built[c] = t[kWbClasses + c];
  std::memcpy(t + kWbClasses, built, 256);

  if (dbUtf8) head.flags |= WB_FLAG_RAW;
  wbSetHead(t, head);

  ccConvHandle conv = nullptr;
  if (isLong && type > 2) {
    char rulesPage[21] = {};
    std::memcpy(rulesPage, t + kWbCodePage, 20);
    if (ccGetConvTablePtr(rulesPage, clientCodePage, 0, &conv) != 0) return;
  } else {
    conv = b->convToInternal;
  }
  if (!conv) return;
  if ((ccConversionType(conv) & 0x7F) == 4)
    head.flags |= WB_FLAG_KIND4;
  else if (isUtf8Name(b->langCodePage))
    head.flags |= WB_FLAG_DBUTF8;
  else if (isUtf8Name(clientCodePage))
    head.flags |= WB_FLAG_CLIENTUTF8;
  else if (isLong && type != 2 && utByteConversion(conv))
    utMungeCollation(t + kWbClasses, conv);
  wbSetHead(t, head);
}

}  // namespace dak
