// smprobe: drives the storage-manager API one call a line, so that each
// engine layer can be checked before any command can open a database. Built
// with the tests, never installed.
//
//   smprobe [SCRIPT]      (standard input without SCRIPT)
//
// Each call prints "<call> -> <status> [outputs]"; every message the
// probe's message callback receives prints as "  msg <kind> <number>
// [arguments]"; notes reaching the log layer's note-trace hook print as
// "  note <code> <length>". Lines starting with "#" and empty lines are
// skipped. Contexts are named by the script (one word each). The probe
// exits 0 at the end of the script, or 2 when the engine's fatal path ends
// it. The calls are listed in tests/probe/README.md.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dbprobe.h"
#include "envprobe.h"
#include "crashprobe.h"
#include "holdprobe.h"
#include "ipcprobe.h"
#include "objprobe.h"
#include "lkprobe.h"
#include "txprobe.h"
#include "logcloseprobe.h"
#include "processprobe.h"
#include "stampprobe.h"
#include "schprobe.h"
#include "spaceprobe.h"
#include "engine/api/dsmbracket.h"
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiwrite.h"
#include "engine/log/rlnotetrace.h"
#include "engine/log/rltm.h"
#include "engine/storage/bkrepl.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bmflush.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/alloc.h"

namespace {

using namespace dak;

std::map<std::string, dsmContext*> contexts;
std::map<std::string, std::unique_ptr<usrctl>> slots;
std::map<dsmContext*, std::string> names;

// Thread mode: the callback counts instead of printing, and notes whether
// two calls were ever inside it at once.
std::atomic<bool> counting{false};
std::atomic<int> inside{0};
std::atomic<int> overlaps{0};
std::atomic<int> calls{0};

// True while the current call's line is printed without its status yet;
// the first message then starts a line of its own.
bool lineOpen = false;

void breakLine() {
  if (lineOpen) std::cout << "\n";
  lineOpen = false;
}

extern std::string probeDir;
std::string maskAddresses(const std::string& text);
bool inControlBlockDump(const char* format, MsgArgs args);

std::string argText(const MsgArg& a) {
  switch (a.kind()) {
    case MsgArg::Kind::Int: return std::to_string(a.asInt());
    case MsgArg::Kind::Double: return std::to_string(a.asDouble());
    case MsgArg::Kind::Text: return std::string(a.asText());
    case MsgArg::Kind::Pointer: return "<pointer>";
  }
  return "?";
}

int probeCallback(void*, int kind, const char* prefix, int number, const char* format,
                  char* buffer, MsgArgs args) {
  if (counting) {
    if (inside.fetch_add(1) != 0) overlaps++;
    std::this_thread::sleep_for(std::chrono::microseconds(5));
    calls++;
    inside.fetch_sub(1);
    return 0;
  }
  std::string line = "  msg " + std::to_string(kind) + " " + std::to_string(number);
  if (format) line += std::string(" \"") + format + "\"";
  int argNumber = 0;
  for (const MsgArg& a : args) {
    // The open line names the machine's login and terminal, which differ
    // from run to run.
    const bool machine = number == 451 && argNumber++ > 0;
    line += " " + (machine ? std::string(argNumber == 2 ? "<login>" : "<device>") : maskAddresses(argText(a)));
  }
  if (inControlBlockDump(format, args)) return 0;
  if (prefix && prefix[0]) line += std::string(" prefix=\"") + prefix + "\"";
  breakLine();
  std::cout << line << "\n" << std::flush;
  if (kind == DSM_MSG_PROMPT && buffer) std::strcpy(buffer, "y");
  return 0;
}

// The pool's dumps print addresses and shared pointers, which differ from
// run to run: they print as 0x<addr>. The hex lines of a buffer's control
// block are counted instead of shown; the block's own lines are shown.
std::string maskAddresses(const std::string& in) {
  static const std::regex hex("(0x)?(0x)?([0-9a-f]{9,16})");
  std::string text = in;
  if (!probeDir.empty()) {
    for (size_t at; (at = text.find(probeDir)) != std::string::npos;) text.replace(at, probeDir.size(), "<dir>");
  }
  std::string out;
  std::sregex_iterator it(text.begin(), text.end(), hex), end;
  size_t at = 0;
  for (; it != end; ++it) {
    const std::smatch& m = *it;
    out += text.substr(at, size_t(m.position()) - at);
    const unsigned long long v = std::stoull(m[3].str(), nullptr, 16);
    out += v > 0xffffffull ? "<addr>" : m.str();
    at = size_t(m.position() + m.length());
  }
  return out + text.substr(at);
}

int controlLines = -1;  // counting the control block's hex lines (-1: not in one)

bool inControlBlockDump(const char* format, MsgArgs args) {
  if (!format) return false;
  const std::string f = format;
  const std::string text = args.size() ? argText(*args.begin()) : "";
  if (f.rfind("%LFile: ", 0) == 0) {
    controlLines = 0;
    return false;
  }
  if (controlLines < 0) return false;
  if (text.rfind("Block buffer dump follows", 0) == 0) {
    breakLine();
    std::cout << "  (" << controlLines << " hex lines of the control block)\n";
    controlLines = -1;
    return false;
  }
  ++controlLines;
  return true;
}

void probeExit(int flags, int status) {
  breakLine();
  std::cout << "  exit callback flags=" << flags << " status=" << status << "\n" << std::flush;
}

void probeNote(dsmContext*, const uint8_t* note, uint32_t length) {
  breakLine();
  std::cout << "  note " << int(note[1]) << " " << length << "\n" << std::flush;
}

void* noMemory(size_t) { return nullptr; }
void* noRealloc(void*, size_t) { return nullptr; }

dsmContext*& ctxRef(const std::string& name) { return contexts[name]; }

dsmContext* ctxOf(const std::string& name) {
  auto it = contexts.find(name);
  if (it != contexts.end()) return it->second;
  return nullptr;  // "null" or an unknown name: a null context
}

int32_t num(const std::string& s) { return static_cast<int32_t>(std::stoll(s, nullptr, 0)); }

// Hex dump of block n of a file: 16 bytes a line, offset first.
int hexdump(const std::string& path, long block, long size, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return -1;
  std::vector<unsigned char> buf(static_cast<size_t>(size));
  f.seekg(block * size);
  f.read(reinterpret_cast<char*>(buf.data()), size);
  const std::streamsize got = f.gcount();
  if (got <= 0) return -1;
  char line[128];
  for (std::streamsize off = 0; off < got; off += 16) {
    int n = std::snprintf(line, sizeof line, "\n  %06lx ", static_cast<long>(off));
    for (std::streamsize i = off; i < off + 16 && i < got; ++i)
      n += std::snprintf(line + n, sizeof line - n, " %02x", buf[static_cast<size_t>(i)]);
    *out += line;
  }
  return 0;
}

// ---- the buffer pool over a fixture extent -------------------------------------

constexpr int32_t kProbeArea = 7;
constexpr uint16_t kProbeRecbits = 5;
constexpr uint32_t kProbeShift = 10;  // 1024-byte blocks
std::string probeDir;

void removeProbeDir() {
  if (!probeDir.empty()) std::filesystem::remove_all(probeDir);
}

// Writes an extent of `blocks` blocks (block n carries its dbkey and is
// filled with the byte n), loads it as area 7 and builds the pool.
// Counts the log forces asked for (the checkpoint line shows them).
// The newest force's counter shows on the transaction-end line.
int64_t probeForces = 0;
bool probeForced = false;
int64_t probeLastForce = 0;
void countForce(dsmContext*, int64_t counter) {
  ++probeForces;
  probeForced = true;
  probeLastForce = counter;
}

// A before-image log of one cluster over a fixture BI extent (area 3) in
// the probe's directory, crash protection on.
int makeBiLog(dsmContext* c, int32_t blockSize, int32_t clusterBlocks) {
  static MSTRBLK master{};
  auto* e = static_cast<dbcontext*>(c->pdbcontext);
  if (probeDir.empty() || !e->pbkAreas || blockSize < 512 || clusterBlocks < 1) return -1;
  const std::string path = probeDir + "/fixture.b1";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0660);
  if (fd < 0) return -1;
  const bool sized = ::ftruncate(fd, off_t(clusterBlocks + 1) * blockSize) == 0;
  ::close(fd);
  if (!sized) return -1;
  bkExtentRecord r{BKETYPE_BI, 0, path.c_str()};
  bkAreaDesc* a = bkLoadFileTable(c, 1, &r);
  if (!a) return -1;
  uint32_t shift = 0;
  while ((1 << shift) < blockSize) ++shift;
  a->areaNumber = DSMAREA_BI;
  a->areaType = DSMAREA_TYPE_BI;
  a->blockSize = uint32_t(blockSize);
  bkExtentDesc& x = a->extents[0];
  x.blockSize = blockSize;
  x.blockShift = shift;
  x.extFirstOffset = blockSize;
  x.extlen = int64_t(clusterBlocks) * blockSize;
  x.openMode = BKOPEN_BOTH;
  if (bkAreaTablePut(c, a) != 0) return -1;
  if (!e->pmstrblk) e->pmstrblk = &master;
  e->pmstrblk->mb_biblksize = uint16_t(blockSize);
  e->pmstrblk->mb_rlclsize = uint16_t(int64_t(blockSize) * clusterBlocks / 16384);
  e->pdbpub->integ = 1;
  e->pdbpub->raw = 1;
  if (rlInit(c, 3, 0) != 0) return -1;
  return rlBiStart(c);
}

int makePool(dsmContext* c, int32_t buffers, int32_t blocks, std::string* out) {
  auto* e = static_cast<dbcontext*>(c->pdbcontext);
  if (probeDir.empty()) {
    char tmpl[] = "/tmp/smprobe.XXXXXX";
    if (!::mkdtemp(tmpl)) return -1;
    probeDir = tmpl;
    std::atexit(removeProbeDir);
  }
  const std::string path = probeDir + "/fixture_7.d";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0660);
  if (fd < 0) return -1;
  std::vector<uint8_t> block(1u << kProbeShift);
  for (int64_t n = 1; n <= blocks; ++n) {
    std::fill(block.begin(), block.end(), static_cast<uint8_t>(n));
    std::memset(block.data(), 0, 16);
    bkSetBlockDbkey(block.data(), n << kProbeRecbits, false);
    if (::pwrite(fd, block.data(), block.size(), n << kProbeShift) != ssize_t(block.size())) return -1;
  }
  ::close(fd);
  if (!e->pbkAreas && bkAreaTableCreate(c, 16) != 0) return -1;
  bkExtentRecord r{BKETYPE_DATA, 0, path.c_str()};
  bkAreaDesc* a = bkLoadFileTable(c, 1, &r);
  if (!a) return -1;
  a->areaNumber = kProbeArea;
  a->areaType = DSMAREA_TYPE_DATA;
  a->recbits = kProbeRecbits;
  a->version = 1;
  a->blockSize = 1u << kProbeShift;
  a->endDbkey = int64_t(blocks + 1) << kProbeRecbits;
  bkExtentDesc& x = a->extents[0];
  x.blockSize = int32_t(1u << kProbeShift);
  x.blockShift = kProbeShift;
  x.extFirstOffset = int64_t{1} << kProbeShift;
  x.extlen = int64_t(blocks) << kProbeShift;
  x.openMode = BKOPEN_BUFFERED;
  if (bkAreaTablePut(c, a) != 0) return -1;
  dbshm* pub = e->pdbpub;
  pub->blockSize = int16_t(1u << kProbeShift);
  pub->bufNum = buffers;
  pub->buf2Num = 0;
  pub->hshPrim = 31;
  pub->integ = 1;  // the log force is asked for (counted for the checkpoint line)
  rlbiflshTrace = countForce;
  const int rc = bmbufo(c);
  if (rc == 0) *out = "buffers=" + std::to_string(bmPoolOf(c)->bp_totbufs);
  return rc;
}

std::string bufferText(dsmContext* c, QP q) {
  bktbl* b = bmBuf(c, q);
  static const char* states[] = {"free", "share", "intent", "exclusive", "reading", "backup"};
  return "buffer=" + std::to_string(b->bt_id) + " block=" + std::to_string(b->bt_dbkey >> kProbeRecbits) +
         " state=" + (b->bt_state < 6 ? states[b->bt_state] : "?") + " use=" + std::to_string(b->bt_usecnt) +
         " changed=" + std::to_string(b->bt_flags & BK_CHANGED) + " note=" + std::to_string(b->bt_notepos) +
         " depth=" + std::to_string(c->pusrctl ? c->pusrctl->uc_bufStackDepth : 0);
}

// One call; its status and the words to print after it.
int run(const std::vector<std::string>& w, std::string* out) {
  const std::string& op = w[0];
  auto arg = [&](size_t i) -> const std::string& {
    static const std::string none;
    return i < w.size() ? w[i] : none;
  };
  if (op == "create") {
    dsmContext*& c = ctxRef(arg(1));
    const int rc = dsmContextCreate(&c);
    if (rc == 0) names[c] = arg(1);
    return rc;
  }
  if (op == "create-into") {  // the out variable already holds a context
    dsmContext* c = ctxOf(arg(1));
    dsmContext* before = c;
    const int rc = dsmContextCreate(&c);
    *out = c == before ? "untouched" : "changed";
    return rc;
  }
  if (op == "copy") {
    dsmContext*& c = ctxRef(arg(2));
    c = nullptr;
    const int rc = dsmContextCopy(ctxOf(arg(1)), &c, num(arg(3)));
    if (rc == 0) {
      names[c] = arg(2);
      *out = std::string("callback=") + (c->msgCallback ? "yes" : "no") +
             " entry=" + (c->functionEntry ? "yes" : "no") +
             " dbcontext=" + (c->pdbcontext && c->pdbcontext == ctxOf(arg(1))->pdbcontext
                                  ? "shared"
                                  : c->pdbcontext ? "own" : "none") +
             " user=" + (c->pusrctl ? "shared" : "none");
    } else {
      contexts.erase(arg(2));
    }
    return rc;
  }
  if (op == "delete") {
    const int rc = dsmContextDelete(ctxOf(arg(1)));
    if (rc == 0) contexts.erase(arg(1));
    int n = 0;
    for (dsmContext* c = p1dsmContext; c; c = c->next) ++n;
    *out = "listed=" + std::to_string(n);
    return rc;
  }
  if (op == "list") {
    for (dsmContext* c = p1dsmContext; c; c = c->next)
      *out += (out->empty() ? "" : " ") + (names.count(c) ? names[c] : std::string("?"));
    return 0;
  }
  if (op == "dbinit") return dbContextInit(ctxOf(arg(1)));
  if (op == "dbdelete") return dbContextDelete(ctxOf(arg(1)));
  if (op == "setlong") return dsmContextSetLong(ctxOf(arg(1)), num(arg(2)), num(arg(3)));
  if (op == "getlong") {
    int32_t v = 0x7eadbeef;
    const int rc = dsmContextGetLong(ctxOf(arg(1)), num(arg(2)), &v);
    *out = rc == 0 ? std::to_string(v) : (v == 0x7eadbeef ? "" : "written");
    return rc;
  }
  if (op == "landing") {
    int64_t v = 0;
    const int rc = dsmTagLanding(ctxOf(arg(1)), num(arg(2)), &v);
    if (rc == 0) *out = std::to_string(v);
    return rc;
  }
  if (op == "setstring") {
    const std::string& t = arg(3);
    const bool null = t == "null";
    const int len = w.size() > 4 ? num(arg(4)) : static_cast<int>(t.size());
    return dsmContextSetString(ctxOf(arg(1)), num(arg(2)), len, null ? nullptr : t.c_str());
  }
  if (op == "getstring") {
    const int32_t tag = num(arg(2));
    const bool nullBuffer = arg(3) == "null";
    const int len = !nullBuffer && w.size() > 3 ? num(arg(3)) : 512;
    std::vector<char> buf(static_cast<size_t>(std::max(len, 1)) + 1, '\0');
    const int rc = dsmContextGetString(ctxOf(arg(1)), tag, len, nullBuffer ? nullptr : buf.data());
    if (rc == 0 && !nullBuffer)
      *out = dsmTagIsSecret(tag) ? "\"******\" (" + std::to_string(std::strlen(buf.data())) + " bytes)"
                                 : "\"" + std::string(buf.data()) + "\"";
    explicit_bzero(buf.data(), buf.size());
    return rc;
  }
  if (op == "setfunc") {
    dsmVoidFunction fn = nullptr;
    if (arg(3) == "callback") fn = reinterpret_cast<dsmVoidFunction>(&probeCallback);
    if (arg(3) == "exit") fn = reinterpret_cast<dsmVoidFunction>(&probeExit);
    return dsmContextSetVoidFunction(ctxOf(arg(1)), num(arg(2)), fn);
  }
  if (op == "getfunc") {
    dsmVoidFunction fn = nullptr;
    const int rc = dsmContextGetVoidFunction(ctxOf(arg(1)), num(arg(2)), &fn);
    if (rc == 0)
      *out = !fn ? "null"
             : fn == reinterpret_cast<dsmVoidFunction>(&probeCallback) ? "callback"
             : fn == reinterpret_cast<dsmVoidFunction>(&probeExit) ? "exit"
                                                                     : "other";
    return rc;
  }
  if (op == "setptr") {
    void* p = arg(3) == "null" ? nullptr : ctxOf(arg(3));
    return dsmContextSetVoidPointer(ctxOf(arg(1)), num(arg(2)), p);
  }
  if (op == "getptr") {
    void* p = nullptr;
    const int rc = dsmContextGetVoidPointer(ctxOf(arg(1)), num(arg(2)), &p);
    if (rc == 0) {
      auto it = std::find_if(contexts.begin(), contexts.end(),
                             [p](const auto& kv) { return kv.second == p; });
      *out = !p ? "null" : it != contexts.end() ? it->first : "set";
    }
    return rc;
  }
  if (op == "callback") {  // the probe's message callback, with the context as data
    dsmContext* c = ctxOf(arg(1));
    const int rc = dsmContextSetVoidFunction(c, DSM_TAGCONTEXT_MSGCALLBACK,
                                             reinterpret_cast<dsmVoidFunction>(&probeCallback));
    return rc != 0 ? rc : dsmContextSetVoidPointer(c, DSM_TAGCONTEXT_MSGCALLBACK_DATA, c);
  }
  if (op == "exitcallback")
    return dsmContextSetVoidFunction(ctxOf(arg(1)), DSM_TAGCONTEXT_EXIT_CALLBACK,
                                     reinterpret_cast<dsmVoidFunction>(&probeExit));
  if (op == "attach") {  // a user slot taken by this context, as connect leaves it
    dsmContext* c = ctxOf(arg(1));
    if (!c) return DSM_S_INVALID_CONTEXT;
    std::unique_ptr<usrctl>& slot = slots[arg(1)];
    if (!slot) slot = std::make_unique<usrctl>();
    usrctl* u = slot.get();
    u->uc_inuse = 1;
    u->uc_disconnecting = 0;
    u->uc_incarnation++;
    u->uc_usrnum = static_cast<int16_t>(w.size() > 2 ? num(arg(2)) : 5);
    u->uc_lockTimeout = 1800;
    c->pusrctl = u;
    c->ownerId = u->uc_incarnation;
    return 0;
  }
  if (op == "reassign") {  // the slot freed and taken by someone else
    usrctl* u = slots[arg(1)].get();
    if (!u) return -1;
    u->uc_incarnation++;
    return 0;
  }
  if (op == "detach") {
    dsmContext* c = ctxOf(arg(1));
    if (!c) return DSM_S_INVALID_CONTEXT;
    c->pusrctl = nullptr;
    return 0;
  }
  if (op == "user") {  // the context's user slot, as seen after a call
    dsmContext* c = ctxOf(arg(1));
    *out = c && c->pusrctl ? "attached" : "none";
    return 0;
  }
  if (op == "fatal" || op == "fatald" || op == "nested") {
    // A probe entry point whose work ends in the fatal path.
    dsmContext* c = ctxOf(arg(1));
    if (!c) return DSM_S_INVALID_CONTEXT;
    std::string format;
    for (size_t i = 2; i < w.size(); ++i) format += (i > 2 ? " " : "") + w[i];
    if (op == "nested") {
      // An inner bracket that ends normally, then a fatal message in the outer.
      return dsmBracket(c, "smprobeOuter", [&] {
        dsmBracket(c, "smprobeInner", [] { return DSM_S_SUCCESS; });
        dsmFatalMsgnCallBack(c, num(arg(2)));
        return DSM_S_SUCCESS;
      });
    }
    return dsmBracket(c, "smprobeFatal", [&] {
      if (op == "fatal") dsmFatalMsgnCallBack(c, num(arg(2)), {"probe"});
      dsmMsgdCallBack(c, format.c_str(), {"probe"});
      return DSM_S_SUCCESS;
    });
  }
  if (op == "msgn" || op == "msgd" || op == "msgt" || op == "msgp") {
    dsmContext* c = ctxOf(arg(1));
    std::string format;
    for (size_t i = 2; i < w.size(); ++i) format += (i > 2 ? " " : "") + w[i];
    if (op == "msgn") return dsmMsgnCallBack(c, num(arg(2)), {"probe"});
    if (op == "msgt") return dsmMsgtCallBack(c, format.c_str(), {"probe"});
    if (op == "msgp") {
      char reply[512] = {};
      const int rc = dsmMsgpCallBack(c, num(arg(2)), reply);
      *out = std::string("reply=\"") + reply + "\"";
      return rc;
    }
    return dsmMsgdCallBack(c, format.c_str(), {"probe"});
  }
  if (op == "fatalflag") {  // is an inline head fatal?
    std::string format;
    for (size_t i = 1; i < w.size(); ++i) format += (i > 1 ? " " : "") + w[i];
    *out = dsmMsgdIsFatal(format.c_str()) ? "fatal" : "not fatal";
    return 0;
  }
  if (op == "threads") {
    // n threads, each with its own copy of the context, issue `count`
    // messages each at once.
    dsmContext* c = ctxOf(arg(1));
    const int n = num(arg(2)), count = num(arg(3));
    std::vector<dsmContext*> copies(static_cast<size_t>(n), nullptr);
    for (auto& k : copies)
      if (int rc = dsmContextCopy(c, &k, DSM_COPY_CALLBACKS | DSM_COPY_DBCONTEXT); rc != 0)
        return rc;
    counting = true;
    calls = 0;
    overlaps = 0;
    std::vector<std::thread> threads;
    for (dsmContext* k : copies)
      threads.emplace_back([k, count] {
        for (int i = 0; i < count; ++i) dsmMsgnCallBack(k, 7129, {i, "thread"});
      });
    for (auto& t : threads) t.join();
    counting = false;
    for (dsmContext* k : copies) {
      k->pdbcontext = nullptr;  // the original keeps the database context
      dsmContextDelete(k);
    }
    *out = "calls=" + std::to_string(calls.load()) + " overlaps=" + std::to_string(overlaps.load());
    return 0;
  }
  if (op == "memfail") {  // the engine allocator fails (on) or works again (off)
    if (arg(1) == "on") return dbut_utsetmemfunctions(&noMemory, &noRealloc, &std::free) ? 0 : -1;
    return dbut_utsetmemfunctions(&std::malloc, &std::realloc, &std::free) ? 0 : -1;
  }
  if (op == "auditing" || op == "encryption") {
    uint8_t v = 0;
    const int rc = op == "auditing" ? dsmAuditingEnableGet(ctxOf(arg(1)), &v)
                                    : dsmEncryptionEnableGet(ctxOf(arg(1)), &v);
    if (rc == 0) *out = std::to_string(v);
    return rc;
  }
  if (op == "maxaudsec") {
    int32_t v = 0;
    const int rc = dsmMaxAudSecLevelGet(ctxOf(arg(1)), &v);
    if (rc == 0) *out = std::to_string(v);
    return rc;
  }
  if (op == "pool") {  // C BUFFERS BLOCKS: a data area over a fixture extent, and its pool
    dsmContext* c = ctxOf(arg(1));
    if (!c || !c->pdbcontext || !c->pusrctl) return DSM_S_INVALID_CONTEXT;
    return makePool(c, num(arg(2)), num(arg(3)), out);
  }
  if (op == "locate" || op == "release" || op == "upgrade" || op == "downgrade" ||
      op == "modify" || op == "bufdump") {
    dsmContext* c = ctxOf(arg(1));
    if (!c || !bmPoolOf(c)) return DSM_S_INVALID_CONTEXT;
    const int64_t dbkey = int64_t(num(arg(2))) << kProbeRecbits;
    if (op == "locate") {
      const QP q = bmLocateBuffer2(c, kProbeArea, dbkey, num(arg(3)), nullptr, nullptr, nullptr);
      if (q) *out = bufferText(c, q);
      return q ? 0 : 1;
    }
    const QP q = op == "bufdump" ? bmFindBufferFromCache(c, kProbeArea, dbkey)
                                 : bmFindBuffer(c, kProbeArea, dbkey);
    if (!q) return 1;
    if (op == "release") bmReleaseBuffer(c, q);
    if (op == "upgrade") bmUpgrade(c, q);
    if (op == "downgrade") bmDownGrade(c, q);
    if (op == "modify") bmMarkModified(c, q, uint64_t(num(arg(3))));
    if (op == "bufdump") bmDumpBuffer(c, bmBuf(c, q));
    *out = bufferText(c, q);
    return 0;
  }
  if (op == "checkpoint") {  // C MODE
    dsmContext* c = ctxOf(arg(1));
    bmpool* pool = bmPoolOf(c);
    if (!pool) return DSM_S_INVALID_CONTEXT;
    bmFlushx(c, num(arg(2)));
    *out = "number=" + std::to_string(pool->bp_ckpnum) + " marked=" + std::to_string(pool->bp_ckpmarked) +
           " changed=" + std::to_string(pool->bp_modbufs) + " forces=" +
           std::to_string(probeForces);
    return 0;
  }
  if (op == "bilog") {  // C BLOCKSIZE BLOCKS: a before-image log of one cluster, after "pool"
    dsmContext* c = ctxOf(arg(1));
    if (!c || !c->pdbcontext || !c->pdbcontext->pdbpub) return DSM_S_INVALID_CONTEXT;
    return makeBiLog(c, num(arg(2)), num(arg(3)));
  }
  if (op == "bifile") {  // C PATH: forces the log and copies its blocks (from block 0) to PATH
    dsmContext* c = ctxOf(arg(1));
    const bictl* bi = c ? rlBiCtl(c) : nullptr;
    if (!bi) return DSM_S_INVALID_CONTEXT;
    rlbiflsh(c, -1);
    const size_t bytes = size_t(bi->curBlk + 1) * size_t(bi->blockSize);
    std::vector<char> image(bytes);
    std::ifstream in(probeDir + "/fixture.b1", std::ios::binary);
    in.seekg(bi->blockSize);
    if (!in.read(image.data(), std::streamsize(bytes))) return 1;
    std::ofstream outFile(arg(2), std::ios::binary);
    if (!outFile.write(image.data(), std::streamsize(bytes))) return 1;
    *out = "blocks=" + std::to_string(bi->curBlk + 1);
    return 0;
  }
  if (op == "tmstrt") {
    dsmContext* c = ctxOf(arg(1));
    if (!c || !c->pusrctl) return DSM_S_INVALID_CONTEXT;
    const int rc = tmstrt(c);
    *out = "trid=" + std::to_string(c->pusrctl->uc_task);
    return rc;
  }
  if (op == "tmend") {  // C PHASE: ends the user's transaction (2 commit, 82 rollback end)
    dsmContext* c = ctxOf(arg(1));
    if (!c || !c->pusrctl) return DSM_S_INVALID_CONTEXT;
    const int rc = tmend(c, num(arg(2)), nullptr, 0);
    *out = "trid=" + std::to_string(c->pusrctl->uc_task) +
           " forced=" + (probeForced ? std::to_string(probeLastForce) : std::string("none"));
    return rc;
  }
  if (op == "savepoint") {  // C N: marks save point N
    dsmContext* c = ctxOf(arg(1));
    if (!c || !c->pusrctl) return DSM_S_INVALID_CONTEXT;
    int32_t n = num(arg(2));
    return tmMarkSavePoint(c, &n, TM_SP_MARK, nullptr, 0, 0);
  }
  if (op == "replace") {  // C N OFFSET HEX: bkReplace in the caller's buffer of block N
    dsmContext* c = ctxOf(arg(1));
    if (!c || !bmPoolOf(c)) return DSM_S_INVALID_CONTEXT;
    const QP q = bmFindBuffer(c, kProbeArea, int64_t(num(arg(2))) << kProbeRecbits);
    if (!q) return 1;
    std::vector<uint8_t> bytes;
    const std::string hex = arg(4);
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    uint8_t* block = bmGetBlockPointer(c, q);
    bkReplace(c, q, block + num(arg(3)), bytes.data(), uint32_t(bytes.size()));
    const bictl* bi = rlBiCtl(c);
    *out = bufferText(c, q) + (bi ? " depend=" + std::to_string(bi->depend) : "");
    return 0;
  }
  if (op == "pooldump") {
    dsmContext* c = ctxOf(arg(1));
    if (!bmPoolOf(c)) return DSM_S_INVALID_CONTEXT;
    bmDumpBufferPool(c);
    return 0;
  }
  if (int rc = 0; probe::runIpc(w, out, &rc)) return rc;
  if (int rc = 0; probe::runHold(w, out, &rc)) return rc;
  if (int rc = 0; probe::runCrash(w, ctxOf, out, &rc)) return rc;
  if (int rc = 0; probe::runLk(w, ctxOf, out, &rc)) return rc;
  if (int rc = 0; probe::runTx(w, ctxOf, [](const std::string& s) { breakLine(); std::cout << s << "\n" << std::flush; }, out, &rc)) return rc;
  if (int rc = 0; probe::runDb(w, out, &rc, ctxOf, &probeDir, breakLine)) return rc;
  if (int rc = 0; probe::runProcess(w, ctxOf, &probeDir, [](const std::string& s) { breakLine(); std::cout << s << "\n" << std::flush; }, out, &rc)) return rc;
  if (int rc = 0; probe::runSpace(w, ctxOf, out, &rc)) return rc;
  if (int rc = 0; probe::runStamp(w, ctxOf, out, &rc)) return rc;
  if (int rc = 0; probe::runEnv(w, probeDir, out, &rc)) return rc;
  if (int rc = 0; probe::runObj(w, ctxOf, out, &rc)) return rc;
  if (int rc = 0; probe::runSch(w, ctxOf, [](const std::string& s) { breakLine(); std::cout << s << "\n" << std::flush; }, out, &rc)) return rc;
  if (int rc = 0; probe::runLogClose(w, w.size() > 1 ? ctxOf(w[1]) : nullptr, out, &rc)) return rc;
  if (op == "hexdump") {  // file, block number, block size (default 4096)
    return hexdump(arg(1), num(arg(2)), w.size() > 3 ? num(arg(3)) : 4096, out);
  }
  std::cerr << "smprobe: unknown call \"" << op << "\"\n";
  return -99999;
}

}  // namespace

int main(int argc, char** argv) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (argc > 1) {
    file.open(argv[1]);
    if (!file) {
      std::cerr << "smprobe: cannot read " << argv[1] << "\n";
      return 1;
    }
    in = &file;
  }
  rlSetNoteTrace(&probeNote);
  contexts["null"] = nullptr;
  std::string line;
  while (std::getline(*in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.empty()) continue;
    std::cout << line << std::flush;
    lineOpen = true;
    std::string out;
    const int rc = run(w, &out);
    std::cout << (lineOpen ? " -> " : "  -> ") << rc << (out.empty() ? "" : " " + out) << "\n" << std::flush;
  }
  std::cout << "end\n";
  return 0;
}
