// LocalModel: load order and texts (device first, then the tokenizer, the
// GGUF file, the tokenizer's ids against the model's vocabulary, the network
// chosen by architecture), encode/decode/token_id through the tokenizer file,
// forward and cache reset, and the engine's loader.
#include "qel/inference/backend/local_model.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>

#include "qel/inference/backend/embedding_model.hpp"

#include "qwen3_fixture.hpp"

namespace {

using namespace qel::inference;
using namespace qel::inference::backend;
using qel::testing::qwen3_models_dir;

// Each test gets a folder of its own, fills it with copies of prepared model and tokenizer files,
// damages or swaps one of them where the case needs it, and loads the result through LocalModel,
// in two tests through EmbeddingModel as well. Working on copies lets a test truncate a file or
// put a FIFO in its place while the shared originals stay as they were. Failures are pinned down
// by error code or text, so the step named in a message shows how far the load got. Where a prompt
// is run twice from position 0, the cache is cleared in between.
class LocalModelTest : public testing::Test {
 protected:
  void SetUp() override {
    // The test's own name is part of the path, so tests of this fixture that run side by side in
    // separate processes do not delete each other's files in TearDown.
    root_ = qel::testing::qwen3_models_root() / ("local-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // A model folder with the named model file and, unless told otherwise, the tokenizer.
  std::filesystem::path folder(const std::string& model, bool tokenizer = true) {
    const auto src = qwen3_models_dir(model);
    const auto dir = root_ / model;
    std::filesystem::create_directories(dir);
    // The loader looks for the fixed name model.gguf, whatever the source file is called.
    // copy_file throws when the target exists, so a test that calls folder twice for one model has
    // to remove the first folder before.
    std::filesystem::copy_file(src / (model + ".gguf"), dir / "model.gguf");
    if (tokenizer) std::filesystem::copy_file(src / "tokenizer.json", dir / "tokenizer.json");
    return dir;
  }

  std::filesystem::path root_;
};

TEST_F(LocalModelTest, DevicesOtherThanTheCpuFailBeforeTheFolderIsRead) {
  const auto missing = root_ / "does-not-exist";
  auto metal = LocalModel::load(missing, LocalDevice::Metal);
  ASSERT_FALSE(metal.has_value());
  EXPECT_EQ(metal.error(), InferenceError::device("metal feature not enabled"));
  EXPECT_EQ(metal.error().to_string(), "device error: metal feature not enabled");
  auto cuda = LocalModel::load(missing, LocalDevice::Cuda);
  ASSERT_FALSE(cuda.has_value());
  EXPECT_EQ(cuda.error(), InferenceError::device("cuda feature not enabled"));
}

TEST_F(LocalModelTest, LoadFailuresCarryTheirStepAndCause) {
  qwen3_models_dir({"arch_llama", "q8_0", "bad_overlap"});
  auto missing = LocalModel::load(root_ / "nothing-here", LocalDevice::Cpu);
  ASSERT_FALSE(missing.has_value());
  // Both files are missing here and the model file is the one reported, so it is opened before the
  // tokenizer is read. Its content is checked later: a garbage model without a tokenizer fails on
  // the tokenizer.
  EXPECT_EQ(missing.error(), InferenceError::inference_failed("open model: No such file or directory (os error 2)"));

  const auto garbage = root_ / "garbage";
  std::filesystem::create_directories(garbage);
  std::ofstream(garbage / "model.gguf") << "this is not a model file";
  // A valid tokenizer lets the load get as far as the GGUF header; without it the tokenizer step
  // would fail first.
  std::filesystem::copy_file(qwen3_models_dir("q8_0") / "tokenizer.json", garbage / "tokenizer.json");
  auto bad = LocalModel::load(garbage, LocalDevice::Cpu);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), InferenceError::inference_failed("read gguf: not a GGUF file (bad magic)"));

  auto llama = LocalModel::load(folder("arch_llama"), LocalDevice::Cpu);
  ASSERT_FALSE(llama.has_value());
  // The dense network takes every architecture except qwen3moe and reads its settings from qwen3
  // keys, so this file is turned away by a missing key rather than by its architecture name.
  EXPECT_EQ(llama.error(),
            InferenceError::inference_failed("load weights: cannot find qwen3.attention.head_count in metadata"));

  auto no_tokenizer = LocalModel::load(folder("q8_0", false), LocalDevice::Cpu);
  ASSERT_FALSE(no_tokenizer.has_value());
  EXPECT_EQ(no_tokenizer.error().code, InferenceError::Code::Tokenization);
  EXPECT_TRUE(no_tokenizer.error().text.starts_with("load tokenizer: ")) << no_tokenizer.error().text;

  // Q4_K turned into F32 in the directory: its data runs into the next tensor's.
  auto overlap = LocalModel::load(folder("bad_overlap"), LocalDevice::Cpu);
  ASSERT_FALSE(overlap.has_value());
  // 524288 bytes of F32 are 131072 elements, and they would end at 37824 + 524288 = 562112, far
  // past 111552 where the next tensor starts. As Q4_K, at 144 bytes per 256 elements, the same
  // tensor takes 73728 bytes and ends exactly at 111552.
  EXPECT_EQ(overlap.error(), InferenceError::inference_failed(
                                 "read gguf: tensor \"blk.0.attn_q.weight\": data at offset 37824 with 524288 bytes "
                                 "overlaps tensor \"blk.0.attn_k.weight\" at offset 111552"));
}

// The tokenizer is read before the weights: a model file that is no GGUF at
// all is not looked at when the tokenizer is missing or a FIFO (which is
// refused without waiting for a writer; a hung load is released and fails).
TEST_F(LocalModelTest, TheTokenizerIsReadBeforeTheWeights) {
  const auto dir = root_ / "garbage";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "model.gguf") << "this is not a model file";
  auto missing = LocalModel::load(dir, LocalDevice::Cpu);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), InferenceError::tokenization("load tokenizer: cannot open " + (dir / "tokenizer.json").string() +
                                                          ": No such file or directory (os error 2)"));
  ASSERT_EQ(::mkfifo((dir / "tokenizer.json").c_str(), 0600), 0);
  for (int loader = 0; loader < 2; ++loader) {
    // The load runs on its own thread so that the test can give up after 20 seconds instead of
    // hanging with it.
    auto load = std::async(std::launch::async, [&]() -> std::optional<InferenceError> {
      auto failure = [](const auto& loaded) -> std::optional<InferenceError> {
        if (loaded) return std::nullopt;
        return loaded.error();
      };
      if (loader == 0) return failure(LocalModel::load(dir, LocalDevice::Cpu));
      return failure(backend::EmbeddingModel::load(dir, LocalDevice::Cpu));
    });
    if (load.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Giving up is not enough: the future from std::async waits for its thread in its
      // destructor, so returning through FAIL would hang too. Opening the write end lets a reader
      // blocked in open go on, and closing it gives that reader end of file. O_NONBLOCK makes this
      // open fail at once when no reader is there.
      const int w = ::open((dir / "tokenizer.json").c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      FAIL() << "load blocked on a FIFO as tokenizer.json";
    }
    const auto error = load.get();
    ASSERT_TRUE(error.has_value()) << "loader " << loader;
    EXPECT_EQ(*error, InferenceError::tokenization("load tokenizer: cannot open " + (dir / "tokenizer.json").string() +
                                                   ": not a regular file (a named pipe)"));
  }
}

// Every id a tokenizer can give needs a row of the model's embedding table
// (101 rows here), or every call would fail once the id comes up. Both
// loaders refuse such a tokenizer; one that fills fewer rows than the table
// has (a table padded to a round size) is fine.
TEST_F(LocalModelTest, ATokenizerWhoseIdsPassTheVocabularyIsRefusedAtLoad) {
  const auto src = qwen3_models_dir("q8_0");
  std::ifstream in(src / "tokenizer.json");
  const std::string base{std::istreambuf_iterator<char>(in), {}};
  // Replaces the first match in a fresh copy of the original text, so the cases do not build on
  // each other. Throws when the text is not there, since a case would otherwise test the unedited
  // file without notice.
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string t = base;
    const auto at = t.find(from);
    if (at == std::string::npos) throw std::runtime_error("tokenizer.json lacks " + from);
    return t.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string tokenizer;
    // Otherwise the table size the tokenizer asks for, which is its highest id plus one: id 150
    // needs 151 rows, of which the model has 101.
    std::uint64_t needs;  // 0: loads
  };
  // The ids past the table come from four separate places in the JSON: added tokens, the
  // vocabulary, the post-processor's special tokens and the padding settings. A check of the
  // vocabulary alone would let the other three through. Id 101 is the smallest that fails, as the
  // rows run from 0 to 100.
  const Case cases[] = {
      {"as written", base, 0},
      {"fewer ids than rows",
       edited(R"({"id": 100, "content": "<|im_end|>")", R"({"id": 98, "content": "<|im_end|>")"), 0},
      {"added token past the table", edited(R"({"id": 100, "content": "<|im_end|>")", R"({"id": 150, "content": "<|im_end|>")"),
       151},
      {"vocabulary entry past the table", edited(R"("ab": 26)", R"("ab": 26, "zz": 101)"), 102},
      {"post-processor token past the table",
       edited(R"("post_processor": null)",
              R"("post_processor": {"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                 {"Sequence": {"id": "A", "type_id": 0}}], "pair": [],
                 "special_tokens": {"<s>": {"id": "<s>", "ids": [120], "tokens": ["<s>"]}}})"),
       121},
      {"padding token past the table",
       edited(R"("padding": null)", R"("padding": {"strategy": "BatchLongest", "direction": "Right",
                 "pad_to_multiple_of": null, "pad_id": 101, "pad_type_id": 0, "pad_token": "<pad>"})"),
       102},
  };
  const auto dir = folder("q8_0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the tokenizer changes between cases. The temporary stream is closed at the end of this
    // statement, so the whole text is in the file before either loader opens it.
    std::ofstream(dir / "tokenizer.json", std::ios::trunc) << c.tokenizer;
    const auto want = InferenceError::tokenization("load tokenizer: the tokenizer needs a vocabulary of " +
                                                   std::to_string(c.needs) + " tokens, the model has 101");
    auto local = LocalModel::load(dir, LocalDevice::Cpu);
    auto embedding = backend::EmbeddingModel::load(dir, LocalDevice::Cpu);
    if (c.needs == 0) {
      ASSERT_TRUE(local.has_value()) << local.error().to_string();
      ASSERT_TRUE(embedding.has_value()) << embedding.error().to_string();
      EXPECT_EQ(local->forward(local->encode("a b ab").value(), 0).value().size(), 101u);
    } else {
      ASSERT_FALSE(local.has_value());
      EXPECT_EQ(local.error(), want);
      ASSERT_FALSE(embedding.has_value());
      EXPECT_EQ(embedding.error(), want);
    }
  }
}

TEST_F(LocalModelTest, ArchitectureChoosesTheNetwork) {
  qwen3_models_dir({"arch_moe", "arch_none", "arch_u32", "arch_moe_case", "q8_0"});
  // Only exactly "qwen3moe" goes to the mixture-of-experts network.
  auto moe = LocalModel::load(folder("arch_moe"), LocalDevice::Cpu);
  // This file does not load, but the step named in its error is enough to show which network was
  // chosen.
  ASSERT_FALSE(moe.has_value());
  EXPECT_EQ(moe.error().code, InferenceError::Code::InferenceFailed);
  EXPECT_TRUE(moe.error().text.starts_with("load moe weights: ")) << moe.error().text;
  for (const char* dense : {"arch_none", "arch_u32", "arch_moe_case", "q8_0"}) {
    auto m = LocalModel::load(folder(dense), LocalDevice::Cpu);
    ASSERT_TRUE(m.has_value()) << dense << ": " << m.error().to_string();
    EXPECT_TRUE(std::holds_alternative<Qwen3Model>(m->weights())) << dense;
  }
}

TEST_F(LocalModelTest, TokenizerOperationsAndForwardWithCacheReset) {
  auto m = LocalModel::load(folder("q4_k_m"), LocalDevice::Cpu);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(m->device(), LocalDevice::Cpu);
  auto ids = m->encode("ab c <|im_end|> z");
  ASSERT_TRUE(ids.has_value()) << ids.error().to_string();
  // The letters c and z are entries 2 and 25, ab is an entry of its own at 26 instead of two
  // letters, and the marker is matched whole as 100. The spaces give no ids.
  EXPECT_EQ(*ids, (std::vector<std::uint32_t>{26, 2, 100, 25}));
  EXPECT_EQ(m->token_id("<|im_end|>"), 100u);
  EXPECT_EQ(m->token_id("ab"), 26u);
  // token_id looks up a single entry and does not encode its argument, so text that would become
  // two ids has none.
  EXPECT_EQ(m->token_id("ab c"), std::nullopt);
  auto text = m->decode(*ids);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("<|im_end|>"), std::string::npos) << *text;
  // No entry covers a capital A, and encode reports that as an error instead of dropping the
  // character.
  auto unknown = m->encode("A");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code, InferenceError::Code::Tokenization);

  auto first = m->forward(*ids, 0);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->size(), 101u);
  const std::vector<std::uint32_t> more = {3, 4, 5};
  // The first call filled positions 0 to 3, so the next ids go in at offset 4. They leave the
  // cache longer than the prompt, which gives the reset below something to undo.
  ASSERT_TRUE(m->forward(more, 4).has_value());
  m->clear_kv_cache();
  EXPECT_EQ(m->forward(*ids, 0).value(), *first);

  const std::vector<std::uint32_t> outside = {7, 500};
  auto bad = m->forward(outside, 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), InferenceError::inference_failed("forward: token id 500 is outside the vocabulary of 101"));
  // 41 ids take positions 0 to 40, and with a context length of 40 the last usable position is 39.
  const std::vector<std::uint32_t> too_long(41, 1);
  m->clear_kv_cache();
  EXPECT_EQ(m->forward(too_long, 0).error(),
            InferenceError::inference_failed("forward: position 40 is beyond the context length 40"));
}

TEST_F(LocalModelTest, EngineLoaderServesTheModelThroughItsInterface) {
  for (const auto& loader : {local_model_loader(), default_local_model_loader()}) {
    auto m = loader(folder("q8_0"), LocalDevice::Cpu);
    ASSERT_TRUE(m.has_value()) << m.error().to_string();
    LocalTextModel& t = **m;
    auto ids = t.encode("a b");
    ASSERT_TRUE(ids.has_value());
    auto a = t.forward(*ids, 0);
    ASSERT_TRUE(a.has_value());
    t.clear_kv_cache();
    EXPECT_EQ(t.forward(*ids, 0).value(), *a);
    EXPECT_EQ(t.token_id("<|endoftext|>"), 99u);
    EXPECT_EQ(loader(root_ / "x", LocalDevice::Metal).error(), InferenceError::device("metal feature not enabled"));
    // The second loader asks for the same folder, and the copies in folder fail on files that
    // already exist.
    std::filesystem::remove_all(root_ / "q8_0");
  }
}

TEST_F(LocalModelTest, RewritingTheModelFileWhileLoadedChangesNothing) {
  for (const char* model : {"q8_0", "q4_k_m"}) {
    const auto dir = folder(model);
    auto m = LocalModel::load(dir, LocalDevice::Cpu);
    ASSERT_TRUE(m.has_value()) << model << ": " << m.error().to_string();
    const std::vector<std::uint32_t> ids = {5, 6, 7};
    auto before = m->forward(ids, 0);
    ASSERT_TRUE(before.has_value()) << before.error().to_string();
    // In place, as `cp other.gguf model.gguf` does: the same inode truncated and
    // written again, then cut short; a mapping of it would fault on every page.
    { std::ofstream(dir / "model.gguf", std::ios::binary | std::ios::trunc) << std::string(4096, 'x'); }
    std::filesystem::resize_file(dir / "model.gguf", 0);
    // The cache is emptied so that the second pass has to go through the weights again; equal
    // logits then show that they no longer depend on the file.
    m->clear_kv_cache();
    auto after = m->forward(ids, 0);
    ASSERT_TRUE(after.has_value()) << after.error().to_string();
    EXPECT_EQ(*after, *before) << model;
  }
}

// Loads that find a FIFO in place of a file fail at once with the text of
// their step instead of waiting for a writer; a hung load is released by
// opening the FIFO for writing, and the test fails.
TEST_F(LocalModelTest, AFifoInPlaceOfAFileIsRefusedWithoutBlocking) {
  struct Case {
    const char* fifo;  // the file replaced by a FIFO
    InferenceError::Code code;
    std::string text;
  };
  const Case cases[] = {
      {"model.gguf", InferenceError::Code::InferenceFailed,
       "open model: '{dir}/model.gguf': not a regular file (a named pipe)"},
      {"tokenizer.json", InferenceError::Code::Tokenization,
       "load tokenizer: cannot open {dir}/tokenizer.json: not a regular file (a named pipe)"},
  };
  for (const Case& c : cases) {
    const auto dir = folder("q8_0");
    std::filesystem::remove(dir / c.fifo);
    ASSERT_EQ(::mkfifo((dir / c.fifo).c_str(), 0600), 0);
    auto load = std::async(std::launch::async, [&] { return LocalModel::load(dir, LocalDevice::Cpu); });
    if (load.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      const int w = ::open((dir / c.fifo).c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      FAIL() << "load blocked on a FIFO as " << c.fifo;
    }
    auto m = load.get();
    ASSERT_FALSE(m.has_value()) << c.fifo;
    EXPECT_EQ(m.error().code, c.code) << c.fifo;
    std::string want = c.text;
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir.string());
    EXPECT_EQ(m.error().text, want);
    std::filesystem::remove_all(dir);
  }
  // A folder in place of the model file is refused in the system's words.
  const auto dir = folder("q8_0");
  std::filesystem::remove(dir / "model.gguf");
  std::filesystem::create_directory(dir / "model.gguf");
  EXPECT_EQ(LocalModel::load(dir, LocalDevice::Cpu).error(),
            InferenceError::inference_failed("open model: '" + (dir / "model.gguf").string() +
                                             "': Is a directory (os error 21)"));
}

}  // namespace
