// Test support for the word-table tests: rules files written byte by byte
// from their layout, a bit-by-bit CRC-16 reference, engine contexts that
// record the numbers of their messages, and a control block made current
// with a shared word table for the private-table and extraction tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codepage/wordtab.h"
#include "cptest.h"
#include "driver/dbctl.h"
#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/api/dsmmsg.h"
#include "runtime/cpattrib.h"

namespace daktest {

inline std::string be16(unsigned v) {
  return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

// 256 class bytes: `set` gives the non-zero ones.
inline std::string classBytes(const std::map<int, int>& set) {
  std::string c(256, '\0');
  for (const auto& [code, cls] : set) c[static_cast<size_t>(code)] = static_cast<char>(cls);
  return c;
}

// A short-form file: header length, format, three zero bytes, padding up
// to the header length, the class bytes.
inline std::string shortFile(int format, const std::string& classes, unsigned headerLen = 6) {
  std::string f = be16(headerLen) + static_cast<char>(format) + std::string(3, '\0');
  if (headerLen > 6) f += std::string(headerLen - 6, '\x55');
  return f + classes;
}

inline std::string padded(const std::string& text, size_t n) {
  std::string s = text.substr(0, n);
  s.resize(n, '\0');
  return s;
}

// The L data bytes of a long form: name, code page, type, classes and the
// multi-byte entries (count, zero, then code and class pairs).
inline std::string longData(const std::string& name, const std::string& codePage, unsigned type,
                            const std::string& classes,
                            const std::vector<std::pair<unsigned, unsigned>>& entries = {}) {
  std::string d = padded(name, 20) + padded(codePage, 20) + be16(type) + std::string(10, '\0') +
                  classes;
  if (!entries.empty()) {
    d += be16(static_cast<unsigned>(entries.size())) + be16(0);
    for (const auto& [code, cls] : entries) d += be16(code) + be16(cls);
  }
  return d;
}

inline std::string longFile(const std::string& data) {
  return be16(static_cast<unsigned>(data.size())) + '\x09' + std::string(3, '\0') + data;
}

// CRC-16 (reflected polynomial 0x8005, no final XOR) bit by bit.
inline uint16_t refCrc(uint16_t seed, const std::string& bytes) {
  uint16_t crc = seed;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

inline std::vector<int>& engineMsgs() {
  static std::vector<int> v;
  return v;
}

inline int recordEngineMsg(void*, int, const char*, int number, const char*, char*, dak::MsgArgs) {
  engineMsgs().push_back(number);
  return 0;
}

// A storage-manager context whose messages are recorded in engineMsgs().
class EngineContext {
 public:
  EngineContext() {
    dak::dsmContextCreate(&ctx_);
    dak::dsmContextSetVoidFunction(ctx_, dak::DSM_TAGCONTEXT_MSGCALLBACK,
                                   reinterpret_cast<dak::dsmVoidFunction>(&recordEngineMsg));
    engineMsgs().clear();
  }
  ~EngineContext() { dak::dsmContextDelete(ctx_); }
  EngineContext(const EngineContext&) = delete;
  EngineContext& operator=(const EngineContext&) = delete;
  dak::dsmContext* get() const { return ctx_; }

 private:
  dak::dsmContext* ctx_ = nullptr;
};

// Zero-filled allocations that live as long as the store.
class TableStore {
 public:
  dak::wbAllocator allocator() {
    return [this](uint32_t size) {
      blocks_.emplace_back(new uint8_t[size]());
      sizes_.push_back(size);
      return blocks_.back().get();
    };
  }
  uint32_t lastSize() const { return sizes_.empty() ? 0 : sizes_.back(); }

 private:
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  std::vector<uint32_t> sizes_;
};

// A control block made current, with a storage context and the shared
// table that tag 63 reads (set with share()); freed at the end.
class CurrentBlock {
 public:
  CurrentBlock() {
    b_ = dak::dradbctl();
    dak::dsmContextCreate(&b_->storageContext);
  }
  ~CurrentBlock() {
    dak::dsmContextDelete(b_->storageContext);
    dak::drfdbctl(b_);
  }
  CurrentBlock(const CurrentBlock&) = delete;
  CurrentBlock& operator=(const CurrentBlock&) = delete;
  dak::dbctl* operator->() const { return b_; }
  dak::dbctl* get() const { return b_; }
  // Tag 63 is read-only: the table is put where the database context keeps it.
  void share(uint8_t* table) {
    dak::dbContextInit(b_->storageContext);
    b_->storageContext->pdbcontext->wordTable = table;
  }

 private:
  dak::dbctl* b_ = nullptr;
};

inline std::string str(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

inline const uint8_t* bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

}  // namespace daktest
