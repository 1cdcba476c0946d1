// Numbered messages and inline formats: the one way every subsystem speaks
// to the terminal and the database log.
//
// Arguments travel as a typed list (MsgArg) instead of C varargs, so a
// format whose directives do not match what the caller passed can be shown
// with a visible placeholder instead of reading garbage. A null text
// argument prints nothing.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace dak {

// One message argument: an integer, a floating value, a text or an address.
class MsgArg {
 public:
  enum class Kind : uint8_t { Int, Double, Text, Pointer };

  MsgArg(int v) : kind_(Kind::Int), i_(v) {}
  MsgArg(unsigned v) : kind_(Kind::Int), i_(v) {}
  MsgArg(long v) : kind_(Kind::Int), i_(v) {}
  MsgArg(unsigned long v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}
  MsgArg(long long v) : kind_(Kind::Int), i_(v) {}
  MsgArg(unsigned long long v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}
  MsgArg(double v) : kind_(Kind::Double), d_(v) {}
  MsgArg(const char* s) : kind_(Kind::Text), s_(s ? std::string_view(s) : std::string_view()) {}
  MsgArg(std::string_view s) : kind_(Kind::Text), s_(s) {}
  MsgArg(const std::string& s) : kind_(Kind::Text), s_(s) {}
  MsgArg(const void* p) : kind_(Kind::Pointer), p_(p) {}

  Kind kind() const { return kind_; }
  int64_t asInt() const { return i_; }
  double asDouble() const { return d_; }
  std::string_view asText() const { return s_; }
  const void* asPointer() const { return p_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  double d_ = 0;
  std::string_view s_;  // borrowed: valid for the duration of the call
  const void* p_ = nullptr;
};

using MsgArgs = std::initializer_list<MsgArg>;

// Issues numbered message `number` with its arguments. A fatal message does
// not return: it ends the process through the exit slot. Returns 1 when the message
// was suppressed (a listed or silenced warning), else 0.
int msgn(int number, MsgArgs args = {});

// Issues an inline format (its leading class directive routes it).
int msgd(const char* format, MsgArgs args = {});

// As msgd, marked as a text message.
int msgt(const char* format, MsgArgs args = {});

// Formats numbered message `number` into `buf` (REQUIRES 512 bytes) without
// output; returns the position of the text's terminating NUL.
char* msgp(int unused, int number, char* buf, MsgArgs args = {});

// Substitutes an inline format into `buf` (REQUIRES 512 bytes) without
// output; returns the class flags.
int msgb(char* buf, const char* format, MsgArgs args = {});

}  // namespace dak
