// The startup options whose values are secrets, and the masking every
// record of the command line or of the start-up parameters applies to them.
//
// Contract: a secret value is never written anywhere; in its place a record
// shows "******". A secret option's value is either the next word ("-P x")
// or the rest of the option's own word ("-Px", also after options that take
// no value: "-1Px"); abbreviations accepted by the option table ("-pa" for
// -password) count as the option.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dak {

inline constexpr std::string_view kSecretMask = "******";

// One secret-bearing option: its full name and the shortest prefix of it
// that the option table accepts.
struct SecretOpt {
  std::string_view name;
  uint8_t min_abbrev;
};

// The one list of secret-bearing options.
std::span<const SecretOpt> secretOptions();

// How one command-line word relates to the secret options.
struct SecretWord {
  enum Kind : uint8_t {
    None,    // not a secret option
    Next,    // a secret option whose value is the next word
    Joined,  // a secret option with its value joined: bytes from `optLen` on
  };
  Kind kind = None;
  size_t optLen = 0;  // bytes of the word that name the option
};

// Classifies `word` as the option parser reads it: by the longest prefix the
// option table accepts, and past any options without a value that lead it.
SecretWord secretWord(std::string_view word);

// True when `name` is exactly the full name of a secret option.
bool isSecretOption(std::string_view name);

// The words joined by blanks (each followed by one blank, as the command
// line record has them), secret values replaced by "******".
std::string maskedCommandLine(int argc, const char* const* argv);

// Replaces the secret value in a single word (a joined value) or the whole
// word when `afterSecretOption` (it is the value of the word before).
std::string maskWord(std::string_view word, bool afterSecretOption);

// The runtime's masking hook of the recorded command line (runtime/diag.h,
// utSetMaskWord), which start-up installs: maskWord, and `*secretNext` set
// when `word` is a secret option whose value is the next word.
std::string maskCommandWord(std::string_view word, bool afterSecret, bool* secretNext);

}  // namespace dak
