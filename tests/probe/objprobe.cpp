// The probe's calls on storage objects and what lives in them: an object's
// row found through index 1026 (`omGet`, `omGetObjectRowId`) and the number
// a new object would get (`omGetNewObjectNumber`); tables and indexes
// created, described and deleted through the object API; rows of LONG
// fields built with `recRecordNew` and the putters and created, read,
// rewritten and deleted through the row calls; keys built with
// `dsmKeyBuild` and added or deleted; cursors created, finding through a
// bracket with the row read, and deleted; the before-image log truncated
// by a files-only connection, so that a later process opens it clean; a
// block's header read through the buffer pool.
// Rows, keys and cursors are named by the script.
#include "objprobe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmcursor.h"
#include "engine/api/dsmkey.h"
#include "engine/api/dsmobject.h"
#include "engine/api/dsmrecord.h"
#include "engine/index/keyformat.h"
#include "engine/env/latch.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiwrite.h"
#include "engine/log/rlcluster.h"
#include "engine/record/om.h"
#include "engine/record/rec.h"
#include "engine/record/recfield.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/bmpool.h"

namespace dak::probe {

namespace {

constexpr uint32_t kRowRoom = 1024;
// A row given a long text grows its image to the longest row the record
// manager stores.
constexpr uint32_t kBigRowRoom = 32000;
constexpr int kSchemaVersion = 1;
constexpr int kKeyKind = 1;  // the 10-byte-header key of an index entry

int32_t num(const std::string& s) { return static_cast<int32_t>(std::stoll(s, nullptr, 0)); }

uint32_t typeOf(const std::string& s) {
  if (s == "table") return OM_TABLE;
  if (s == "index") return OM_INDEX;
  if (s == "lob") return OM_LOB;
  return uint32_t(num(s));
}

// A row of the script: its table, image and, once created or found, rowid.
struct Row {
  int16_t table = 0;
  std::vector<uint8_t> image;
  uint32_t length = 0;
  int64_t rowid = 0;
};
std::map<std::string, Row> rows;
std::map<std::string, dsmKey> keys;
std::map<std::string, cxCursorId> cursors;

// A LONG value, or the unknown value for "?".
recFieldValue valueOf(const std::string& s) {
  recFieldValue v{};
  v.type = REC_LONG;
  if (s == "?") {
    v.indicator = REC_UNKNOWN;
  } else {
    v.value.longValue = num(s);
  }
  return v;
}

// Fields 2 on of a row image, LONG each ("?" unknown), space-separated.
std::string fieldsText(const uint8_t* image, uint32_t length) {
  std::string s;
  const uint32_t count = recFieldCount(image, length);
  for (uint32_t n = 2; n <= count; ++n) {
    int32_t v = 0;
    uint32_t ind = 0;
    const int rc = recGetLONG(image, n, 0, &v, &ind, image + length);
    s += n > 2 ? "," : "";
    s += rc != REC_OK ? "!" : (ind & REC_UNKNOWN) ? "?" : std::to_string(v);
  }
  return s;
}

// The rowid a word names: a row of the script (its rowid) or a number.
int64_t rowidOf(const std::string& s) {
  const auto it = rows.find(s);
  return it != rows.end() ? it->second.rowid : std::strtoll(s.c_str(), nullptr, 0);
}

dsmKey emptyKey() {
  dsmKey k;
  std::memset(static_cast<void*>(&k), 0, sizeof k);
  return k;
}

int bracketOp(const std::string& s) {
  if (s == "eq") return KEY_EQ;
  if (s == "ge") return KEY_GE;
  if (s == "gt") return KEY_GT;
  if (s == "le") return KEY_LE;
  if (s == "lt") return KEY_LT;
  if (s == "begins") return KEY_BEGINS;
  return num(s);
}

}  // namespace

bool runObj(const std::vector<std::string>& w, dsmContext* (*ctxOf)(const std::string&),
            std::string* out, int* rc) {
  auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
  const std::string& op = w[0];
  if (op == "objrow") {  // C TYPE NUMBER
    dsmContext* c = ctxOf(arg(1));
    omdesc d{};
    int64_t rowid = 0;
    *rc = omGet(c, typeOf(arg(2)), num(arg(3)), &d);
    if (*rc == 0 && omGetObjectRowId(c, typeOf(arg(2)), num(arg(3)), &rowid) != 0) rowid = -1;
    if (*rc == 0)
      *out = "rowid=" + std::to_string(rowid) + " area=" + std::to_string(d.area) +
             " block=" + std::to_string(d.objectBlock) + " root=" + std::to_string(d.objectRoot) +
             " attrib=" + std::to_string(d.objectAttributes) + " assoc=" +
             std::to_string(d.objectAssociateType) + "/" + std::to_string(d.objectAssociate);
    return true;
  }
  if (op == "newnumber") {  // C TYPE
    int32_t n = 0;
    *rc = omGetNewObjectNumber(ctxOf(arg(1)), typeOf(arg(2)), &n);
    if (*rc == 0) *out = "number=" + std::to_string(n);
    return true;
  }
  if (op == "objnew") {  // C AREA TYPE NUMBER [ATTRIBUTES [ASSOCTYPE ASSOCIATE]]
    int16_t n = static_cast<int16_t>(num(arg(4)));
    int64_t block = -1, root = -1;
    const uint32_t attributes = w.size() > 5 ? uint32_t(num(arg(5))) : 0;
    const uint32_t assocType = w.size() > 7 ? typeOf(arg(6)) : 0;
    const int16_t assoc = w.size() > 7 ? static_cast<int16_t>(num(arg(7))) : 0;
    *rc = dsmObjectCreate(ctxOf(arg(1)), num(arg(2)), &n, typeOf(arg(3)), attributes, assoc,
                          assocType, &block, &root);
    if (*rc == 0)
      *out = "number=" + std::to_string(n) + " block=" + std::to_string(block) +
             " root=" + std::to_string(root);
    return true;
  }
  if (op == "objinfo") {  // C TYPE NUMBER
    int32_t area = 0;
    uint32_t attributes = 0, assocType = 0;
    int16_t assoc = 0;
    int64_t block = 0, root = 0;
    *rc = dsmObjectInfo(ctxOf(arg(1)), static_cast<int16_t>(num(arg(3))), typeOf(arg(2)), &area,
                        &attributes, &assoc, &assocType, &block, &root);
    *out = "area=" + std::to_string(area);
    if (*rc == 0)
      *out += " block=" + std::to_string(block) + " root=" + std::to_string(root) +
              " attrib=" + std::to_string(attributes) + " assoc=" + std::to_string(assocType) +
              "/" + std::to_string(assoc);
    return true;
  }
  if (op == "objdrop") {  // C TYPE NUMBER [WITHTABLE]
    *rc = dsmObjectDelete(ctxOf(arg(1)), static_cast<int16_t>(num(arg(3))), typeOf(arg(2)),
                          w.size() > 4 ? num(arg(4)) : 0);
    return true;
  }
  if (op == "row") {  // R TABLE V...: recRecordNew with one LONG field a value (from field 2)
    Row& r = rows[arg(1)];
    r = Row{};
    r.table = static_cast<int16_t>(num(arg(2)));
    r.image.assign(kRowRoom, 0);
    const uint16_t fields = static_cast<uint16_t>(w.size() - 3);
    *rc = recRecordNew(r.table, r.image.data(), kRowRoom, &r.length, uint16_t(fields + 1),
                       kSchemaVersion);
    for (size_t i = 3; *rc == REC_OK && i < w.size(); ++i) {
      const recFieldValue v = valueOf(w[i]);
      *rc = recPutLONG(r.image.data(), kRowRoom, &r.length, uint32_t(i - 1), 0,
                       v.value.longValue, v.indicator);
    }
    if (*rc == REC_OK) *out = "length=" + std::to_string(r.length);
    return true;
  }
  if (op == "rowput") {  // R FIELD VALUE
    if (!rows.count(arg(1))) {
      *rc = -1;
      return true;
    }
    Row& r = rows[arg(1)];
    const recFieldValue v = valueOf(arg(3));
    *rc = recPutLONG(r.image.data(), uint32_t(r.image.size()), &r.length, uint32_t(num(arg(2))), 0,
                     v.value.longValue, v.indicator);
    if (*rc == REC_OK) *out = fieldsText(r.image.data(), r.length);
    return true;
  }
  if (op == "rowtext") {  // R FIELD LEN SEED: a text of LEN letters, position i 'a' + (SEED + i) % 26
    if (!rows.count(arg(1))) {
      *rc = -1;
      return true;
    }
    Row& r = rows[arg(1)];
    if (r.image.size() < kBigRowRoom) r.image.resize(kBigRowRoom, 0);
    const uint32_t len = uint32_t(num(arg(3)));
    const uint32_t seed = uint32_t(num(arg(4)));
    std::vector<uint8_t> text(len);
    for (uint32_t i = 0; i < len; ++i) text[i] = uint8_t('a' + (seed + i) % 26);
    recBytes b{text.data(), len, len};
    *rc = recPutBYTES(r.image.data(), uint32_t(r.image.size()), &r.length, uint32_t(num(arg(2))), 0, b, 0);
    if (*rc == REC_OK) *out = "length=" + std::to_string(r.length);
    return true;
  }
  if (op == "rowcreate" || op == "rowupdate") {  // C R
    if (!rows.count(arg(2))) {
      *rc = -1;
      return true;
    }
    Row& r = rows[arg(2)];
    dsmRecord rec;
    rec.table = r.table;
    rec.recid = r.rowid;
    rec.pbuffer = r.image.data();
    rec.recLength = r.length;
    rec.maxLength = uint32_t(r.image.size());
    dsmContext* c = ctxOf(arg(1));
    *rc = op == "rowcreate" ? dsmRecordCreate(c, &rec, 0) : dsmRecordUpdate(c, &rec, 0, "smprobe");
    if (op == "rowcreate" && *rc == 0) r.rowid = rec.recid;
    if (*rc == 0) *out = "rowid=" + std::to_string(rec.recid);
    return true;
  }
  if (op == "rowget" || op == "rowdelete") {  // C TABLE R|ROWID
    std::vector<uint8_t> buf(kBigRowRoom);
    dsmRecord rec;
    rec.table = static_cast<int16_t>(num(arg(2)));
    rec.recid = rowidOf(arg(3));
    rec.pbuffer = buf.data();
    rec.maxLength = kBigRowRoom;
    dsmContext* c = ctxOf(arg(1));
    if (op == "rowdelete") {
      *rc = dsmRecordDelete(c, &rec, 0, "smprobe");
      return true;
    }
    *rc = dsmRecordGet(c, &rec, 0);
    if (*rc == 0) *out = "fields=" + fieldsText(buf.data(), rec.recLength);
    return true;
  }
  if (op == "key") {  // C K INDEX V...: a kind-1 key by dsmKeyBuild
    dsmKey& k = keys[arg(2)];
    k = emptyKey();
    k.index = static_cast<int16_t>(num(arg(3)));
    std::vector<recFieldValue> v;
    for (size_t i = 4; i < w.size(); ++i) v.push_back(valueOf(w[i]));
    std::vector<const recFieldValue*> p;
    for (const recFieldValue& x : v) p.push_back(&x);
    *rc = dsmKeyBuild(ctxOf(arg(1)), kKeyKind, p.data(), int(p.size()), &k);
    *out = "length=" + std::to_string(k.keyLength);
    return true;
  }
  if (op == "keyadd" || op == "keydel") {  // C K TABLE R|ROWID
    if (!keys.count(arg(2))) {
      *rc = -1;
      return true;
    }
    dsmKey& k = keys[arg(2)];
    dsmContext* c = ctxOf(arg(1));
    const int32_t table = num(arg(3));
    const int64_t rowid = rowidOf(arg(4));
    *rc = op == "keyadd" ? dsmKeyCreate(c, &k, table, rowid, "smprobe")
                         : dsmKeyDelete(c, &k, table, rowid, 0, "smprobe");
    return true;
  }
  if (op == "cursor") {  // C CUR TABLE INDEX
    cxCursorId id = -1;
    *rc = dsmCursorCreate(ctxOf(arg(1)), num(arg(3)), num(arg(4)), &id, 0);
    if (*rc == 0) cursors[arg(2)] = id;
    return true;
  }
  if (op == "curdrop") {  // C CUR|all
    const bool all = arg(2) == "all";
    if (!all && !cursors.count(arg(2))) {
      *rc = -1;
      return true;
    }
    cxCursorId id = all ? -1 : cursors[arg(2)];
    *rc = dsmCursorDelete(ctxOf(arg(1)), &id, all ? 1 : 0);
    if (all) cursors.clear();
    else cursors.erase(arg(2));
    return true;
  }
  if (op == "find") {  // C CUR INDEX MODE OP V...: the row found is kept as row CUR
    dsmContext* c = ctxOf(arg(1));
    const auto it = cursors.find(arg(2));
    cxCursorId id = it == cursors.end() ? -1 : it->second;
    std::vector<recFieldValue> v;
    for (size_t i = 6; i < w.size(); ++i) v.push_back(valueOf(w[i]));
    std::vector<const recFieldValue*> p;
    for (const recFieldValue& x : v) p.push_back(&x);
    dsmKey low = emptyKey(), high = emptyKey();
    *rc = keyBracketBuild(kKeyKind, c, num(arg(3)), int(p.size()), bracketOp(arg(5)), p.data(), nullptr,
                          kKeyBufferRoom, &low, kKeyBufferRoom, &high);
    if (*rc != 0) return true;
    Row& r = rows[arg(2)];
    r = Row{};
    r.image.assign(kRowRoom, 0);
    dsmRecord rec;
    rec.pbuffer = r.image.data();
    rec.maxLength = kRowRoom;
    int32_t table = 0;
    int64_t rowid = 0;
    *rc = dsmCursorFindAndGet(c, &id, &low, &high, 0, num(arg(4)), 0, &table, &rowid, nullptr,
                              &rec);
    cursors[arg(2)] = id;
    if (*rc != 0) return true;
    r.table = static_cast<int16_t>(table);
    r.rowid = rowid;
    r.length = rec.recLength;
    *out = "table=" + std::to_string(table) + " rowid=" + std::to_string(rowid) +
           " fields=" + fieldsText(r.image.data(), r.length);
    return true;
  }
  if (op == "blockdump") {  // C AREA BLOCK [BYTES]: the block's first bytes through the pool
    dsmContext* c = ctxOf(arg(1));
    bkAreaDesc* a = nullptr;
    *rc = c ? bkAreaFtblGet(c, num(arg(2)), nullptr, &a) : DSM_S_INVALID_CONTEXT;
    if (*rc != 0 || !a) return true;
    const bool t2 = a->version > 1;
    const int32_t bytes = w.size() > 4 ? num(arg(4)) : (t2 ? 64 : 16);
    uint8_t* b = nullptr;
    const QP q = bmLocateBuffer2(c, num(arg(2)), DBKEY(num(arg(3))) << a->recbits, BM_SHARE, &b,
                                 nullptr, nullptr);
    if (!q) {
      *rc = -1;
      return true;
    }
    char hex[4];
    std::string dump;
    for (int32_t i = 0; i < bytes && i < int32_t(a->blockSize); ++i) {
      std::snprintf(hex, sizeof hex, "%02x", b[i]);
      dump += (i % 16 == 0 ? "\n    " : " ") + std::string(hex);
    }
    *out = "type=" + std::to_string(b[offsetof(bkBlockHeader, bk_type)] & 0x3f) +
           " chain=" + std::to_string(b[offsetof(bkBlockHeader, bk_frchn)]) +
           " next=" + std::to_string(bkGetNextf(b, t2) >> a->recbits) + dump;
    bmReleaseBuffer(c, q);
    return true;
  }
  if (op == "bitrunc") {  // C [CLUSTER [BLOCK]]: rlbitrnc as truncate bi calls it, without the wait
    // CLUSTER in 16 KiB units (-bi rounded up), BLOCK in bytes (-biblocksize's).
    *rc = rlbitrnc(ctxOf(arg(1)), 0, w.size() > 2 ? num(arg(2)) : 0, w.size() > 3 ? num(arg(3)) : 0);
    return true;
  }
  if (op == "bigrow") {  // C N: the ring grown by N clusters as bigrow grows it
    dsmContext* c = ctxOf(arg(1));
    bictl* bi = c ? rlBiCtl(c) : nullptr;
    if (!bi) {
      *rc = -1;
      return true;
    }
    latlatch(c, MTL_BIB);
    uint64_t first = 0;
    *rc = rlclgrow(c, num(arg(2)), &first);
    latunlatch(c, MTL_BIB);
    *out = "first=" + std::to_string(first);
    return true;
  }
  return false;
}

}  // namespace dak::probe
