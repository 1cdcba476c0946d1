// The files of the collation and word-rule compilers: the images of the
// collation file and of the two word-rules forms (with the classes a long
// form takes from its code page), and the write through a temporary file
// that replaces the target only when it is complete.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "codepage/cpreader.h"
#include "codepage/upl_int.h"
#include "runtime/byteorder.h"
#include "runtime/cpattrib.h"
#include "runtime/replacefile.h"

namespace dak {

namespace {

void putHeader(uplFileHeader& h, int length, int format) {
  sct(h.length, length);
  h.format = static_cast<uint8_t>(format);
  h.zero = 0;
  h.spare[0] = h.spare[1] = 0;
}

template <class T>
void append(std::vector<uint8_t>& out, const T& rec) {
  const auto* p = reinterpret_cast<const uint8_t*>(&rec);
  out.insert(out.end(), p, p + sizeof rec);
}

std::string fieldText(const char (&field)[20]) {
  return std::string(field, strnlen(field, sizeof field));
}

// The attribute record of a code page the map lists, or null. Only a page
// the table of contents names is asked for, so an unknown page gives the
// compiler's own message alone.
const cpAttrib* pageAttributes(const std::string& page) { return ccListedAttrib(page.c_str()); }

// Codes without a class get one from the code page: lead bytes of a
// multi-byte page 11 (attribute bit 8) or 8 plus their trail count, letters
// LETTER, "0" to "9" DIGIT, the rest TERMINATOR.
void fillFromCodePage(uint8_t (&wordAttr)[256], const cpAttrib& attr) {
  const bool multiByte = (attr.flags & CP_MULTIBYTE) != 0;
  for (int code = 0; code < 256; ++code) {
    if (wordAttr[code] != 0) continue;
    const uint8_t lead = attr.leadByte[code];
    uint8_t cls;
    if (multiByte && (lead & LB_TRAILMASK))
      cls = (lead & 0x08) ? 11 : static_cast<uint8_t>(8 + (lead & LB_TRAILMASK));
    else if (attr.isAlpha[code])
      cls = 2;
    else if (code >= '0' && code <= '9')
      cls = 3;
    else
      cls = 1;
    wordAttr[code] = cls;
  }
}

}  // namespace

std::vector<uint8_t> uplCollationImage(const uplCompile& c) {
  uplCollFile f{};
  putHeader(f.h, sizeof(uplFileHeader), 7);
  std::memcpy(f.upper, c.coll[UPL_UPPERCASE], 256);
  std::memcpy(f.lower, c.coll[UPL_LOWERCASE], 256);
  std::memcpy(f.weight, c.coll[UPL_WEIGHT], 256);
  std::memcpy(f.csWeight, c.coll[UPL_CSWEIGHT], 256);
  std::vector<uint8_t> out;
  append(out, f);
  return out;
}

int uplWordImage(uplCompile& c, int format, std::vector<uint8_t>* out) {
  out->clear();
  if (!c.defined[UPL_VERSION]) {
    uplWordShort f{};
    putHeader(f.h, sizeof(uplFileHeader), format);
    std::memcpy(f.wordAttr, c.wordAttr, 256);
    append(*out, f);
    if (c.defined[UPL_WRNAME]) {
      out->insert(out->end(), c.wrName, c.wrName + 20);
      if (c.defined[UPL_CODEPAGE]) out->insert(out->end(), c.codePage, c.codePage + 20);
    }
    return 0;
  }

  if (c.type > 1) {
    const std::string page = fieldText(c.codePage);
    const cpAttrib* attr = pageAttributes(page);
    if (!attr) {
      uplMsg(c.ctx, 8814, {page});
      return 1;
    }
    fillFromCodePage(c.wordAttr, *attr);
  }
  const size_t count = c.mbyte.size();
  const int length = kUplLongDataLength + (count ? static_cast<int>(4 * count + 4) : 0);
  uplWordLong f{};
  putHeader(f.h, length, c.version);
  std::memcpy(f.name, c.wrName, 20);
  std::memcpy(f.codePage, c.codePage, 20);
  sct(f.type, c.type);
  std::memcpy(f.wordAttr, c.wordAttr, 256);
  append(*out, f);
  if (count) {
    std::vector<uplMbEntry> sorted = c.mbyte;
    std::sort(sorted.begin(), sorted.end(),
              [](const uplMbEntry& a, const uplMbEntry& b) { return ulcomp(a, b) < 0; });
    uint8_t word[4];
    sct(word, static_cast<int32_t>(count));
    sct(word + 2, 0);
    out->insert(out->end(), word, word + 4);
    for (const uplMbEntry& e : sorted) {
      sct(word, e.code);
      sct(word + 2, e.cls);
      out->insert(out->end(), word, word + 4);
    }
  }
  return 0;
}

int uplWriteFile(dsmContext* ctx, const char* name, const std::vector<uint8_t>& image) {
  utReplacement out;
  if (!out.create(name, 0666)) {
    // The reason is the administrator's clue: no inode, no room, no right.
    uplMsg(ctx, 1846, {name, errno});
    return 1;
  }
  size_t done = 0;
  int err = 0;
  while (done < image.size()) {
    const ssize_t n = ::write(out.fd(), image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!err) err = out.commit();
  if (err && out.inPlace()) {
    uplMsg(ctx, 17970, {name, err});
    return 1;
  }
  if (err) {
    uplMsg(ctx, 1295, {name, err});
    return 1;
  }
  return 0;
}

}  // namespace dak
