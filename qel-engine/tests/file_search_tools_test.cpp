// find_files, grep_files and the walk they share, on real trees.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fs_fixture.hpp"
#include "qel/base/json.hpp"
#include "qel/engine/agent_basics.hpp"

namespace json = qel::json;
namespace ab = qel::engine::agent_basics;
namespace fs = std::filesystem;
using qel::engine::testing::run_as_nobody;
using qel::engine::testing::TempTree;

namespace {

json::Value params(json::Object members) { return json::Value(std::move(members)); }

std::string run(std::string_view tool, const json::Value& p) {
  auto r = ab::execute(tool, p);
  return r ? json::to_string(*r) : "error: " + r.error().message;
}

// The found paths relative to the tree, sorted (the walk follows directory order).
std::vector<std::string> found(const TempTree& t, const json::Value& result) {
  std::vector<std::string> out;
  // The extra 1 drops the slash after the root. This holds only for paths below the tree; for the
  // root itself substr would start past the end and throw.
  for (const json::Value& f : *result["files"].get_array()) out.push_back(f.get_string()->substr(t.path().size() + 1));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(FindFiles, GlobPatterns) {
  TempTree t("find");
  // The names come in near pairs, such as a+b.txt and aab.txt or [ab].txt and a.txt, so that a
  // pattern character wrongly read as a regex or shell operator would pick the wrong file.
  for (const char* name : {"main.rs", "main.rs.bak", "lib.rs", "a+b.txt", "aab.txt", "ab.txt", "[ab].txt", "a.txt",
                           "b.txt", "x{1,2}.c", "x1.c", "sub/deep.rs", "target/skip.rs", ".hidden/skip.rs",
                           "node_modules/skip.rs", "sub/.dot.rs", "q1.md", "q12.md", "é.txt"}) {
    t.file(name, "");
  }
  struct Case {
    const char* pattern;
    std::vector<std::string> files;
  };
  // Only * and ? are special, and the pattern must cover the whole file name: "main.rs" leaves out
  // main.rs.bak, and "*.rs" finds sub/deep.rs because the folder part is not matched. A ? stands
  // for one character and not one byte, since é takes two bytes in UTF-8. Expected lists must be
  // in byte order to equal found(): "[" sorts before "a", and "é" comes last.
  Case cases[] = {
      {"*.rs", {"lib.rs", "main.rs", "sub/deep.rs"}},
      {"a+b.txt", {"a+b.txt"}},
      {"[ab].txt", {"[ab].txt"}},
      {"x{1,2}.c", {"x{1,2}.c"}},
      {"q?.md", {"q1.md"}},
      {"main.rs", {"main.rs"}},
      {"MAIN.RS", {}},
      {"?.txt", {"a.txt", "b.txt", "é.txt"}},
      {"*", {"[ab].txt", "a+b.txt", "a.txt", "aab.txt", "ab.txt", "b.txt", "lib.rs", "main.rs", "main.rs.bak",
             "q1.md", "q12.md", "sub/deep.rs", "x1.c", "x{1,2}.c", "é.txt"}},
  };
  for (const Case& c : cases) {
    auto r = ab::find_files(params({{"pattern", c.pattern}, {"path", t.path()}}));
    ASSERT_TRUE(r) << c.pattern << ": " << r.error().message;
    EXPECT_EQ(found(t, *r), c.files) << c.pattern;
    EXPECT_EQ((*r)["count"], json::Value(c.files.size())) << c.pattern;
    // The longest list has 15 names, so each of these cases expects false.
    EXPECT_EQ((*r)["truncated"], json::Value(c.files.size() >= 50)) << c.pattern;
  }
}

TEST(FindFiles, LimitsAndSingleFileStart) {
  TempTree t("findlimit");
  for (const char* name : {"a.rs", "b.rs", "c.rs"}) t.file(name, "");
  struct Case {
    json::Value limit;
    size_t count;
    bool truncated;
  };
  // truncated tells that the limit was reached, not that something was left out: with three files,
  // limit 3 gives true and limit 4 gives false, and limit 0 is reached at once. Neither -1 nor 2.0
  // is a count, so both fall back to the default and all three files are found.
  Case cases[] = {{0, 0, true}, {2, 2, true}, {3, 3, true}, {4, 3, false}, {-1, 3, false}, {2.0, 3, false}};
  for (const Case& c : cases) {
    auto r = ab::find_files(params({{"pattern", "*.rs"}, {"path", t.path()}, {"max_results", c.limit}}));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["count"], json::Value(c.count)) << json::to_string(c.limit);
    EXPECT_EQ((*r)["truncated"], json::Value(c.truncated)) << json::to_string(c.limit);
  }
  // A start path that is a file is a walk of that one file, and its name must still match the
  // pattern.
  const std::string one = t.path("a.rs");
  EXPECT_EQ(run("find_files", params({{"pattern", "a.rs"}, {"path", one}})),
            R"({"count":1,"files":[)" + json::quote(one) + R"(],"truncated":false})");
  EXPECT_EQ(run("find_files", params({{"pattern", "b.rs"}, {"path", one}})),
            R"({"count":0,"files":[],"truncated":false})");
  EXPECT_EQ(run("find_files", params({{"path", one}})), "error: missing 'pattern' parameter");
}

TEST(FindFiles, WalkOrderIsDepthFirstPreOrder) {
  TempTree t("walkorder");
  t.file("d1/x/f1.txt", "");
  t.file("d1/f2.txt", "");
  t.file("d2/f3.txt", "");
  std::vector<std::string> visited;
  ASSERT_TRUE(ab::walk_dir(t.path(), [&](const std::string& p) { visited.push_back(p); }));
  // Asserted first, because pos() returns the length of the list for a path that was not visited,
  // and the distance below would then mean nothing.
  ASSERT_EQ(visited.size(), 3u);
  // Whatever order the system lists them in, a folder's files come together.
  auto pos = [&](const std::string& rel) {
    return std::find(visited.begin(), visited.end(), t.path(rel)) - visited.begin();
  };
  // A breadth-first walk could visit d1/f2.txt, d2/f3.txt and then d1/x/f1.txt, putting the two
  // files of d1 two places apart. Finishing one folder before the next keeps them side by side.
  EXPECT_EQ(std::abs(pos("d1/x/f1.txt") - pos("d1/f2.txt")), 1);
}

TEST(GrepFiles, OnlyTextExtensionsUpToTheSizeLimit) {
  TempTree t("grep");
  // Makefile has no extension, the match on extensions is case-sensitive, and csv is not among the
  // searched ones. The two names with a leading dot are hidden.
  t.file("Makefile", "needle\n");
  t.file("notes.TXT", "needle\n");
  t.file("data.csv", "needle\n");
  t.file(".hidden.txt", "needle\n");
  t.file(".txt", "needle\n");
  // The word stands on the first line, so a search of even the beginning of this file would show
  // up as an additional match.
  t.file("big.txt", "needle\n" + std::string(600'000 - 7, 'x'));
  t.file("edge.txt", std::string(524'288 - 8, 'y') + "\nneedle");  // exactly 512 KiB: searched
  // The byte 0xe9 followed by a newline is not valid UTF-8. Such a file is passed over without
  // failing the search.
  t.file("latin1.txt", "needle \xe9\n");
  // The text of a match loses its line ending, the \r included, but keeps its indentation. Line
  // numbers start at 1.
  t.file("src/a.rs", "fn x() {}\r\n  needle();\r\n");
  t.file("src/b.yaml", "k: needle");
  t.file("target/c.rs", "needle");
  auto r = ab::grep_files(params({{"pattern", "needle"}, {"path", t.path()}}));
  ASSERT_TRUE(r) << r.error().message;
  json::Object by_path;
  for (const json::Value& m : *(*r)["matches"].get_array()) {
    by_path.emplace(m["path"].get_string()->substr(t.path().size() + 1), m);
  }
  // The files left are edge.txt, src/a.rs and src/b.yaml. The map holds one match per path, so the
  // count of 3 checked below also shows that no file matched twice.
  ASSERT_EQ(by_path.size(), 3u) << json::to_string(*r);
  EXPECT_EQ(json::to_string(by_path.at("src/a.rs")),
            R"({"line":2,"path":)" + json::quote(t.path("src/a.rs")) + R"(,"text":"  needle();"})");
  EXPECT_EQ(by_path.at("edge.txt")["line"], json::Value(2));
  EXPECT_EQ(by_path.at("src/b.yaml")["text"], json::Value("k: needle"));
  EXPECT_EQ((*r)["count"], json::Value(3));
  EXPECT_EQ((*r)["truncated"], json::Value(false));
}

TEST(GrepFiles, LimitsAndPatterns) {
  TempTree t("greplimit");
  t.file("five.txt", "m1\nm2\nm3\nm4\nm5\n");
  struct Case {
    json::Object p;
    std::string result;
  };
  // Builds the JSON of one match; line n of five.txt holds "m" and n, so the number alone is
  // enough.
  auto match = [&](int line) {
    return R"({"line":)" + std::to_string(line) + R"(,"path":)" + json::quote(t.path("five.txt")) +
           R"(,"text":"m)" + std::to_string(line) + R"("})";
  };
  // As in find_files, reaching the limit sets truncated even if nothing more would match: "m[345]"
  // with limit 3 finds all its three lines and still says true. The pattern is a regular
  // expression, found anywhere in a line and case-sensitive unless it says (?i), and ^ and $ stand
  // for the ends of each line.
  Case cases[] = {
      {{{"pattern", "m"}, {"max_results", 2}}, R"({"count":2,"matches":[)" + match(1) + "," + match(2) + R"(],"truncated":true})"},
      {{{"pattern", "m[345]"}, {"max_results", 3}},
       R"({"count":3,"matches":[)" + match(3) + "," + match(4) + "," + match(5) + R"(],"truncated":true})"},
      {{{"pattern", "m4"}, {"max_results", 5}}, R"({"count":1,"matches":[)" + match(4) + R"(],"truncated":false})"},
      {{{"pattern", "m"}, {"max_results", 0}}, R"({"count":0,"matches":[],"truncated":true})"},
      {{{"pattern", "M"}}, R"({"count":0,"matches":[],"truncated":false})"},
      {{{"pattern", "(?i)M5"}}, R"({"count":1,"matches":[)" + match(5) + R"(],"truncated":false})"},
      {{{"pattern", "^m2$"}}, R"({"count":1,"matches":[)" + match(2) + R"(],"truncated":false})"},
      {{{"pattern", "m("}}, "error: invalid regex pattern: missing ): m("},
      {{{"path", "x"}}, "error: missing 'pattern' parameter"},
  };
  for (Case& c : cases) {
    // emplace keeps a member that is already there, so the last case goes on with its own path
    // "x".
    c.p.emplace("path", t.path());
    EXPECT_EQ(run("grep_files", params(c.p)), c.result) << json::to_string(json::Value(c.p));
  }
}

TEST(Walk, UnreadableFolderFailsTheWholeSearch) {
  TempTree t("locked");
  t.file("a.txt", "needle\n");
  t.file("sub/b.txt", "needle\n");
  const std::string locked = t.dir("sub/locked");
  t.file("sub/locked/c.txt", "needle\n");
  const std::string secret = t.file("secret.txt", "needle\n");
  ::chmod(secret.c_str(), 0600);  // an unreadable file is just passed over
  ::chmod(locked.c_str(), 0000);
  // The modes set above do not hold back root, so the calls run as an unprivileged user. The third
  // starts at a.txt itself, never meets the locked folder and succeeds.
  std::string out = run_as_nobody([&] {
    return run("grep_files", params({{"pattern", "needle"}, {"path", t.path()}})) + "\n" +
           run("find_files", params({{"pattern", "*"}, {"path", t.path()}})) + "\n" +
           run("grep_files", params({{"pattern", "needle"}, {"path", t.path("a.txt")}}));
  });
  const std::string failure = "error: failed to read dir '" + locked + "': Permission denied (os error 13)";
  // Both searches give an error and no partial result, although a.txt could have been read and
  // matched.
  EXPECT_EQ(out, failure + "\n" + failure + "\n" + R"({"count":1,"matches":[{"line":1,"path":)" +
                     json::quote(t.path("a.txt")) + R"(,"text":"needle"}],"truncated":false})");
  ::chmod(locked.c_str(), 0755);
  // As root the same tree is searched whole; the secret file is readable then too.
  auto r = ab::grep_files(params({{"pattern", "needle"}, {"path", t.path()}}));
  ASSERT_TRUE(r);
  // a.txt, secret.txt, sub/b.txt and sub/locked/c.txt.
  EXPECT_EQ((*r)["count"], json::Value(4));
}

TEST(Walk, SymbolicLinksAreNotFollowedAndLoopsEnd) {
  TempTree t("links");
  t.file("d/f.txt", "needle\n");
  fs::create_directory_symlink(t.path(), t.path("d/loop"));  // a link back to the root
  fs::create_symlink(t.path("d/f.txt"), t.path("d/alias.txt"));
  auto r = ab::grep_files(params({{"pattern", "needle"}, {"path", t.path()}}));
  ASSERT_TRUE(r) << r.error().message;
  // Only d/f.txt itself counts. Following alias.txt would find the same line a second time, and
  // following loop would lead back into the root again and again.
  EXPECT_EQ((*r)["count"], json::Value(1));
  // A link given as the start is followed.
  auto f = ab::find_files(params({{"pattern", "*.txt"}, {"path", t.path("d/loop")}}));
  ASSERT_TRUE(f);
  // The start leads to the root, where d/f.txt is found once; alias.txt and loop, met during the
  // walk, are still skipped.
  EXPECT_EQ((*f)["count"], json::Value(1));
}
