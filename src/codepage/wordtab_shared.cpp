// The database's shared word table: built once, while the first process
// builds the database environment, from the built-in rules or the rules
// file the master block names, whose CRC must still be the one recorded
// when the rules were chosen (wordtab.h).
#include <cstdint>
#include <cstring>

#include "codepage/wordtab.h"
#include "codepage/wordtab_int.h"
#include "runtime/msg/msg.h"
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/fileio.h"

namespace dak {

namespace {

void engineMsg(dsmContext* ctx, int number, MsgArgs args = {}) {
  if (ctx)
    dsmMsgnCallBack(ctx, number, args);
  else
    msgn(number, args);
}

uint8_t* builtinTable(const wbAllocator& alloc) {
  uint8_t* t = alloc(kWbShortTable);
  if (t) wbBuiltinTable(t);
  return t;
}

// Reads rules file `number` into a table of its own: 0 with *table set,
// or 2 when the CRC differs (the table is kept in *table), else 1.
int tableFromFile(dsmContext* ctx, int number, uint16_t wantCrc, const wbAllocator& alloc,
                  uint8_t** table) {
  int fd = -1;
  wbRulesHeader hdr{};
  if (wbReadTokenTableHeader(ctx, number, &fd, &hdr) != 0) return 1;
  struct Closer {
    int fd;
    ~Closer() { utclose(fd); }
  } closer{fd};
  const uint16_t size = hdr.format == kWbLongFormat ? static_cast<uint16_t>(hdr.dataLength) : 256;
  const uint32_t len = wbTableLength(hdr.format, size);
  uint8_t* t = alloc(len);
  if (!t) return 1;
  wbSetHead(t, wbTable{hdr.format, 32, size, static_cast<uint16_t>(kWbClasses), WB_FLAG_TABLE, 0});
  uint16_t crc = 0;
  if (wbReadTokenTable(ctx, number, t, len, fd, hdr, &crc) != 0) return 1;
  wbTable head = wbHead(t);
  if (hdr.format >= kWbCalcFormat || hdr.format == kWbLongFormat) head.flags |= WB_FLAG_RAW;
  wbSetHead(t, head);
  *table = t;
  if (crc != wantCrc) {
    engineMsg(ctx, 2739, {number});
    return 2;
  }
  return 0;
}

}  // namespace

wbTable wbHead(const uint8_t* table) {
  wbTable h;
  std::memcpy(&h, table, sizeof h);
  return h;
}

void wbSetHead(uint8_t* table, const wbTable& head) { std::memcpy(table, &head, sizeof head); }

void wbBuiltinTable(uint8_t* table) {
  std::memset(table, 0, kWbShortTable);
  wbSetHead(table, wbTable{kWbBuiltinFormat, 32, 256, static_cast<uint16_t>(kWbClasses),
                           WB_FLAG_TABLE, 0});
  struct Rule {
    uint8_t code, cls;
  };
  static constexpr Rule kRules[] = {
      {' ', WB_TERMINATOR},   {'\t', WB_TERMINATOR},  {'.', WB_BEFORE_DIGIT},
      {',', WB_BEFORE_DIGIT}, {'-', WB_BEFORE_DIGIT}, {'\'', WB_IGNORE},
      {'#', WB_USE_IT},       {'$', WB_USE_IT},       {'%', WB_USE_IT},
      {'@', WB_USE_IT},       {'_', WB_USE_IT}};
  for (const Rule& r : kRules) table[kWbClasses + r.code] = r.cls;
}

int wbBuildTable(dsmContext* ctx, MSTRBLK* mb, int32_t dbType, int tempRulesNumber,
                 const wbAllocator& alloc, uint8_t** table) {
  *table = nullptr;
  const bool temp = dbType == kWbTempDbType;
  int number = mb->mb_wrd;
  if (temp) {
    number = tempRulesNumber;
    // The master block keeps the number in one byte: one it cannot hold
    // would name another rules file than the table in use.
    if (number < 0 || number > UINT8_MAX) {
      engineMsg(ctx, 2735, {number});
      engineMsg(ctx, 9258);
      mb->mb_wrd = 0;
      *table = builtinTable(alloc);
      return *table ? 0 : 1;
    }
    mb->mb_wrd = static_cast<uint8_t>(number);
  }
  if (number == 0) {
    *table = builtinTable(alloc);
    return *table ? 0 : 1;
  }
  uint8_t* t = nullptr;
  const int rc = tableFromFile(ctx, number, mb->mb_wdcrc, alloc, &t);
  if (rc == 0) {
    *table = t;
    return 0;
  }
  if (!temp) return 1;
  // The utilities' temporary database goes on with what it could get.
  engineMsg(ctx, 9258);
  *table = rc == 2 ? t : builtinTable(alloc);
  return *table ? 0 : 1;
}

int wbGetTerminator(dsmContext* ctx) {
  void* p = nullptr;
  if (!ctx || dsmContextGetVoidPointer(ctx, DSM_TAGCONTEXT_WORD_TABLE, &p) != 0 || !p) return 32;
  return static_cast<const uint8_t*>(p)[1];
}

}  // namespace dak
