// Fuzz target: arbitrary bytes as one note (its fixed length from its first
// byte, the rest its data) shown by the one-line note display, without its
// data and with it, XA support off and on. Each display is one inline
// message of a header and a detail, with no read outside the note or its
// data; the note's data changes nothing but the XID data text of the two
// global-transaction notes, which is checked against the note's own
// lengths: the data's first bytes, at most 128, up to the first zero byte.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/log/rldisp.h"
#include "engine/log/rlnote.h"
#include "engine/storage/mstrblk_format.h"
#include "fuzzsupport.h"
#include "lognote.h"

namespace {

using dakfuzz::check;

// What one display sent: its messages, the last one's texts.
struct Shown {
  int messages = 0;
  std::string header;
  std::string detail;
};

int record(void* data, int kind, const char*, int, const char* format, char*, dak::MsgArgs args) {
  auto* s = static_cast<Shown*>(data);
  ++s->messages;
  check(kind == dak::DSM_MSG_INLINE && std::strcmp(format, "%L%s %s") == 0 && args.size() == 2);
  const dak::MsgArg* a = args.begin();
  check(a[0].kind() == dak::MsgArg::Kind::Text && a[1].kind() == dak::MsgArg::Kind::Text);
  s->header = std::string(a[0].asText());
  s->detail = std::string(a[1].asText());
  return 0;
}

// A native int32 of the note at `off`, 0 when it lies past the fixed length.
int32_t field32(const std::vector<uint8_t>& note, size_t off) {
  int32_t v = 0;
  if (off + 4 <= note.size()) std::memcpy(&v, note.data() + off, 4);
  return v;
}

// The XID data text: the two lengths' bytes (negative ones as none), at
// most 128 and at most the data held, shown up to the first zero byte.
std::string xidText(const std::vector<uint8_t>& data, int32_t gtrid, int32_t bqual) {
  size_t n = size_t(gtrid > 0 ? gtrid : 0) + size_t(bqual > 0 ? bqual : 0);
  n = std::min({n, size_t{128}, data.size()});
  std::string t(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  return t.substr(0, t.find('\0'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Shown shown;
  static dak::dsmContext ctx;
  static dak::dbcontext db{};
  static dak::MSTRBLK master{};
  dakfuzz::LogNote split;
  if (!dakfuzz::splitLogNote(data, size, &split)) return 0;
  std::vector<uint8_t>& note = split.note;
  std::vector<uint8_t>& rest = split.rest;
  const size_t fixed = note.size();
  ctx.pdbcontext = &db;
  ctx.msgCallback = reinterpret_cast<dak::dsmVoidFunction>(&record);
  ctx.msgCallbackData = &shown;
  db.pmstrblk = &master;
  const int code = dak::rlNoteCode(note.data());
  // Where a global-transaction note's detail shows its XID data, and the
  // offsets of its gtrid and bqual lengths.
  size_t gtridAt = 0;
  if (code == dak::RL_GXID) gtridAt = 36;
  if (code == dak::RL_GTEND && !(fixed > 52 && note[52] == 3)) gtridAt = 60;
  for (uint8_t xa : {0, 1}) {
    master.mb_XAsupportEnabled = xa;
    shown = Shown{};
    dak::rlDispNote(&ctx, note.data(), "D");
    check(shown.messages == 1);
    const Shown bare = shown;
    shown = Shown{};
    dak::rlDispNoteData(&ctx, note.data(), "D", static_cast<uint32_t>(rest.size()), rest.data());
    check(shown.messages == 1);
    const std::string trid = std::to_string(static_cast<int32_t>(dak::rlNoteTrid(note.data())));
    check(shown.header == bare.header && shown.header.rfind(trid + ": D ", 0) == 0);
    if (gtridAt == 0) {
      check(shown.detail == bare.detail);
      continue;
    }
    // The same line but for the data text, which the display without the
    // data shows empty.
    const std::string text = xidText(rest, field32(note, gtridAt), field32(note, gtridAt + 4));
    const std::string mark = "data: ";
    const size_t at = bare.detail.find(mark);
    check(at != std::string::npos);
    std::string expect = bare.detail;
    expect.insert(at + mark.size(), text);
    check(shown.detail == expect);
  }
  ctx.msgCallback = nullptr;
  return 0;
}
