// The list of secret-bearing startup options and the masking of their values
// in every record of the command line (trace files, parameter strings).
#include "driver/options/secretopts.h"

#include <array>

namespace dak {

namespace {

struct Row {
  std::string_view name;
  uint8_t min_abbrev;
  bool secret;
};

// The secret options, then the other option-table rows that begin like one
// of them: a word is decided by the longest prefix some row accepts, so
// "-Port" is -Port and not -P with the value "ort". Minimum abbreviations
// are the option table's.
constexpr std::array<Row, 14> kRows = {{
    {"-P", 2, true},
    {"-password", 3, true},
    {"-KeyStorePassPhrase", 19, true},
    {"-keystorepasswd", 15, true},
    {"-keyaliaspasswd", 15, true},
    {"-proxyPassword", 14, true},
    {"-SOAPEndpointPassword", 21, true},
    {"-WSDLPassword", 13, true},
    {"-PF", 3, false},
    {"-Passphrase", 10, false},
    {"-PendConnTime", 9, false},
    {"-Port", 5, false},
    {"-Ps", 3, false},
    {"-param", 6, false},
}};

constexpr size_t kSecretCount = 8;

constexpr std::array<SecretOpt, kSecretCount> makeList() {
  std::array<SecretOpt, kSecretCount> list{};
  for (size_t i = 0; i < kSecretCount; ++i) list[i] = {kRows[i].name, kRows[i].min_abbrev};
  return list;
}
constexpr std::array<SecretOpt, kSecretCount> kSecretList = makeList();

size_t commonPrefix(std::string_view a, std::string_view b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

}  // namespace

std::span<const SecretOpt> secretOptions() { return kSecretList; }

bool isSecretOption(std::string_view name) {
  for (size_t i = 0; i < kSecretCount; ++i)
    if (kRows[i].name == name) return true;
  return false;
}

SecretWord secretWord(std::string_view word) {
  size_t best = 0;
  const Row* bestRow = nullptr;
  for (const Row& r : kRows) {
    size_t k = commonPrefix(word, r.name);
    if (k >= r.min_abbrev && k > best) {
      best = k;
      bestRow = &r;
    }
  }
  if (!bestRow || !bestRow->secret) return {};
  if (best == word.size()) return {SecretWord::Next, best};
  return {SecretWord::Joined, best};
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
