// Path and glob expansion over a real directory tree: walk order, hidden entries, links,
// de-duplication by canonical path, and the messages of every failure.
#include "source/path_expansion.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "source/glob_pattern.h"
#include "source/glob_walk.h"
#include "source_test_support.h"

namespace jolvan {
namespace {

using testing::ScratchDir;

// A tree with files, a directory named like a file, hidden entries, links and a non-ASCII name:
//   Z.json a.json b.json broken.json -> missing  c.json/  \xC3\xA9.json
//   .hidden.json  .git/config.json  link_to_sub -> sub  alias.json -> a.json
//   sub/x.json  sub/deeper/y.json  sub/.secret/z.json
class GlobTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expansion returns canonical paths, so the expected ones must start from a canonical root
    // too. If the scratch directory were reached through a link, plain joined paths would not
    // match.
    root_ = canonical_path(dir_.path().string());
    for (const char* name : {"Z.json", "a.json", "b.json", "\xC3\xA9.json", ".hidden.json",
                             ".git/config.json", "sub/x.json", "sub/deeper/y.json",
                             "sub/.secret/z.json"}) {
      const auto path = dir_.path() / name;
      // Creates `.git`, `sub`, `sub/deeper` and `sub/.secret` as their files come up. A parent
      // that exists already is no error for create_directories, so top-level names need no special
      // case.
      std::filesystem::create_directories(path.parent_path());
      testing::write_file(path.string(), "{}");
    }
    // A directory that matches `*.json`: the walk lists it, while expansion has to drop it.
    std::filesystem::create_directory(dir_.path() / "c.json");
    // Link targets are relative to the directory holding the link, so this one dangles while
    // `alias.json` and `link_to_sub` resolve inside the tree.
    std::filesystem::create_symlink("missing", dir_.path() / "broken.json");
    std::filesystem::create_directory_symlink("sub", dir_.path() / "link_to_sub");
    std::filesystem::create_symlink("a.json", dir_.path() / "alias.json");
  }

  // The tree's own directory for "".
  std::string in_tree(std::string_view relative) const {
    return relative.empty() ? root_ : root_ + "/" + std::string(relative);
  }

  // Keeps the order of the list, so comparing against the result checks the order of the paths as
  // well as their presence.
  std::vector<std::string> in_tree(const std::vector<std::string>& relatives) const {
    std::vector<std::string> paths;
    for (const std::string& relative : relatives) paths.push_back(in_tree(relative));
    return paths;
  }

  // Each call starts with an empty SeenFiles, so a file is dropped as a duplicate only within one
  // expansion. A failure is recorded with its message and yields an empty list; the streamed
  // error() is evaluated only when the check fails.
  std::vector<std::string> expand(std::string_view relative_pattern) {
    SeenFiles seen;
    auto added = expand_path_or_glob(in_tree(relative_pattern), seen);
    EXPECT_TRUE(added.has_value()) << relative_pattern << ": " << added.error();
    return added.value_or(std::vector<std::string>{});
  }

  // gtest builds a new fixture for each test, so a file added by one test is not seen by the
  // others.
  ScratchDir dir_;
  std::string root_;
};

// Checks glob_paths alone, before expansion filters anything, so the dangling link, the directory
// `c.json` and both `a.json` and its alias are all expected. Names sort by byte within each
// directory: `Z` (0x5A) comes before `a` (0x61), and the name starting with 0xC3 comes last.
TEST_F(GlobTree, WalkListsMatchesInComponentOrder) {
  struct Case {
    const char* pattern;
    std::vector<std::string> matches;
  };
  const Case cases[] = {
      {"*.json",
       {"Z.json", "a.json", "alias.json", "b.json", "broken.json", "c.json", "\xC3\xA9.json"}},
      {"**/*.json",
       {"Z.json", "a.json", "alias.json", "b.json", "broken.json", "c.json", "sub/deeper/y.json",
        "sub/x.json", "\xC3\xA9.json"}},
      {"**/y.json", {"sub/deeper/y.json"}},
      {"sub/**", {"sub", "sub/deeper", "sub/deeper/y.json", "sub/x.json"}},
      {"a.json/**", {}},
      // A trailing `**` also takes no directory, leaving the directory before it.
      {"**", {"", "Z.json", "a.json", "alias.json", "b.json", "broken.json", "c.json", "link_to_sub",
              "sub", "sub/deeper", "sub/deeper/y.json", "sub/x.json", "\xC3\xA9.json"}},
      {"*/", {"c.json", "link_to_sub", "sub"}},
      {"*/x.json", {"link_to_sub/x.json", "sub/x.json"}},
      {".*.json", {}},
      {".*", {}},
      {".git/*.json", {".git/config.json"}},
      {"sub/.secret/*", {"sub/.secret/z.json"}},
      {"**/.secret/*", {"sub/.secret/z.json"}},
      {"nowhere/*.json", {}},
      {"[!ab].json", {"Z.json", "c.json", "\xC3\xA9.json"}},
  };
  for (const Case& c : cases) {
    // The root is compiled as part of the pattern, so the cases hold only while the scratch path
    // itself has no glob characters.
    const auto pattern = GlobPattern::compile(in_tree(c.pattern));
    ASSERT_TRUE(pattern.has_value()) << c.pattern;
    const auto matches = glob_paths(*pattern);
    ASSERT_TRUE(matches.has_value()) << c.pattern;
    // The walk does not canonicalize: a match through the link is expected as
    // `link_to_sub/x.json`, not as `sub/x.json`.
    EXPECT_EQ(*matches, in_tree(c.matches)) << c.pattern;
  }
}

// Runs similar patterns through the whole expansion. Compared with the bare walk, directories and
// the dangling link disappear without an error, and a pattern left with no files still succeeds
// with an empty list. `?` takes a whole character, so it matches the two-byte name.
TEST_F(GlobTree, ExpansionKeepsRegularFilesOnly) {
  struct Case {
    const char* pattern;
    std::vector<std::string> files;
  };
  // alias.json resolves to a.json, which was added already.
  const Case cases[] = {
      {"*.json", {"Z.json", "a.json", "b.json", "\xC3\xA9.json"}},
      {"**/*.json", {"Z.json", "a.json", "b.json", "sub/deeper/y.json", "sub/x.json",
                     "\xC3\xA9.json"}},
      {"?.json", {"Z.json", "a.json", "b.json", "\xC3\xA9.json"}},
      {"[ab].json", {"a.json", "b.json"}},
      {"**", {"Z.json", "a.json", "b.json", "sub/deeper/y.json", "sub/x.json", "\xC3\xA9.json"}},
      {"a.json/**", {}},
      {"*/", {}},
      {"link_to_sub/*.json", {"sub/x.json"}},
      {".git/config.js[o]n", {".git/config.json"}},
  };
  for (const Case& c : cases) {
    // The shared set lives inside expand(), so files found by one case cannot be missing from the
    // next.
    EXPECT_EQ(expand(c.pattern), in_tree(c.files)) << c.pattern;
  }
}

// A path without wildcards also comes back canonical: links are resolved and `.` and `..` are
// gone. A hidden file named outright is accepted, though wildcards skip it.
TEST_F(GlobTree, PlainPathsAreCanonical) {
  // A braced list of one string could convert to either parameter type of in_tree, so the vector
  // is spelled out to pick the overload.
  EXPECT_EQ(expand("a.json"), in_tree(std::vector<std::string>{"a.json"}));
  EXPECT_EQ(expand("alias.json"), in_tree(std::vector<std::string>{"a.json"}));
  EXPECT_EQ(expand("sub/deeper/../x.json"), in_tree(std::vector<std::string>{"sub/x.json"}));
  EXPECT_EQ(expand("link_to_sub/./x.json"), in_tree(std::vector<std::string>{"sub/x.json"}));
  EXPECT_EQ(expand(".hidden.json"), in_tree(std::vector<std::string>{".hidden.json"}));
}

// One SeenFiles serves several calls here, and each call returns only the files that are new to
// it.
TEST_F(GlobTree, FilesAreAddedOnceAcrossTexts) {
  SeenFiles seen;
  auto first = expand_path_or_glob(in_tree("a.json"), seen);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 1u);
  // The same file by another spelling, then through a glob.
  auto again = expand_path_or_glob(in_tree("sub/../alias.json"), seen);
  ASSERT_TRUE(again.has_value());
  // Everything being a duplicate is a success with an empty list, not an error:
  // `sub/../alias.json` resolves to `a.json`, which the first call added.
  EXPECT_TRUE(again->empty());
  auto globbed = expand_path_or_glob(in_tree("[ab].json"), seen);
  ASSERT_TRUE(globbed.has_value());
  // The glob matches `a.json` and `b.json`, but only the second is new.
  EXPECT_EQ(*globbed, in_tree(std::vector<std::string>{"b.json"}));
  // Clearing forgets the earlier files, so `a.json` counts as new again.
  seen.clear();
  auto after_clear = expand_path_or_glob(in_tree("a.json"), seen);
  ASSERT_TRUE(after_clear.has_value());
  EXPECT_EQ(after_clear->size(), 1u);
}

TEST_F(GlobTree, RelativePatternsWalkTheCurrentDirectory) {
  // The current directory belongs to the whole process, so it is saved here and put back before
  // any check on the results can end the test.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(root_);
  const auto pattern = GlobPattern::compile("s*/*.json");
  ASSERT_TRUE(pattern.has_value());
  const auto matches = glob_paths(*pattern);
  SeenFiles seen;
  const auto added = expand_path_or_glob("*.json", seen);
  const auto plain = expand_path_or_glob("./sub/x.json", seen);
  // Must come before the ASSERT lines below that look at results: a failed one returns at once and
  // would leave later tests running in this tree.
  std::filesystem::current_path(previous);

  ASSERT_TRUE(matches.has_value());
  // The walk keeps relative matches relative. `s*` matches `sub` but not `link_to_sub`.
  EXPECT_EQ(*matches, (std::vector<std::string>{"sub/x.json"}));
  ASSERT_TRUE(added.has_value());
  // Expansion, unlike the walk, turns the same kind of relative pattern into absolute canonical
  // paths.
  EXPECT_EQ(*added, in_tree({"Z.json", "a.json", "b.json", "\xC3\xA9.json"}));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, in_tree(std::vector<std::string>{"sub/x.json"}));
}

TEST_F(GlobTree, NamesOutsideUtf8KeepTheirBytesSoTheFileCanBeOpened) {
  // The byte 0xFF never occurs in valid UTF-8. The file is created here and not in SetUp, so the
  // other tests' expected lists stay free of it.
  testing::write_file(in_tree("odd\xFF.json"), "{}");
  // `?` has to match the invalid byte as one character, and the result must carry that byte and no
  // replacement character, or the name would no longer lead to the file.
  EXPECT_EQ(expand("odd?.json"), in_tree(std::vector<std::string>{"odd\xFF.json"}));
  EXPECT_EQ(expand("odd\xFF.json"), in_tree(std::vector<std::string>{"odd\xFF.json"}));
  EXPECT_TRUE(is_regular_file(in_tree("odd\xFF.json")));
}

TEST_F(GlobTree, FailureMessages) {
  struct Case {
    // A std::string and not a C string, because one case has a NUL in the middle that a `const
    // char*` would cut off.
    std::string text;
    std::string message;
  };
  // A plain path that is missing, a directory or a dangling link gives the same message, although
  // a glob drops such entries silently. Paths and patterns are quoted with escapes, so the NUL
  // shows as `\0` and the newline as `\n`. Positions count from zero: in `data\n***` the stars are
  // at 5, 6 and 7, and the third one is reported; in `a**.json` it is the second star, at 2.
  const Case cases[] = {
      {in_tree("missing.json"), "not a readable file: \"" + in_tree("missing.json") + "\""},
      {in_tree("c.json"), "not a readable file: \"" + in_tree("c.json") + "\""},
      {in_tree("broken.json"), "not a readable file: \"" + in_tree("broken.json") + "\""},
      {"42", "not a readable file: \"42\""},
      {"true", "not a readable file: \"true\""},
      {"", "not a readable file: \"\""},
      {in_tree("a.json") + std::string(1, '\0') + "x",
       "not a readable file: \"" + in_tree("a.json") + "\\0x\""},
      {"data\n***", "invalid glob \"data\\n***\": Pattern syntax error near position 7: "
                    "wildcards are either regular `*` or recursive `**`"},
      {"a**.json", "invalid glob \"a**.json\": Pattern syntax error near position 2: "
                   "recursive wildcards must form a single path component"},
      {"[z-a].json", "invalid glob \"[z-a].json\": Pattern syntax error near position 0: "
                     "invalid range pattern"},
  };
  for (const Case& c : cases) {
    SeenFiles seen;
    const auto added = expand_path_or_glob(c.text, seen);
    ASSERT_FALSE(added.has_value()) << c.text;
    EXPECT_EQ(added.error(), c.message);
  }
}

TEST_F(GlobTree, UnreadableDirectoryFailsTheGlob) {
  // With no file descriptor left to open, listing a directory fails.
  rlimit limits{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limits), 0);
  rlimit none = limits;
  // Lowers only the soft limit. The hard limit stays as it was, so the process may raise the soft
  // one again afterwards.
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  SeenFiles seen;
  const auto added = expand_path_or_glob(in_tree("sub/*.json"), seen);
  // Restored before the result is checked, since a failed ASSERT returns and would leave the rest
  // of the process unable to open files.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limits), 0);

  ASSERT_FALSE(added.has_value());
  // The message names both the whole pattern and the directory whose listing failed. Error 24 is
  // EMFILE on Linux.
  EXPECT_EQ(added.error(), "error resolving glob \"" + in_tree("sub/*.json") +
                               "\": attempting to read `" + in_tree("sub") +
                               "` resulted in an error: Too many open files (os error 24)");
}

TEST(GlobWalk, RecursionDoesNotFollowLinksBackUp) {
  ScratchDir dir;
  const std::string root = canonical_path(dir.path().string());
  std::filesystem::create_directories(dir.path() / "a" / "b");
  testing::write_file((dir.path() / "a" / "b" / "x.json").string(), "{}");
  // The target is relative to `a/b`, so `up` leads to `a`. Following it during recursion would
  // loop through `a/b/up/b/up` and so on.
  std::filesystem::create_directory_symlink("..", dir.path() / "a" / "b" / "up");
  const auto pattern = GlobPattern::compile(root + "/**/*.json");
  ASSERT_TRUE(pattern.has_value());
  const auto matches = glob_paths(*pattern);
  ASSERT_TRUE(matches.has_value());
  // A single match shows that `**` did not enter the link; otherwise the file would turn up again
  // under `a/b/up/b`.
  EXPECT_EQ(*matches, (std::vector<std::string>{root + "/a/b/x.json"}));
  // An explicit component may still go through the link.
  const auto through = GlobPattern::compile(root + "/a/b/up/*/x.json");
  ASSERT_TRUE(through.has_value());
  const auto via_link = glob_paths(*through);
  ASSERT_TRUE(via_link.has_value());
  // `up` is `a`, so `*` matches `b` there. The path keeps the link's spelling because the walk
  // does not resolve it.
  EXPECT_EQ(*via_link, (std::vector<std::string>{root + "/a/b/up/b/x.json"}));
}

TEST(GlobWalkError, MessageForTheCurrentDirectory) {
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((GlobWalkError{".", "Permission denied (os error 13)"}).message(),
            "attempting to read `.` resulted in an error: Permission denied (os error 13)");
}

// The key is worked out from the text alone: repeated slashes, `.` components and a trailing slash
// vanish. `..` stays, because after a link it need not lead back to the directory written before
// it.
TEST(PathComparisonKey, ComponentsDecideEquality) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b", "/a/b"},  {"/a//b/", "/a/b"}, {"/a/./b", "/a/b"}, {"a/b", "a/b"},
      {"./a", "a"},      {"/", "/"},         {"//", "/"},        {"/a/../b", "/a/../b"},
      {"", ""},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(path_comparison_key(path), key) << path;
  SeenFiles seen;
  // add() returns true only for a path whose key is new. Case counts, so `Y.json` is a different
  // file from `y.json`.
  EXPECT_TRUE(seen.add("/x/y.json"));
  EXPECT_FALSE(seen.add("/x//y.json"));
  EXPECT_FALSE(seen.add("/x/./y.json"));
  EXPECT_TRUE(seen.add("/x/Y.json"));
}

TEST(HasGlobCharacters, StarQuestionMarkAndBracket) {
  for (const char* text : {"*.json", "a?", "[a]", "x/]*"}) EXPECT_TRUE(has_glob_characters(text));
  // A closing bracket, braces, `!` and a backslash do not make a text a glob on their own.
  for (const char* text : {"a.json", "a]b", "{x}", "!a", "a\\b"}) {
    EXPECT_FALSE(has_glob_characters(text)) << text;
  }
}

}  // namespace
}  // namespace jolvan
