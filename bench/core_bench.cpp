// The shared helpers on large inputs: JSON decoding and encoding next to
// RapidJSON's own SAX speed, OneLine and BoundedText on 100 MB, SHA-256.
#include <benchmark/benchmark.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <random>
#include <string>

#include "base/digest.h"
#include "base/json.h"
#include "base/text.h"

namespace {

using namespace lumivar;

// Text like source code and shell output, with some Chinese, quotes, tabs and
// runs of white space; deterministic.
std::string mixedText(size_t size) {
  static const char* const kPieces[] = {"    if (x > 0) {\n",
                                        "return \"value\";\n",
                                        "\t// 注释：检查输入\n",
                                        "  ",
                                        "error: file not found\n",
                                        "中文文本和 ASCII mixed words ",
                                        "{\"key\": [1, 2, 3]}\n",
                                        "path/to/some/file.txt:42: match\n",
                                        "\r\n",
                                        "λ → ∑ "};
  std::mt19937 rng(42);
  std::string out;
  out.reserve(size + 64);
  while (out.size() < size) out += kPieces[rng() % std::size(kPieces)];
  out.resize(size);
  return out;
}

// A write job of about 1 MiB: one large string argument.
const std::string& writeJob() {
  static const std::string text = [] {
    json::Value args = json::Value::record(
        {{"path", "/Users/student/project/src/main.c"}, {"content", mixedText(1 << 20)}});
    return json::marshal(json::Value::record({{"id", "job_01HZX3K4Q8Y2"},
                                              {"tool", "mac_write"},
                                              {"permission_mode", "default"},
                                              {"scope", "conv_8f2a"},
                                              {"thread", "thr_1"},
                                              {"turn", 17},
                                              {"arguments", args},
                                              {"web_approval", false}}));
  }();
  return text;
}

// A job of about 1 MiB made of many small values, like an MCP call with a
// large structured payload.
const std::string& structuredJob() {
  static const std::string text = [] {
    json::Array items;
    std::mt19937 rng(7);
    for (size_t size = 0; size < (1u << 20) - 200;) {
      const int i = static_cast<int>(items.size());
      items.push_back(json::Value::record({{"id", i},
                                           {"name", "项目-" + std::to_string(rng() % 100000)},
                                           {"score", static_cast<double>(rng() % 10000) / 7},
                                           {"tags", json::Array{"a", "bb", "ccc"}},
                                           {"active", i % 3 == 0},
                                           {"note", nullptr}}));
      size += json::marshal(items.back()).size() + 1;
    }
    json::Value args = json::Value::record(
        {{"server", "files"}, {"method", "tools/call"}, {"params", json::Value(items)}});
    return json::marshal(json::Value::record(
        {{"id", "job_2"}, {"tool", "device_mcp"}, {"turn", 3}, {"arguments", args}}));
  }();
  return text;
}

const std::string& jobText(int which) { return which == 0 ? writeJob() : structuredJob(); }

void BM_JsonParse(benchmark::State& state) {
  const std::string& text = jobText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(state.range(0) == 0 ? "write job" : "structured job");
}
BENCHMARK(BM_JsonParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The floor: RapidJSON's reader with the same flags and a handler that does nothing.
void BM_RapidJsonSaxFloor(benchmark::State& state) {
  const std::string& text = jobText(static_cast<int>(state.range(0)));
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag;
  for (auto _ : state) {
    rapidjson::MemoryStream stream(text.data(), text.size());
    rapidjson::Reader reader;
    rapidjson::BaseReaderHandler<> handler;
    auto r = reader.Parse<kFlags>(stream, handler);
    if (!r) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(state.range(0) == 0 ? "write job" : "structured job");
}
BENCHMARK(BM_RapidJsonSaxFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same reader in place, as json::parse runs it: on a copy of the input,
// which it decodes texts within.
void BM_RapidJsonSaxInsituFloor(benchmark::State& state) {
  const std::string& text = jobText(static_cast<int>(state.range(0)));
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseInsituFlag;
  std::string copy;
  for (auto _ : state) {
    copy.assign(text);
    rapidjson::InsituStringStream stream(copy.data());
    rapidjson::Reader reader;
    rapidjson::BaseReaderHandler<> handler;
    auto r = reader.Parse<kFlags>(stream, handler);
    if (!r) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(state.range(0) == 0 ? "write job" : "structured job");
}
BENCHMARK(BM_RapidJsonSaxInsituFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_JsonMarshal(benchmark::State& state) {
  const json::Value v = *json::tryParse(jobText(static_cast<int>(state.range(0))));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::marshal(v);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetLabel(state.range(0) == 0 ? "read result" : "structured result");
}
BENCHMARK(BM_JsonMarshal)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 0: mixed text made ASCII; 1: mixed UTF-8; 2: only white space and format
// characters, which OneLine walks to the end however small max is.
const std::string& hundredMB(int which) {
  static const std::string mixed = mixedText(100'000'000);
  static const std::string ascii = [] {
    std::string s = mixed;
    for (char& c : s) {
      if (static_cast<unsigned char>(c) >= 0x80) c = 'x';
    }
    return s;
  }();
  static const std::string blank = [] {
    const std::string_view pieces[] = {"  ", "\n", "\t", "\u200b", "\u3000", "\ufeff"};
    std::string s;
    s.reserve(100'000'000 + 8);
    for (size_t i = 0; s.size() < 100'000'000; ++i) s += pieces[i * 7 % std::size(pieces)];
    return s;
  }();
  return which == 0 ? ascii : which == 1 ? mixed : blank;
}

const char* const kInputNames[] = {"ASCII", "mixed UTF-8", "blank"};

// max beyond the length of the text, so the whole text is walked and copied.
void BM_OneLine(benchmark::State& state) {
  const std::string& text = hundredMB(static_cast<int>(state.range(0)));
  const size_t max = state.range(1) ? static_cast<size_t>(state.range(1)) : SIZE_MAX;
  for (auto _ : state) {
    std::string out = OneLine(text, max);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(kInputNames[state.range(0)]);
}
BENCHMARK(BM_OneLine)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({2, 120})
    ->Unit(benchmark::kMillisecond);

// The floor for a full walk: copying 100 MB into a new string.
void BM_CopyFloor(benchmark::State& state) {
  const std::string& text = hundredMB(0);
  for (auto _ : state) {
    std::string out(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CopyFloor)->Unit(benchmark::kMillisecond);

// Command output arriving in pipe-sized pieces, as the shell tool collects it.
void BM_BoundedText(benchmark::State& state) {
  const std::string& text = hundredMB(1);
  const size_t chunk = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    BoundedText b(15000);
    for (size_t i = 0; i < text.size(); i += chunk) {
      b.Write(std::string_view(text).substr(i, chunk));
    }
    auto r = b.Result();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoundedText)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

void BM_Sha256(benchmark::State& state) {
  static const std::string data = mixedText(50 << 20);
  for (auto _ : state) {
    std::string h = sha256Hex(data);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
