// Row images: formatting, the walkers and finders, the skip table, in-place
// replacement, vectors, added and dropped columns, and the table number.
// Layout in row_format.h; the typed values this file stores into the header
// come from recput.cpp.
#include "engine/record/rec.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "engine/record/recfield.h"

namespace dak {

namespace {

// Fields still to pass and where the walk stands.
struct Walk {
  const uint8_t* p;
  uint32_t left;
};

// Steps over `w.left` fields by the finder's rules (an UNFETCHED_N run
// counts N; a multi-byte header or field that does not fit before `end`
// stops the walk). True when the position is reached; false when the target
// lies inside an unfetched run, past ENDREC or past the end.
bool stepFields(Walk& w, const uint8_t* end) {
  const uint8_t* p = w.p;
  uint32_t left = w.left;
  while (left > 0) {
    if (end && p >= end) return false;
    const uint8_t k = *p;
    if (k <= SHORTMAX) {
      p += 1u + k;
      --left;
    } else if (k == LONGFLD || k == VECTOR) {
      if (end && end - p < 3) return false;
      p += REC_LONG_PREFIX + recU16(p + 1);
      --left;
    } else if (k == UNFETCHED_N) {
      if (end && end - p < 3) return false;
      const uint32_t count = recU16(p + 1);
      if (count > left) return false;  // the target is inside the run
      p += 3;
      left -= count;
    } else if (k == ENDREC) {
      return false;
    } else {
      p += 1;
      --left;
    }
  }
  w.p = p;
  return true;
}

// The field at p is whole before `end` (always true without an end).
bool fieldFits(const uint8_t* p, const uint8_t* end) {
  if (!end) return true;
  if (p >= end) return false;
  const uint8_t k = *p;
  if (k == LONGFLD || k == VECTOR || k == SKIPTBL) {
    if (end - p < 3) return false;
  }
  return static_cast<uint64_t>(end - p) >= recFieldSize(p);
}

// Field 1 and the skip table of a row bounded by `end` (null: trusted).
// False when the skip table runs past the end.
bool skipTable(const uint8_t* row, const uint8_t* end, const uint8_t** first, uint32_t* entries) {
  *entries = 0;
  *first = row;
  if (end && row >= end) return false;
  if (row[0] != SKIPTBL) return true;
  if (end && end - row < 3) return false;
  const uint32_t l = recU16(row + 1);
  if (end && static_cast<uint64_t>(end - row) < REC_LONG_PREFIX + l) return false;
  *entries = l / REC_SKIP_ENTRY;
  *first = row + REC_LONG_PREFIX + l;
  return true;
}

// Steps the walk to its target and checks that a whole field stands there.
const uint8_t* arrive(Walk& w, const uint8_t* end) {
  if (!stepFields(w, end)) return nullptr;
  if (end && w.p >= end) return nullptr;
  const uint8_t k0 = *w.p;
  if (k0 == ENDREC || k0 == UNFETCHED_1 || k0 == UNFETCHED_N) return nullptr;
  if (!fieldFits(w.p, end)) return nullptr;
  return w.p;
}

const uint8_t* findField(const uint8_t* row, uint32_t n, const uint8_t* end) {
  if (n == 0 || !row) return nullptr;
  const uint8_t* first;
  uint32_t entries;
  if (!skipTable(row, end, &first, &entries)) return nullptr;
  Walk w{first, n - 1};
  const uint32_t k = n / REC_SKIP_STRIDE;
  if (k > 0 && entries > 0) {
    const uint32_t j = k < entries ? k : entries;
    w.p = first + recU16(row + REC_LONG_PREFIX + (j - 1) * REC_SKIP_ENTRY);
    w.left = n - REC_SKIP_STRIDE * j;
  }
  return arrive(w, end);
}

// Skip-table entries are u16 offsets from field 1: a field further away
// than that cannot be named by one (the offset would wrap and name bytes
// inside another field).
// As large as "never fits", so that a sum with it is clamped to that.
constexpr uint64_t kOutOfReach = REC_NEVERFITS;

// The bytes recSkipUpdate would add to the row [row, row + len) once `tail`
// VUNKNOWN fields were written after it, counted without writing them: its
// walk, over a view whose bytes past `len` are VUNKNOWN. kOutOfReach when
// an entry it would add could not name its field.
uint64_t skipGrowth(const uint8_t* row, uint32_t len, uint32_t tail) {
  const uint64_t total = static_cast<uint64_t>(len) + tail;
  auto at = [&](uint64_t i) -> uint32_t { return i < len ? row[i] : VUNKNOWN; };
  auto u16 = [&](uint64_t i) { return at(i) << 8 | at(i + 1); };
  uint64_t first = 0;
  uint32_t entries = 0;
  bool table = false;
  if (total == 0) return 0;
  if (at(0) == SKIPTBL) {
    if (total < REC_LONG_PREFIX || total < REC_LONG_PREFIX + u16(1)) return 0;  // nothing sound to extend
    entries = u16(1) / REC_SKIP_ENTRY;
    first = REC_LONG_PREFIX + u16(1);
    table = true;
  }
  uint64_t cur = 0;
  uint32_t left = REC_SKIP_STRIDE - 1;
  if (entries > 0) {
    cur = u16(REC_LONG_PREFIX + (entries - 1) * REC_SKIP_ENTRY);
    left = REC_SKIP_STRIDE;
  }
  uint64_t growth = 0;
  for (;;) {
    uint64_t p = first + cur;  // stepFields over the view
    while (left > 0) {
      if (p >= total) return growth;
      const uint32_t k = at(p);
      if (k <= SHORTMAX) {
        p += 1u + k;
        --left;
      } else if (k == LONGFLD || k == VECTOR) {
        if (total - p < 3) return growth;
        p += REC_LONG_PREFIX + u16(p + 1);
        --left;
      } else if (k == UNFETCHED_N) {
        if (total - p < 3) return growth;
        const uint32_t n = u16(p + 1);
        if (n > left) return growth;
        p += 3;
        left -= n;
      } else if (k == ENDREC) {
        return growth;
      } else {
        p += 1;
        --left;
      }
    }
    if (p >= total || at(p) == ENDREC) return growth;
    if (p - first > REC_MAXLEN16) return kOutOfReach;
    growth += table ? REC_SKIP_ENTRY : REC_LONG_PREFIX + REC_SKIP_ENTRY;
    table = true;
    cur = p - first;
    left = REC_SKIP_STRIDE;
  }
}

// Whether every skip entry whose target lies after `field` still reaches
// it once the bytes after the field move by `delta`: the entries, of a row
// that may grow past their reach.
bool entriesReach(const uint8_t* row, uint32_t firstOff, const uint8_t* field, int64_t delta) {
  const uint32_t entries = recU16(row + 1) / REC_SKIP_ENTRY;
  const uint8_t* first = row + firstOff;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint32_t off = recU16(row + REC_LONG_PREFIX + i * REC_SKIP_ENTRY);
    if (first + off > field && off + delta > REC_MAXLEN16) return false;
  }
  return true;
}

// The same, at once for a row that stays within reach of field 1 whole:
// every target lies in the row.
inline bool skipReach(const uint8_t* row, uint32_t rowLength, const uint8_t* field, int64_t delta) {
  if (delta <= 0 || row[0] != SKIPTBL) return true;
  const uint32_t firstOff = REC_LONG_PREFIX + recU16(row + 1);
  if (static_cast<int64_t>(rowLength) - firstOff + delta <= REC_MAXLEN16) return true;
  return entriesReach(row, firstOff, field, delta);
}

// The length recAddColumns needs for `count` columns after the row's
// first `len` bytes: the columns, the skip-table bytes they bring and the
// growth of a raised field count (`countField`, holding `old`, or null).
uint32_t columnsNeed(const uint8_t* row, uint32_t len, uint32_t count, const uint8_t* countField, int32_t old) {
  const uint64_t grown = static_cast<uint64_t>(len) + count;
  if (grown > REC_NEVERFITS) return REC_NEVERFITS;
  const uint64_t skip = skipGrowth(row, len, count);
  if (skip == kOutOfReach) return REC_NEVERFITS;
  int64_t countDelta = 0;
  if (countField) {
    uint8_t f[REC_SCRATCH_LONG];
    recFormatLONG(f, sizeof f, static_cast<int32_t>(static_cast<uint32_t>(old) + count), 0);
    countDelta = static_cast<int64_t>(recFieldSize(f)) - static_cast<int64_t>(recFieldSize(countField));
  }
  // A count stored shorter than before (a damaged one) does not lower the
  // need below the columns themselves, which the first check asks for.
  const int64_t need = std::max(static_cast<int64_t>(grown + skip) + countDelta, static_cast<int64_t>(grown));
  return need > static_cast<int64_t>(REC_NEVERFITS) ? REC_NEVERFITS : static_cast<uint32_t>(need);
}

// Stores a LONG into element `elem` of the header vector (field 1), or into
// field 1 itself when elem is 0.
int putHeaderLong(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t elem, int32_t v) {
  return recPutLONG(row, bufSize, rowLen, 1, elem, v, 0);
}

}  // namespace

// ---- formatting ----------------------------------------------------------------

uint32_t recFormat(uint8_t* buf, uint32_t bufSize, uint16_t fieldCount) {
  const uint32_t entries = fieldCount / REC_SKIP_STRIDE;
  const uint32_t len = fieldCount + 1u + (entries ? REC_LONG_PREFIX + REC_SKIP_ENTRY * entries : 0);
  if (len > bufSize || !buf) return len;
  uint8_t* p = buf;
  if (entries) {
    *p = SKIPTBL;
    recSetU16(p + 1, REC_SKIP_ENTRY * entries);
    p += REC_LONG_PREFIX;
    for (uint32_t i = 0; i < entries; ++i, p += REC_SKIP_ENTRY)
      recSetU16(p, REC_SKIP_STRIDE * i + REC_SKIP_STRIDE - 1);
  }
  std::memset(p, VUNKNOWN, fieldCount);
  p[fieldCount] = ENDREC;
  return len;
}

namespace {

// The header of a row: field 1 built apart in `hdr`, its size returned.
uint32_t buildHeader(int32_t tableNum, uint16_t fieldCount, bool withVersion, int32_t version,
                     uint8_t* hdr, uint32_t hdrSize, bool plain) {
  if (plain || (tableNum & 0x8000)) {
    recFormatLONG(hdr, hdrSize, tableNum, 0);
    return recFieldSize(hdr);
  }
  // A one-field row whose field 1 becomes the vector: the same operations a
  // full row would take, in a small buffer.
  uint8_t one[64];
  uint32_t len = recFormat(one, sizeof one, 1);
  len = recFormatARRAY(one, len, sizeof one, one, REC_HEADER_ELEMENTS);
  putHeaderLong(one, sizeof one, &len, REC_TBLNUM, tableNum);
  putHeaderLong(one, sizeof one, &len, REC_TBLVERS, 0);
  putHeaderLong(one, sizeof one, &len, REC_TBLFLDCOUNT, fieldCount);
  if (withVersion && tableNum >= 1) putHeaderLong(one, sizeof one, &len, REC_TBLVERS, version);
  const uint32_t size = recFieldSize(one);
  assert(size <= hdrSize);
  std::memcpy(hdr, one, size);
  return size;
}

// Table numbers are read back as 16 bits: a wider one, stored whole, would
// be read back as another table's.
bool tableNumber(int32_t tableNum) { return tableNum >= INT16_MIN && tableNum <= INT16_MAX; }

int initRow(int32_t tableNum, uint8_t* buf, uint32_t bufSize, uint32_t* rowLen, uint16_t fieldCount,
            bool withVersion, int32_t version, bool plain) {
  if (!tableNumber(tableNum)) return REC_BADTABLE;
  if (fieldCount == 0) {
    // No field 1 to hold the header: the row is formatted, the store fails.
    const uint32_t len = recFormat(buf, bufSize, 0);
    *rowLen = len;
    return len > bufSize ? REC_NOROOM : REC_NOFIELD;
  }
  // Rows of one table are made one after another with the same header:
  // the last header built is kept per thread.
  struct LastHeader {
    bool valid = false;
    int32_t tableNum = 0;
    uint16_t fieldCount = 0;
    bool withVersion = false;
    int32_t version = 0;
    bool plain = false;
    uint32_t size = 0;
    uint8_t bytes[64];
  };
  thread_local LastHeader last;
  if (!last.valid || last.tableNum != tableNum || last.fieldCount != fieldCount ||
      last.withVersion != withVersion || last.version != version || last.plain != plain) {
    last.valid = false;
    last.size = buildHeader(tableNum, fieldCount, withVersion, version, last.bytes, sizeof last.bytes, plain);
    last.tableNum = tableNum;
    last.fieldCount = fieldCount;
    last.withVersion = withVersion;
    last.version = version;
    last.plain = plain;
    last.valid = true;
  }
  const uint8_t* hdr = last.bytes;
  const uint32_t hsize = last.size;
  const uint32_t plainLen = recFormat(nullptr, 0, fieldCount);
  const uint32_t need = plainLen - 1 + hsize;
  *rowLen = need;
  if (need > bufSize) return REC_NOROOM;
  recFormat(buf, bufSize, fieldCount);
  uint8_t* f1 = recFieldFirst(buf);
  const uint32_t len = recUpdate(buf, plainLen, bufSize, f1, hdr);
  assert(len == need);
  (void)len;
  return REC_OK;
}

}  // namespace

int recRecordInit(int32_t tableNum, uint8_t* buf, uint32_t bufSize, uint32_t* rowLen, uint16_t fieldCount) {
  return initRow(tableNum, buf, bufSize, rowLen, fieldCount, false, 0, false);
}

int recRecordNew(int32_t tableNum, uint8_t* buf, uint32_t bufSize, uint32_t* rowLen, uint16_t fieldCount,
                 int32_t schemaVersion) {
  return initRow(tableNum, buf, bufSize, rowLen, fieldCount, true, schemaVersion, false);
}

int recRecordInitNVers(int32_t tableNum, uint8_t* buf, uint32_t bufSize, uint32_t* rowLen, uint16_t fieldCount) {
  return initRow(tableNum, buf, bufSize, rowLen, fieldCount, false, 0, true);
}

// ---- walking -------------------------------------------------------------------

const uint8_t* recFieldFirst(const uint8_t* row) {
  return row[0] == SKIPTBL ? row + REC_LONG_PREFIX + recU16(row + 1) : row;
}

uint8_t* recFieldFirst(uint8_t* row) {
  return const_cast<uint8_t*>(recFieldFirst(static_cast<const uint8_t*>(row)));
}

uint32_t recFieldLength(const uint8_t* field) {
  const uint8_t k = field[0];
  if (k <= SHORTMAX) return k;
  if (k == LONGFLD || k == SKIPTBL || k == VECTOR) return recU16(field + 1);
  return 0;
}

uint32_t recFieldPrefix(const uint8_t* field) {
  const uint8_t k = field[0];
  if (k == 0) return 0;
  if (k == LONGFLD || k == SKIPTBL || k == VECTOR) return REC_LONG_PREFIX;
  return 1;
}

uint32_t recFieldSize(const uint8_t* field) {
  const uint8_t k = field[0];
  if (k <= SHORTMAX) return 1u + k;
  if (k == LONGFLD || k == SKIPTBL || k == VECTOR) return REC_LONG_PREFIX + recU16(field + 1);
  return 1;
}

// ---- finding -------------------------------------------------------------------

const uint8_t* recFindFieldKnowEnd(const uint8_t* row, uint32_t n, const uint8_t* end) {
  return findField(row, n, end);
}

uint8_t* recFindFieldKnowEnd(uint8_t* row, uint32_t n, const uint8_t* end) {
  return const_cast<uint8_t*>(findField(row, n, end));
}

uint8_t* recFindFieldFrom(uint8_t* from, uint32_t fromN, uint32_t n, const uint8_t* end) {
  if (!from || fromN == 0 || n < fromN) return nullptr;
  Walk w{from, n - fromN};
  return const_cast<uint8_t*>(arrive(w, end));
}

const uint8_t* recFindArrayElement(const uint8_t* vector, uint32_t m, const uint8_t* end) {
  if (!vector || m == 0) return nullptr;
  if (end && (vector >= end || end - vector < 3)) return nullptr;
  if (vector[0] != VECTOR) return nullptr;
  const uint8_t* content = vector + REC_LONG_PREFIX;
  const uint8_t* contentEnd = content + recU16(vector + 1);
  if (end && contentEnd > end) return nullptr;
  return findField(content, m, contentEnd);
}

uint8_t* recFindArrayElement(uint8_t* vector, uint32_t m, const uint8_t* end) {
  return const_cast<uint8_t*>(recFindArrayElement(static_cast<const uint8_t*>(vector), m, end));
}

uint32_t recFieldCount(const uint8_t* row, uint32_t rowLength) {
  if (!row || rowLength == 0) return 0;
  const uint8_t* end = row + rowLength;
  const uint8_t* first;
  uint32_t entries;
  if (!skipTable(row, end, &first, &entries)) return 0;
  const uint8_t* p = first;
  uint32_t count = 0;
  if (entries > 0) {
    p = first + recU16(row + REC_LONG_PREFIX + (entries - 1) * REC_SKIP_ENTRY);
    count = REC_SKIP_STRIDE * entries - 1;
  }
  while (p < end && *p != ENDREC) {
    const uint8_t k = *p;
    if (k <= SHORTMAX) {
      p += 1u + k;
      ++count;
    } else if (k == LONGFLD || k == VECTOR) {
      ++count;
      if (end - p < 3) break;
      p += REC_LONG_PREFIX + recU16(p + 1);
    } else if (k == UNFETCHED_N) {
      if (end - p < 3) {
        ++count;
        break;
      }
      count += recU16(p + 1);
      p += 3;
    } else {
      ++p;
      ++count;
    }
  }
  return count;
}

// ---- changing in place ---------------------------------------------------------

void recSkipShift(uint8_t* row, const uint8_t* field, int32_t delta) {
  if (row[0] != SKIPTBL || delta == 0) return;
  const uint32_t entries = recU16(row + 1) / REC_SKIP_ENTRY;
  const uint8_t* first = recFieldFirst(row);
  for (uint32_t i = 0; i < entries; ++i) {
    uint8_t* e = row + REC_LONG_PREFIX + i * REC_SKIP_ENTRY;
    const uint32_t off = recU16(e);
    if (first + off > field) recSetU16(e, static_cast<uint32_t>(static_cast<int32_t>(off) + delta));
  }
}

uint8_t* recFieldShift(uint8_t* row, uint32_t rowLength, uint8_t* field, int32_t delta) {
  if (delta == 0) return field;
  recSkipShift(row, field, delta);
  uint8_t* from = field + recFieldSize(field);
  uint8_t* rowEnd = row + rowLength;
  if (from < rowEnd) std::memmove(from + delta, from, static_cast<size_t>(rowEnd - from));
  return field;
}

int recSkipUpdate(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t* growth) {
  *growth = 0;
  const uint8_t* first;
  uint32_t entries;
  if (!skipTable(row, row + *rowLen, &first, &entries)) return REC_OK;  // nothing sound to extend
  if (skipGrowth(row, *rowLen, 0) == kOutOfReach) {
    *rowLen = REC_NEVERFITS;  // nothing added: no entry could name the field
    return REC_NOROOM;
  }
  // Offsets from the row start move as the table grows; offsets from field 1
  // do not.
  bool table = row[0] == SKIPTBL;
  uint32_t firstOff = static_cast<uint32_t>(first - row);
  uint32_t cur = 0;                        // from field 1 ...
  uint32_t left = REC_SKIP_STRIDE - 1;     // ... looking for field 16
  if (entries > 0) {
    cur = recU16(row + REC_LONG_PREFIX + (entries - 1) * REC_SKIP_ENTRY);
    left = REC_SKIP_STRIDE;                // 16 fields further on
  }
  for (;;) {
    const uint8_t* limit = row + *rowLen;
    Walk w{row + firstOff + cur, left};
    if (!stepFields(w, limit) || w.p >= limit || *w.p == ENDREC) return REC_OK;
    const uint32_t target = static_cast<uint32_t>(w.p - (row + firstOff));
    if (!table) {
      if (*rowLen + REC_LONG_PREFIX > bufSize) {
        *rowLen += REC_LONG_PREFIX;
        return REC_NOROOM;
      }
      std::memmove(row + REC_LONG_PREFIX, row, *rowLen);
      row[0] = SKIPTBL;
      recSetU16(row + 1, 0);
      *rowLen += REC_LONG_PREFIX;
      *growth += REC_LONG_PREFIX;
      firstOff = REC_LONG_PREFIX;
      table = true;
    }
    if (*rowLen + REC_SKIP_ENTRY > bufSize) {
      *rowLen += REC_SKIP_ENTRY;
      return REC_NOROOM;
    }
    const uint32_t l = recU16(row + 1);
    uint8_t* slot = row + REC_LONG_PREFIX + l;
    std::memmove(slot + REC_SKIP_ENTRY, slot, *rowLen - (REC_LONG_PREFIX + l));
    recSetU16(row + 1, l + REC_SKIP_ENTRY);
    recSetU16(slot, target);
    *rowLen += REC_SKIP_ENTRY;
    *growth += REC_SKIP_ENTRY;
    firstOff += REC_SKIP_ENTRY;
    cur = target;
    left = REC_SKIP_STRIDE;
  }
}

uint32_t recUpdate(uint8_t* row, uint32_t rowLength, uint32_t bufSize, uint8_t* field, const uint8_t* newField) {
  const uint32_t oldSize = recFieldSize(field);
  const uint32_t newSize = recFieldSize(newField);
  const uint32_t newLen = rowLength + newSize - oldSize;
  if (!skipReach(row, rowLength, field, static_cast<int64_t>(newSize) - oldSize)) return REC_NEVERFITS;
  if (newLen > bufSize) return newLen;
  recFieldShift(row, rowLength, field, static_cast<int32_t>(newSize) - static_cast<int32_t>(oldSize));
  std::memcpy(field, newField, newSize);
  return newLen;
}

uint32_t recUpdateArray(uint8_t* row, uint8_t* vector, uint32_t rowLength, uint32_t bufSize, uint8_t* element,
                        const uint8_t* newElement) {
  assert(vector[0] == VECTOR);
  const int32_t d = static_cast<int32_t>(recFieldSize(newElement)) - static_cast<int32_t>(recFieldSize(element));
  const uint32_t newLen = rowLength + static_cast<uint32_t>(d);
  uint8_t* content = vector + REC_LONG_PREFIX;
  const uint32_t contentLen = recU16(vector + 1);
  const int64_t newContent = static_cast<int64_t>(contentLen) + d;
  // Never fitting is said before room: a retry in a larger buffer would
  // only be refused again.
  if (newContent > REC_MAXLEN16 || !skipReach(row, rowLength, vector, d)) return REC_NEVERFITS;
  if (newLen > bufSize) return newLen;
  if (d > 0) {
    recFieldShift(row, rowLength, vector, d);
    recFieldShift(content, contentLen, element, d);
  } else if (d < 0) {
    recFieldShift(content, contentLen, element, d);
    recFieldShift(row, rowLength, vector, d);
  }
  recSetU16(vector + 1, static_cast<uint32_t>(newContent));
  std::memcpy(element, newElement, recFieldSize(newElement));
  return newLen;
}

uint32_t recGetArraySize(uint16_t count) {
  return recFormat(nullptr, 0, count) + 2;
}

uint32_t recFormatARRAY(uint8_t* row, uint32_t rowLength, uint32_t bufSize, uint8_t* field, uint16_t count) {
  const uint32_t contentLen = recFormat(nullptr, 0, count);
  if (contentLen > REC_MAXLEN16) return REC_NEVERFITS;
  const uint32_t oldSize = recFieldSize(field);
  const uint32_t newSize = REC_LONG_PREFIX + contentLen;
  const uint32_t newLen = rowLength + newSize - oldSize;
  if (!skipReach(row, rowLength, field, static_cast<int64_t>(newSize) - oldSize)) return REC_NEVERFITS;
  if (newLen > bufSize) return newLen;
  recFieldShift(row, rowLength, field, static_cast<int32_t>(newSize) - static_cast<int32_t>(oldSize));
  field[0] = VECTOR;
  recSetU16(field + 1, contentLen);
  recFormat(field + REC_LONG_PREFIX, contentLen, count);
  return newLen;
}

int recInitArray(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint16_t count) {
  uint8_t* field = recFindFieldKnowEnd(row, n, row + *rowLen);
  if (!field) return REC_NOFIELD;
  const uint32_t len = recFormatARRAY(row, *rowLen, bufSize, field, count);
  *rowLen = len;
  return len > bufSize ? REC_NOROOM : REC_OK;
}

int recAddColumns(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t count) {
  if (count == 0) return REC_OK;
  const uint32_t before = *rowLen;
  const uint8_t* end = row + before;
  uint8_t* f1 = recFindFieldKnowEnd(row, 1, end);
  uint8_t* countField = f1 && f1[0] == VECTOR ? recFindArrayElement(f1, REC_TBLFLDCOUNT, end) : nullptr;
  int32_t old = 0;
  uint32_t ind = 0;
  const bool counted = countField && recGetLONG(row, 1, REC_TBLFLDCOUNT, &old, &ind, end) == REC_OK && ind == 0;
  const uint64_t grown = static_cast<uint64_t>(before) + count;  // a count near 2^32 must not wrap
  if (grown > bufSize) {
    // The length the whole change needs, not the columns' alone: a caller
    // that retries with it is not refused again.
    *rowLen = columnsNeed(row, before, count, counted ? countField : nullptr, old);
    return REC_NOROOM;
  }
  // Everything the change needs is known before a column is written: the
  // raised count is stored first (and taken back byte for byte, with the
  // bytes its growth moved past the row's length), and the skip-table bytes
  // are counted over the row as the columns would leave it. A refusal
  // leaves the row, its count and what follows it as they were.
  uint8_t oldField[8], past[8];
  uint32_t oldSize = 0;
  const uint32_t pastSize = std::min<uint32_t>(sizeof past, bufSize - before);
  std::memcpy(past, row + before, pastSize);
  if (counted) {
    oldSize = recFieldSize(countField);
    if (oldSize <= sizeof oldField) std::memcpy(oldField, countField, oldSize);
    const int rc = putHeaderLong(row, bufSize, rowLen, REC_TBLFLDCOUNT,
                                 static_cast<int32_t>(static_cast<uint32_t>(old) + count));
    if (rc == REC_NOROOM && *rowLen != REC_NEVERFITS) {
      *rowLen = static_cast<uint32_t>(std::min<uint64_t>(
          static_cast<uint64_t>(*rowLen) + count + skipGrowth(row, before, count), REC_NEVERFITS));
      return rc;
    }
    if (rc != REC_OK) {
      if (rc != REC_NOROOM) *rowLen = before;
      return rc;
    }
  }
  const uint64_t need = static_cast<uint64_t>(*rowLen) + count + skipGrowth(row, *rowLen, count);
  if (need > bufSize) {
    if (oldSize) {
      // The count field has not moved: only what follows it has.
      if (oldSize <= sizeof oldField) {
        *rowLen = recUpdateArray(row, f1, *rowLen, bufSize, countField, oldField);
      } else {
        putHeaderLong(row, bufSize, rowLen, REC_TBLFLDCOUNT, old);
      }
      std::memcpy(row + before, past, pastSize);
    }
    *rowLen = need > REC_NEVERFITS ? REC_NEVERFITS : static_cast<uint32_t>(need);
    return REC_NOROOM;
  }
  std::memset(row + *rowLen, VUNKNOWN, count);
  *rowLen += count;
  uint32_t growth;
  const int rc = recSkipUpdate(row, bufSize, rowLen, &growth);
  assert(rc == REC_OK);
  return rc;
}

int recDropColumn(uint8_t* row, uint32_t n, uint32_t* rowLen) {
  uint8_t* field = recFindFieldKnowEnd(row, n, row + *rowLen);
  if (!field) return REC_NOFIELD;
  static const uint8_t freepos = FREEPOS;
  *rowLen = recUpdate(row, *rowLen, *rowLen, field, &freepos);
  return REC_OK;
}

int32_t recGetTableNum(const uint8_t* row, const uint8_t* end) {
  const uint8_t* f1 = recFindFieldKnowEnd(row, 1, end);
  if (!f1) return 0;
  int32_t v = 0;
  uint32_t ind = 0;
  const uint32_t elem = f1[0] == VECTOR ? REC_TBLNUM : 0;
  if (recGetLONG(row, 1, elem, &v, &ind, end) != REC_OK || ind != 0) return 0;
  return static_cast<int16_t>(v);
}

int recSetTableNum(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, int32_t tableNum) {
  if (!tableNumber(tableNum)) return REC_BADTABLE;
  const uint8_t* f1 = recFindFieldKnowEnd(row, 1, row + *rowLen);
  if (!f1) return REC_NOFIELD;
  return putHeaderLong(row, bufSize, rowLen, f1[0] == VECTOR ? REC_TBLNUM : 0, tableNum);
}

}  // namespace dak
