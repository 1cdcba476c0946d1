// The `_Area` and `_AreaExtent` rows as the open reads them: the fields it
// needs, taken by position from a row image of known length. A row is read
// only within its length, so a damaged one gives its message or a clean
// failure.
#include <cstring>
#include <string>

#include "engine/record/recfield.h"
#include "engine/storage/bkmsg.h"
#include "engine/storage/bkopen.h"

namespace dak {

namespace {

constexpr int kMsgAreaRowLong = 7108;
constexpr int kMsgExtentRowLong = 7112;

// `_Area` field positions.
constexpr uint32_t kAreaVersion = 2;
constexpr uint32_t kAreaNumber = 3;
constexpr uint32_t kAreaType = 5;
constexpr uint32_t kAreaAttrib = 7;
constexpr uint32_t kAreaCluster = 8;
constexpr uint32_t kAreaRecbits = 10;
// `_AreaExtent` field positions.
constexpr uint32_t kExtentType = 6;
constexpr uint32_t kExtentSize = 9;
constexpr uint32_t kExtentPath = 10;

// A known integer field: true with *v.
bool known(const uint8_t* row, const uint8_t* end, uint32_t n, int32_t* v) {
  uint32_t ind = 0;
  return recGetLONG(row, n, 0, v, &ind, end) == 0 && ind == 0;
}

}  // namespace

bool bkExtentPathResolve(const char* recorded, const char* dbPath, char* out, size_t room) {
  if (!recorded || !out || room == 0) return false;
  std::string path;
  if (recorded[0] == '.') {
    const std::string db = dbPath ? dbPath : "";
    const size_t slash = db.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : db.substr(0, slash);
    // "./name" (or "." alone) is the name in the database's folder; any
    // other path starting with "." ("../name", ".name/...") is a path from
    // that folder, joined as one: glued to the folder's name it named
    // another folder ("/x/y" and "../a" gave "/x/y./a").
    const bool dotSlash = recorded[1] == '/' || recorded[1] == '\0';
    path = dotSlash ? folder + (recorded + 1) : folder + "/" + recorded;
  } else {
    path = recorded;
  }
  // "." alone under a database at the root names nothing.
  if (path.empty() || path.size() + 1 > room) return false;
  std::memcpy(out, path.c_str(), path.size() + 1);
  return true;
}

int bkAreaRowDecode(dsmContext* ctx, const uint8_t* row, int32_t length, bkAreaRow* out) {
  if (length > BK_AREA_ROW_MAX) {
    bkMsgn(ctx, kMsgAreaRowLong, {length, BK_AREA_ROW_MAX});
    return BKROW_TOO_LONG;
  }
  if (!row || length <= 0 || !out) return BKROW_MISSING;
  const uint8_t* end = row + length;
  int32_t version = 0, number = 0, type = 0, cluster = 0, recbits = 0, attrib = 0;
  if (!known(row, end, kAreaNumber, &number) || !known(row, end, kAreaType, &type) ||
      !known(row, end, kAreaRecbits, &recbits) || !known(row, end, kAreaVersion, &version) ||
      !known(row, end, kAreaCluster, &cluster))
    return BKROW_MISSING;
  // Values the descriptor cannot hold are as unusable as missing ones.
  if (number < 1 || number > DSMAREA_MAX || recbits < 0 || recbits > 15 || version < 0 ||
      version > 0xffff || cluster < 0 || cluster > 0xffff)
    return BKROW_MISSING;
  // A Type II area is made with clusters of 8, 64 or 512 blocks; any
  // other size is damage that every cluster of the area would be cut by.
  if (version > 1 && cluster != 8 && cluster != 64 && cluster != 512) return BKROW_MISSING;
  if (!known(row, end, kAreaAttrib, &attrib)) attrib = 0;
  out->number = number;
  out->type = type;
  out->attributes = attrib;
  out->version = uint16_t(version);
  out->clusterSize = uint16_t(cluster ? cluster : 1);
  out->recbits = uint16_t(recbits);
  return BKROW_OK;
}

int bkExtentRowDecode(dsmContext* ctx, const uint8_t* row, int32_t length, const char* dbPath,
                      bkExtentRow* out) {
  if (length > BK_AREA_ROW_MAX) {
    bkMsgn(ctx, kMsgExtentRowLong, {length, BK_AREA_ROW_MAX});
    return BKROW_TOO_LONG;
  }
  if (!row || length <= 0 || !out) return BKROW_MISSING;
  const uint8_t* end = row + length;
  int32_t type = 0, size = 0;
  if (!known(row, end, kExtentType, &type) || !known(row, end, kExtentSize, &size) || size < 0)
    return BKROW_MISSING;
  // Type flags 0 end an extent list: a row holding them would cut it short.
  if (type <= 0 || type > 0xff) return BKROW_MISSING;
  char recorded[BK_EXTENT_PATH_MAX + 1] = {};
  recBytes b{};
  b.pbytes = reinterpret_cast<uint8_t*>(recorded);
  b.size = BK_EXTENT_PATH_MAX;
  uint32_t ind = 0;
  if (recGetBYTES(row, kExtentPath, 0, &b, &ind, end) != 0 || ind != 0 || b.length == 0 ||
      b.length > BK_EXTENT_PATH_MAX)
    return BKROW_MISSING;
  recorded[b.length] = '\0';
  // A path with a NUL inside would name another file than the row says.
  if (std::strlen(recorded) != b.length) return BKROW_MISSING;
  out->type = uint8_t(type);
  out->sizeKb = size;
  if (!bkExtentPathResolve(recorded, dbPath, out->path, sizeof out->path)) return BKROW_MISSING;
  return BKROW_OK;
}

}  // namespace dak
