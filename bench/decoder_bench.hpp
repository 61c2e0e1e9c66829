#pragma once
// The harness shared by the decoder benchmarks (qwen3_bench.cpp, moe_bench.cpp):
//
//   NAME MODEL.gguf [--threads N] [--prompt P] [--decode D] [--runs R] [--logits FILE]
//
// Loads the file, feeds a prompt of P token ids at offset 0 (prefill), then D
// single ids at the next offsets (decode), R times after a warm-up pass, and
// prints the best tokens per second of each phase, the load time, the file
// size, the key/value cache size of P + D positions and the process's peak
// resident memory; the last line is the same as JSON for the peers scripts
// (bench/decoder_peers.py). Token ids are drawn from a fixed seed
// (std::mt19937(1), uniform below the vocabulary size, prompt then decode ids)
// unless QEL_BENCH_IDS gives them; --logits writes the logits of the last
// decode step as little-endian f32, for comparison with another engine.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qel/inference/backend/compute_pool.hpp"
#include "qel/inference/backend/gemm.hpp"
#include "qel/inference/backend/gguf.hpp"
#include "qel/inference/backend/kernels.hpp"

namespace qel_bench {

using namespace qel::inference::backend;
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

inline long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The benchmark of one network type: load(file, pool, positions) gives the
// model (a std::expected of it) with forward(ids, offset), clear_kv_cache()
// and config() (block_count, head_count_kv, key_length, vocab). label names
// the network in the first line of the figures.
template <class Load>
int decoder_bench_main(int argc, char** argv, const char* name, const char* label, Load load) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODEL.gguf [--threads N] [--prompt P] [--decode D] [--runs R]\n", name);
    return 2;
  }
  const std::string path = argv[1];
  unsigned threads = 0;
  std::size_t prompt = 128, decode = 64, runs = 3;
  std::string logits_path;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--logits") logits_path = argv[i + 1];
    const std::size_t v = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--threads") threads = static_cast<unsigned>(v);
    if (flag == "--prompt") prompt = v;
    if (flag == "--decode") decode = v;
    if (flag == "--runs") runs = v;
  }

  const auto t0 = Clock::now();
  auto file = GgufFile::open(path);
  if (!file) {
    std::fprintf(stderr, "open: %s\n", file.error().c_str());
    return 1;
  }
  ComputePool pool(threads);
  auto model = load(std::make_shared<GgufFile>(std::move(*file)), pool, prompt + decode);
  if (!model) {
    std::fprintf(stderr, "load: %s\n", model.error().c_str());
    return 1;
  }
  const double load_s = seconds_since(t0);
  const double load_rss_mib = static_cast<double>(peak_rss_kib()) / 1024;
  const auto& c = model->config();

  std::mt19937 rng(1);
  std::vector<std::uint32_t> ids(prompt + decode);
  for (auto& id : ids) id = static_cast<std::uint32_t>(rng() % std::min<std::size_t>(c.vocab, 151643));
  if (const char* list = std::getenv("QEL_BENCH_IDS")) {  // ids given by the caller, comma-separated
    std::size_t i = 0;
    for (const char* p = list; *p != 0 && i < ids.size(); ++i) {
      char* end = nullptr;
      ids[i] = static_cast<std::uint32_t>(std::strtoul(p, &end, 10));
      p = *end == ',' ? end + 1 : end;
    }
  }
  std::vector<float> last_logits;

  double best_prefill = 0, best_decode = 0;
  float checksum = 0;
  for (std::size_t r = 0; r <= runs; ++r) {  // run 0 warms up caches and page mappings
    model->clear_kv_cache();
    auto t = Clock::now();
    auto logits = model->forward(std::span(ids).first(prompt), 0);
    if (!logits) {
      std::fprintf(stderr, "forward: %s\n", logits.error().c_str());
      return 1;
    }
    const double pf = static_cast<double>(prompt) / seconds_since(t);
    t = Clock::now();
    for (std::size_t i = 0; i < decode; ++i) {
      logits = model->forward(std::span(ids).subspan(prompt + i, 1), prompt + i);
      if (!logits) {
        std::fprintf(stderr, "forward: %s\n", logits.error().c_str());
        return 1;
      }
    }
    const double dc = static_cast<double>(decode) / seconds_since(t);
    checksum = (*logits)[0];
    last_logits = *logits;
    if (r > 0 || runs == 0) {
      best_prefill = std::max(best_prefill, pf);
      best_decode = std::max(best_decode, dc);
    }
  }

  if (!logits_path.empty()) {
    if (FILE* out = std::fopen(logits_path.c_str(), "wb")) {
      std::fwrite(last_logits.data(), sizeof(float), last_logits.size(), out);
      std::fclose(out);
    }
  }
  const double file_mib = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  const double kv_mib = static_cast<double>(c.block_count) * c.head_count_kv * c.key_length * 2 * sizeof(float) *
                        static_cast<double>(prompt + decode) / (1 << 20);
  const double rss_mib = static_cast<double>(peak_rss_kib()) / 1024;
  const char* gemm = gemm_kernels_for(kernels()).name;
  std::printf("qel %s  %s  kernels=%s gemm=%s threads=%u prompt=%zu decode=%zu\n", label, path.c_str(),
              kernels().name, gemm, pool.size(), prompt, decode);
  std::printf("  load %.2f s   prefill %.1f tok/s   decode %.2f tok/s\n", load_s, best_prefill, best_decode);
  std::printf("  file %.1f MiB   kv cache %.1f MiB   peak RSS %.1f MiB (%.3f x (file + kv)), %.1f MiB after load\n",
              file_mib, kv_mib, rss_mib, rss_mib / (file_mib + kv_mib), load_rss_mib);
  std::printf(
      "{\"impl\":\"qel\",\"kernels\":\"%s\",\"gemm\":\"%s\",\"threads\":%u,\"prompt\":%zu,\"decode\":%zu,"
      "\"prefill_tps\":%.3f,\"decode_tps\":%.3f,\"load_s\":%.3f,\"file_mib\":%.2f,\"kv_mib\":%.2f,"
      "\"peak_rss_mib\":%.2f,\"load_rss_mib\":%.2f,\"logit0\":%g}\n",
      kernels().name, gemm, pool.size(), prompt, decode, best_prefill, best_decode, load_s, file_mib, kv_mib,
      rss_mib, load_rss_mib, static_cast<double>(checksum));
  return 0;
}

}  // namespace qel_bench
