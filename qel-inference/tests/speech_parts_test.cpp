// The pure parts of speech: language codes, transcript documents, argument
// lists and environment additions, media types, settings, run folders,
// audio-file search, output files and the request-safety checks.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel/base/http.hpp"
#include "qel/inference/models/registry.hpp"
#include "qel/inference/speech/speech.hpp"
#include "temp_home.hpp"

namespace qel::inference {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempHome;
using testing::write_text;
using Args = std::vector<std::string>;

// Checks the speech helpers by calling them directly and comparing whole results: tables of input
// and expected pairs for the mappings, exact argument lists and messages for the builders. No test
// here runs a speech command. Where a helper reads the disk or the environment, the test builds a
// tree under a TempHome and overrides variables with ScopedEnv, often inside a block of its own so
// that the next case starts from the outer settings. Order matters within several tests, because
// later steps rely on files that earlier steps wrote.
TEST(SpeechParts, NormalizeLanguage) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"en", "en"},         {"EN-US", "en"},    {"en_us", "en"},   {"English", "en"},  {"es", "es"},
      {"Spanish", "es"},    {"FR", "fr"},       {"french", "fr"},  {"ja", "ja"},       {"Japanese", "ja"},
      {"zh", "zh"},         {"Chinese", "zh"},  {"mandarin", "zh"}, {"de", "en"},      {"German", "en"},
      {"", "en"},           {" en", "en"},      {"zh-cn", "en"},
  };
  // Known names match whatever their case, and everything else falls back to "en" instead of
  // failing. A region is not cut off in general: "EN-US" is known, but "zh-cn" gives "en" although
  // "zh" gives "zh".
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_language(in), want) << in;
}

TEST(SpeechParts, KokoroLangCode) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "a"}, {"en", "a"},       {"EN-GB", "b"},    {"british english", "b"}, {"Spanish", "e"},
      {"fr", "f"},         {"Japanese", "j"}, {"ZH-CN", "z"},    {"mandarin", "z"},        {"de", "a"},
      {"", "a"},           {" ja", "a"},
  };
  // The one-letter table differs from normalize_language: a missing language is accepted and gives
  // "a", and "ZH-CN" is recognised here. Input is not trimmed, so " ja" ends at the default "a"
  // and not at "j".
  for (const auto& [in, want] : cases) EXPECT_EQ(kokoro_lang_code(in), want) << in.value_or("<none>");
}

TEST(SpeechParts, TranscriptDocuments) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"text":"hello"})", "hello"},
      {R"({"text":""})", ""},
      {R"({"text":5,"transcripts":[{"text":"a"},{"x":1},{"text":"c"}]})", "a\nc"},
      {R"({"transcripts":[]})", std::nullopt},
      {R"({"transcripts":[{"text":""}]})", std::nullopt},
      {R"([{"text":"one"},{"Content":"two"}])", "one two"},
      {R"([{"text":3,"Content":"skipped"},{"text":"kept"}])", "kept"},
      {R"([])", std::nullopt},
      {R"("text")", std::nullopt},
      {"not json", std::nullopt},
  };
  // An object's string "text" is taken even when empty. If it is not a string, the "transcripts"
  // texts are joined with line feeds, skipping items without one: "a", none, "c" gives "a\nc". A
  // top-level array joins with spaces and also accepts "Content", but only for items that have no
  // "text" at all. Joining nothing, or only empty text, gives no transcript.
  for (const auto& [doc, want] : cases) EXPECT_EQ(parse_transcript_json(doc), want) << doc;
}

TEST(SpeechParts, TranscriptFileOrderAndSpecialFiles) {
  TempHome home;
  const fs::path out = home.root() / "run" / "transcript";
  fs::create_directories(out.parent_path());
  // With neither file on disk the call still succeeds and holds nullopt, so callers have to tell
  // "no transcript" apart from an error.
  EXPECT_EQ(read_transcript_file(out).value(), std::nullopt);
  write_text(out, R"({"text":"second"})");
  EXPECT_EQ(read_transcript_file(out).value(), "second");
  // The ".json" file is looked at before the bare name. A document without a transcript does not
  // end the search, which is why "second" still comes back here and "first" only after the rewrite
  // below.
  write_text(fs::path(out.string() + ".json"), R"({"other":1})");
  EXPECT_EQ(read_transcript_file(out).value(), "second");  // the first holds no transcript
  write_text(fs::path(out.string() + ".json"), R"({"text":"first"})");
  EXPECT_EQ(read_transcript_file(out).value(), "first");

  // A FIFO with no writer is refused at once instead of waited on.
  const fs::path fifo = home.root() / "fifo" / "transcript";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = read_transcript_file(fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "io error: " + fifo.string() + ": not a regular file");
  auto dir = read_transcript_file(home.root());  // a folder where the transcript should be
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().code, InferenceError::Code::Io);
}

TEST(SpeechParts, SttArguments) {
  const fs::path out = "/tmp/x/transcript";
  // With only the audio path set, no optional flag appears. The path stays a single argument, so
  // its blank needs no quoting.
  TranscribeRequest bare{"a b.wav"};
  EXPECT_EQ(stt_arguments("repo/m", bare, out),
            (Args{"--model", "repo/m", "--audio", "a b.wav", "--output-path", "/tmp/x/transcript", "--format", "json"}));
  // The model "m" in the request is not used for the list: --model takes the first parameter, "r".
  // The language goes through the same mapping as normalize_language, turning "EN-US" into "en".
  TranscribeRequest full{"a.wav", "m", "EN-US", "names: Anna", true};
  EXPECT_EQ(stt_arguments("r", full, out),
            (Args{"--model", "r", "--audio", "a.wav", "--output-path", "/tmp/x/transcript", "--format", "json",
                  "--language", "en", "--context", "names: Anna", "--verbose"}));
}

TEST(SpeechParts, TtsArgumentsAndEnvironment) {
  const fs::path dir = "/tmp/run";
  SynthesizeRequest bare{.text = "hi"};
  // These three pairs open every synthesis command, and their order is fixed. Scripts that read
  // arguments by position, as the speech tools test does, depend on the folder being the sixth.
  const Args six{"--model", "mlx-community/Qwen3-TTS-x", "--text", "hi", "--output_path", "/tmp/run"};
  EXPECT_EQ(tts_arguments("mlx-community/Qwen3-TTS-x", bare, dir), six);
  EXPECT_TRUE(tts_environment("mlx-community/Qwen3-TTS-x").empty());

  // A Kokoro model gets --lang_code even when the request names no language, with the default
  // letter "a" from kokoro_lang_code.
  Args kokoro{"--model", "mlx-community/Kokoro-82M-6bit", "--text", "hi", "--output_path", "/tmp/run", "--lang_code",
              "a"};
  EXPECT_EQ(tts_arguments("mlx-community/Kokoro-82M-6bit", bare, dir), kokoro);

  // The model family is found in the name without regard to case, so "k/KOKORO" takes the
  // one-letter code: "EN-GB" becomes "b". A whole speed is printed without decimals, 1.0f as "1".
  SynthesizeRequest speeds{.text = "t", .voice = "af", .language = "EN-GB", .speed = 1.0f};
  EXPECT_EQ(tts_arguments("k/KOKORO", speeds, dir),
            (Args{"--model", "k/KOKORO", "--text", "t", "--output_path", "/tmp/run", "--voice", "af", "--speed", "1",
                  "--lang_code", "b"}));
  // The same request on another model switches to the two-letter code, "en". The speed must be
  // printed from the float itself: widened to double, 0.8f would show as 0.800000011920929.
  speeds.speed = 0.8f;
  EXPECT_EQ(tts_arguments("other/tts", speeds, dir),
            (Args{"--model", "other/tts", "--text", "t", "--output_path", "/tmp/run", "--voice", "af", "--speed",
                  "0.8", "--lang_code", "en"}));

  SynthesizeRequest adv{.text = "t", .reference_audio_path = "r.wav", .reference_text = "rt", .voice_instruction = "calm"};
  // Reference audio, reference text and instruction turn into flags only for a model whose name
  // marks it as Qwen3-TTS.
  EXPECT_EQ(tts_arguments("x/qwen3-tts-1.7b", adv, dir),
            (Args{"--model", "x/qwen3-tts-1.7b", "--text", "t", "--output_path", "/tmp/run", "--ref_audio", "r.wav",
                  "--ref_text", "rt", "--instruct", "calm"}));
  // Six arguments are just the three base pairs: for any other model the advanced controls are
  // left out without an error at this level.
  EXPECT_EQ(tts_arguments("x/other", adv, dir).size(), 6u);

  {
    // Both variables are cleared so that settings in the shell running the tests cannot change the
    // result. With neither set, the device is "cpu".
    ScopedEnv k("QEL_SPEECH_KOKORO_DEVICE", std::nullopt), m("QEL_SPEECH_MLX_DEVICE", std::nullopt);
    EXPECT_EQ(tts_environment("a/kokoro"), (EnvAdditions{{"MLX_DEVICE", "cpu"}, {"PYTORCH_ENABLE_MPS_FALLBACK", "1"}}));
  }
  {
    // The general variable applies when the Kokoro one is unset. Index 0 is the MLX_DEVICE entry,
    // so this check relies on the order of the list.
    ScopedEnv k("QEL_SPEECH_KOKORO_DEVICE", std::nullopt), m("QEL_SPEECH_MLX_DEVICE", "gpu");
    EXPECT_EQ(tts_environment("a/kokoro")[0].second, "gpu");
  }
  {
    // Set but empty counts as set: the Kokoro variable wins with "" and the "gpu" below it is not
    // consulted.
    ScopedEnv k("QEL_SPEECH_KOKORO_DEVICE", ""), m("QEL_SPEECH_MLX_DEVICE", "gpu");
    EXPECT_EQ(tts_environment("a/kokoro")[0].second, "");
  }
}

TEST(SpeechParts, MediaTypesAndFormats) {
  struct Case {
    const char* format;
    const char* media;
    const char* eleven;
  };
  const Case cases[] = {{"mp3", "audio/mpeg", "mp3_44100_128"}, {"MP3", "audio/mpeg", "mp3_44100_128"},
                        {"pcm", "audio/L16", "pcm_16000"},      {"flac", "audio/flac", "wav_44100"},
                        {"m4a", "audio/mp4", "wav_44100"},      {"wav", "audio/wav", "wav_44100"},
                        {"ogg", "audio/wav", "wav_44100"},      {"", "audio/wav", "wav_44100"}};
  // The two mappings need not agree. "flac" and "m4a" keep their own media type but request
  // "wav_44100", while unknown or empty formats become WAV in both.
  for (const auto& c : cases) {
    EXPECT_EQ(audio_media_type(c.format), c.media) << c.format;
    EXPECT_EQ(elevenlabs_output_format(c.format), c.eleven) << c.format;
  }
}

TEST(SpeechParts, KokoroFallbackSwitch) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"", true}, {"1", true}, {"yes", true}, {" OFF ", false},
      {"false", false},     {"0", false}, {"False", false},
  };
  for (const auto& [v, want] : cases) {
    // The fallback is on unless the value, trimmed and in any case, is one of the off words in the
    // table. Thus " OFF " switches it off, while an empty value leaves it on.
    ScopedEnv e("QEL_SPEECH_KOKORO_FALLBACK", v);
    EXPECT_EQ(kokoro_fallback_enabled(), want) << v.value_or("<unset>");
  }
}

TEST(SpeechParts, AdvancedControlsList) {
  SynthesizeRequest r{.text = "t", .reference_text = "x", .voice_instruction = "y"};
  auto c = advanced_controls_set(r);
  // Names come from the fields that are set, so the absent reference_audio_path is not listed. The
  // text form below is what the strict-mode error message carries.
  EXPECT_EQ(c, (Args{"reference_text", "voice_instruction"}));
  EXPECT_EQ(controls_list_text(c), R"(["reference_text", "voice_instruction"])");
  EXPECT_EQ(controls_list_text({}), "[]");
}

TEST(SpeechParts, RuntimeFolderSettings) {
  TempHome home;
  {
    // A value of blanks counts as unset and gives the default folder under HOME.
    ScopedEnv d("QEL_SPEECH_RUNTIME_DIR", "   ");
    EXPECT_EQ(speech_runtime_dir(), home.root() / ".qel" / "speech-runtime");
  }
  {
    // A value with any other character is used exactly as written, blanks at both ends included;
    // only the test for blankness looks past them.
    ScopedEnv d("QEL_SPEECH_RUNTIME_DIR", " /x/y ");
    EXPECT_EQ(speech_runtime_dir(), fs::path(" /x/y "));
  }
  {
    // Without HOME the default becomes relative to the current folder.
    ScopedEnv h("HOME", std::nullopt);
    EXPECT_EQ(speech_runtime_dir(), fs::path(".") / ".qel" / "speech-runtime");
  }
  {
    // The same blank rule holds for package specs: a lone tab gives the built-in default.
    ScopedEnv s("QEL_SPEECH_RUNTIME_MLX_AUDIO_SPEC", std::nullopt), m("QEL_SPEECH_RUNTIME_SPACY_MODEL_SPEC", "\t");
    EXPECT_EQ(mlx_audio_spec(), "mlx-audio==0.4.2");
    EXPECT_EQ(misaki_spec(), "misaki[en]==0.9.4");
    EXPECT_EQ(spacy_model_spec(),
              "en-core-web-sm @ https://github.com/explosion/spacy-models/releases/download/en_core_web_sm-3.8.0/"
              "en_core_web_sm-3.8.0-py3-none-any.whl");
  }
  {
    // The trailing blank survives, as it does for the folder setting.
    ScopedEnv s("QEL_SPEECH_RUNTIME_MLX_AUDIO_SPEC", "mlx-audio==9 ");
    EXPECT_EQ(mlx_audio_spec(), "mlx-audio==9 ");
  }
}

TEST(SpeechParts, FindOnPathAndPython) {
  TempHome home;
  const fs::path a = home.root() / "a", b = home.root() / "b";
  fs::create_directories(a / "python3.13");  // a folder is skipped
  write_text(b / "python3.12", "");           // not executable, still taken
  // This override is answered before PATH is searched, so it has to be cleared for the cases that
  // test the search.
  ScopedEnv py("QEL_SPEECH_PYTHON", std::nullopt);
  {
    ScopedEnv p("PATH", a.string() + ":" + b.string());
    EXPECT_TRUE(find_on_path("python3.12"));
    EXPECT_FALSE(find_on_path("python3.13"));
    // Candidates are tried from 3.13 downwards. The folder named python3.13 does not count, so
    // 3.12 is found in the second PATH entry, and the answer is the bare name, not a full path.
    EXPECT_EQ(find_speech_python().value(), "python3.12");
  }
  {
    ScopedEnv p("PATH", a.string());
    EXPECT_EQ(find_speech_python().error().to_string(),
              "inference failed: no supported Python found for managed speech runtime (tried python3.13, "
              "python3.12, python3.11)");
  }
  {
    ScopedEnv p("PATH", std::nullopt);
    // An unset PATH finds nothing, even for "sh": no built-in search path steps in.
    EXPECT_FALSE(find_on_path("sh"));
  }
  {
    ScopedEnv p("PATH", a.string()), q("QEL_SPEECH_PYTHON", "/no/such/python");
    // The setting is returned without a check that the file exists.
    EXPECT_EQ(find_speech_python().value(), "/no/such/python");
  }
}

TEST(SpeechParts, RunFoldersAreFreshAndPrivate) {
  TempHome home;
  // Neither level exists yet, so making a run folder must also create its parents.
  ScopedEnv tmp("TMPDIR", (home.root() / "tmp" / "deeper").string());
  auto one = temp_run_name("stt");
  auto two = temp_run_name("stt");
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, *two);
  for (const auto& d : {*one, *two}) {
    EXPECT_EQ(d.parent_path(), home.root() / "tmp" / "deeper");
    EXPECT_TRUE(d.filename().string().starts_with("qel-inference-stt-"));
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    // The mask keeps only the permission bits. Group and others must have no access to the
    // recordings and texts placed here.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // TMPDIR now names a path inside the first run folder where the next line puts a plain file, so
  // no folder can be created below it.
  ScopedEnv bad("TMPDIR", (home.root() / "tmp" / "deeper" / one->filename() / "x").string());
  write_text(*one / "x", "a file where a folder is needed");
  auto failed = temp_run_name("tts");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, InferenceError::Code::Io);
}

TEST(SpeechParts, RuntimeProbes) {
  TempHome home;
  auto rt = SpeechRuntime::at(home.root() / "rt");
  EXPECT_EQ(rt.python, home.root() / "rt" / "bin" / "python");
  write_text(rt.tts, "");
  EXPECT_FALSE(rt.is_ready());
  {
    // Presence is the weaker probe: the tts entry point alone satisfies it, while is_ready has
    // just failed on the same tree.
    ScopedEnv d("QEL_SPEECH_RUNTIME_DIR", rt.root.string());
    EXPECT_TRUE(speech_runtime_present());
  }
  write_text(rt.python, "");
  write_text(rt.stt, "");
  // Readiness needs the interpreter and both entry points. Empty files suffice, so it says nothing
  // about whether they run.
  EXPECT_TRUE(rt.is_ready());
  EXPECT_EQ(rt.entry_point("stt.generate").value(), rt.stt);
  // Subcommand names must match exactly, case included, and the rejected name is repeated at the
  // end of the message.
  for (const char* bad : {"STT.generate", "stt", ""}) {
    EXPECT_EQ(rt.entry_point(bad).error().to_string(), std::string("inference failed: unknown speech subcommand: ") + bad);
  }
}

TEST(SpeechParts, AudioFileSearch) {
  TempHome home;
  const fs::path d = home.root() / "run";
  write_text(d / "b.wav", "");
  write_text(d / "a.mp3", "");
  write_text(d / "sub" / "0.flac", "");
  // The first name in order wins, not the first file written, and subfolders are not entered:
  // "sub/0.flac" is passed over for "a.mp3".
  EXPECT_EQ(find_audio_file(d).value(), d / "a.mp3");
  const fs::path only = home.root() / "only";
  write_text(only / "out.WAV", "");
  write_text(only / "out.ogg", "");
  // Extensions are matched with their case, and .ogg is not among them, so neither file counts.
  // Finding none is a success holding nullopt; a missing folder, below, is an error.
  EXPECT_EQ(find_audio_file(only).value(), std::nullopt);
  EXPECT_FALSE(find_audio_file(home.root() / "missing"));
}

TEST(SpeechParts, ExitStatusText) {
  EXPECT_EQ(exit_status_text(1, 0), "exit status: 1");
  // A code of -1 goes with a process ended by a signal, and the second argument then supplies the
  // number and name.
  EXPECT_EQ(exit_status_text(-1, 9), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(-1, 6, true), "signal: 6 (SIGABRT) (core dumped)");
}

TEST(SpeechParts, ResultJson) {
  EXPECT_EQ(to_json_text(TranscribeResult{"hi", "m", std::nullopt, {}}), R"({"text":"hi","model_used":"m"})");
  // Absent language and empty words are left out, as the line above shows. Times of 0.5 and 1.0
  // are exact in binary, so their text is stable.
  EXPECT_EQ(to_json_text(TranscribeResult{"hi", "m", "de", {{0.5f, 1.0f, "hi"}}}),
            R"({"text":"hi","model_used":"m","language":"de","words":[{"start":0.5,"end":1.0,"text":"hi"}]})");
  EXPECT_EQ(to_json_text(SynthesizeResult{"/a.wav", "audio/wav", "K", std::nullopt}),
            R"({"audio_path":"/a.wav","media_type":"audio/wav","model_used":"K"})");
  EXPECT_EQ(json::to_string(to_json_value(SynthesizeResult{"/a", "audio/wav", "K", "v"})),
            R"({"audio_path":"/a","media_type":"audio/wav","model_used":"K","voice_used":"v"})");
}

TEST(SpeechParts, RequestSafety) {
  EXPECT_EQ(http::percent_encode("21m00Tcm4TlvDq8ikWAM"), "21m00Tcm4TlvDq8ikWAM");
  // The slash, question mark and hash must be encoded so that the value stays one path segment and
  // cannot begin a query or fragment. Dots are unreserved and pass unchanged.
  EXPECT_EQ(http::percent_encode("../v?x=1#f/g h"), "..%2Fv%3Fx%3D1%23f%2Fg%20h");
  EXPECT_TRUE(header_value_safe(""));
  EXPECT_TRUE(header_value_safe("sk-abc"));
  // A line break would end the header and let the rest be read as another one.
  EXPECT_FALSE(header_value_safe("a\r\nX-Injected: 1"));
  EXPECT_FALSE(header_value_safe("a\n"));
  // The explicit length keeps the NUL inside the string; built from the literal alone it would
  // stop after "a".
  EXPECT_FALSE(header_value_safe(std::string("a\0b", 3)));
}

TEST(SpeechParts, OutputFiles) {
  TempHome home;
  const fs::path dest = home.root() / "new" / "deeper" / "voice";  // no extension: used as is
  // Creates both missing folder levels, which the writes below need.
  ASSERT_TRUE(ensure_parent_dir(dest));
  ASSERT_TRUE(write_output_file(dest, "old"));
  // A second write replaces the old content.
  ASSERT_TRUE(write_output_file(dest, "new"));
  EXPECT_EQ(testing::read_text(dest), "new");
  // A destination whose folder is a file fails and leaves that file alone.
  const fs::path blocked = dest / "x.wav";
  auto r = write_output_file(blocked, "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, InferenceError::Code::Io);
  EXPECT_EQ(testing::read_text(dest), "new");

  ScopedEnv tmp("TMPDIR", (home.root() / "tmp").string());
  auto p = speech_output_path(std::nullopt, "MP3");
  ASSERT_TRUE(p);
  // With no path given, a fresh run folder is made and the extension copies the format as written,
  // upper case included.
  EXPECT_EQ(p->filename(), "speech.MP3");
  EXPECT_TRUE(p->parent_path().filename().string().starts_with("qel-inference-audio-out-"));
  // A given path comes back unchanged: not made absolute, and with no extension added.
  EXPECT_EQ(speech_output_path(std::string("rel/out"), "wav").value(), fs::path("rel/out"));
}

}  // namespace
}  // namespace qel::inference
