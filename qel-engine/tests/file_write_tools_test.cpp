// write_file and edit_file on real files.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fs_fixture.hpp"
#include "qel/base/json.hpp"
#include "qel/engine/agent_basics.hpp"

namespace json = qel::json;
namespace ab = qel::engine::agent_basics;
namespace fs = std::filesystem;
using qel::engine::testing::run_as_nobody;
using qel::engine::testing::slurp;
using qel::engine::testing::TempTree;

namespace {

json::Value params(json::Object members) { return json::Value(std::move(members)); }

std::string run(std::string_view tool, const json::Value& p) {
  auto r = ab::execute(tool, p);
  return r ? json::to_string(*r) : "error: " + r.error().message;
}

// The mask keeps the permission, set-id and sticky bits and drops the file type. stat follows a
// symbolic link, so the mode is that of its target.
mode_t mode_of(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Tells the two ways of writing apart: a file written in place keeps its inode number, while one
// replaced by a rename gets the number of the new file.
ino_t inode_of(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// Counts hidden names too, so a leftover temporary file shows up. It does not look into
// subfolders.
size_t entries_in(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace

TEST(WriteFile, CreatesParentsOverwritesAndAppends) {
  TempTree t("write");
  const std::string f = t.path("a/b/c.txt");
  // Neither a nor a/b exists yet. bytes_written is 6 for five characters, because é takes two
  // bytes in UTF-8.
  EXPECT_EQ(run("write_file", params({{"path", f}, {"content", "héllo"}})),
            R"({"append":false,"bytes_written":6,"path":)" + json::quote(f) + "}");
  EXPECT_EQ(slurp(f), "héllo");
  // The umask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  // A new file gets the usual mode for the process: with a umask of 022, 0666 becomes 0644.
  EXPECT_EQ(mode_of(f), 0666 & ~umask_now);

  // bytes_written counts the 5 bytes of this call, not the 11 the file then holds.
  EXPECT_EQ(run("write_file", params({{"path", f}, {"content", "+more"}, {"append", true}})),
            R"({"append":true,"bytes_written":5,"path":)" + json::quote(f) + "}");
  EXPECT_EQ(slurp(f), "héllo+more");

  // The flag must be a JSON boolean: the string "true" means overwrite.
  EXPECT_EQ(run("write_file", params({{"path", f}, {"content", "x"}, {"append", "true"}})),
            R"({"append":false,"bytes_written":1,"path":)" + json::quote(f) + "}");
  EXPECT_EQ(slurp(f), "x");

  // Appending to a file that is not there creates it and its parent folder, even when there is
  // nothing to write.
  const std::string g = t.path("new/appended.txt");
  EXPECT_EQ(run("write_file", params({{"path", g}, {"content", ""}, {"append", true}})),
            R"({"append":true,"bytes_written":0,"path":)" + json::quote(g) + "}");
  EXPECT_TRUE(fs::exists(g));
}

TEST(WriteFile, Failures) {
  TempTree t("writefail");
  const std::string blocker = t.file("blocker", "a file where a folder should be");
  // The parent of this path is a regular file, so making the folder fails, and the error names the
  // parent and not the path asked for.
  const std::string under = blocker + "/x.txt";
  const std::string fifo = t.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    json::Value params;
    std::string error;
  };
  // A missing path is reported before a missing content. For the same obstacle the wording depends
  // on the mode: "write" when overwriting, "open" when appending.
  Case cases[] = {
      {"no path before no content", params({}), "missing 'path' parameter"},
      {"no content", params({{"path", t.path("x")}}), "missing 'content' parameter"},
      {"content not a string", params({{"path", t.path("x")}, {"content", 1}}), "missing 'content' parameter"},
      {"parent is a file", params({{"path", under}, {"content", "x"}}),
       "failed to create parent dir '" + blocker + "': File exists (os error 17)"},
      {"path is a directory", params({{"path", t.path()}, {"content", "x"}}),
       "failed to write file '" + t.path() + "': Is a directory (os error 21)"},
      {"append to a directory", params({{"path", t.path()}, {"content", "x"}, {"append", true}}),
       "failed to open file '" + t.path() + "': Is a directory (os error 21)"},
      // Opened for writing, a pipe without a reader would wait for one for ever.
      {"a named pipe", params({{"path", fifo}, {"content", "x"}}),
       "failed to write file '" + fifo + "': not a regular file (a named pipe)"},
      {"append to a named pipe", params({{"path", fifo}, {"content", "x"}, {"append", true}}),
       "failed to open file '" + fifo + "': not a regular file (a named pipe)"},
  };
  for (const Case& c : cases) EXPECT_EQ(run("write_file", c.params), "error: " + c.error) << c.name;
}

// A later write in the folder removes a file whose name has the form of this
// system's temporaries: write_file and edit_file refuse to make or write one, by its name
// or through a symbolic link, and leaves what is there as it is.
TEST(WriteFile, ANameOfTheTemporariesFormIsRefused) {
  TempTree t("writetmp");
  // The end shared by both messages, put after "the name has" for a direct path and after "a name
  // of" for a link.
  const std::string why =
      "the form of this system's temporary files, which a later write in the same folder removes; choose another name";
  struct Case {
    const char* name;
    const char* link_to;  // the path is a symbolic link to this name
  };
  // What follows .tmp- may be a word, a number or nothing before the last twelve characters, and
  // the name need not begin with a dot. The last case has a harmless name of its own and is
  // refused for where it leads.
  const Case cases[] = {
      {".notes.tmp-locked-0123456789ab", nullptr},
      {".notes.tmp-4242-0123456789ab", nullptr},
      {".notes.tmp-0123456789ab", nullptr},
      {"3f2a9c1e-7.json.tmp-0123456789ab", nullptr},
      {"notes.txt", ".notes.tmp-locked-0123456789ab"},
  };
  for (const Case& c : cases) {
    const std::string path = t.path(c.name);
    // The file that a write would really reach; for a link this is its target, and the checks
    // below look there.
    const std::string written = c.link_to ? t.path(c.link_to) : path;
    // The target is a bare name, which the system resolves from the link's own folder. In the
    // first round nothing has that name yet, so the link dangles and must be refused all the same.
    if (c.link_to) fs::create_symlink(c.link_to, path);
    // The order matters: the refusals for a new file must leave nothing behind before the second
    // round puts one there.
    for (const bool existing : {false, true}) {
      if (existing) t.file(c.link_to ? c.link_to : c.name, "the user's own");
      for (const bool append : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (existing ? ", existing" : ", new") + (append ? ", append" : ""));
        const std::string text = c.link_to ? "it leads to '" + std::string(c.link_to) + "', a name of " + why
                                           : "the name has " + why;
        EXPECT_EQ(run("write_file", params({{"path", path}, {"content", "x"}, {"append", append}})),
                  "error: failed to " + std::string(append ? "open" : "write") + " file '" + path + "': " + text);
        // In the first round this shows that no file was created, in the second that the user's
        // file was not removed.
        EXPECT_EQ(fs::exists(written), existing);
        if (existing) {
          EXPECT_EQ(slurp(written), "the user's own");
        }
      }
      // Only with a file in place, since edit_file would otherwise fail already at reading.
      if (existing) {
        // edit_file reads such a file, then refuses to write it, naming it once.
        EXPECT_EQ(run("edit_file", params({{"path", path}, {"old_text", "own"}, {"new_text", "x"}})),
                  "error: failed to write file '" + path + "': " +
                      (c.link_to ? "it leads to '" + std::string(c.link_to) + "', a name of " + why
                                 : "the name has " + why));
        EXPECT_EQ(slurp(written), "the user's own");
      }
    }
    // For a direct path both names are the same and the second call finds nothing, which
    // fs::remove does not treat as an error. For a link, the target goes first and then the link
    // itself.
    fs::remove(written);
    fs::remove(path);
  }
  // Nor is a folder made for such a name.
  EXPECT_EQ(run("write_file", params({{"path", t.path("sub/.a.tmp-0123456789ab")}, {"content", "x"}})),
            "error: failed to write file '" + t.path("sub/.a.tmp-0123456789ab") + "': the name has " + why);
  // The name is checked before the parent folders are made.
  EXPECT_FALSE(fs::exists(t.path("sub")));
}

TEST(EditFile, ReplacesOneOccurrence) {
  TempTree t("edit");
  struct Case {
    const char* name;
    const char* before;
    const char* old_text;
    const char* new_text;
    std::string result;  // the file afterwards, or "error: ..." (the file then keeps `before`)
    const char* summary;
  };
  // The summary counts the lines of the old and new text, not of the file: "world" is 1,
  // "there\nfriend" is 2 and an empty text is 0. An empty old text matches before each character
  // and at the end, so "ab" has 3 matches while an empty file has exactly 1 and can be filled.
  // Matches are counted from the left without overlap: "aaa" holds "aa" once, and replacing it by
  // "b" leaves "ba".
  Case cases[] = {
      {"two lines become one", "a\nb", "a\nb", "c", "c", "replaced 2 lines with 1 lines"},
      {"inside a line", "hello world\n", "world", "there\nfriend", "hello there\nfriend\n",
       "replaced 1 lines with 2 lines"},
      {"empty new text", "keep-drop", "-drop", "", "keep", "replaced 1 lines with 0 lines"},
      {"empty old text on an empty file", "", "", "new", "new", "replaced 0 lines with 1 lines"},
      {"empty old text elsewhere", "ab", "", "x", "error: old_text found 3 times in '{}' and must match uniquely", ""},
      {"twice", "x y x", "x", "z", "error: old_text found 2 times in '{}' and must match uniquely", ""},
      {"overlapping counts once", "aaa", "aa", "b", "ba", "replaced 1 lines with 1 lines"},
      {"absent", "abc", "zz", "y", "error: old_text not found in '{}'", ""},
  };
  for (const Case& c : cases) {
    const std::string f = t.file("f.txt", c.before);
    std::string out = run("edit_file", params({{"path", f}, {"old_text", c.old_text}, {"new_text", c.new_text}}));
    // rfind with position 0 tests only the start of the string, so this picks the cases that
    // expect a failure.
    if (c.result.rfind("error: ", 0) == 0) {
      std::string expected = c.result;
      // The path is not known until the tree exists, so {} in the table stands for it.
      expected.replace(expected.find("{}"), 2, f);
      EXPECT_EQ(out, expected) << c.name;
      // A refused edit must leave the file as it was.
      EXPECT_EQ(slurp(f), c.before) << c.name;
    } else {
      EXPECT_EQ(out, std::string(R"({"diff_summary":")") + c.summary + R"(","edited":)" + json::quote(f) + "}")
          << c.name;
      EXPECT_EQ(slurp(f), c.result) << c.name;
    }
  }
}

TEST(EditFile, MissingParametersInOrder) {
  // Each of these calls leaves out one parameter, and the answer names it without the path being
  // looked at. Only with all three present, as in the last call, is the file read.
  EXPECT_EQ(run("edit_file", params({{"old_text", "a"}, {"new_text", "b"}})), "error: missing 'path' parameter");
  EXPECT_EQ(run("edit_file", params({{"path", "/x"}, {"new_text", "b"}})), "error: missing 'old_text' parameter");
  EXPECT_EQ(run("edit_file", params({{"path", "/x"}, {"old_text", "a"}})), "error: missing 'new_text' parameter");
  EXPECT_EQ(run("edit_file", params({{"path", "/nonexistent/x"}, {"old_text", "a"}, {"new_text", "b"}})),
            "error: failed to read file '/nonexistent/x': No such file or directory (os error 2)");
}

TEST(EditFile, WritesThroughARenameKeepingModeAndLinks) {
  TempTree t("editmode");
  const std::string f = t.file("script.sh", "echo old\n");
  ::chmod(f.c_str(), 0751);
  // Taken before the edit. The old file still exists while its replacement is being written, so
  // the two cannot share a number.
  const ino_t before = inode_of(f);
  const std::string link = t.path("link.sh");
  fs::create_symlink(f, link);

  // The edit goes through the link to the script, while the result names the path as it was given.
  ASSERT_EQ(run("edit_file", params({{"path", link}, {"old_text", "old"}, {"new_text", "new"}})),
            R"({"diff_summary":"replaced 1 lines with 1 lines","edited":)" + json::quote(link) + "}");
  EXPECT_EQ(slurp(f), "echo new\n");
  EXPECT_TRUE(fs::is_symlink(link));           // the link stays a link
  EXPECT_NE(inode_of(f), before);              // a new file was renamed into place
  EXPECT_EQ(mode_of(f), 0751u);                // with the original's mode
  // The two entries are script.sh and link.sh.
  EXPECT_EQ(entries_in(t.path()), 2u);         // and no temporary file left behind
}

TEST(EditFile, FailureLeavesTheOriginalIntact) {
  TempTree t("editfail");
  const std::string dir = t.dir("ro");
  const std::string f = t.file("ro/data.txt", "one two\n");
  ::chmod(f.c_str(), 0644);
  ::chmod(dir.c_str(), 0555);  // nobody may read the file but not create one beside it
  // As nobody, because root would be stopped by neither mode.
  std::string out = run_as_nobody([&] {
    return run("edit_file", params({{"path", f}, {"old_text", "one"}, {"new_text", "1"}}));
  });
  // The message names the file to be edited, with no mention of a temporary one.
  EXPECT_EQ(out, "error: failed to write file '" + f + "': Permission denied (os error 13)");
  EXPECT_EQ(slurp(f), "one two\n");
  EXPECT_EQ(entries_in(dir), 1u);
}

// edit_file as an unprivileged user: whatever the file's own permission
// refuses is refused, whatever it allows succeeds, and the file keeps its
// owner and mode; a read-only folder or other hard links mean an in-place write.
struct EditPermissionCase {
  // Becomes the last part of the test's name, so GoogleTest requires it to be unique and made of
  // letters, digits or underscores.
  const char* name;
  uid_t owner;              // of the file
  mode_t mode;              // of the file
  // Decides whether nobody can create a file beside the original, and so whether replacing it by a
  // rename is possible at all.
  bool folder_read_only;    // the folder is root's and 0555; otherwise nobody's
  // Follows from the file's owner and mode alone; the folder changes only the way of writing.
  bool expect_written;
};

class EditFilePermissions : public ::testing::TestWithParam<EditPermissionCase> {};

TEST_P(EditFilePermissions, AsNobody) {
  // Giving files to another owner and switching to another user both need root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const EditPermissionCase& c = GetParam();
  TempTree t("editperm");
  const std::string dir = t.dir("d");
  const std::string f = t.file("d/f.txt", "alpha beta\n");
  // 65534 is the customary id of nobody, used here for user and group; a file of root gets group
  // 0.
  ASSERT_EQ(::chown(f.c_str(), c.owner, c.owner == 0 ? 0 : 65534), 0);
  ASSERT_EQ(::chmod(f.c_str(), c.mode), 0);
  if (c.folder_read_only) {
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  } else {
    // With a folder of its own, nobody could swap in a new file whatever the old one's mode. The
    // refusals expected here therefore have to come from a check of the file's own permission.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  }
  std::string out = run_as_nobody([&] {
    return run("edit_file", params({{"path", f}, {"old_text", "beta"}, {"new_text", "gamma"}}));
  });
  if (c.expect_written) {
    EXPECT_EQ(out, R"({"diff_summary":"replaced 1 lines with 1 lines","edited":)" + json::quote(f) + "}");
    EXPECT_EQ(slurp(f), "alpha gamma\n");
  } else {
    EXPECT_EQ(out, "error: failed to write file '" + f + "': Permission denied (os error 13)");
    EXPECT_EQ(slurp(f), "alpha beta\n");
  }
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // A replacement created by nobody would belong to nobody, and an unprivileged user cannot give
  // it away. For root's file with mode 0666 to keep owner 0, it has to be written in place.
  EXPECT_EQ(st.st_uid, c.owner);
  EXPECT_EQ(st.st_mode & 07777, c.mode);
  // Holds for successes and refusals alike: no temporary file stays in the folder.
  EXPECT_EQ(entries_in(dir), 1u);
}

// The first two cases are refused because nobody lacks write permission on the file: 0444
// withholds it from the owner, and 0644 on root's file withholds it from others. The other three
// grant it, as owner or through the bits for others.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditFilePermissions,
    ::testing::Values(EditPermissionCase{"ReadOnlyFile", 65534, 0444, false, false},
                      EditPermissionCase{"OtherOwnersFile", 0, 0644, false, false},
                      EditPermissionCase{"OtherOwnersFileWritableByAll", 0, 0666, false, true},
                      EditPermissionCase{"WritableFileInReadOnlyFolder", 65534, 0644, true, true},
                      EditPermissionCase{"OwnFile", 65534, 0640, false, true}),
    [](const ::testing::TestParamInfo<EditPermissionCase>& info) { return std::string(info.param.name); });

TEST(EditFile, HardLinksStayJoined) {
  TempTree t("edithard");
  const std::string f = t.file("a.txt", "one two\n");
  const std::string g = t.path("b.txt");
  fs::create_hard_link(f, g);
  ASSERT_EQ(run("edit_file", params({{"path", f}, {"old_text", "two"}, {"new_text", "2"}})),
            R"({"diff_summary":"replaced 1 lines with 1 lines","edited":)" + json::quote(f) + "}");
  // Read through the other name. A rename would have given a.txt a new file and left b.txt with
  // the old text.
  EXPECT_EQ(slurp(g), "one 2\n");
  EXPECT_EQ(inode_of(f), inode_of(g));
}

// A path holding a NUL byte names no file: the system would cut it at the NUL
// and work on "important.json". Every file tool refuses it instead, and the
// file before the NUL is left alone.
TEST(FileTools, PathsHoldingANulByteNameNoFile) {
  TempTree t("nulpath");
  const std::string f = t.file("important.json", "keep");
  const std::string dir = t.dir("d");
  // Built by count, because a string made from the literal "\0" would end at the NUL and be empty.
  const std::string nul(1, '\0');
  const std::string bad = f + nul + ".bak";
  // Here the NUL sits in the folder's name, so write_file meets it on making the parent and
  // reports that folder.
  const std::string bad_dir = dir + nul + "x";
  const std::string why = "file name contained an unexpected NUL byte";
  struct Case {
    const char* tool;
    json::Object params;
    std::string error;
  };
  // Each tool refuses with the wording of its first step on the path: edit_file fails at reading,
  // and the two searches fail at reading a folder, since their walk begins there.
  const Case cases[] = {
      {"read_file", {{"path", bad}}, "failed to read file '" + bad + "': " + why},
      {"write_file", {{"path", bad}, {"content", "x"}}, "failed to write file '" + bad + "': " + why},
      {"write_file", {{"path", bad}, {"content", "x"}, {"append", true}}, "failed to open file '" + bad + "': " + why},
      {"write_file", {{"path", bad_dir + "/y.txt"}, {"content", "x"}},
       "failed to create parent dir '" + bad_dir + "': " + why},
      {"edit_file", {{"path", bad}, {"old_text", "keep"}, {"new_text", "gone"}},
       "failed to read file '" + bad + "': " + why},
      {"list_dir", {{"path", bad_dir}}, "failed to read dir '" + bad_dir + "': " + why},
      {"find_files", {{"path", bad}, {"pattern", "*"}}, "failed to read dir '" + bad + "': " + why},
      {"grep_files", {{"path", bad}, {"pattern", "keep"}}, "failed to read dir '" + bad + "': " + why},
  };
  for (const Case& c : cases) {
    // The message repeats the path with the NUL in it. Both sides are std::string, so the
    // comparison runs over the full length and does not stop there.
    EXPECT_EQ(run(c.tool, params(c.params)), "error: " + c.error) << c.tool;
  }
  EXPECT_EQ(slurp(f), "keep");
  // Just important.json and d, so no call left a file under a shortened name.
  EXPECT_EQ(entries_in(t.path()), 2u);
  EXPECT_EQ(entries_in(dir), 0u);
}
