// Tokenizer throughput on one thread: encode and decode of a text file with a
// tokenizer.json, best of several rounds (the first round, with a cold word
// cache, is printed apart).
//
//   tokenizer_bench TOKENIZER_JSON TEXT_FILE [ROUNDS] [--docs] [--ids OUT]
//
// Without --docs the whole file is encoded in one call; with --docs it is
// cut at blank lines and each document is encoded in its own call (the
// common case of prompts and chunks). Prints one line per figure, and last a
// tab-separated line "tokens <n> encode_mbps <x> cold_mbps <y> decode_mbps <z>"
// for bench/tokenizer_peers.py. --ids writes the ids to OUT as little-endian
// u32 so that the script can compare them with the peer's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "qel/inference/backend/tokenizer.hpp"

using qel::inference::backend::Tokenizer;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<std::string_view> documents(std::string_view text) {
  std::vector<std::string_view> docs;
  std::size_t start = 0;
  for (std::size_t at = text.find("\n\n"); at != std::string_view::npos; at = text.find("\n\n", start)) {
    docs.push_back(text.substr(start, at + 2 - start));
    start = at + 2;
  }
  if (start < text.size()) docs.push_back(text.substr(start));
  return docs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TOKENIZER_JSON TEXT_FILE [ROUNDS] [--docs]\n", argv[0]);
    return 2;
  }
  int rounds = 5;
  bool docs_mode = false;
  const char* ids_out = nullptr;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--docs") == 0)
      docs_mode = true;
    else if (std::strcmp(argv[i], "--ids") == 0 && i + 1 < argc)
      ids_out = argv[++i];
    else
      rounds = std::max(1, std::atoi(argv[i]));
  }
  const double t0 = now();
  auto tok = Tokenizer::from_file(argv[1]);
  if (!tok) {
    std::fprintf(stderr, "%s\n", tok.error().c_str());
    return 1;
  }
  std::printf("load: %.1f ms\n", (now() - t0) * 1e3);
  std::ifstream in(argv[2], std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  const double mb = static_cast<double>(text.size()) / 1e6;
  const auto docs = docs_mode ? documents(text) : std::vector<std::string_view>{text};
  std::printf("text: %.2f MB in %zu call(s)\n", mb, docs.size());

  std::vector<std::uint32_t> all;
  double best = 1e30, cold = 0;
  for (int r = 0; r < rounds; ++r) {
    all.clear();
    const double s = now();
    for (auto d : docs) {
      auto ids = tok->encode(d, false);
      if (!ids) {
        std::fprintf(stderr, "encode: %s\n", ids.error().c_str());
        return 1;
      }
      all.insert(all.end(), ids->begin(), ids->end());
    }
    const double dt = now() - s;
    if (r == 0) cold = dt;
    best = std::min(best, dt);
  }
  double dbest = 1e30;
  std::size_t out_bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    const double s = now();
    auto back = tok->decode(all, false);
    dbest = std::min(dbest, now() - s);
    if (!back) return 1;
    out_bytes = back->size();
  }
  if (ids_out) {
    std::ofstream out(ids_out, std::ios::binary);
    out.write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(all.size() * 4));
  }
  std::printf("tokens: %zu (%.2f bytes per token)\n", all.size(), static_cast<double>(text.size()) / all.size());
  std::printf("encode: %.2f MB/s (best of %d), first round %.2f MB/s\n", mb / best, rounds, mb / cold);
  std::printf("decode: %.2f MB/s of text out (%zu bytes)\n", static_cast<double>(out_bytes) / 1e6 / dbest, out_bytes);
  std::printf("tokens\t%zu\tencode_mbps\t%.3f\tcold_mbps\t%.3f\tdecode_mbps\t%.3f\n", all.size(), mb / best, mb / cold,
              static_cast<double>(out_bytes) / 1e6 / dbest);
  return 0;
}
