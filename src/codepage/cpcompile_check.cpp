// The conversion-map compiler's checks after the whole source is read:
// duplicates, case maps, collations against the case tables, inverse pairs
// of single-byte conversions, and the ranges of attribute tables. The first
// three can fail the compile; the others warn.
#include <strings.h>

#include <cstring>

#include "codepage/cpcompile_int.h"
#include "runtime/msg/msg.h"
#include "codepage/cpsettings.h"

namespace dak {

namespace {

bool startsWith(const char* s, const char* prefix) {
  return ::strncasecmp(s, prefix, std::strlen(prefix)) == 0;
}

bool contains(const char* s, const char* part) { return ::strcasestr(s, part) != nullptr; }

// Compares each entry with the later ones of its kind, so three equal entries give three messages.
// An attribute entry is identified by its code page alone, the other kinds by both names. The scan
// goes on after a hit, so one run names every clash before the compile fails.
int ccVerifyNoDuplicates(ccCompile& c) {
  int bad = 0;
  for (size_t i = 0; i < c.entries.size(); ++i) {
    const ccEntry& a = c.entries[i];
    for (size_t j = i + 1; j < c.entries.size(); ++j) {
      const ccEntry& b = c.entries[j];
      if (a.kind != b.kind || !ccSameName(a.name1, b.name1)) continue;
      switch (a.kind) {
        case CM_KIND_CONV:
          if (ccSameName(a.name2, b.name2)) bad = 1, msgn(6053, {b.name2, b.name1});
          break;
        case CM_KIND_ATTR:
          bad = 1, msgn(1291, {b.name1});
          break;
        case CM_KIND_CASE:
          if (ccSameName(a.name2, b.name2)) bad = 1, msgn(1303, {b.name1, b.name2});
          break;
        case CM_KIND_COLL:
          if (ccSameName(a.name2, b.name2)) bad = 1, msgn(1313, {b.name1, b.name2});
          break;
      }
    }
  }
  if (bad) msgn(6055, {c.mainName});
  return bad;
}

// Fails the compile when upper-casing a byte's lower-case form differs from upper-casing the byte
// itself. For 65 that means lo[65] = 97 and up[97] = 65, equal to up[65].
int ccVerifyCaseMaps(ccCompile& c) {
  int bad = 0;
  for (const ccEntry& e : c.entries) {
    // A Unicode entry's record number counts in c.ucCases, so using it on c.cases would read
    // another table or run past the end.
    if (e.kind != CM_KIND_CASE || e.unicodeCase || e.record < 0) continue;
    const ccCaseRec& r = c.cases[static_cast<size_t>(e.record)];
    if (r.nonAscii) continue;
    const uint8_t* up = r.rec.upper;
    const uint8_t* lo = r.rec.lower;
    // Verbose mode widens a check that can fail: a map that is inconsistent only above 127
    // compiles without it and is refused with it.
    const int last = brverbose ? 255 : 127;
    for (int n = 0; n <= last; ++n) {
      if (up[lo[n]] != up[n]) {
        msgn(1654, {n, e.name1, e.name2});
        msgn(4169, {static_cast<int>(lo[n])});
        bad = 1;
      }
    }
    // Departures from plain ASCII casing are reported only; `bad` stays as it was.
    for (int n = 0; n < 128; ++n) {
      const int asciiUp = (n >= 'a' && n <= 'z') ? n - 32 : n;
      const int asciiLo = (n >= 'A' && n <= 'Z') ? n + 32 : n;
      if (up[n] != asciiUp) msgn(1663, {n, "UPPERCASE-MAP", e.name1, e.name2, asciiUp});
      if (lo[n] != asciiLo) msgn(1663, {n, "LOWERCASE-MAP", e.name1, e.name2, asciiLo});
    }
  }
  return bad;
}

// Requires a byte and both its case forms to share one case-insensitive weight, judged by the
// first byte case table defined for the collation's code page. Without such a table the collation
// gets message 1671 and is not checked.
int ccVerifyCollation(ccCompile& c) {
  int bad = 0;
  for (const ccEntry& e : c.entries) {
    if (e.kind != CM_KIND_COLL || e.record < 0 || ccSameName(e.name1, "UTF-8")) continue;
    const cmCollRecord& coll = c.colls[static_cast<size_t>(e.record)];
    const ccEntry* caseEntry = nullptr;
    for (const ccEntry& k : c.entries)
      if (k.kind == CM_KIND_CASE && !k.unicodeCase && k.record >= 0 && ccSameName(k.name1, e.name1)) {
        caseEntry = &k;
        break;
      }
    if (!caseEntry) {
      msgn(1671, {e.name1, e.name2, c.target});
      continue;
    }
    const cmCaseRecord& cs = c.cases[static_cast<size_t>(caseEntry->record)].rec;
    const uint8_t* ci = coll.caseInsensitive;
    const bool skipHigh = startsWith(e.name2, "v6-") || (znfs && contains(e.name2, "72-"));
    for (int n = 0; n < 256; ++n) {
      if (n == 73 || n == 105) continue;
      if (n >= 128 && skipHigh) break;
      if (ci[n] == ci[cs.upper[n]] && ci[n] == ci[cs.lower[n]]) continue;
      // Only a mismatch in the lower half fails the compile; from 128 up it is a warning.
      if (n < 128) {
        msgn(1670, {n, e.name1, e.name2, caseEntry->name2});
        bad = 1;
      } else {
        msgn(1674, {n, e.name1, e.name2, caseEntry->name2});
      }
    }
  }
  return bad;
}

// 0 when `later` undoes `fwd` for every byte.
bool ccCmpDataTables(const uint8_t* fwd, const uint8_t* later) {
  bool same = true;
  for (int n = 0; n < 256; ++n) {
    // A table sending two bytes to one value can't be undone: if 1 and 2 both give 5, the inverse
    // generated by readConvert holds 2 at 5, so byte 1 comes back as 2.
    if (later[fwd[n]] == n) continue;
    same = false;
    // One mismatch settles the answer; the scan goes on only to list the others in verbose mode.
    if (!brverbose) break;
    msgn(4168, {n});
    msgn(4169, {static_cast<int>(later[fwd[n]])});
  }
  return same;
}

// Pairs each type 1 conversion with the first later one that has its names swapped, and sets both
// flags to '1' when the second table undoes the first. NOINVERSE entries carry '2' and so take no
// part in the pairing.
void ccVerifyInverses(ccCompile& c) {
  auto plainByteTable = [&](const ccEntry& e) {
    return e.kind == CM_KIND_CONV && e.record >= 0 && !c.convs[static_cast<size_t>(e.record)].wide;
  };
  auto quiet = [&](const ccEntry& e) {
    return znfs && (contains(e.name1, "7-BIT") || contains(e.name2, "7-BIT"));
  };
  for (size_t i = 0; i < c.entries.size(); ++i) {
    ccEntry& a = c.entries[i];
    // The type comes from the record because the entry keeps only its low byte: 257 would look
    // like 1 there.
    if (!plainByteTable(a) || c.convs[static_cast<size_t>(a.record)].type != 1 || a.flag != '0') continue;
    for (size_t j = i + 1; j < c.entries.size(); ++j) {
      ccEntry& b = c.entries[j];
      if (b.kind != CM_KIND_CONV || b.flag != '0' || !ccSameName(a.name1, b.name2) ||
          !ccSameName(a.name2, b.name1))
        continue;
      // A counterpart without a table, or with 16-bit values, can't be compared and is reported
      // like a failed match.
      if (plainByteTable(b) &&
          ccCmpDataTables(c.convs[static_cast<size_t>(a.record)].rec.table,
                          c.convs[static_cast<size_t>(b.record)].rec.table)) {
        a.flag = b.flag = '1';
        if (brverbose) msgn(6052, {a.name1, a.name2});
      } else if (!quiet(a) && !quiet(b)) {
        msgn(6051, {a.name1, a.name2, b.name1, b.name2});
      }
      break;
    }
  }
  // Needs the flags from the loop above: a '0' left here means no inverse was confirmed. A
  // conversion from a name to itself is exempt.
  for (const ccEntry& a : c.entries) {
    if (!plainByteTable(a) || c.convs[static_cast<size_t>(a.record)].type != 1) continue;
    if (a.flag == '0' && !ccSameName(a.name1, a.name2) && !quiet(a))
      msgn(6050, {a.name1, a.name2});
  }
}

void ccVerifyAttribTables(ccCompile& c) {
  for (const ccEntry& e : c.entries) {
    if (e.kind != CM_KIND_ATTR || e.record < 0) continue;
    const cmAttrRecord& r = c.attrs[static_cast<size_t>(e.record)];
    // Bit 0x80 of the code page type permits the trail value 2; without it, 1 is the highest
    // accepted silently.
    const int trailMax = (e.type & 0x80) ? 2 : 1;
    for (int n = 0; n < 256; ++n) {
      if (r.isAlpha[n] > 1) msgn(901, {n, "ISALPHA", e.name1});
      if (r.leadByte[n] > 15) msgn(6545, {n, "LEAD-BYTE", e.name1});
      if (r.trailByte[n] > trailMax) msgn(901, {n, "TAIL-BYTE", e.name1});
    }
  }
}

}  // namespace

// Stops at the first failing stage, so later problems show only once earlier ones are gone. The
// inverse check also changes entry flags, so it has to run before the map is written.
int ccVerifyTables(ccCompile& c) {
  if (ccVerifyNoDuplicates(c)) return 1;
  if (ccVerifyCaseMaps(c)) return 1;
  if (ccVerifyCollation(c)) return 1;
  ccVerifyInverses(c);
  ccVerifyAttribTables(c);
  return 0;
}

}  // namespace dak
