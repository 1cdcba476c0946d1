// Record serialiser (layout and codes in dumpstruct.h). Record fields are
// copied with memcpy, so records need no particular alignment.
#include "codepage/dumpstruct.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "runtime/byteorder.h"

namespace dak {

namespace {

constexpr int32_t kHeader = 6;
constexpr int32_t kMaxBody = 0xFFFF;

// The fields the table walks must add up to the record size, every kind
// must be known and every field must hold its value, before any byte of
// the record is read or written.
int32_t checkTable(const utStructDesc* desc) {
  int32_t walked = 0;
  for (const utStructField* f = desc->fields; f->kind != UT_DS_END; ++f) {
    size_t need = 0;  // bytes the kind's value takes in the record
    switch (f->kind) {
      case 1: case 2: case UT_DS_FILLER: break;
      case 3: need = 2; break;
      case 4: need = 4; break;
      case 6: need = 1; break;
      case 8: need = 8; break;
      case 5: case 7: need = sizeof(void*); break;
      default: return UT_DS_BAD_KIND;
    }
    // A field too small for its value would spill into its neighbour.
    if (f->count && f->size < need) return UT_DS_SIZE_MISMATCH;
    walked += f->count * f->size;
  }
  return walked == desc->recordSize ? 0 : UT_DS_SIZE_MISMATCH;
}

// Bytes an integer kind occupies in the dumped form.
int32_t intWidth(uint8_t kind) {
  switch (kind) {
    case 3: return 2;
    case 4: return 4;
    case 6: return 1;
    case 8: return 8;
    default: return 0;
  }
}

int64_t readRecordInt(const uint8_t* at, uint8_t kind) {
  switch (kind) {
    case 3: { int16_t v; std::memcpy(&v, at, 2); return v; }
    case 4: { int32_t v; std::memcpy(&v, at, 4); return v; }
    case 6: return *at;
    default: { int64_t v; std::memcpy(&v, at, 8); return v; }
  }
}

void writeRecordInt(uint8_t* at, uint8_t kind, const uint8_t* in) {
  switch (kind) {
    case 3: { int16_t v = static_cast<int16_t>(xct(in)); std::memcpy(at, &v, 2); break; }
    case 4: { int32_t v = xlng(in); std::memcpy(at, &v, 4); break; }
    case 6: *at = *in; break;
    default: { int64_t v = xlng64(in); std::memcpy(at, &v, 8); break; }
  }
}

// Converts the terminated text at `text` into `out` (room bytes, its NUL
// included): the converted length with its NUL, or the failure code. A
// text whose converted form does not fit is a failure: cut, it would lose
// characters, or end in part of one.
int32_t convertText(const uint8_t* text, uint8_t* out, int32_t room, ccConvHandle conversion) {
  const auto len = static_cast<int32_t>(std::strlen(reinterpret_cast<const char*>(text)) + 1);
  int32_t got = 0;
  const int16_t r = ccConvertBytes(out, room, text, len, conversion, &got);
  if ((r != 0 && r != -2) || got < 1 || got > room || out[got - 1] != 0) return UT_DS_NOT_CONVERTED;
  return got;
}

}  // namespace

int32_t utDumpStruct(uint8_t* buffer, int32_t length, const void* record, const utStructDesc* desc) {
  if (length < kHeader) return UT_DS_SHORT_BUFFER;
  if (int32_t r = checkTable(desc)) return r;
  // The body length is a 16-bit header value: no body may exceed it.
  const int32_t room = (length - kHeader < kMaxBody ? length - kHeader : kMaxBody);
  uint8_t* body = buffer + kHeader;
  int32_t at = 0;
  const auto* rec = static_cast<const uint8_t*>(record);
  if (rec) {
    int32_t pos = 0;
    for (const utStructField* f = desc->fields; f->kind != UT_DS_END; ++f) {
      for (int i = 0; i < f->count; ++i, pos += f->size) {
        const uint8_t* field = rec + pos;
        switch (f->kind) {
          case 1:
          case 2:
            if (room - at < f->size) return UT_DS_SHORT_BUFFER;
            std::memcpy(body + at, field, f->size);
            at += f->size;
            break;
          case 3: case 4: case 6: case 8: {
            int32_t w = intWidth(f->kind);
            if (room - at < w) return UT_DS_SHORT_BUFFER;
            int64_t v = readRecordInt(field, f->kind);
            if (w == 1) body[at] = static_cast<uint8_t>(v);
            if (w == 2) sct(body + at, static_cast<int32_t>(v));
            if (w == 4) slng(body + at, static_cast<int32_t>(v));
            if (w == 8) slng64(body + at, v);
            at += w;
            break;
          }
          case 5:
          case 7: {
            const uint8_t* p;
            std::memcpy(&p, field, sizeof p);
            int32_t n = -1;
            if (p) n = f->kind == 5 ? static_cast<int32_t>(std::strlen(reinterpret_cast<const char*>(p)))
                                    : f->blockLength;
            if (n > 0x7FFF) return UT_DS_SHORT_BUFFER;  // no 16-bit length for it
            int32_t bytes = n > 0 ? n : 0;
            if (room - at < 2 + bytes) return UT_DS_SHORT_BUFFER;
            sct(body + at, p ? n : -1);
            if (bytes) std::memcpy(body + at + 2, p, static_cast<size_t>(bytes));
            at += 2 + bytes;
            break;
          }
          default:  // filler
            break;
        }
      }
    }
  }
  sct(buffer, desc->tableId);
  sct(buffer + 2, kHeader);
  sct(buffer + 4, at);
  return kHeader + at;
}

int32_t utLoadStruct(const uint8_t* buffer, int32_t length, void** record,
                     const utStructDesc* desc, stpool* pool, ccConvHandle conversion) {
  if (length < kHeader) return UT_DS_SHORT_INPUT;
  if (xct(buffer) != desc->tableId) return UT_DS_WRONG_TABLE;
  if (xct(buffer + 2) != kHeader) return UT_DS_BAD_HEADER;
  const int32_t bodyLen = rcode_xct(buffer + 4);  // unsigned 16 bits
  if (length - kHeader < bodyLen) return UT_DS_SHORT_INPUT;
  if (bodyLen == 0) return kHeader;
  if (int32_t r = checkTable(desc)) return r;

  // The fields are filled in a copy, so a load that fails part way leaves
  // the caller's record as it was.
  std::vector<uint8_t> work(static_cast<size_t>(desc->recordSize));
  if (*record) std::memcpy(work.data(), *record, work.size());
  uint8_t* rec = work.data();
  const uint8_t* body = buffer + kHeader;
  int32_t at = 0;
  int32_t pos = 0;
  for (const utStructField* f = desc->fields; f->kind != UT_DS_END; ++f) {
    for (int i = 0; i < f->count; ++i, pos += f->size) {
      uint8_t* field = rec + pos;
      switch (f->kind) {
        case 1:
        case 2:
          if (bodyLen - at < f->size) return UT_DS_SHORT_INPUT;
          std::memcpy(field, body + at, f->size);
          at += f->size;
          // Only a text terminated inside its field can be converted; it
          // must still fit the field once converted.
          if (f->kind == 1 && conversion && std::memchr(field, 0, f->size)) {
            uint8_t converted[256];
            std::memcpy(converted, field, f->size);
            const int32_t n = convertText(field, converted, f->size, conversion);
            if (n < 0) return n;
            std::memcpy(field, converted, static_cast<size_t>(n));
          }
          break;
        case 3: case 4: case 6: case 8: {
          int32_t w = intWidth(f->kind);
          if (bodyLen - at < w) return UT_DS_SHORT_INPUT;
          writeRecordInt(field, f->kind, body + at);
          at += w;
          break;
        }
        case 5:
        case 7: {
          if (bodyLen - at < 2) return UT_DS_SHORT_INPUT;
          int32_t n = xct(body + at);
          at += 2;
          // -1 is the null pointer; no dump writes any other negative
          // length, so one is a damaged record, not a null field.
          if (n < -1) return UT_DS_BAD_LENGTH;
          uint8_t* p = nullptr;
          if (n >= 0) {
            if (bodyLen - at < n) return UT_DS_SHORT_INPUT;
            if (f->kind == 5) {
              // The text converted at its full length: the piece holds
              // what the conversion made of it, and its NUL.
              std::vector<uint8_t> text(body + at, body + at + n);
              text.push_back(0);
              std::vector<uint8_t> converted;
              int32_t want = n + 1;
              const uint8_t* from = text.data();
              if (conversion) {
                converted.resize(static_cast<size_t>(ccLConversionExpansion(n + 1, conversion, 0x7FFFFFFF)));
                want = convertText(text.data(), converted.data(),
                                   static_cast<int32_t>(converted.size()), conversion);
                if (want < 0) return want;
                from = converted.data();
              }
              p = pool ? static_cast<uint8_t*>(st_getdnf(pool, static_cast<uint32_t>(want), __FILE__, __LINE__))
                       : nullptr;
              if (!p) return UT_DS_NO_MEMORY;
              std::memcpy(p, from, static_cast<size_t>(want));
            } else {
              // A block is read as blockLength bytes whatever length was
              // stored, so it is never shorter than that (zero-filled).
              int32_t want = n > f->blockLength ? n : f->blockLength;
              p = pool ? static_cast<uint8_t*>(st_getdnf(pool, static_cast<uint32_t>(want), __FILE__, __LINE__))
                       : nullptr;
              if (!p) return UT_DS_NO_MEMORY;
              std::memcpy(p, body + at, static_cast<size_t>(n));
              if (want > n) std::memset(p + n, 0, static_cast<size_t>(want - n));
            }
            at += n;
          }
          std::memcpy(field, &p, sizeof p);
          break;
        }
        default:  // filler
          break;
      }
    }
  }
  auto* out = static_cast<uint8_t*>(*record);
  if (!out) {
    if (!pool) return UT_DS_NO_MEMORY;
    out = static_cast<uint8_t*>(st_getnf(pool, static_cast<uint32_t>(desc->recordSize), __FILE__, __LINE__));
    if (!out) return UT_DS_NO_MEMORY;
  }
  std::memcpy(out, work.data(), work.size());
  *record = out;
  return kHeader + bodyLen;
}

}  // namespace dak
