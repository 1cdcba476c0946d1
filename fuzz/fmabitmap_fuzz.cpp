// Fuzz target: the feature bitmaps of a master block and a feature note read
// back from the log. The first 20 bytes are the enabled and active bitmaps
// and their check values as the master block keeps them, checked by the
// open-time check against a model of its rules; the rest is one feature
// note (its fixed length from its first byte, what follows its data),
// checked by the note's verifier and, when the verifier finds nothing in
// it, applied to a master block holding those bitmaps by the note's redo
// and undo: both check values must count their bitmap's bits afterwards,
// and no bit of a feature outside the table may be set by either.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/fma.h"
#include "engine/api/fma_format.h"
#include "engine/log/rlnote.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/mstrblk_format.h"
#include "fuzzsupport.h"
#include "lognote.h"

namespace {

constexpr uint64_t kTable = (uint64_t{1} << dak::FMA_FEATURE_COUNT) - 1;
constexpr uint64_t kUnknown = ~kTable & ~dak::FMA_INITIALISED;

// The open-time check's answer as its rules say, from nothing but the
// bitmaps: unknown features, then the check values, then support, then
// the required features.
int model(uint64_t enabled, int32_t enabledCrc, uint64_t active, int32_t activeCrc) {
  if (enabled & kUnknown) return dak::FMA_ENABLED_UNKNOWN;
  if (active & kUnknown) return dak::FMA_ACTIVE_UNKNOWN;
  if (std::popcount(enabled) != enabledCrc) return dak::FMA_ENABLED_CRC;
  if (std::popcount(active) != activeCrc) return dak::FMA_ACTIVE_CRC;
  if (enabled & ~dak::fmaCodeSupports) return dak::FMA_ENABLED_UNSUPPORTED;
  if (active & ~dak::fmaCodeSupports) return dak::FMA_ACTIVE_UNSUPPORTED;
  if ((active & dak::fmaCodeRequires) != dak::fmaCodeRequires) return dak::FMA_REQUIRED_INACTIVE;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static dak::dsmContext ctx;  // no message callback: messages go nowhere
  if (size < 20) return 0;
  uint64_t enabled = 0, active = 0;
  uint16_t enabledCrc = 0, activeCrc = 0;
  std::memcpy(&enabled, data, 8);
  std::memcpy(&active, data + 8, 8);
  std::memcpy(&enabledCrc, data + 16, 2);
  std::memcpy(&activeCrc, data + 18, 2);
  dakfuzz::check(dak::fmaIsDatabaseSupported(&ctx, enabled, enabledCrc, active, activeCrc) ==
                 model(enabled, enabledCrc, active, activeCrc));
  data += 20;
  size -= 20;
  dakfuzz::LogNote split;
  if (!dakfuzz::splitLogNote(data, size, &split)) return 0;
  std::vector<uint8_t>& note = split.note;
  std::vector<uint8_t>& rest = split.rest;
  const auto dlen = static_cast<uint32_t>(rest.size());
  int header = 0, all = 0;
  dak::rlNoteVerify(&ctx, note.data(), nullptr, dlen, rest.data(), &header);
  dak::fmNoteVerify(&ctx, note.data(), nullptr, dlen, rest.data(), &all);
  dakfuzz::check(all >= header);
  if (all != header || dak::rlNoteCode(note.data()) != dak::RL_FMABMAP) return 0;
  // A note the verifier passes is one redo and undo take without refusal.
  std::vector<uint8_t> block(4096, 0);
  block[offsetof(dak::bkBlockHeader, bk_type)] = dak::MASTERBLK;
  auto* mb = reinterpret_cast<dak::MSTRBLK*>(block.data());
  const uint64_t known = dak::FMA_INITIALISED | kTable;
  mb->mb_fmaDBEnabled = enabled & known;
  mb->mb_fmaDBContent = active & known;
  for (auto fn : {dak::fmaDoBitMap, dak::fmaUndoBitMap}) {
    fn(&ctx, note.data(), block.data(), dlen, dlen ? rest.data() : nullptr);
    const uint64_t e = mb->mb_fmaDBEnabled, a = mb->mb_fmaDBContent;
    dakfuzz::check(((e | a) & kUnknown) == 0);
    dakfuzz::check(mb->mb_fmaEnabledCRC == std::popcount(e));
    dakfuzz::check(mb->mb_fmaContentCRC == std::popcount(a));
  }
  return 0;
}
