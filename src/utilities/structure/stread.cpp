// The structure description reader `mvrdstr`: one extent record per
// content line, every check in the order the folder README gives, the
// defaults by line kind, the matching of a line with the earlier lines of
// its area, the area limits, and the checks and ordering at end of file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/storage/bkio.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/exthdr_format.h"
#include "engine/storage/objblk_format.h"
#include "runtime/msg/msg.h"
#include "runtime/strcase.h"
#include "utilities/structure/mvfile.h"
#include "utilities/structure/mvrecord.h"
#include "utilities/structure/stfile.h"

namespace dak {

mvStSettings mvstSettings;

namespace {

// Messages of the reader.
constexpr int kMsgLine = 6817;           // the refused line's text
constexpr int kMsgLineNumber = 6819;     // its line number
constexpr int kMsgFileBad = 6840;        // opens the messages about the whole file
constexpr int kMsgValLine = 12793;       // validation: line number and text
constexpr int kMsgValid = 12619;
constexpr int kMsgInvalid = 12677;
constexpr int kMsgNotAvailable = 17001;  // add is not built yet
constexpr int kMsgDefaultRecordsKept = 17667;  // a schema-area line's own records per block
constexpr int kMsgAreaLeftOut = 17782;  // builddb: the area holds blocks past its lines' extents

constexpr const char* kSchemaArea = "Schema Area";
constexpr const char* kTempArea = "Temp Result Set Area";
constexpr const char* kEpolicyArea = "Encryption Policy Area";
constexpr const char* kBiArea = "Primary Recovery Area";
constexpr const char* kTlArea = "Transaction Log Area";

constexpr int kMsgLineTooLong = 17936;
constexpr int kMsgAutoAreaAboveMax = 17890;  // an automatic area number past -maxAreas
constexpr int kMsgNameNotFound = 17837;     // a name a lookup would not find the new area by
constexpr int kMsgClusterTwice = 17839;     // a second cluster size after the first
constexpr uint64_t kSizeLimit = 0x40000000;  // sizes must stay below (KB)
constexpr uint64_t kLargeFileSize = 0x1fffff; // above: large files (KB)

bool blank(char c) { return c == ' ' || c == '\t'; }
const char* skipBlanks(const char* p) {
  while (blank(*p)) ++p;
  return p;
}

// A decimal number at p: its digit count (0: none), value (saturated) and
// whether it is written canonically (no leading zero; prints back the same
// as a 32-bit signed number).
struct Number {
  int digits = 0;
  uint64_t value = 0;
  bool canonical = false;
};
Number readNumber(const char*& p) {
  Number n;
  const char* start = p;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    if (n.value < (uint64_t{1} << 40)) n.value = n.value * 10 + static_cast<uint64_t>(*p - '0');
    ++p;
  }
  n.digits = static_cast<int>(p - start);
  n.canonical = n.digits > 0 && (start[0] != '0' || n.digits == 1) && n.digits <= 10 &&
                n.value <= 0x7fffffff;
  return n;
}

uint8_t kindOf(char letter) {
  switch (letter) {
    case 'a': return MVST_KIND_AI;
    case 'b': return MVST_KIND_BI;
    case 't': return MVST_KIND_TL;
    default: return MVST_KIND_DATA;  // d, e, z
  }
}

// Why a line was refused: how its messages are printed.
enum class Form {
  Standard,   // 6817 line, the check's message, 6819 line number
  LineOnly,   // 6817 alone
  NoMessage,  // 6817 and 6819 (the separator after the area name and number)
  Named,      // the check's message was printed; 6817 follows
  Plain,      // the check's message alone (its own text says everything)
};

uint64_t linesCompared = 0;

class Reader {
 public:
  Reader(const char* db, mvStInput* in, mvStExtent** extents, size_t capacityBytes, EXTHDR* hdr,
         int mode, int validate, uint32_t epolicy)
      : db_(db ? db : ""), in_(in), ext_(extents), mode_(mode), validate_(validate != 0),
        epolicy_(epolicy), totals_(kMvStMaxArea + 1), counts_(kMvStMaxArea + 1),
        used_(kMvStMaxArea + 1) {
    capacity_ = capacityBytes / sizeof(mvStExtent);
    blockSize_ = hdr ? (hdr->dbVersion & 0xfe00u) : 4096u;
    if (blockSize_ == 0) blockSize_ = 4096;
    bkb_ = blockSize_ >> 10;
    defaultBits_ = blockSize_ == 8192 ? 6 : 5;
  }

  // Reads every line; false when the read ends with 0 (reported).
  bool readAll();
  bool endOfFile();

  int count() const { return count_; }
  uint16_t maxCluster() const { return maxCluster_; }
  uint32_t highest() const { return highest_; }
  uint32_t epolicy() const { return epolicy_; }
  uint32_t blockSize() const { return blockSize_; }
  bool spaceFailed() const { return spaceFailed_; }
  bool createKind() const { return (mode_ & MVRD_CREATE_KINDS) != 0; }

 private:
  // One line into rec; false when a check refused it (reported).
  bool parse(mvStExtent& rec);
  bool areaSpecification(const char*& q, mvStExtent& rec);
  bool finish(mvStExtent& rec, const std::string& writtenPath);
  bool extentAsFound(const mvStExtent& rec, const struct stat& st);

  // Reports a refused line; `valMsg` 0 prints 12793 alone in validation.
  bool refuse(Form form, int msg, MsgArgs args, int valMsg, MsgArgs valArgs) {
    if (validate_) {
      msgn(kMsgValLine, {lineNo_, line_});
      if (valMsg != 0) msgn(valMsg, valArgs);
    } else {
      switch (form) {
        case Form::Standard:
          msgn(kMsgLine, {line_});
          msgn(msg, args);
          msgn(kMsgLineNumber, {lineNo_});
          break;
        case Form::LineOnly:
        case Form::Named:
          msgn(kMsgLine, {line_});
          break;
        case Form::NoMessage:
          msgn(kMsgLine, {line_});
          msgn(kMsgLineNumber, {lineNo_});
          break;
        case Form::Plain:
          msgn(msg, args);
          break;
      }
    }
    return false;
  }
  bool refuse(int msg, MsgArgs args = {}) { return refuse(Form::Standard, msg, args, msg, args); }
  bool refuse2(int msg, int valMsg, MsgArgs args = {}) {
    return refuse(Form::Standard, msg, args, valMsg, args);
  }

  bool grow();
  // The highest area number a line may take: -maxAreas when set, else 32000.
  static uint32_t topArea() {
    return mvstSettings.maxAreas > 0 && static_cast<uint32_t>(mvstSettings.maxAreas) < kMvStMaxArea
               ? static_cast<uint32_t>(mvstSettings.maxAreas)
               : kMvStMaxArea;
  }
  static bool isEpolicyName(const char* n) { return std::strcmp(n, kEpolicyArea) == 0; }
  // Create and rbcreate make a new database: what they refuse beyond the
  // grammar, a description of an existing one (builddb, repair) may hold.
  bool newDatabase() const { return (mode_ & (MVRD_CREATE | MVRD_RBCREATE)) != 0; }
  static bool ownAreaNamed(const char* name, uint32_t number);

  std::string db_;
  mvStInput* in_;
  mvStExtent** ext_;
  size_t capacity_;
  int mode_;
  bool validate_;
  uint32_t epolicy_;  // the known encryption-policy area number, 0 none
  uint32_t blockSize_, bkb_;
  uint16_t defaultBits_;
  std::vector<uint64_t> totals_;  // blocks per area number
  std::vector<uint32_t> counts_;  // data extents per area number
  std::vector<uint8_t> used_;     // area numbers some line uses
  // Per extent read, its existing regular file's device and inode ({0, 0}
  // for a file still to be made or a raw device).
  std::vector<std::pair<dev_t, ino_t>> files_;
  // The lines read, by area name (in capitals, as sticmp compares names)
  // and by path (each byte through tolower, as strcasecmp compares them),
  // by area number, and the existing files:
  // a line is checked against the earlier lines these name, in file order,
  // which are all the lines a walk of every earlier one would act on.
  std::unordered_map<std::string, std::vector<int>> byName_, byPath_;
  std::unordered_map<uint32_t, std::vector<int>> byNumber_;
  std::set<std::pair<dev_t, ino_t>> fileIds_;
  // Per extent read, its raw device's kind and number ({0, 0} for a file),
  // and the lines by device.
  using RawId = std::pair<mode_t, dev_t>;
  std::vector<RawId> devices_;
  std::map<RawId, std::vector<int>> byDevice_;
  void remember(int j);
  static std::string nameKey(const char* s) {
    std::string f(std::strlen(s), '\0');
    f.resize(size_t(capscop(f.data(), s)));
    return f;
  }
  static std::string folded(const char* s) {
    std::string f(s);
    for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return f;
  }
  template <typename Map, typename Key>
  static const std::vector<int>* linesOf(const Map& m, const Key& k) {
    const auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
  }
  int count_ = 0;
  int lineNo_ = 0;
  std::string line_;
  bool failed_ = false;
  bool spaceFailed_ = false;  // every line passed; the file systems lack room
  bool ended_ = false;  // an area limit ended the read
  bool variableBi_ = false, schema_ = false;
  uint32_t aiCount_ = 0;
  uint32_t auto_ = 6;  // the last automatic area number
  uint32_t highest_ = 0;
  uint16_t maxCluster_ = 1;

  // State of the line being parsed.
  char letter_ = 0;
  bool epolicyLine_ = false;
  bool haveNumber_ = false;
  bool haveSize_ = false;
};

// Whether `name` is that of one of the database's own areas (the after-
// image areas' "After Image Area N" included) and the data area `number`
// is not that area. Names compare as the lookup by name compares them.
bool Reader::ownAreaNamed(const char* name, uint32_t number) {
  struct Own {
    const char* name;
    uint32_t number;
  };
  static constexpr Own kOwn[] = {{"Control Area", 1}, {kBiArea, 3}, {kTlArea, 4}, {kTempArea, 5}};
  for (const Own& o : kOwn)
    if (sticmp(name, o.name) == 0) return number != o.number;
  const std::string key = nameKey(name), prefix = nameKey("After Image Area ");
  return key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
         std::all_of(key.begin() + std::ptrdiff_t(prefix.size()), key.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

bool Reader::grow() {
  if (static_cast<size_t>(count_) < capacity_) return true;
  const size_t cap = capacity_ + 50;
  auto* grown = static_cast<mvStExtent*>(std::realloc(*ext_, cap * sizeof(mvStExtent)));
  if (grown == nullptr) {
    msgn(6924);
    return false;
  }
  *ext_ = grown;
  capacity_ = cap;
  return true;
}

bool Reader::readAll() {
  char buf[kMvStLineMax + 1];
  for (;;) {
    const int lines = mvLineGet(buf, in_, kMvStLineMax);
    // The lines read so far may look whole; the file is not.
    if (lines < 0 && mvLineGetFailed(in_)) return false;
    if (lines < 0) return true;
    lineNo_ += lines;
    line_ = buf;
    if (!grow()) return false;
    mvStExtent& rec = (*ext_)[count_];
    std::memset(&rec, 0, sizeof rec);
    // A line longer than a line may be is refused whole: its first part
    // would name another file, or leave out its type and size.
    const bool read = in_->cut ? refuse(kMsgLineTooLong, {kMvStLineMax}) : parse(rec);
    if (read) {
      remember(count_);
      ++count_;
      continue;
    }
    if (ended_ || !validate_) return false;
    failed_ = true;
  }
}

void Reader::remember(int j) {
  const mvStExtent& r = (*ext_)[j];
  byName_[nameKey(r.areaName)].push_back(j);
  byPath_[folded(r.path)].push_back(j);
  byNumber_[r.areaNumber].push_back(j);
  if (static_cast<size_t>(j) < files_.size() && files_[j] != std::pair<dev_t, ino_t>{0, 0})
    fileIds_.insert(files_[j]);
  if (static_cast<size_t>(j) < devices_.size() && devices_[j] != RawId{0, 0})
    byDevice_[devices_[j]].push_back(j);
}

bool Reader::areaSpecification(const char*& q, mvStExtent& rec) {
  // q is at the opening double quote.
  if (rec.flags != MVST_KIND_DATA) return refuse2(6822, 12832);
  const char* close = std::strchr(q + 1, '"');
  if (close == nullptr) return refuse(6823);
  const std::string name(q + 1, static_cast<size_t>(close - q - 1));
  if (name.size() > static_cast<size_t>(kMvStNameMax)) {
    if (validate_) return refuse(Form::Plain, 0, {}, 12824, {});
    msgn(kMsgFileBad);
    msgn(8354, {name});
    msgn(kMsgLineNumber, {lineNo_});
    return false;
  }
  std::memcpy(rec.areaName, name.c_str(), name.size() + 1);
  if (letter_ == 'z') std::strcpy(rec.areaName, kTempArea);
  if (epolicyLine_ && !isEpolicyName(rec.areaName)) return refuse(14805);
  if (!epolicyLine_ && isEpolicyName(rec.areaName)) return refuse(14806);
  const bool schemaName = sticmp(rec.areaName, kSchemaArea) == 0;
  q = close + 1;
  if (*q == '\0') return refuse(12424);

  if (*q == ':') {
    ++q;
    const Number n = readNumber(q);
    if (n.digits == 0) return refuse(6824);
    if (!n.canonical) return refuse(6825);
    rec.areaNumber = static_cast<uint32_t>(n.value);
    haveNumber_ = true;
    if (schemaName && rec.areaNumber != 6) return refuse2(11354, 12825);
    if (epolicyLine_) {
      if (rec.areaNumber < 7) return refuse(14808);
      if (epolicy_ != 0 && rec.areaNumber != epolicy_) return refuse(14807);
      if (epolicy_ == 0) epolicy_ = rec.areaNumber;
    } else if (epolicy_ != 0 && rec.areaNumber == epolicy_) {
      return refuse(14832, {static_cast<int>(rec.areaNumber)});
    }
    if (*q == '\0') return refuse(12424);
  }
  if (!haveNumber_ && epolicyLine_) {
    if (epolicy_ == 0) return refuse(14802);
    rec.areaNumber = epolicy_;
  }
  if (*q == ',') {
    ++q;
    const Number n = readNumber(q);
    if (!n.canonical) return refuse2(7094, 12826);
    if (n.value == 0) return refuse2(7095, 12828);
    if (n.value > 256) return refuse2(7096, 12829);
    uint16_t bits = 0;
    while ((uint64_t{1} << bits) < n.value) ++bits;
    rec.recordBits = bits;
    if ((uint64_t{1} << bits) != n.value && !schemaName) {
      msgn(7097);
      msgn(6835, {1 << bits, static_cast<int>(n.value)});
    }
    if (*q == ':') return refuse(Form::LineOnly, 0, {}, 12827, {});
    if (*q == '\0') return refuse(12424);
  }
  if (*q == ';') {
    ++q;
    const Number n = readNumber(q);
    if (!n.canonical) return refuse2(11109, 12830);
    const uint64_t c = n.value == 0 ? 1 : n.value;
    if (c != 1 && c != 8 && c != 64 && c != 512) return refuse(11107, {static_cast<int>(c)});
    if (schemaName && c > 1) return refuse(12671);
    if (epolicyLine_ && c == 1) return refuse(14801);
    rec.clusterSize = static_cast<uint16_t>(c);
    if (*q == ',' || *q == ':') return refuse(Form::LineOnly, 0, {}, 12827, {});
    // A semicolon and digits right after the cluster size are a second
    // cluster size, not a separator and the path: ";8;1" read as cluster 8
    // and a path "1" put the extent in another folder than the line meant.
    if (newDatabase() && *q == ';' && std::isdigit(static_cast<unsigned char>(q[1])))
      return refuse(kMsgClusterTwice, {static_cast<int>(c)});
    if (*q == '\0') return refuse(12424);
    ++q;  // after a cluster size any one character separates
  } else {
    if (*q != ' ') return refuse(Form::NoMessage, 0, {}, 0, {});
    ++q;
  }
  // The temporary area is area 5, the one number below 6 a line may give;
  // a "z" line's number, when written, must be it: under another the area
  // took the control area's number or area 2 (validated as good, the create
  // then failed unexplained), an ordinary area's or, given 0, an automatic
  // one.
  const bool tempArea = rec.areaNumber == 5 && std::strcmp(rec.areaName, kTempArea) == 0;
  if (letter_ == 'z' && !tempArea) return refuse2(6826, 12831);
  if (rec.areaNumber != 0 && !tempArea && (rec.areaNumber < 6 || rec.areaNumber > topArea()))
    return refuse2(6826, 12831);
  return true;
}

bool Reader::parse(mvStExtent& rec) {
  letter_ = 0;
  epolicyLine_ = haveNumber_ = haveSize_ = false;
  const char* p = skipBlanks(line_.c_str());

  // 1. The line kind: one character.
  if (p[1] != '\0' && !blank(p[1])) return refuse(6818);
  letter_ = p[0];
  switch (letter_) {
    case 'a': ++aiCount_; break;
    case 'b': case 'd': case 't': break;
    case 'e': epolicyLine_ = true; break;
    case 'z': rec.areaNumber = 5; break;
    default: return refuse(14804, {std::string(1, letter_)});
  }
  rec.flags = kindOf(letter_);

  // 2. Something must follow.
  const char* q = skipBlanks(p + 1);
  if (*q == '\0') return refuse(6821);
  if (letter_ != 'z') rec.areaNumber = 0;
  rec.areaName[0] = '\0';
  rec.clusterSize = 1;
  rec.recordBits = kMvStUnset;

  // 3. The area name and number, 4. or the encryption-policy area's defaults.
  if (*q == '"') {
    if (!areaSpecification(q, rec)) return false;
  } else if (epolicyLine_) {
    std::strcpy(rec.areaName, kEpolicyArea);
    if (epolicy_ == 0) return refuse(14802);
    rec.areaNumber = epolicy_;
    rec.clusterSize = kMvStUnset;
  }

  // 5. The path.
  while (blank(*q) || *q == '!') ++q;
  std::string path;
  if (*q == '"') {
    const char* close = std::strchr(q + 1, '"');
    if (close == nullptr) return refuse(6823);
    path.assign(q + 1, static_cast<size_t>(close - q - 1));
    q = close + 1;
  } else {
    const char* start = q;
    while (*q != '\0' && !blank(*q)) ++q;
    path.assign(start, static_cast<size_t>(q - start));
  }
  if (path.empty()) return refuse(12424);

  // 6. The extent type, 7. its size, 8. nothing after it.
  q = skipBlanks(q);
  if (*q != '\0') {
    const char type = *q;
    if (type == 'f') {
      rec.flags |= MVST_FIXED;
    } else if (type != 'v') {
      return refuse2(6830, 12835, {std::string(1, type)});
    }
    q = skipBlanks(q + 1);
    const Number n = readNumber(q);
    if (n.digits == 0) return refuse2(6831, 12836);
    if (n.value >= kSizeLimit) return refuse(13704, {static_cast<long long>(kSizeLimit - 1)});
    if (n.value < 32) return refuse2(6832, 12837, {32});
    uint64_t size = n.value;
    const uint64_t unit = 16 * uint64_t{bkb_};
    if (mode_ & MVRD_REPAIR) {
      if (size % unit != 0) return refuse2(6833, 12838);
    } else if (!(mode_ & MVRD_BUILDDB) && size % unit != 0) {
      const uint64_t rounded = (size + 15 * bkb_) / unit * unit;
      // How far the size written lies past a multiple of the unit, whichever
      // way it is rounded.
      msgn(6834, {static_cast<int>(size % unit), static_cast<int>(unit)});
      msgn(6835, {static_cast<int>(rounded), static_cast<int>(size)});
      size = rounded;
    }
    if (!(mode_ & MVRD_ADD) && size > kLargeFileSize) mvstSettings.largeFiles = 1;
    const uint64_t top = mvstSettings.largeFiles ? (0x3fffffffu - bkb_) / unit * unit
                                                 : (0x200000u - bkb_) / unit * unit;
    if (size > top) return refuse(13704, {static_cast<long long>(top)});
    rec.size = static_cast<uint32_t>(size);
    haveSize_ = true;
    q = skipBlanks(q);
    if (*q != '\0') return refuse(6836);
  }
  return finish(rec, path);
}

bool Reader::finish(mvStExtent& rec, const std::string& writtenPath) {
  const uint8_t kind = rec.flags & MVST_KIND_MASK;
  const bool fixed = (rec.flags & MVST_FIXED) != 0;
  std::string base = db_;

  // 9. Defaults by kind.
  if (kind == MVST_KIND_DATA) {
    // The temporary and schema areas (a line without a name is the schema
    // area) always take the block size's records per block.
    const bool defaultOnly = rec.areaNumber == 5 || rec.areaNumber == 6 || rec.areaName[0] == '\0' ||
                             sticmp(rec.areaName, kSchemaArea) == 0;
    if (rec.areaNumber == 5) {
      std::strcpy(rec.areaName, kTempArea);
    } else if (defaultOnly) {
      std::strcpy(rec.areaName, kSchemaArea);
      rec.areaNumber = 6;
    }
    if (defaultOnly) {
      // A line that asks for another value is told so, since nothing else
      // would show it.
      if (rec.recordBits != kMvStUnset && rec.recordBits != defaultBits_)
        msgn(kMsgDefaultRecordsKept, {rec.areaName, 1 << defaultBits_, 1 << rec.recordBits, lineNo_});
      rec.recordBits = defaultBits_;
    }
  } else if (kind == MVST_KIND_AI) {
    rec.extentNumber = aiCount_;
    rec.recordBits = 0;
  } else if (kind == MVST_KIND_BI) {
    std::strcpy(rec.areaName, kBiArea);
    rec.areaNumber = 3;
    rec.recordBits = 0;
  } else {
    if (!fixed) return refuse(13669);
    std::strcpy(rec.areaName, kTlArea);
    rec.areaNumber = 4;
    rec.recordBits = 0;
  }

  // 10. Matching with the earlier lines of the same kind.
  const mvStExtent* all = *ext_;
  if (kind != MVST_KIND_AI) {
    rec.extentNumber = 1;
    // Only earlier lines of the same name (in any case) or of the line's
    // number can concern it; the number may be learnt on the way.
    const std::vector<int>* names = linesOf(byName_, nameKey(rec.areaName));
    const std::vector<int>* numbers = nullptr;
    uint32_t numberOf = 0;
    size_t ni = 0, ki = 0;
    for (int j = -1;;) {
      if (rec.areaNumber != numberOf) {
        numberOf = rec.areaNumber;
        numbers = linesOf(byNumber_, numberOf);
        ki = numbers ? size_t(std::upper_bound(numbers->begin(), numbers->end(), j) -
                              numbers->begin())
                     : 0;
      }
      const int byName = names && ni < names->size() ? (*names)[ni] : INT_MAX;
      const int byNumber = numbers && ki < numbers->size() ? (*numbers)[ki] : INT_MAX;
      j = std::min(byName, byNumber);
      if (j == INT_MAX) break;
      if (byName == j) ++ni;
      if (byNumber == j) ++ki;
      const mvStExtent& r = all[j];
      ++linesCompared;
      if ((r.flags & MVST_KIND_MASK) != kind) continue;
      const bool exact = isEpolicyName(r.areaName) || epolicyLine_;
      const bool same = exact ? std::strcmp(r.areaName, rec.areaName) == 0
                              : sticmp(r.areaName, rec.areaName) == 0;
      if (same) {
        if (rec.areaNumber != 0 && rec.areaNumber != r.areaNumber)
          return refuse(6838, {rec.areaName, static_cast<int>(rec.areaNumber), r.areaName,
                               static_cast<int>(r.areaNumber)});
        if (rec.recordBits == kMvStUnset) rec.recordBits = r.recordBits;
        if (rec.clusterSize == 1 || rec.clusterSize == kMvStUnset) rec.clusterSize = r.clusterSize;
        if (rec.recordBits != r.recordBits)
          return refuse(7098, {1 << (rec.recordBits & 15), 1 << (r.recordBits & 15)});
        if (rec.clusterSize != r.clusterSize)
          return refuse(11052, {rec.areaName, static_cast<int>(rec.clusterSize), r.areaName,
                                static_cast<int>(r.clusterSize)});
        ++rec.extentNumber;
        rec.areaNumber = r.areaNumber;
      } else if (rec.areaNumber != 0 && rec.areaNumber == r.areaNumber) {
        return refuse(6838, {rec.areaName, static_cast<int>(rec.areaNumber), r.areaName,
                             static_cast<int>(r.areaNumber)});
      }
    }
  }

  // 11. Area numbers, records per block and cluster size of a new database.
  if (kind != MVST_KIND_AI) {
    if (rec.areaNumber == 0) {
      if (epolicyLine_) {
        if (epolicy_ == 0) return refuse(14802);
        rec.areaNumber = epolicy_;
      } else {
        // The next automatic number keeps within -maxAreas as a written
        // one must: past it, every open under the same setting would
        // refuse the database made.
        rec.areaNumber = ++auto_;
        if (rec.areaNumber <= kMvStMaxArea && rec.areaNumber > topArea())
          return refuse(kMsgAutoAreaAboveMax,
                        {static_cast<int>(rec.areaNumber), static_cast<int>(topArea())});
      }
    }
    if (rec.areaNumber > kMvStMaxArea) return refuse(6839, {static_cast<long long>(rec.areaNumber)});
  }
  // A new data area under a name a lookup by name would not find it by:
  // one of the database's own areas' (two areas of one name, of which the
  // lookup finds the one of the lower number, the before-image area for
  // "Primary Recovery Area"), or one beginning with a blank (never looked
  // up; an extent added to it goes to the schema area).
  if (kind == MVST_KIND_DATA && newDatabase() &&
      (blank(rec.areaName[0]) || ownAreaNamed(rec.areaName, rec.areaNumber)))
    return refuse(kMsgNameNotFound, {rec.areaName, static_cast<int>(rec.areaNumber)});
  if (kind == MVST_KIND_DATA) {
    if (rec.recordBits == kMvStUnset) rec.recordBits = defaultBits_;
    if (rec.clusterSize == kMvStUnset) rec.clusterSize = 1;
    if (epolicyLine_ && rec.clusterSize == 1) return refuse(14801);
    if (rec.areaNumber != 6) base = db_ + "_" + std::to_string(rec.areaNumber);
    const uint64_t clusterKb = uint64_t{rec.clusterSize} * bkb_;
    if (fixed && rec.size < clusterKb)
      return refuse(11824, {static_cast<int>(rec.size), static_cast<int>(clusterKb)});
    if (!fixed && haveSize_ && rec.size < clusterKb)
      return refuse(11828, {static_cast<int>(rec.size), static_cast<int>(clusterKb)});
  } else {
    rec.clusterSize = 1;
  }

  // 12. Area limits: blocks the area's dbkeys can address, extents per area.
  if (kind != MVST_KIND_AI) {
    const uint32_t area = rec.areaNumber;
    if (haveSize_) {
      const uint64_t divisor = kind == MVST_KIND_DATA ? bkb_ : (kind == MVST_KIND_BI ? 8 : 16);
      totals_[area] += rec.size / divisor;
      const int shift = (area == 3 || area == 4) ? 31
                        : rec.clusterSize == 1   ? 31 - rec.recordBits
                                                 : 63 - rec.recordBits;
      if (totals_[area] >= (uint64_t{1} << shift)) {
        msgn(13925, {lineNo_, line_});
        msgn(13926, {static_cast<int>(area)});
        ended_ = true;
        return false;
      }
    }
    if (kind == MVST_KIND_DATA && ++counts_[area] > kMvStMaxExtents) {
      msgn(13925, {lineNo_, line_});
      msgn(13927, {static_cast<int>(area)});
      ended_ = true;
      return false;
    }
  }

  // 13. Consistency with the earlier extents of the area.
  if (kind != MVST_KIND_AI) {
    const std::vector<int>* numbers = linesOf(byNumber_, rec.areaNumber);
    for (size_t k = 0; numbers && k < numbers->size(); ++k) {
      const mvStExtent& r = all[(*numbers)[k]];
      ++linesCompared;
      if (r.areaNumber != rec.areaNumber) continue;
      if ((r.flags & MVST_KIND_MASK) != kind)
        return refuse2(6841, 12840, {static_cast<int>(rec.areaNumber)});
      if (sticmp(r.areaName, rec.areaName) != 0)
        return refuse(6838, {rec.areaName, static_cast<int>(rec.areaNumber), r.areaName,
                             static_cast<int>(r.areaNumber)});
      if (!(r.flags & MVST_FIXED)) return refuse(6842);
    }
  }

  // 14. The file name.
  const uint32_t nameNumber = kind == MVST_KIND_AI ? aiCount_ : rec.extentNumber;
  if (mvBuildName(&rec, nameNumber, writtenPath.c_str(), base.c_str(), !validate_) != 0)
    return refuse(Form::Named, 0, {}, 12841, {});

  // 15. The directory must exist.
  {
    const std::string path = rec.path;
    const size_t cut = path.rfind('/');
    const std::string dir = cut == std::string::npos ? "." : (cut == 0 ? "/" : path.substr(0, cut));
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refuse(12584, {dir});
  }
  if (kind == MVST_KIND_AI) {
    std::string n = "After Image Area " + std::to_string(aiCount_);
    std::memcpy(rec.areaName, n.c_str(), n.size() + 1);
    rec.extentNumber = 1;
  }

  // 16. The file itself.
  struct stat st {};
  if (::stat(rec.path, &st) != 0) {
    rec.flags |= MVST_CREATE;
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    if (::access(rec.path, R_OK | W_OK) != 0) return refuse(6843, {rec.path});
    // A device is used fixed, at the size its line gives: one to be
    // formatted without a size would hold no block, and its making fail
    // with no reason said. (Repair and builddb take the size the rows or
    // the device give.)
    if (!haveSize_ && (mode_ & (MVRD_CREATE | MVRD_RBCREATE))) return refuse2(6832, 12837, {32});
    rec.flags |= MVST_RAW | MVST_FIXED;
  } else if (!S_ISREG(st.st_mode)) {
    if (!validate_) msgn(6845, {lineNo_});
    return refuse(Form::Plain, 6846, {rec.path}, 6846, {rec.path});
  } else if (mode_ & (MVRD_CREATE | MVRD_RBCREATE | MVRD_ADD)) {
    return refuse2(6844, 12842, {rec.path});
  } else if ((mode_ & MVRD_BUILDDB) && !extentAsFound(rec, st)) {
    return false;
  }

  // 17. A path once; extents on one raw device must not overlap.
  auto overlap = [&rec](const mvStExtent& r) {
    const int64_t a0 = r.offset, a1 = r.offset + static_cast<int64_t>(r.size);
    const int64_t b0 = rec.offset, b1 = rec.offset + static_cast<int64_t>(rec.size);
    return (a0 < b1 && b0 < a1) || r.size == 0 || rec.size == 0;
  };
  const std::vector<int>* paths = linesOf(byPath_, folded(rec.path));
  for (size_t k = 0; paths && k < paths->size(); ++k) {
    const mvStExtent& r = all[(*paths)[k]];
    ++linesCompared;
    if (strcasecmp(r.path, rec.path) != 0) continue;
    if ((rec.flags & MVST_RAW) && (r.flags & MVST_RAW)) {
      if (overlap(r)) return refuse(6848);
    } else {
      return refuse(6847);
    }
  }
  // A device by what it is: under another name (a symbolic link, a node of
  // its own with the same number) its extents lie on the same bytes.
  RawId raw{0, 0};
  if (rec.flags & MVST_RAW) {
    raw = {st.st_mode & S_IFMT, st.st_rdev};
    const std::vector<int>* same = linesOf(byDevice_, raw);
    for (size_t k = 0; same && k < same->size(); ++k) {
      ++linesCompared;
      if (overlap(all[(*same)[k]])) return refuse(6848);
    }
  }
  // Existing files by identity too: the same file reached through a link
  // (a hard link, or a symbolic one at the name or in the folder) under
  // another spelling would give two extents one file. A file still to be
  // made has a name no other line builds.
  std::pair<dev_t, ino_t> id{0, 0};
  if (!(rec.flags & (MVST_CREATE | MVST_RAW))) {
    id = {st.st_dev, st.st_ino};
    ++linesCompared;
    if (fileIds_.count(id) != 0) return refuse(6847);
  }

  // The line is whole.
  files_.resize(static_cast<size_t>(count_));
  files_.push_back(id);
  devices_.resize(static_cast<size_t>(count_));
  devices_.push_back(raw);
  if (kind == MVST_KIND_BI && !(rec.flags & MVST_FIXED)) variableBi_ = true;
  if (rec.areaNumber == 6 && kind == MVST_KIND_DATA) schema_ = true;
  if (rec.areaNumber != 0) {
    used_[rec.areaNumber] = 1;
    if (rec.areaNumber > highest_) highest_ = rec.areaNumber;
  }
  if (kind == MVST_KIND_DATA && rec.clusterSize > maxCluster_) maxCluster_ = rec.clusterSize;
  return true;
}

// builddb takes the extents it finds as they are: the rows it writes give
// every block of an area its place from the sizes the lines give, so a
// line that disagrees with the files would have the area's blocks read and
// written elsewhere than the files hold them (the next open growing the
// last extent to make up the difference). A fixed extent must be the size
// its row will record (rounded to 16 blocks, as create made it); a variable
// one must be its area's last, no further extent file of the area beside it.
bool Reader::extentAsFound(const mvStExtent& rec, const struct stat& st) {
  const uint8_t kind = rec.flags & MVST_KIND_MASK;
  if (rec.flags & MVST_FIXED) {
    const uint64_t kb = mvRoundExtentSize(rec.size, blockSize_, false, nullptr);
    const uint64_t bytes = kb * 1024, found = static_cast<uint64_t>(st.st_size);
    if (found < bytes) return refuse(9444, {rec.path, static_cast<long long>(bytes)});
    if (found > bytes)
      return refuse(17374, {static_cast<int>(rec.areaNumber), rec.path,
                            static_cast<long long>(bytes / blockSize_),
                            static_cast<long long>(found / blockSize_)});
    return true;
  }
  // After-image extents are each an area of their own.
  if (kind == MVST_KIND_AI) return true;
  std::string next = rec.path;
  while (!next.empty() && std::isdigit(static_cast<unsigned char>(next.back()))) next.pop_back();
  next += std::to_string(rec.extentNumber + 1);
  struct stat nst {};
  if (::lstat(next.c_str(), &nst) == 0) return refuse(6842);
  return true;
}

bool Reader::endOfFile() {
  mvStExtent* all = *ext_;
  if (!failed_) {
    if (count_ == 0) {
      msgn(kMsgFileBad);
      msgn(6849);
      return false;
    }
    if (createKind() && !variableBi_) {
      msgn(kMsgFileBad);
      msgn(6850);
      if (!validate_) return false;
      failed_ = true;
    }
    if (createKind() && !schema_) {
      msgn(kMsgFileBad);
      msgn(6851);
      if (!validate_) return false;
      failed_ = true;
    }
  }
  if (!failed_) {
    // After-image areas: the first free numbers above the automatic ones.
    // Up to -maxAreas when it is set, as every other area's number.
    uint32_t next = auto_;
    const uint32_t top = topArea();
    for (int i = 0; i < count_; ++i) {
      mvStExtent& r = all[i];
      if ((r.flags & MVST_KIND_MASK) != MVST_KIND_AI) continue;
      do {
        ++next;
      } while (next <= top && used_[next]);
      if (next > top) {
        msgn(kMsgFileBad);
        msgn(6852, {r.path, static_cast<long long>(next)});
        if (!validate_) return false;
        failed_ = true;
        break;
      }
      r.areaNumber = next;
      used_[next] = 1;
      if (next > highest_) highest_ = next;
    }
  }
  if (validate_ && failed_) {
    msgn(kMsgInvalid);
    return false;
  }
  // Before-image extents first, then the schema area's, then the others,
  // each group in file order.
  std::vector<mvStExtent> ordered;
  ordered.reserve(static_cast<size_t>(count_));
  auto group = [&](int g) {
    for (int i = 0; i < count_; ++i) {
      const mvStExtent& r = all[i];
      const bool bi = (r.flags & MVST_KIND_MASK) == MVST_KIND_BI;
      const bool schema = !bi && (r.flags & MVST_KIND_MASK) == MVST_KIND_DATA && r.areaNumber == 6;
      if ((g == 0 && bi) || (g == 1 && schema) || (g == 2 && !bi && !schema)) ordered.push_back(r);
    }
  };
  group(0);
  group(1);
  group(2);
  std::memcpy(all, ordered.data(), ordered.size() * sizeof(mvStExtent));
  if (validate_) {
    msgn(kMsgValid);
    if (mvCheckDiskSpace(nullptr, count_, all, blockSize_) != 0) {
      spaceFailed_ = true;
      return false;
    }
  }
  return true;
}

// builddb: every data area's extents must hold the blocks its object block
// (block 2 of its first extent) says the area has. Fewer is a description
// that leaves out an extent of the area, wherever that file lies (the
// check beside a variable extent looks only in its folder, and a fixed
// last extent had none): the rows would end the area early, and the open
// would then grow a variable last extent over the blocks the file left out
// holds, or refuse a fixed one, after the rebuild said it was done. More
// is what an extension that a crash cut short leaves, which the open
// settles. An object block that cannot be read is the open's to refuse.
// 0, or -1 after 6840 and 17782.
int builddbAreasWhole(dsmContext* ctx, const mvStExtent* all, int count, uint32_t blockSize) {
  if (blockSize == 0) return 0;
  int shift = 0;
  while ((1u << shift) < blockSize) ++shift;
  std::vector<uint8_t> block(blockSize);
  for (int i = 0; i < count; ++i) {
    const mvStExtent& first = all[i];
    if ((first.flags & MVST_KIND_MASK) != MVST_KIND_DATA || first.extentNumber != 1 ||
        (first.flags & (MVST_CREATE | MVST_RAW)))
      continue;
    int64_t held = 0;
    const mvStExtent* last = &first;
    for (int j = 0; j < count; ++j) {
      const mvStExtent& e = all[j];
      if ((e.flags & MVST_KIND_MASK) != MVST_KIND_DATA || e.areaNumber != first.areaNumber) continue;
      if (e.extentNumber > last->extentNumber) last = &e;
      int64_t blocks = 0;
      if (e.flags & MVST_FIXED) {
        blocks = int64_t(mvRoundExtentSize(e.size, blockSize, false, nullptr) * 1024 / blockSize);
      } else if (struct stat st {}; ::stat(e.path, &st) == 0) {
        blocks = int64_t(st.st_size) / int64_t(blockSize);
      }
      if (blocks > 1) held += blocks - 1;
    }
    mvFile* f = mvOpenFile(ctx, first.path, MVFILE_READ);
    if (f == nullptr) continue;
    bkIoCounters counters{};
    const int got = bkioRead(ctx, f->io, &counters, 2, block.data(), 1, shift, BKIO_BUFFERED);
    mvCloseFile(ctx, &f);
    if (got != 1) continue;
    const bool typeTwo = first.clusterSize > 1 && first.clusterSize != kMvStUnset;
    const int32_t at = bkObjectBlockBodyRead(ctx, block.data(), int32_t(blockSize), typeTwo);
    if (at < 0) continue;
    OBJBLK ob{};
    std::memcpy(&ob, block.data() + at, sizeof ob);
    const int64_t total = ob.totalBlocks;
    if (total > held) {
      msgn(kMsgFileBad);
      msgn(kMsgAreaLeftOut, {static_cast<int>(first.areaNumber), last->path,
                             static_cast<long long>(held), static_cast<long long>(total)});
      return -1;
    }
  }
  return 0;
}

}  // namespace

uint64_t mvStLinesCompared() { return linesCompared; }

int mvrdstr(dsmContext* ctx, const char* dbName, mvStInput* in, mvStExtent** extents,
            uint64_t* nextDbkey, EXTHDR* hdr, int /*refuseFixed*/, int mode,
            size_t capacityBytes, int* count, uint16_t* maxCluster, int validate,
            uint32_t* highestArea, uint32_t* epolicyArea) {
  if (count) *count = 0;
  if (in == nullptr || extents == nullptr) return 0;
  if (mode & MVRD_ADD) {
    // STANDIN: adding extents to an existing database (its areas, after-
    // image areas and the fix-up of the last before-image extent) is not
    // built yet; the read is refused before any line is looked at.
    msgn(kMsgNotAvailable, {"DAKSTRCT ADD"});
    return 0;
  }
  Reader r(dbName, in, extents, capacityBytes, hdr, mode, validate,
           epolicyArea ? *epolicyArea : 0);
  if (!r.readAll()) return 0;
  if (!r.endOfFile()) {
    // The records of a file that passed every check but the space check
    // stay readable to the caller.
    if (r.spaceFailed() && count) *count = r.count();
    return 0;
  }
  if (count) *count = r.count();
  if (maxCluster && r.maxCluster() > *maxCluster) *maxCluster = r.maxCluster();
  if (epolicyArea && *epolicyArea == 0) *epolicyArea = r.epolicy();
  if (validate) return r.count();
  if (highestArea && r.highest() > *highestArea) *highestArea = r.highest();
  if ((mode & MVRD_BUILDDB) &&
      builddbAreasWhole(ctx, *extents, r.count(), uint32_t(hdr ? hdr->dbVersion & 0xfe00 : 0)) != 0)
    return 0;
  if (mode & (MVRD_CREATE | MVRD_RBCREATE))
    return mvFormatExtentList(ctx, *extents, r.count(), nextDbkey, hdr, mode);
  return r.count();
}

}  // namespace dak
