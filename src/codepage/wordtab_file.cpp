// Word-rules files: finding, checking and reading "dakword.<n>" for the
// environment build (engine family: messages through the context's
// callback) and for the `word-rules` command (library family). The layout
// and the CRC are described in wordtab.h; every read is bounded by what the
// header claims and checked against what the file holds.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codepage/wordtab.h"
#include "codepage/wordtab_int.h"
#include "runtime/msg/instpaths.h"
#include "runtime/msg/msg.h"
#include "engine/api/dsmmsg.h"
#include "runtime/checksum.h"
#include "runtime/fileio.h"
#include "runtime/globals.h"

namespace dak {

namespace {

constexpr int kOpenFailed = -30012;
// The command loader accepts a narrower range than the engine reader, which goes up to
// kWbMaxRules.
constexpr int kCommandMaxRules = 256;

// Engine messages go through the context's callback; without a context
// (tests, tools) straight to the message layer, so none is lost.
void engineMsg(dsmContext* ctx, int number, MsgArgs args = {}) {
  if (ctx)
    dsmMsgnCallBack(ctx, number, args);
  else
    msgn(number, args);
}

bool knownFormat(uint8_t f) { return (f >= 6 && f <= 9) || f == kWbCalcFormat; }

// Reads exactly n bytes at off: false when the file holds fewer.
bool readExact(int fd, uint32_t off, uint8_t* buf, uint32_t n) {
  size_t got = 0;
  int err = 0;
  // A short read can report success with a smaller count, so both the status and the count are
  // tested.
  return dbut_utReadFromFile(fd, off, buf, n, &got, &err) == 0 && got == n;
}

// The header's fields; false for a format the readers do not know or a
// long form too short to hold its class area.
bool decodeHeader(const uint8_t* raw, wbRulesHeader* hdr) {
  // Bytes 0-1 are one big-endian number with two meanings. With format 9 it is the data length: 01
  // 34 gives 308 data bytes from offset 6. In the short forms it is where the data starts: 00 06
  // gives 256 class bytes from offset 6.
  hdr->lengthField = wbBe16(raw);
  hdr->format = raw[2];
  if (!knownFormat(hdr->format)) return false;
  if (hdr->format == kWbLongFormat) {
    hdr->dataOffset = 6;
    hdr->dataLength = hdr->lengthField;
    return hdr->dataLength >= kWbLongMin;
  }
  // The offset is not limited here; one that points past the end of the file makes the later
  // readExact fail.
  hdr->dataOffset = hdr->lengthField;
  hdr->dataLength = 256;
  return true;
}

std::string rulesName(const char* format, int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, format, n);
  return buf;
}

// Owns a descriptor until it is released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  // Closes the descriptor on every early return of the readers, unless release() has handed it
  // over.
  ~FdGuard() {
    if (fd_ >= 0) utclose(fd_);
  }
  // A copy would close the same descriptor twice.
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

// Accepts exactly 308 bytes (no multi-byte entries) or enough for the count, its zero and all
// pairs. In file data the count is at 308 and the pairs start at 312, so 309 to 311 bytes are
// refused and a count of 3 needs at least 324. A 16-bit count cannot overflow the 32-bit sum.
bool wbLongDataValid(const uint8_t* data, uint32_t len) {
  if (len < kWbLongMin) return false;
  if (len == kWbLongMin) return true;
  constexpr uint32_t countAt = kWbMbCount - kWbData, entriesAt = kWbMbEntries - kWbData;
  if (len < entriesAt) return false;
  return entriesAt + 4 * uint32_t{wbBe16(data + countAt)} <= len;
}

// The long form skips the 20-byte name, so renaming a rules set keeps its CRC. Callers must have
// checked len first, as len - 20 is unsigned and would wrap below 20.
uint16_t wbRulesCrc(uint8_t format, const uint8_t* data, uint32_t len) {
  if (format == kWbLongFormat) return calc_crc_big(kWbCrcSeed, data + 20, len - 20);
  return calc_crc_big(kWbCrcSeed, data, 256);
}

int wbReadTokenTableHeader(dsmContext* ctx, int rulesNumber, int* fd, wbRulesHeader* hdr) {
  *fd = -1;
  if (rulesNumber < 1 || rulesNumber > kWbMaxRules) {
    engineMsg(ctx, 2735, {rulesNumber});
    return 1;
  }
  std::string path;
  const std::string env = rulesName(kWbEnvFormat, rulesNumber);
  // A variable that is set but empty counts as not set.
  if (const char* v = std::getenv(env.c_str()); v && *v) {
    path = v;
  } else {
    drdpath(pgc);
    path = instPaths()->duz + "/" + rulesName(kWbFileFormat, rulesNumber);
  }
  int err = 0;
  FdGuard f(dbut_utOsOpen(path.c_str(), O_RDONLY, -1, 0, &err));
  if (f.get() < 0) {
    engineMsg(ctx, 2736, {rulesNumber});
    return kOpenFailed;
  }
  uint8_t raw[6];
  if (!readExact(f.get(), 0, raw, sizeof raw)) {
    engineMsg(ctx, 8529, {rulesNumber});
    return 1;
  }
  if (!decodeHeader(raw, hdr)) {
    engineMsg(ctx, 2737, {rulesNumber});
    engineMsg(ctx, 2738);
    return 1;
  }
  *fd = f.release();
  // Only here does the caller get an open descriptor; on each failure above *fd stays -1 and the
  // guard closes the file.
  return 0;
}

int wbReadTokenTable(dsmContext* ctx, int rulesNumber, uint8_t* table, uint32_t tableLen,
                     int fd, const wbRulesHeader& hdr, uint16_t* crc) {
  if (hdr.format != kWbLongFormat) {
    if (tableLen < kWbShortTable) {
      engineMsg(ctx, 2737, {rulesNumber});
      engineMsg(ctx, 2738);
      return 1;
    }
    uint8_t data[256];
    if (!readExact(fd, hdr.dataOffset, data, sizeof data)) {
      engineMsg(ctx, 8529, {rulesNumber});
      return 1;
    }
    // A zero class leaves what the table already holds. The CRC is taken from the file's bytes,
    // not from this merged result.
    for (uint32_t i = 0; i < 256; ++i)
      if (data[i]) table[kWbClasses + i] = data[i];
    *crc = wbRulesCrc(hdr.format, data, 256);
    return 0;
  }
  const uint32_t len = hdr.dataLength;
  if (len < kWbLongMin || tableLen < kWbData + len) {
    engineMsg(ctx, 2737, {rulesNumber});
    engineMsg(ctx, 2738);
    return 1;
  }
  std::vector<uint8_t> data(len);
  if (!readExact(fd, hdr.dataOffset, data.data(), len)) {
    engineMsg(ctx, 8529, {rulesNumber});
    return 1;
  }
  if (!wbLongDataValid(data.data(), len)) {
    engineMsg(ctx, 2737, {rulesNumber});
    engineMsg(ctx, 2738);
    return 1;
  }
  // Decoded only for the check: the loop below copies the bytes unchanged, so the type and the
  // multi-byte entries stay big-endian in the table. All checks come before the first write, so a
  // refused file leaves the table as it was.
  const uint16_t type = wbBe16(data.data() + (kWbType - kWbData));
  if (type >= 4) {
    engineMsg(ctx, 8530, {int{type}, rulesNumber});
    return 1;
  }
  // The class area keeps what the table holds where the file says 0.
  for (uint32_t i = 0; i < len; ++i) {
    // Data byte 52 lands at 60, the first class, and byte 307 at 315, the last.
    const uint32_t at = kWbData + i;
    if (data[i] == 0 && at >= kWbClasses && at < kWbClasses + 256) continue;
    table[at] = data[i];
  }
  *crc = wbRulesCrc(hdr.format, data.data(), len);
  return 0;
}

int qwrdttbl(int rulesNumber, std::vector<uint8_t>* dest, uint16_t* crc) {
  if (rulesNumber < 1 || rulesNumber > kCommandMaxRules) {
    msgn(2735, {rulesNumber});
    return 1;
  }
  const std::string env = rulesName(kWbEnvFormat, rulesNumber);
  const std::string def = rulesName(kWbFileFormat, rulesNumber);
  // Never released, so the file is closed on success too.
  FdGuard f(utopenv(pgc, env.c_str(), def.c_str(), nullptr, nullptr));
  if (f.get() < 0) {
    msgn(2736, {rulesNumber});
    return 1;
  }
  uint8_t raw[6];
  if (!readExact(f.get(), 0, raw, sizeof raw)) {
    msgn(8529, {rulesNumber});
    return 1;
  }
  const uint16_t lengthField = wbBe16(raw);
  const uint8_t format = raw[2];
  if (format == kWbLongFormat) {
    if (lengthField < kWbLongMin) {
      msgn(2737, {rulesNumber});
      msgn(2738);
      return 1;
    }
    std::vector<uint8_t> data(lengthField);
    if (!readExact(f.get(), 6, data.data(), lengthField)) {
      msgn(8529, {rulesNumber});
      return 1;
    }
    if (!wbLongDataValid(data.data(), lengthField)) {
      msgn(2737, {rulesNumber});
      msgn(2738);
      return 1;
    }
    const uint16_t type = wbBe16(data.data() + (kWbType - kWbData));
    if (type >= 4) {
      msgn(8530, {int{type}, int{format}});
      return 1;
    }
    *crc = wbRulesCrc(format, data.data(), lengthField);
    // Moved only after the CRC has been computed, since the move empties data.
    if (dest) *dest = std::move(data);
    return 0;
  }
  if (format != 6 && format != 7 && format != kWbCalcFormat) {
    msgn(2737, {rulesNumber});
    msgn(2738);
    return 1;
  }
  uint8_t data[256];
  if (!readExact(f.get(), lengthField, data, sizeof data)) {
    msgd("** Unable to read word-break rule file %d", {rulesNumber});
    return 1;
  }
  if (dest) {
    // Only grows, so longer content keeps its tail. Classes go to index 0 here, whereas the long
    // form's data has them from 52.
    if (dest->size() < 256) dest->resize(256);
    for (size_t i = 0; i < 256; ++i)
      if (data[i]) (*dest)[i] = data[i];
  }
  *crc = wbRulesCrc(format, data, 256);
  return 0;
}

}  // namespace dak
