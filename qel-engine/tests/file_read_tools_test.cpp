// read_file, list_dir and path resolution on real trees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "fs_fixture.hpp"
#include "qel/base/json.hpp"
#include "qel/engine/agent_basics.hpp"

namespace json = qel::json;
namespace ab = qel::engine::agent_basics;
using qel::engine::testing::ScopedCwd;
using qel::engine::testing::TempTree;

namespace {

json::Value params(json::Object members) { return json::Value(std::move(members)); }

// The result as canonical text, or "error: <message>".
std::string run(std::string_view tool, const json::Value& p) {
  // Going through execute means a case covers the lookup of the tool by name as well as the tool
  // itself. Tests that look at single members or at the error code call the ab:: functions
  // directly.
  auto r = ab::execute(tool, p);
  // Expected strings below are compared byte for byte, so they spell object members in
  // alphabetical order and without spaces, as json::to_string writes them.
  return r ? json::to_string(*r) : "error: " + r.error().message;
}

}  // namespace

TEST(ReadFile, WindowsAndWholeText) {
  TempTree t("read");
  // Seven bytes and three lines, with one CRLF ending among plain LF ones, so that a result shows
  // whether the line endings were kept or rewritten.
  const std::string f = t.file("f.txt", "a\r\nb\nc\n");
  const std::string q = json::quote(f);
  struct Case {
    const char* name;
    json::Object extra;
    std::string content;
  };
  // A window applies as soon as offset or limit is a non-negative integer. The text is then split
  // into lines, cut and joined again, which drops the \r and the final newline. Any other kind of
  // value leaves the parameter out of play, and the bytes come back untouched. With offset 1 and
  // limit UINT64_MAX, a plain sum of the two would wrap to 0 and give an empty window; the
  // expected result is the remaining "b\nc".
  Case cases[] = {
      {"no window: bytes as they are", {}, "a\r\nb\nc\n"},
      {"offset 0 and a limit: lines joined by \\n", {{"offset", 0}, {"limit", 1000}}, "a\nb\nc"},
      {"offset 1 limit 1", {{"offset", 1}, {"limit", 1}}, "b"},
      {"limit 0", {{"limit", 0}}, ""},
      {"offset past the end", {{"offset", 5}}, ""},
      {"offset at the end", {{"offset", 3}}, ""},
      {"negative offset counts as absent", {{"offset", -1}}, "a\r\nb\nc\n"},
      {"float offset counts as absent", {{"offset", 1.5}}, "a\r\nb\nc\n"},
      {"10.0 is not a count", {{"limit", 10.0}}, "a\r\nb\nc\n"},
      {"numeric string is not a count", {{"offset", "1"}}, "a\r\nb\nc\n"},
      {"largest limit does not wrap", {{"offset", 1}, {"limit", UINT64_MAX}}, "b\nc"},
      {"encoding is accepted and unused", {{"encoding", "latin-1"}}, "a\r\nb\nc\n"},
  };
  for (Case& c : cases) {
    json::Object p = c.extra;
    p.emplace("path", f);
    // size_bytes and total_lines describe the whole file, so they stay 7 and 3 even where the
    // window returns nothing.
    std::string expected = "{\"content\":" + json::quote(c.content) + ",\"path\":" + q +
                           ",\"size_bytes\":7,\"total_lines\":3}";
    EXPECT_EQ(run("read_file", params(p)), expected) << c.name;
  }
}

TEST(ReadFile, LineRule) {
  TempTree t("lines");
  struct Case {
    const char* text;
    uint64_t lines;
    const char* window;  // offset 0, limit 100
  };
  // A newline ends a line and does not open another: "" has 0 lines, "\n" has 1 and "x\n\n" has 2,
  // the second of them empty, so joining gives "x\n". A \r is dropped only in front of a \n;
  // alone, as in "a\rb", it is part of the line.
  Case cases[] = {
      {"", 0, ""},          {"\n", 1, ""},         {"a\n\nb", 3, "a\n\nb"},
      {"a\rb\n", 1, "a\rb"}, {"a\r\nb", 2, "a\nb"}, {"x\n\n", 2, "x\n"},
  };
  for (const Case& c : cases) {
    // The same name is written anew for each case, so every read sees just that case's text.
    std::string f = t.file("l.txt", c.text);
    auto r = ab::read_file(params({{"path", f}, {"offset", 0}, {"limit", 100}}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["total_lines"], json::Value(c.lines)) << json::quote(c.text);
    EXPECT_EQ((*r)["content"], json::Value(c.window)) << json::quote(c.text);
  }
}

TEST(ReadFile, Failures) {
  TempTree t("readfail");
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. The read must fail as a whole instead of
  // returning the readable "ok" or replacement characters.
  const std::string bad = t.file("bad.txt", "ok\xff\xfe");
  const std::string dir = t.dir("d");
  const std::string fifo = t.path("fifo");
  // Asserted, because without the pipe the later cases would report a missing file and not the
  // refusal they are about.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    json::Value params;
    std::string error;
  };
  // An absent path, a path of the wrong type and parameters that are no object share one message.
  // The system's own errors carry their errno number, here 2 for a missing entry and 21 for a
  // directory, while the refusal of special files has wording of its own and no number.
  Case cases[] = {
      {"no path", params({}), "missing 'path' parameter"},
      {"path not a string", params({{"path", 3}}), "missing 'path' parameter"},
      {"parameters not an object", json::Value(json::Array{"x"}), "missing 'path' parameter"},
      {"not UTF-8", params({{"path", bad}}),
       "failed to read file '" + bad + "': stream did not contain valid UTF-8"},
      {"missing file", params({{"path", t.path("nope")}}),
       "failed to read file '" + t.path("nope") + "': No such file or directory (os error 2)"},
      {"a directory", params({{"path", dir}}), "failed to read file '" + dir + "': Is a directory (os error 21)"},
      // Read, these would wait for a writer for ever, or never end.
      {"a named pipe", params({{"path", fifo}}),
       "failed to read file '" + fifo + "': not a regular file (a named pipe)"},
      {"a device", params({{"path", "/dev/zero"}}),
       "failed to read file '/dev/zero': not a regular file (a character device)"},
  };
  for (const Case& c : cases) EXPECT_EQ(run("read_file", c.params), "error: " + c.error) << c.name;
  // edit_file reads its target before it writes, so the pipe is refused with the message of a
  // read, and the call returns without waiting.
  EXPECT_EQ(run("edit_file", params({{"path", fifo}, {"old_text", "a"}, {"new_text", "b"}})),
            "error: failed to read file '" + fifo + "': not a regular file (a named pipe)");
}

TEST(ResolvePath, RelativeToTheWorkingDirectoryWithoutNormalising) {
  TempTree t("resolve");
  t.file("notes.txt", "hi");
  ScopedCwd cwd(t.path());
  // Asked for after the change of directory, because the system reports the folder with symbolic
  // links resolved, which may differ from the spelling in t.path().
  const std::string w = std::filesystem::current_path().string();
  // A relative path is appended to the working directory and a slash, with nothing tidied: ""
  // leaves a trailing slash, and "." and ".." stay in the text. An absolute path comes back as
  // given.
  EXPECT_EQ(ab::resolve_path("notes.txt"), w + "/notes.txt");
  EXPECT_EQ(ab::resolve_path(""), w + "/");
  EXPECT_EQ(ab::resolve_path("."), w + "/.");
  EXPECT_EQ(ab::resolve_path("../x"), w + "/../x");
  EXPECT_EQ(ab::resolve_path("/abs/./p"), "/abs/./p");
  auto r = ab::read_file(params({{"path", "notes.txt"}}));
  ASSERT_TRUE(r);
  // The result names the resolved path, not the one passed in.
  EXPECT_EQ((*r)["path"], json::Value(w + "/notes.txt"));
}

TEST(ListDir, SkipsHiddenAndBuildFoldersOneLevelOnly) {
  TempTree t("list");
  t.dir(".git/objects");
  t.file("target/debug/x", "x");
  t.file("src/main.rs", "fn main() {}");
  t.file("notes.md", "12345");
  // Both values of recursive must give the same two entries, and the pattern "*.rs" must not
  // filter out notes.md: list_dir goes by neither.
  for (bool recursive : {false, true}) {
    auto r = ab::list_dir(params({{"path", t.path()}, {"recursive", recursive}, {"pattern", "*.rs"}}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["path"], json::Value(t.path()));
    const json::Array& entries = *(*r)["entries"].get_array();
    // Of the four names in the root, .git and target are skipped. src is listed, but its main.rs
    // is not, since only one level is read.
    ASSERT_EQ(entries.size(), 2u);
    json::Object by_name;
    // Directory order is up to the file system, so entries are looked up by name and not by
    // position.
    for (const json::Value& e : entries) by_name.emplace(*e["name"].get_string(), e);
    EXPECT_EQ(json::to_string(by_name.at("src")),
              R"({"is_dir":true,"name":"src","path":)" + json::quote(t.path("src")) + R"(,"size_bytes":null})");
    EXPECT_EQ(json::to_string(by_name.at("notes.md")),
              R"({"is_dir":false,"name":"notes.md","path":)" + json::quote(t.path("notes.md")) +
                  R"(,"size_bytes":5})");
  }
}

TEST(ListDir, DefaultPathAndLinks) {
  TempTree t("listdefault");
  t.file("a", "");
  t.dir("real");
  std::filesystem::create_directory_symlink(t.path("real"), t.path("link"));
  std::filesystem::create_directory(t.path("node_modules"));
  t.file("__pycache__", "a file named like a build folder is skipped too");
  ScopedCwd cwd(t.path());
  const std::string w = std::filesystem::current_path().string();
  auto r = ab::list_dir(params({}));
  ASSERT_TRUE(r) << r.error().message;
  // Without a path the tool lists ".", which is joined to the working directory like any other
  // relative path and keeps its dot, also in the entries' paths.
  EXPECT_EQ((*r)["path"], json::Value(w + "/."));
  json::Object by_name;
  for (const json::Value& e : *(*r)["entries"].get_array()) by_name.emplace(*e["name"].get_string(), e);
  // Five names were made; node_modules and __pycache__ drop out by name, whether folder or file.
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name.at("a")["path"], json::Value(w + "/./a"));
  EXPECT_EQ(by_name.at("link")["is_dir"], json::Value(false));  // a link to a directory is not one
  // The size is null here although is_dir is false, so a reader of the result cannot take every
  // non-directory to have a size.
  EXPECT_EQ(by_name.at("link")["size_bytes"], json::Value());
  EXPECT_EQ(by_name.at("real")["is_dir"], json::Value(true));
}

TEST(ListDir, Failures) {
  TempTree t("listfail");
  const std::string f = t.file("plain.txt", "x");
  EXPECT_EQ(run("list_dir", params({{"path", f}})),
            "error: failed to read dir '" + f + "': Not a directory (os error 20)");
  EXPECT_EQ(run("list_dir", params({{"path", t.path("none")}})),
            "error: failed to read dir '" + t.path("none") + "': No such file or directory (os error 2)");
}

TEST(Execute, NamesAreCaseSensitive) {
  EXPECT_EQ(run("Read_File", params({{"path", "/x"}})), "error: no handler for tool 'Read_File'");
  // An empty name gets the same answer as an unknown one, with empty quotes in the message.
  EXPECT_EQ(run("", params({})), "error: no handler for tool ''");
  auto r = ab::execute("nope", params({}));
  ASSERT_FALSE(r);
  // The code is checked apart from the text, since run() shows only the message.
  EXPECT_EQ(r.error().code, qel::engine::ErrorCode::no_handler);
}
