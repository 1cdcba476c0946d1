// The list of secret-bearing startup options and the masking of their values
// in every record of the command line (trace files, parameter strings).
#include "driver/options/secretopts.h"

#include <array>
#include <cstring>
#include <string>

#include "driver/options/dashkws.h"

namespace dak {

namespace {

// The secret options with the option table's minimum abbreviations.
constexpr std::array<SecretOpt, 8> kSecretList = {{
    {"-P", 2},
    {"-password", 3},
    {"-KeyStorePassPhrase", 19},
    {"-keystorepasswd", 15},
    {"-keyaliaspasswd", 15},
    {"-proxyPassword", 14},
    {"-SOAPEndpointPassword", 21},
    {"-WSDLPassword", 13},
}};

}  // namespace

std::span<const SecretOpt> secretOptions() { return kSecretList; }

bool isSecretOption(std::string_view name) {
  for (const SecretOpt& o : kSecretList)
    if (o.name == name) return true;
  return false;
}

// Reads the word as the option parser does (drargs): the longest prefix the
// option table accepts names the option, so "-Port" is -Port and not -P with
// "ort"; an option that takes no value leaves the rest of the word to be read
// as a further option ("-1Px" is -1, then -P with "x"), so a secret may follow
// any number of them.
SecretWord secretWord(std::string_view word) {
  if (word.empty() || word[0] != '-') return {};
  std::string cur(word);
  size_t shift = 0;  // bytes of `word` before cur's own "-"
  for (;;) {
    char opt[DASHOPT_BUFSIZE] = {};
    const kwtbl* row = utdashlookupkeep(cur.data(), opt);
    if (!row) return {};
    const size_t optLen = std::strlen(opt);
    if (optLen < 2) return {};
    if ((row->flags & ARG_KINDMASK) != ARG_NOVALUE) {
      if (!isSecretOption(row->name)) return {};
      if (optLen == cur.size()) return {SecretWord::Next, shift + optLen};
      return {SecretWord::Joined, shift + optLen};
    }
    if (optLen == cur.size()) return {};
    shift += optLen - 1;
    cur.erase(1, optLen - 1);
  }
}

std::string maskWord(std::string_view word, bool afterSecretOption) {
  if (afterSecretOption) return std::string(kSecretMask);
  SecretWord sw = secretWord(word);
  if (sw.kind != SecretWord::Joined) return std::string(word);
  std::string out(word.substr(0, sw.optLen));
  out += kSecretMask;
  return out;
}

std::string maskedCommandLine(int argc, const char* const* argv) {
  std::string out;
  bool valueNext = false;
  for (int i = 0; i < argc; ++i) {
    std::string_view w = argv[i] ? argv[i] : "";
    out += maskWord(w, valueNext);
    out += ' ';
    valueNext = !valueNext && secretWord(w).kind == SecretWord::Next;
  }
  return out;
}

std::string maskCommandWord(std::string_view word, bool afterSecret, bool* secretNext) {
  *secretNext = !afterSecret && secretWord(word).kind == SecretWord::Next;
  return maskWord(word, afterSecret);
}

}  // namespace dak
