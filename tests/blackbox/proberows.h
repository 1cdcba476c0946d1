// Black-box test support: runs the storage-manager probe over a database
// of the test's own and reads back the rows its `ixfind` and `ixwalk`
// calls print (tests/probe/schprobe.cpp), one value a token: texts keep
// their quotes, an array is one token "[ v v ... ]".
#pragma once

#include <string>
#include <vector>

#include "support/child.h"

namespace daktest {

// One probe call: its line, the rows it printed and its result ("0 rows=1").
struct ProbeCall {
  std::string text;
  std::vector<std::vector<std::string>> rows;  // per row: rowid, then the fields from position 2
  std::string result;
};

// The tokens of a printed row's values.
inline std::vector<std::string> probeTokens(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  int depth = 0;
  std::string array;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string t;
    if (line[i] == '"') {
      t += line[i++];
      while (i < line.size() && line[i] != '"') {
        if (line[i] == '\\' && i + 1 < line.size()) t += line[i++];
        t += line[i++];
      }
      if (i < line.size()) t += line[i++];
    } else {
      while (i < line.size() && line[i] != ' ') t += line[i++];
    }
    if (t == "[") {
      depth = 1;
      array = "[";
      continue;
    }
    if (depth > 0) {
      array += " " + t;
      if (t == "]") {
        depth = 0;
        out.push_back(array);
      }
      continue;
    }
    out.push_back(t);
  }
  return out;
}

// The probe's output split into calls: a call prints "<call> -> <result>",
// or its line, the messages and notes it caused, then "  -> <result>" (a
// call the process did not finish has no result). Lines of messages and
// notes are left out.
inline std::vector<ProbeCall> probeCalls(const std::string& out) {
  std::vector<ProbeCall> calls;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.rfind("  row ", 0) == 0) {
      if (!calls.empty()) calls.back().rows.push_back(probeTokens(line.substr(6)));
    } else if (line.rfind("  -> ", 0) == 0) {
      if (!calls.empty()) calls.back().result = line.substr(5);
    } else if (!line.empty() && line[0] != ' ') {
      ProbeCall c;
      const size_t arrow = line.find(" -> ");
      c.text = line.substr(0, arrow);
      if (arrow != std::string::npos) c.result = line.substr(arrow + 4);
      calls.push_back(c);
    }
  }
  return calls;
}

// Runs the probe over `script` (standard input) and splits its output into
// calls.
inline std::vector<ProbeCall> runProbe(const std::string& script, std::string* raw = nullptr) {
  const RunResult r = run({std::string(DAK_TEST_BINARY_DIR) + "/smprobe"},
                          {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}}, script, daktest::kHangMs);
  if (raw) *raw = r.out + r.err;
  return probeCalls(r.out);
}

// The script lines that open database `name` of directory `dir` in full
// through context c with the definition files loaded, and that close it.
inline std::string probeOpen(const std::string& dir, const std::string& name,
                             const std::vector<std::pair<std::string, std::string>>& schemas) {
  std::string s = "usedir " + dir + "\ncreate c\ndbinit c\ncallback c\nprivate c " + name +
                  " single\nconnect c 0x3\n";
  for (const auto& [file, kind] : schemas) s += "schema " + file + " " + kind + "\n";
  return s;
}
inline std::string probeClose() { return "disconnect c\ndelete c\n"; }

// A text as the probe prints it.
inline std::string probeQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace daktest
