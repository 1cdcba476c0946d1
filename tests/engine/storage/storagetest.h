// Test support for block storage: a storage-manager context with an engine
// context and shared block of its own, whose message callback records every
// message (number or format and its arguments as texts), a scratch
// directory, and files written from bytes.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/msg/msg.h"
#include "runtime/msg/msgsub.h"
#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkio.h"
#include "engine/storage/dblog.h"
#include "runtime/msg/msgtestutil.h"
#include "support/oracle.h"
#include "support/forked.h"

namespace sttest {

// Removes the scratch directories of processes that ended more than a few
// minutes ago: a death test's child dies without running destructors, so
// its directory would otherwise stay behind in /tmp.
inline void sweepScratchDirs(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it("/tmp", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    char* stop = nullptr;
    const long pid = std::strtol(name.c_str() + prefix.size(), &stop, 10);
    if (pid <= 0 || *stop != '.') continue;
    // A test may still read a dead child's files, so only an old one goes.
    std::error_code timeError;
    const auto changed = fs::last_write_time(it->path(), timeError);
    if (timeError || fs::file_time_type::clock::now() - changed < std::chrono::minutes(10)) continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

// A scratch directory named after this process.
inline std::string scratchDir() {
  const std::string prefix = "dakstore.";
  static const bool swept = (sweepScratchDirs(prefix), true);  // once a process
  (void)swept;
  std::string tmpl = "/tmp/" + prefix + std::to_string(::getpid()) + ".XXXXXX";
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

struct Message {
  int number = 0;            // 0 for an inline format
  std::string format;        // the inline format
  std::vector<std::string> args;
};

inline std::string argText(const dak::MsgArg& a) {
  switch (a.kind()) {
    case dak::MsgArg::Kind::Int: return std::to_string(a.asInt());
    case dak::MsgArg::Kind::Double: return std::to_string(a.asDouble());
    case dak::MsgArg::Kind::Text: return std::string(a.asText());
    default: return "<ptr>";
  }
}

// The line an inline-format message shows, substituted by the message
// layer itself; an argument captured as a decimal integer goes back as one.
inline std::string shownText(const Message& m) {
  std::vector<dak::MsgArg> args;
  for (const std::string& a : m.args) {
    const bool integer = !a.empty() && a.find_first_not_of("-0123456789") == std::string::npos;
    if (integer) args.emplace_back(static_cast<long long>(std::stoll(a)));
    else args.emplace_back(std::string_view(a));
  }
  char out[512] = {};
  dak::msgsub(out, m.format.c_str(), args);
  return out;
}

class Env {
 public:
  Env() {
    dak::dsmContextCreate(&ctx);
    ctx->pdbcontext = &db;
    db.pdbpub = &pub;
    db.bkLogFd = -1;
    slot.uc_usrnum = 0;
    ctx->pusrctl = &slot;
    dak::dsmContextSetVoidFunction(ctx, dak::DSM_TAGCONTEXT_MSGCALLBACK,
                                   reinterpret_cast<dak::dsmVoidFunction>(&callback));
    dak::dsmContextSetVoidPointer(ctx, dak::DSM_TAGCONTEXT_MSGCALLBACK_DATA, this);
    dak::dsmContextSetVoidFunction(ctx, dak::DSM_TAGCONTEXT_EXIT_CALLBACK,
                                   reinterpret_cast<dak::dsmVoidFunction>(&exitCallback));
    current() = this;
    dir = scratchDir();
  }
  ~Env() {
    dak::bkClose(ctx);
    dak::bkAreaTableFree(ctx);
    dak::dbLogClose(ctx);
    dak::dsmContextDelete(ctx);
    std::filesystem::remove_all(dir);
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  std::string path(const std::string& name) const { return dir + "/" + name; }

  std::vector<int> numbers() const {
    std::vector<int> v;
    for (const Message& m : messages) v.push_back(m.number);
    return v;
  }
  int count(int number) const {
    int n = 0;
    for (const Message& m : messages) n += m.number == number;
    return n;
  }
  const Message* find(int number) const {
    for (const Message& m : messages)
      if (m.number == number) return &m;
    return nullptr;
  }

  // In a forked child: every message is also printed as "MSG n args..." and
  // the exit callback prints "EXIT status" and ends the child so.
  bool echo = false;

  dak::dsmContext* ctx = nullptr;
  dak::dbcontext db{};
  dak::dbshm pub{};
  dak::usrctl slot{};
  std::vector<Message> messages;
  std::string dir;

 private:
  static int callback(void* data, int, const char*, int number, const char* format, char*,
                      dak::MsgArgs args) {
    auto* self = static_cast<Env*>(data);
    Message m;
    m.number = number;
    m.format = format ? format : "";
    for (const dak::MsgArg& a : args) m.args.push_back(argText(a));
    if (self->echo) {
      std::printf("MSG %d", number ? number : 0);
      if (!number) std::printf(" [%s]", m.format.c_str());
      for (size_t i = 0; i < m.args.size(); ++i)
        std::printf("%s%s", i == 0 ? " |" : "|", m.args[i].c_str());
      std::printf("\n");
      std::fflush(stdout);
    }
    self->messages.push_back(std::move(m));
    return 0;
  }
  static Env*& current() {
    static Env* env = nullptr;
    return env;
  }
  static void exitCallback(int, int status) {
    std::printf("EXIT %d shutdown %d\n", status, current() ? current()->pub.shutdownFlag : -1);
    std::fflush(stdout);
    daktest::childExit(status);
  }
};

using msgtest::readFile;
using msgtest::writeFile;

// Bytes from the hex text Python printed.
inline std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == '\n') break;
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// One extent record for bkLoadFileTable.
inline dak::bkExtentRecord extent(uint8_t type, int64_t size, const std::string& path) {
  return dak::bkExtentRecord{type, size, path.c_str()};
}

// Gives every extent of `area` its block size and the sizes the open's
// sizing step would: one header block, then `blocks[i]` data blocks.
inline void sizeExtents(dak::bkAreaDesc* area, uint32_t shift, const std::vector<int64_t>& blocks) {
  area->blockSize = 1u << shift;
  for (uint32_t i = 0; i < area->numExtents; ++i) {
    dak::bkExtentDesc& x = area->extents[i];
    x.blockSize = static_cast<int32_t>(1u << shift);
    x.blockShift = shift;
    x.extFirstOffset = int64_t{1} << shift;
    x.extlen = blocks[i] << shift;
    x.openMode = dak::BKOPEN_BUFFERED;
  }
}

}  // namespace sttest
