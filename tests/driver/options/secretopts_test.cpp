// The secret-bearing options and the masking of their values.
#include "driver/options/secretopts.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "driver/options/dashkws.h"

using namespace dak;

namespace {

TEST(SecretOpts, TheOneList) {
  std::set<std::string> names;
  for (const SecretOpt& o : secretOptions()) names.insert(std::string(o.name));
  EXPECT_EQ(names, (std::set<std::string>{"-P", "-password", "-KeyStorePassPhrase", "-keystorepasswd",
                                           "-keyaliaspasswd", "-proxyPassword", "-SOAPEndpointPassword",
                                           "-WSDLPassword"}));
  // Each agrees with the option table: a string option with the table's
  // minimum abbreviation.
  for (const SecretOpt& o : secretOptions()) {
    const kwtbl* row = nullptr;
    for (int i = 0; i < argtblsize; ++i)
      if (o.name == dashkws[i].name) row = &dashkws[i];
    ASSERT_NE(row, nullptr) << o.name;
    EXPECT_EQ(row->flags & 0x0E, 0x06) << o.name;
    EXPECT_EQ(row->min_abbrev, o.min_abbrev) << o.name;
    EXPECT_TRUE(isSecretOption(o.name));
  }
  EXPECT_FALSE(isSecretOption("-Passphrase"));
  EXPECT_FALSE(isSecretOption("-pa"));
}

TEST(SecretOpts, WordsAreClassifiedByTheLongestAcceptedPrefix) {
  struct Case {
    const char* word;
    SecretWord::Kind kind;
    size_t optLen;
  };
  const Case cases[] = {
      {"-P", SecretWord::Next, 2},
      {"-Phunter2", SecretWord::Joined, 2},
      {"-Psecret", SecretWord::None, 0},        // -Ps, then "-ecret"
      {"-Po", SecretWord::Joined, 2},           // -Port needs all its letters
      {"-Port", SecretWord::None, 0},
      {"-Ps", SecretWord::None, 0},
      {"-PF", SecretWord::None, 0},
      {"-Passphrase", SecretWord::None, 0},
      {"-Passphras", SecretWord::None, 0},      // its minimum abbreviation
      {"-Passphr", SecretWord::Joined, 2},      // shorter: -P with "assphr"
      {"-PendConn", SecretWord::None, 0},
      {"-pa", SecretWord::Next, 3},
      {"-pass", SecretWord::Next, 5},
      {"-password", SecretWord::Next, 9},
      {"-passwordx", SecretWord::Joined, 9},
      {"-passw0rd", SecretWord::Joined, 6},
      {"-par", SecretWord::Joined, 3},          // -password with the value "r"
      {"-param", SecretWord::None, 0},
      {"-p", SecretWord::None, 0},
      {"-pf", SecretWord::None, 0},
      {"-U", SecretWord::None, 0},
      {"-keystorepasswd", SecretWord::Next, 15},
      {"-keystorepass", SecretWord::None, 0},   // shorter than its minimum
      {"-WSDLPasswordabc", SecretWord::Joined, 13},
      {"-WSDL", SecretWord::None, 0},
      {"", SecretWord::None, 0},
      {"hunter2", SecretWord::None, 0},
      // Options without a value may lead a word; the rest is read as a
      // further option, so a secret option can come after them.
      {"-1P", SecretWord::Next, 3},
      {"-1Phunter2", SecretWord::Joined, 3},
      {"-iRO1password", SecretWord::Next, 13},
      {"-RO1pa", SecretWord::Next, 6},
      {"-1pasx", SecretWord::Joined, 5},
      {"-1Ps", SecretWord::None, 0},            // -1, -Ps
      {"-1Port", SecretWord::None, 0},
      {"-BPhunter2", SecretWord::None, 0},      // "Phunter2" is -B's value
  };
  for (const Case& c : cases) {
    SecretWord w = secretWord(c.word);
    EXPECT_EQ(w.kind, c.kind) << c.word;
    EXPECT_EQ(w.optLen, c.optLen) << c.word;
  }
}

TEST(SecretOpts, MaskedCommandLine) {
  const char* argv[] = {"_dbutil", "db", "-P", "pw1", "-Ppw2", "-proxyPassword", "pw3",
                        "-1P", "pw4", "-iPpw5", "-Port", "99", "-P"};
  EXPECT_EQ(maskedCommandLine(13, argv),
            "_dbutil db -P ****** -P****** -proxyPassword ****** -1P ****** -iP****** -Port 99 -P ");
  // A secret option's value is masked even when it looks like an option; the
  // word after that value is not a value and is shown.
  const char* again[] = {"_dbutil", "-P", "-P", "db", "-password", "-P", "-B", "9"};
  EXPECT_EQ(maskedCommandLine(8, again), "_dbutil -P ****** db -password ****** -B 9 ");
  EXPECT_EQ(maskWord("-Pabc", false), "-P******");
  EXPECT_EQ(maskWord("anything", true), "******");
  EXPECT_EQ(maskWord("-db", false), "-db");
}

}  // namespace
