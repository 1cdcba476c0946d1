// Label accelerators and terminal character translation.
//
// Labels may mark an accelerator with "&" (the character after it); "&&"
// stands for a literal "&". Text shown on a character terminal is converted
// from the internal code page to the terminal's and then through the
// terminal's own output translation (the reverse on input). The terminal
// front end (`pumctl`, an `umctl`) is outside the utility, which never sets
// one up: without it only the code-page step (a null conversion) happens.
//
// The translation buffers are process-wide, rented from the general pool,
// and serve the one thread that drives the terminal; a result that lives in
// a buffer stays valid until that buffer is used again.
#pragma once

#include <cstdint>

#include "codepage/convert.h"

namespace dak {

struct ditem;

inline constexpr uint32_t BUFSIZE = 1024;

// Translation buffers and their state.
extern char* pTransBuf;
extern uint32_t TransBufSize;
extern int TransBufFlag;
extern char* pTransBuf_message;
extern uint32_t TransBufSize_message;
extern int TransBufFlag_message;
extern int use_message_buffer;  // 1: umReallocTransBuf works on the message buffer
extern char tmpBuffer[256];     // the fallback when no buffer can be had

// The terminal's operations, in slot order: translate an output buffer,
// one output character, an input buffer. Each gets the terminal object,
// source, destination and the terminal's table; source may equal destination.
using umXlateFn = void (*)(void* term, const char* src, char* dst, const void* table);
struct umTermObj {
  const umXlateFn* ops;  // three slots
  const void* table;
};
// The terminal control record.
struct umctl {
  umTermObj* term;
  ccConvHandle toInternal;  // terminal code page to internal
  ccConvHandle toTerminal;  // internal code page to terminal
};

// A conversion record for umAnsiToMCS / umMCSToAnsi.
struct umMcsConv {
  ccConvHandle outbound;
  ccConvHandle inbound;
  const uint8_t* outTable;  // optional byte tables (null: none)
  const uint8_t* inTable;
};

// Flags of umStripLabel: the low 15 bits strip (0: only find the position);
// UM_INPLACE works on the label itself.
inline constexpr int UM_INPLACE = 0x8000;

// Strips accelerator markers. *pos gets, when stripping, the offset in the
// stripped text of the character marked by the last single "&"; when only
// finding, the offset of the first single "&"; -1 when none. Returns the
// label itself (finding, in place, or nothing removed), the stripped text in
// the ordinary translation buffer, or null (null label, or no pool room:
// message 4141).
char* umStripLabel(char* label, int* pos, int flags);
// Removes the first single "&" in place.
void umStripLabelDitem(char* text);
// Copies the label without its first "&" into dest (null: in place), *pos
// the "&"'s offset; without any "&": a plain copy into dest, *pos -1, null.
char* umStripLabel2(char* label, char* dest, int* pos);

// Replaces the selected buffer by a cleared one of `length` bytes: 0, or 1
// when the pool has no room (message 4141 unless the process is exiting on
// a signal).
int umReallocTransBuf(uint32_t length);

void umAnsiToVT(const char* src, char* dst);
void umAnsiToVTConvert(char* text);
void umAnsiToVTChar(const char* src, char* dst);
char* umAnsiToVTBuffer(char* text);
char* umAnsiToVTBufferMessage(char* text);
void umAnsiToVTDitem(ditem* item);
void umVTToAnsiDitem(ditem* item);
// *len: the destination's room in, the bytes written out. Returns the
// conversion's result.
int16_t umAnsiToMCS(const char* src, char* dst, const umMcsConv* conv, int32_t* len);
int16_t umMCSToAnsi(char* src, char* dst, const umMcsConv* conv, int32_t room);

}  // namespace dak
