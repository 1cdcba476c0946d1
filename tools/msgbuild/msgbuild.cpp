// Build-time compiler of the message catalogue: reads the catalogue files
// (one message a line: number, a tab, the text with its directives; empty
// lines and lines starting with "#" are skipped), refuses duplicate numbers
// and texts the message file cannot hold, and writes the message file.
//
// Message file layout (what the message layer reads):
//   - an array of 81-byte records; message n is the record at n x 81;
//   - record 0 holds the header: bytes 0-3 the version as a big-endian
//     integer (62), bytes 4-8 the version as decimal text, bytes 9-28 the
//     code-page name of the texts (NUL-padded), bytes 29-46 zero, bytes
//     47-54 the highest message number as decimal text;
//   - a text of at most 80 bytes fills one record, NUL-padded (byte 80 NUL);
//   - a longer text is a chain: each continued record holds in bytes 0-5 the
//     decimal number of the record that continues it and in bytes 6-80 the
//     next 75 text bytes (byte 80 is then a text byte, which marks the
//     record as continued); the last record holds the rest (at most 80
//     bytes). Continuation records follow the highest message number.
//   - the reader stops a chain once another record could pass 400 bytes, so
//     a text is at most 4 x 75 + 80 = 380 bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kRecLen = 81;
constexpr int kChunk = 75;         // text bytes of a continued record
constexpr int kLastMax = 80;       // text bytes of a last (or only) record
constexpr int kMaxText = 4 * kChunk + kLastMax;
constexpr int kMaxRecord = 32767;  // continuation numbers are 16-bit signed
constexpr int kVersion = 62;

struct Entry {
  std::string text;
  std::string where;  // file:line, for error reports
};

bool parseLine(const std::string& line, int* num, std::string* text) {
  size_t tab = line.find('\t');
  if (tab == std::string::npos || tab == 0 || tab > 6) return false;
  int n = 0;
  for (size_t i = 0; i < tab; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    n = n * 10 + (line[i] - '0');
  }
  *num = n;
  *text = line.substr(tab + 1);
  return true;
}

void putDecimal(std::vector<char>& rec, size_t off, size_t width, long value) {
  char buf[16];
  int len = std::snprintf(buf, sizeof buf, "%ld", value);
  std::memcpy(rec.data() + off, buf, std::min<size_t>(len, width));
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  std::string codepage = "ISO8859-1";
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-o" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--codepage" && i + 1 < argc) {
      codepage = argv[++i];
    } else {
      inputs.push_back(a);
    }
  }
  if (out.empty() || inputs.empty() || codepage.size() > 20) {
    std::cerr << "usage: msgbuild -o OUTPUT [--codepage NAME] CATALOGUE...\n";
    return 2;
  }

  std::map<int, Entry> msgs;
  int errors = 0;
  for (const std::string& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::cerr << path << ": cannot be read\n";
      ++errors;
      continue;
    }
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
      ++lineNo;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      std::string where = path + ":" + std::to_string(lineNo);
      int num = 0;
      std::string text;
      if (!parseLine(line, &num, &text) || num < 1 || num > kMaxRecord) {
        std::cerr << where << ": not a message line (number 1-32767, tab, text)\n";
        ++errors;
        continue;
      }
      if (text.size() > static_cast<size_t>(kMaxText)) {
        std::cerr << where << ": message " << num << " is longer than " << kMaxText
                  << " bytes\n";
        ++errors;
        continue;
      }
      if (text.find('\0') != std::string::npos) {
        std::cerr << where << ": message " << num << " holds a NUL byte\n";
        ++errors;
        continue;
      }
      auto [it, added] = msgs.emplace(num, Entry{text, where});
      if (!added) {
        std::cerr << where << ": message " << num << " is already defined at "
                  << it->second.where << "\n";
        ++errors;
      }
    }
  }
  if (errors) return 1;
  if (msgs.empty()) {
    std::cerr << "msgbuild: the catalogue is empty\n";
    return 1;
  }

  const int highest = msgs.rbegin()->first;
  int nextFree = highest + 1;
  std::vector<char> file(static_cast<size_t>(highest + 1) * kRecLen, 0);

  // Header.
  file[0] = 0;
  file[1] = 0;
  file[2] = static_cast<char>((kVersion >> 8) & 0xff);
  file[3] = static_cast<char>(kVersion & 0xff);
  putDecimal(file, 4, 5, kVersion);
  std::memcpy(file.data() + 9, codepage.data(), codepage.size());
  putDecimal(file, 47, 8, highest);

  auto record = [&](int n) -> char* {
    size_t need = static_cast<size_t>(n + 1) * kRecLen;
    if (file.size() < need) file.resize(need, 0);
    return file.data() + static_cast<size_t>(n) * kRecLen;
  };

  for (const auto& [num, e] : msgs) {
    const std::string& t = e.text;
    int rec = num;
    size_t pos = 0;
    while (t.size() - pos > static_cast<size_t>(kLastMax)) {
      if (nextFree > kMaxRecord) {
        std::cerr << "msgbuild: continuation records pass record " << kMaxRecord << "\n";
        return 1;
      }
      int cont = nextFree++;
      char* r = record(rec);
      char num6[16];
      std::snprintf(num6, sizeof num6, "%06d", cont);
      std::memcpy(r, num6, 6);
      std::memcpy(r + 6, t.data() + pos, kChunk);
      pos += kChunk;
      rec = cont;
    }
    char* r = record(rec);
    std::memcpy(r, t.data() + pos, t.size() - pos);
  }

  std::string tmp = out + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o.write(file.data(), static_cast<std::streamsize>(file.size()));
    if (!o) {
      std::cerr << tmp << ": cannot be written\n";
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), out.c_str()) != 0) {
    std::cerr << out << ": cannot be replaced\n";
    return 1;
  }
  return 0;
}
