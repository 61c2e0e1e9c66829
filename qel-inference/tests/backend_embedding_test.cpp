// Local embedding model: tiny Qwen3 files written by embedding_models.py with
// the `gguf` package, against the final hidden states of an independent numpy
// forward pass; unit vectors, the empty text's zero vector, the query prompt,
// positions past 2048, the "general.dtype" choice and the load failures.
#include "qel/inference/backend/embedding_model.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <future>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qel/ir/vector_ops.hpp"
#include "qwen3_fixture.hpp"

namespace {

using namespace qel::inference;
namespace backend = qel::inference::backend;
using namespace qel::inference::backend;
using backend::EmbeddingModel;

// Runs the Python generator at most once per model name in a process and returns the shared output
// directory. The mutex stays held while the script runs, so a second caller waits until the files
// exist. A non-zero exit status becomes a std::runtime_error carrying the whole command.
std::filesystem::path models_dir(std::initializer_list<std::string> names) {
  static std::mutex mu;
  static std::set<std::string> made;
  std::lock_guard lock(mu);
  const auto out = qel::testing::qwen3_models_root() / "embedding";
  std::string missing;
  for (const auto& n : names) {
    // insert().second is true only the first time a name is seen, so a name asked for twice adds
    // nothing and a call with known names skips the script.
    if (made.insert(n).second) missing += " '" + n + "'";
  }
  if (!missing.empty()) {
    // Without QEL_SOURCE_DIR the interpreter and script paths are relative to the current
    // directory, so the tests must then start in the source root.
    const char* root = std::getenv("QEL_SOURCE_DIR");
    const std::filesystem::path src = root != nullptr ? root : ".";
    const std::string cmd = "'" + (src / ".venv/bin/python").string() + "' '" +
                            (src / "qel-inference/tests/embedding_models.py").string() + "' '" + out.string() +
                            "'" + missing;
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("embedding_models.py failed: " + cmd);
  }
  return out;
}

// Takes the bytes as floats in host byte order. A file that cannot be opened gives an empty vector
// rather than an error, which is why callers assert the size before using the values.
std::vector<float> read_floats(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// A model folder holding the named model file and, unless told otherwise, the tokenizer.
std::filesystem::path folder(const std::string& model, bool tokenizer = true) {
  const auto src = models_dir({model});
  // The "-bare" folder has to be separate: a tokenizer.json copied into a shared folder by an
  // earlier call would still be there, and the missing-tokenizer test would load successfully.
  const auto dir = src / ("folder-" + model + (tokenizer ? "" : "-bare"));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(src / (model + ".gguf"), dir / "model.gguf",
                             std::filesystem::copy_options::overwrite_existing);
  if (tokenizer) {
    std::filesystem::copy_file(src / "tokenizer.json", dir / "tokenizer.json",
                               std::filesystem::copy_options::overwrite_existing);
  }
  return dir;
}

// The length comes from a alone, so b must point to at least a.size() floats. An empty a gives 0.
double max_diff(const std::vector<float>& a, const float* b) {
  double d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(double(a[i]) - b[i]));
  return d;
}

// Sums in double so that rounding over 256 squares stays far below the 1e-5 allowed around a norm
// of 1.
double norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return std::sqrt(s);
}

// Vector width of the test models. The .hidden reference files are checked to be whole multiples
// of it: three vectors in the per-model files, one in emb_long.
constexpr std::size_t kHidden = 256;

struct RefCase {
  const char* name;
  double tolerance;  // of max |error| between unit vectors
};

class EmbeddingReference : public testing::TestWithParam<RefCase> {};

// Compares the full path from text to unit vector with reference hidden states, one slice of the
// file per text.
TEST_P(EmbeddingReference, UnitVectorsMatchTheNumpyReference) {
  const RefCase c = GetParam();
  auto model = EmbeddingModel::load(folder(c.name), LocalDevice::Cpu);
  ASSERT_TRUE(model.has_value()) << model.error().to_string();
  const auto want = read_floats(models_dir({c.name}) / (std::string(c.name) + ".hidden"));
  ASSERT_EQ(want.size(), 3 * kHidden);

  // "a b c ab" is the first reference id list.
  ASSERT_EQ(model->encode("a b c ab").value(), (std::vector<std::uint32_t>{0, 1, 2, 26}));
  // The order matters: text i is compared with floats i * 256 to i * 256 + 255 of the reference,
  // so "h" belongs to 256..511.
  const std::vector<float> texts[] = {model->embed("a b c ab").value(), model->embed("h").value()};
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(texts[i].size(), kHidden);
    EXPECT_NEAR(norm(texts[i]), 1.0, 1e-5);
    // The reference slice is normalized here because embed returns a unit vector; without this the
    // two would differ in length and not only in rounding.
    const auto ref = qel::ir::l2_normalize(std::span(want).subspan(i * kHidden, kHidden));
    EXPECT_LT(max_diff(texts[i], ref.data()), c.tolerance) << "text " << i;
  }
  // The same text again, with another embedded in between: the same vector.
  EXPECT_EQ(model->embed("a b c ab").value(), texts[0]);
}

// emb_q8_0 runs at F16, as the dtype test below confirms, and has the looser bound; emb_f32 runs
// at F32. The names become test name suffixes, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Models, EmbeddingReference,
                         testing::Values(RefCase{"emb_f32", 1e-5}, RefCase{"emb_q8_0", 0.02}),
                         [](const auto& info) { return std::string(info.param.name); });

// Works on the weights directly, with ids instead of text, so neither a tokenizer nor a model
// folder is needed.
TEST(EmbeddingModelTest, RotaryPositionsPast2048KeepTheirOwnAngle) {
  auto f = GgufFile::open(models_dir({"emb_long"}) / "emb_long.gguf");
  ASSERT_TRUE(f.has_value()) << f.error();
  // The opened file is moved into shared ownership for the weights; f must not be used after this.
  auto w = EmbeddingModelWeights::from_gguf(std::make_shared<GgufFile>(std::move(*f)));
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(w->dtype(), EmbeddingDtype::F16);
  // 2060 ids give positions 0 to 2059, so the last twelve lie at 2048 or above.
  std::vector<std::uint32_t> ids(2060);
  // 7 and 99 share no factor, so the ids run through all of 0..98 before repeating. For example i
  // = 15 gives 105 % 99 = 6.
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint32_t>((i * 7) % 99);
  auto got = w->forward(ids, 0);
  ASSERT_TRUE(got.has_value()) << got.error();
  const auto want = read_floats(models_dir({"emb_long"}) / "emb_long.hidden");
  ASSERT_EQ(want.size(), kHidden);
  // Both sides are normalized since forward returns the hidden state before that step.
  EXPECT_LT(max_diff(qel::ir::l2_normalize(*got), qel::ir::l2_normalize(want).data()), 1e-4);
}

TEST(EmbeddingModelTest, EmptyTextGivesZerosWithoutRunningTheNetwork) {
  auto model = EmbeddingModel::load(folder("emb_q8_0"), LocalDevice::Cpu);
  ASSERT_TRUE(model.has_value()) << model.error().to_string();
  // Confirms the precondition of the zero vector: the empty text has no ids. Comparing whole
  // vectors below also checks that the result still has 256 elements, and that spaces alone are
  // treated the same way.
  ASSERT_TRUE(model->encode("").value().empty());
  EXPECT_EQ(model->embed("").value(), std::vector<float>(kHidden, 0.0f));
  EXPECT_EQ(model->embed("   ").value(), std::vector<float>(kHidden, 0.0f));
}

TEST(EmbeddingModelTest, QueriesAreEmbeddedThroughTheInstructionPrompt) {
  EXPECT_EQ(embedding_query_prompt("a b", "Retrieve relevant memory facts"),
            "Instruct: Retrieve relevant memory facts\nQuery: a b");
  // An empty instruction keeps its line and the space after the colon; the prompt is not shortened
  // to the bare text.
  EXPECT_EQ(embedding_query_prompt("a", ""), "Instruct: \nQuery: a");
  auto model = EmbeddingModel::load(folder("emb_q8_0"), LocalDevice::Cpu);
  ASSERT_TRUE(model.has_value()) << model.error().to_string();
  // The text comes first and the instruction second, while the prompt puts them the other way
  // round. Swapped arguments would therefore fail the comparison below, and a dropped prompt would
  // fail the inequality after it.
  const auto q = model->embed_query("c ab", "a b");
  ASSERT_TRUE(q.has_value()) << q.error().to_string();
  EXPECT_EQ(*q, model->embed("Instruct: a b\nQuery: c ab").value());
  EXPECT_NE(*q, model->embed("c ab").value());
}

TEST(EmbeddingModelTest, DtypeKeyChoosesThePrecision) {
  // Only emb_f32 selects F32. The other five files all load successfully and end at F16, so F16 is
  // the fallback and an unusual key is no load error.
  const std::pair<const char*, EmbeddingDtype> cases[] = {
      {"emb_f32", EmbeddingDtype::F32},        {"emb_q8_0", EmbeddingDtype::F16},
      {"emb_dtype_7", EmbeddingDtype::F16},    {"emb_dtype_i32", EmbeddingDtype::F16},
      {"emb_dtype_u64", EmbeddingDtype::F16},  {"emb_dtype_none", EmbeddingDtype::F16}};
  for (const auto& [name, dtype] : cases) {
    auto model = EmbeddingModel::load(folder(name), LocalDevice::Cpu);
    ASSERT_TRUE(model.has_value()) << name << ": " << model.error().to_string();
    EXPECT_EQ(model->weights().dtype(), dtype) << name;
    EXPECT_EQ(model->weights().hidden(), kHidden);
  }
}

TEST(EmbeddingModelTest, LoadFailuresCarryTheirStepAndCause) {
  // The folder does not exist, yet the device error is expected: the device must be checked before
  // any file is touched. The Cpu load of the same path further down gets the open error.
  auto metal = EmbeddingModel::load("/nonexistent/folder", LocalDevice::Metal);
  EXPECT_EQ(metal.error(), InferenceError::device("metal feature not enabled"));
  auto cuda = EmbeddingModel::load("/nonexistent/folder", LocalDevice::Cuda);
  EXPECT_EQ(cuda.error(), InferenceError::device("cuda feature not enabled"));
  auto missing = EmbeddingModel::load("/nonexistent/folder", LocalDevice::Cpu);
  EXPECT_EQ(missing.error(),
            InferenceError::inference_failed("open embedding model: No such file or directory (os error 2)"));
  auto no_blocks = EmbeddingModel::load(folder("emb_no_block_count"), LocalDevice::Cpu);
  EXPECT_EQ(no_blocks.error(), InferenceError::inference_failed(
                                   "load embedding weights: cannot find qwen3.block_count in metadata"));
  // The same model loads when its tokenizer is present, so this failure comes from the tokenizer
  // step. Only the code and the prefix are fixed; the rest of the message is left open.
  auto no_tokenizer = EmbeddingModel::load(folder("emb_q8_0", false), LocalDevice::Cpu);
  ASSERT_FALSE(no_tokenizer.has_value());
  EXPECT_EQ(no_tokenizer.error().code, InferenceError::Code::Tokenization);
  EXPECT_TRUE(no_tokenizer.error().text.starts_with("load tokenizer: ")) << no_tokenizer.error().text;
}

// A FIFO in place of the model file fails the load at once instead of
// waiting for a writer (a hung load is released and the test fails).
TEST(EmbeddingModelTest, AFifoInPlaceOfTheModelFileIsRefusedWithoutBlocking) {
  // A folder of its own: the shared folders are copied over by other tests.
  const auto dir = models_dir({"emb_q8_0"}) / "folder-fifo";
  // A FIFO left by an interrupted run would make mkfifo fail with EEXIST, so the folder is cleared
  // first.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(models_dir({"emb_q8_0"}) / "tokenizer.json", dir / "tokenizer.json");
  ASSERT_EQ(::mkfifo((dir / "model.gguf").c_str(), 0600), 0);
  // std::launch::async is needed: a deferred task would not start until get(), and wait_for would
  // report deferred instead of timing out. The lambda refers to dir, which outlives the future.
  auto load = std::async(std::launch::async, [&] { return EmbeddingModel::load(dir, LocalDevice::Cpu); });
  if (load.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Opening the write end frees a reader stuck in open, and closing it gives that reader end of
    // file. This must happen before FAIL returns, because the destructor of a future from
    // std::async waits for its thread. O_NONBLOCK keeps this open from blocking when there is no
    // reader.
    const int w = ::open((dir / "model.gguf").c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    FAIL() << "load blocked on a FIFO";
  }
  auto m = load.get();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), InferenceError::inference_failed("open embedding model: '" + (dir / "model.gguf").string() +
                                                        "': not a regular file (a named pipe)"));
  std::filesystem::remove_all(dir);
}

TEST(EmbeddingModelTest, TextsLongerThanTheContextFail) {
  auto model = EmbeddingModel::load(folder("emb_q8_0"), LocalDevice::Cpu);
  ASSERT_TRUE(model.has_value());
  std::string text;
  // Each "a " is one id, so 41 of them use positions 0 to 40. A context of 40 ends at position 39,
  // and position 40 is the one named in the error.
  for (int i = 0; i < 41; ++i) text += "a ";
  auto r = model->embed(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), InferenceError::inference_failed("forward: position 40 is beyond the context length 40"));
}

// Several texts in one pass give each text's own vector: the same arithmetic
// row by row for texts the tiled products take alone too (four tokens or
// more), the rounding of another product order for shorter ones. The test
// model's 40 positions force several passes; empty texts and a text too long
// for the context are handled as embed handles them.
TEST(EmbeddingModelTest, TextsRunTogetherGiveTheVectorOfEachAlone) {
  for (const char* name : {"emb_q8_0", "emb_f32"}) {
    auto model = EmbeddingModel::load(folder(name), LocalDevice::Cpu);
    ASSERT_TRUE(model.has_value()) << model.error().to_string();
    // The empty and blank texts sit between others on purpose: results must keep the index of
    // their input even where a text has nothing to run. The longest text has 16 words, so each
    // fits the context alone.
    const std::vector<std::string_view> texts = {
        "a b c ab", "", "h", "a b c d e f g h ab ac ad ae", "   ", "b c", "ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab",
        "c d e f g", "h g f e d c b a a b c d e f g h"};
    auto together = model->embed_texts(texts);
    ASSERT_TRUE(together.has_value()) << together.error().to_string();
    ASSERT_EQ(together->size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto alone = model->embed(texts[i]).value();
      // Zero-length texts also take the tolerance branch, where two zero vectors differ by 0.
      if (model->encode(texts[i]).value().size() >= 4) {
        EXPECT_EQ((*together)[i], alone) << name << " text " << i;
      } else {
        EXPECT_LT(max_diff((*together)[i], alone.data()), 1e-5) << name << " text " << i;
      }
    }
    std::string long_text;
    for (int i = 0; i < 41; ++i) long_text += "a ";
    // One text that is too long fails the whole call, although "a b" and "c" would fit. The views
    // point into long_text, which has to stay alive and unchanged.
    const std::vector<std::string_view> with_long = {"a b", long_text, "c"};
    EXPECT_EQ(model->embed_texts(with_long).error(),
              InferenceError::inference_failed("forward: position 40 is beyond the context length 40"));
    // An empty list is a success with no vectors, not an error.
    EXPECT_TRUE(model->embed_texts({}).value().empty());

    // The engine's batch entry: documents as embed_texts, queries through
    // their prompts (long enough to take the same products alone).
    const std::vector<std::string> owned(texts.begin(), texts.end());
    // With false the instruction is ignored, so the result must equal that of embed_texts exactly.
    EXPECT_EQ(model->embed_all(owned, false, "a b").value(), *together) << name;
    const auto queries = model->embed_all(owned, true, "a b");
    ASSERT_TRUE(queries.has_value()) << queries.error().to_string();
    // Equality is exact for every index here, even the blank texts, since each is wrapped in a
    // prompt before it is encoded.
    for (std::size_t i = 0; i < owned.size(); ++i) {
      EXPECT_EQ((*queries)[i], model->embed_query(owned[i], "a b").value()) << name << " query " << i;
    }
  }
}

TEST(EmbeddingModelTest, TheEngineLoaderBuildsThisModel) {
  // The loader hands back a pointer-like result, hence the extra dereference. A vector equal to
  // that of a direct load shows that both build the same model.
  auto loaded = default_embedding_model_loader()(folder("emb_q8_0"), LocalDevice::Cpu);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  auto direct = EmbeddingModel::load(folder("emb_q8_0"), LocalDevice::Cpu);
  EXPECT_EQ((*loaded)->embed("a b").value(), direct->embed("a b").value());
}

}  // namespace
