// Unicode and double-byte conversion speed against glibc iconv: UTF-8 to
// UTF-16 through the engine's transformation, SHIFT-JIS, GB2312 and BIG-5
// to UTF-8 and UTF-8 to SHIFT-JIS and GB2312 through the installed map's
// double-byte mappings, each on the same text as iconv. Reports both throughputs and the ratio of our time to
// iconv's ("time_ratio", below 1 is faster than iconv). The map is
// $DAKCONV, else the build's convmap.cp beside this program's folder.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "codepage/convert.h"
#include "codepage/cpreader.h"
#include "runtime/globals.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string mapPath() {
  if (const char* p = std::getenv("DAKCONV")) return p;
  char exe[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(".");
  return dir.substr(0, dir.rfind('/')) + "/../convmap.cp";
}

dak::ccConvHandle mapHandle(const char* from, const char* to) {
  static bool open = [] {
    if (!dak::pgc) dak::init_sysglb(&dak::pgc, 1, 0);
    static const std::string path = mapPath();
    dak::convMapFileName = path.c_str();
    return dak::ccOpenConvMap() == 0;
  }();
  dak::ccConvHandle h = nullptr;
  if (!open || dak::ccGetConvTablePtr(from, to, 0, &h) != 0) return nullptr;
  return h;
}

std::string iconvAll(const char* from, const char* to, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  std::string src = in, out(in.size() * 4 + 16, '\0');
  char* ip = src.data();
  char* op = out.data();
  size_t il = src.size(), ol = out.size();
  iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  out.resize(out.size() - ol);
  return out;
}

// Random text of `n` characters, ASCII with a share of the page's own
// characters (taken from the BMP ranges the page covers), as UTF-8.
std::string utf8Text(size_t n, const char* page) {
  std::mt19937 rng(5);
  std::string s;
  while (s.size() < n) {
    const uint32_t r = rng() % 100;
    uint32_t cp = r < 40 ? 0x20 + rng() % 95 : r < 50 ? 0xA0 + rng() % 0x60 : 0x4E00 + rng() % 0x5000;
    if (r >= 50 && r < 60) cp = 0x3041 + rng() % 0x52;  // kana
    std::string one;
    if (cp < 0x80) one = static_cast<char>(cp);
    else if (cp < 0x800) one = {static_cast<char>(0xC0 | cp >> 6), static_cast<char>(0x80 | (cp & 0x3F))};
    else one = {static_cast<char>(0xE0 | cp >> 12), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                static_cast<char>(0x80 | (cp & 0x3F))};
    // Only characters the page has, so both sides convert all of it.
    if (page && iconvAll("UTF-8", page, one).empty()) continue;
    s += one;
  }
  return s;
}

void compare(benchmark::State& state, dak::ccConvHandle h, const char* from, const char* to,
             const std::string& in) {
  if (!h) {
    state.SkipWithError("the conversion is not in the map");
    return;
  }
  const size_t n = in.size();
  std::vector<uint8_t> ours(4 * n + 16), peer(4 * n + 16);
  iconv_t cd = iconv_open(to, from);
  Clock::duration tOurs{}, tPeer{};
  int32_t len = 0;
  size_t peerLen = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(dak::ccConvertBytes(ours.data(), static_cast<int32_t>(ours.size()),
                                                 reinterpret_cast<const uint8_t*>(in.data()),
                                                 static_cast<int32_t>(n), h, &len));
    auto t1 = Clock::now();
    char* ip = const_cast<char*>(in.data());
    char* op = reinterpret_cast<char*>(peer.data());
    size_t il = n, ol = peer.size();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(iconv(cd, &ip, &il, &op, &ol));
    auto t2 = Clock::now();
    peerLen = peer.size() - ol;
    tOurs += t1 - t0;
    tPeer += t2 - t1;
  }
  iconv_close(cd);
  if (static_cast<size_t>(len) != peerLen || !std::equal(ours.begin(), ours.begin() + len, peer.begin()))
    state.SkipWithError("the engine and iconv disagree");
  const double so = std::chrono::duration<double>(tOurs).count();
  const double sp = std::chrono::duration<double>(tPeer).count();
  const double bytes = static_cast<double>(n) * static_cast<double>(state.iterations());
  state.counters["ours_MBps"] = bytes / so / 1e6;
  state.counters["iconv_MBps"] = bytes / sp / 1e6;
  state.counters["time_ratio"] = so / sp;
}

void BM_Utf8ToUtf16VsIconv(benchmark::State& state) {
  static const dak::ccConvHandle h = dak::ccNewHandle(24, nullptr, 0);
  compare(state, h, "UTF-8", "UTF-16LE", utf8Text(static_cast<size_t>(state.range(0)), nullptr));
}
BENCHMARK(BM_Utf8ToUtf16VsIconv)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_ShiftJisToUtf8VsIconv(benchmark::State& state) {
  const std::string sjis = iconvAll("UTF-8", "SHIFT_JIS", utf8Text(static_cast<size_t>(state.range(0)), "SHIFT_JIS"));
  compare(state, mapHandle("SHIFT-JIS", "UTF-8"), "SHIFT_JIS", "UTF-8", sjis);
}
BENCHMARK(BM_ShiftJisToUtf8VsIconv)->Arg(64)->Arg(4096)->Arg(1 << 18);

void BM_Gb2312ToUtf8VsIconv(benchmark::State& state) {
  const std::string gb = iconvAll("UTF-8", "EUC-CN", utf8Text(static_cast<size_t>(state.range(0)), "EUC-CN"));
  compare(state, mapHandle("GB2312", "UTF-8"), "EUC-CN", "UTF-8", gb);
}
BENCHMARK(BM_Gb2312ToUtf8VsIconv)->Arg(64)->Arg(4096)->Arg(1 << 18);

void BM_Big5ToUtf8VsIconv(benchmark::State& state) {
  const std::string big5 = iconvAll("UTF-8", "BIG5", utf8Text(static_cast<size_t>(state.range(0)), "BIG5"));
  compare(state, mapHandle("BIG-5", "UTF-8"), "BIG5", "UTF-8", big5);
}
BENCHMARK(BM_Big5ToUtf8VsIconv)->Arg(64)->Arg(4096)->Arg(1 << 18);

// The encoding direction: UTF-8 text to SHIFT-JIS and GB2312.
void BM_Utf8ToShiftJisVsIconv(benchmark::State& state) {
  compare(state, mapHandle("UTF-8", "SHIFT-JIS"), "UTF-8", "SHIFT_JIS",
          utf8Text(static_cast<size_t>(state.range(0)), "SHIFT_JIS"));
}
BENCHMARK(BM_Utf8ToShiftJisVsIconv)->Arg(64)->Arg(4096)->Arg(1 << 18);

void BM_Utf8ToGb2312VsIconv(benchmark::State& state) {
  compare(state, mapHandle("UTF-8", "GB2312"), "UTF-8", "EUC-CN",
          utf8Text(static_cast<size_t>(state.range(0)), "EUC-CN"));
}
BENCHMARK(BM_Utf8ToGb2312VsIconv)->Arg(64)->Arg(4096)->Arg(1 << 18);

}  // namespace

BENCHMARK_MAIN();
