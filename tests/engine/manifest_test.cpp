// The manifest syntax, the precomplete list, the path rule and the expansion of a recursive
// removal, on real trees; what a parsed action does shows in the run log and in the files.
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "archive/update_status.hpp"
#include "engine/add_actions.hpp"
#include "engine/passes.hpp"
#include "engine/remove_actions.hpp"
#include "engine_run_fixture.hpp"

namespace engine_test {
namespace {

namespace fs = std::filesystem;

class ManifestTest : public EngineRunTest {
 protected:
  // Runs the prepare, execute and finish passes, as a successful run does.
  static void apply(const ActionList& list) {
    // ASSERT inside this helper ends only the helper; the calling test goes on after a fatal
    // failure here.
    ASSERT_EQ(prepare_pass(list), 0);
    // The plan describes the list after the prepare pass and before execution, and finish_pass
    // gets it together with the success status.
    RunPlan plan(target_base_dir(), update_state().staged_update);
    plan.describe(list);
    ASSERT_EQ(execute_pass(list), 0);
    finish_pass(list, kStatusOk, &plan);
  }
};

struct SyntaxCase {
  const char* name;
  std::string manifest;
  int status;
  // Checked only for rows whose status is 0.
  int count;         // actions in the list when the parse succeeded
  std::string line;  // a line the parse logs, or empty
};

// A relative path whose full target path is exactly `length` characters long.
std::string path_of_full_length(const std::string& base, std::size_t length) {
  // The extra 1 is the slash joining base and path: with base "/w/i" (4 characters) and length 10,
  // this gives 5 'p's, and "/w/i/ppppp" has 10 characters.
  return std::string(length - base.size() - 1, 'p');
}

TEST_F(ManifestTest, SyntaxTable) {
  const std::string base = workspace_.install_dir();
  // One less than the buffer size leaves room for the terminator, so this path parses; too_long
  // fills the whole buffer and is refused.
  const std::string fits = path_of_full_length(base, kPathBufferSize - 1);
  const std::string too_long = path_of_full_length(base, kPathBufferSize);
  // Rows show that only empty lines and lines starting with '#' are skipped, that "type" is
  // accepted only as the first non-comment line, and that a recursive removal of a missing
  // directory yields no actions.
  const SyntaxCase cases[] = {
      {"empty text", "", 0, 0, ""},
      {"comments and blank lines only", "# one\n\n\r\n#two\r\n\n", 0, 0, ""},
      {"LF line ends", "add \"a\"\nremove \"b\"\n", 0, 2, ""},
      {"CR LF line ends", "add \"a\"\r\nremove \"b\"\r\n", 0, 2, ""},
      {"no line end at the end", "add \"a\"", 0, 1, ""},
      {"blank and tab line", "add \"a\"\n \t \nremove \"b\"\n", 5, 0,
       "DoUpdate: token not found in manifest"},
      {"blank before a comment", "  # not a comment\n", 5, 0, "DoUpdate: unknown token: #"},
      {"type line first", "type \"partial\"\nadd \"a\"\n", 0, 1, "UPDATE TYPE partial"},
      {"type line after a comment", "# c\ntype \"partial\"\nadd \"a\"\n", 0, 1,
       "UPDATE TYPE partial"},
      {"type line second", "add \"a\"\ntype \"complete\"\n", 5, 0, "DoUpdate: unknown token: type"},
      {"type line without value", "type\nadd \"a\"\n", 5, 0, ""},
      {"type line with empty value", "type \"\"\n", 5, 0, ""},
      {"token of the precomplete list", "remove-cc \"a\"\n", 5, 0,
       "DoUpdate: unknown token: remove-cc"},
      {"token in another case", "Add \"a\"\n", 5, 0, "DoUpdate: unknown token: Add"},
      {"missing argument", "add\n", 5, 0, "get_valid_path: unable to determine path: "},
      {"empty argument", "add \"\"\n", 5, 0, "get_valid_path: unable to determine path: "},
      {"parent component", "add \"../x\"\n", 5, 0,
       "get_valid_path: paths must not contain '..': ../x"},
      {"two dots inside a name", "add \"a..b\"\n", 5, 0,
       "get_valid_path: paths must not contain '..': a..b"},
      {"absolute path", "add \"/etc/x\"\n", 5, 0, "get_valid_path: path must be relative: /etc/x"},
      {"full path of 1023 characters", "add \"" + fits + "\"\n", 0, 1, ""},
      {"full path of 1024 characters", "add \"" + too_long + "\"\n", 5, 0,
       "get_valid_path: path is too long: " + too_long},
      {"path of 2000 characters", "remove \"" + std::string(2000, 'x') + "\"\n", 5, 0, ""},
      {"several blanks before the argument", "add  \t \"a\"\n", 0, 1, ""},
      {"directory path without slash", "rmdir \"d\"\n", 5, 0,
       "get_valid_path: directory paths must have a trailing forward slash: d"},
      {"directory path", "rmdir \"d/\"\n", 0, 1, ""},
      {"recursive removal without slash", "rmrfdir \"d\"\n", 5, 0, ""},
      {"recursive removal without path", "rmrfdir\n", 5, 0, ""},
      {"recursive removal of a missing directory", "rmrfdir \"missing/\"\n", 0, 0, ""},
      {"patch", "patch \"p.patch\" \"a\"\n", 0, 1, ""},
      {"patch arguments without separator", "patch \"p.patch\"\"a\"\n", 5, 0, ""},
      {"patch without file", "patch \"p.patch\"\n", 5, 0, ""},
      {"patch name cut short", "patch \"p.patch\n", 5, 0, ""},
      {"patch of an absolute path", "patch \"p.patch\" \"/a\"\n", 5, 0, ""},
      {"add-if", "add-if \"t\" \"a\"\n", 0, 1, ""},
      {"add-if with absolute test path", "add-if \"/t\" \"a\"\n", 5, 0, ""},
      {"add-if-not with parent test path", "add-if-not \"../t\" \"a\"\n", 5, 0, ""},
      {"add-if-not without file", "add-if-not \"t\"\n", 5, 0, ""},
      {"patch-if", "patch-if \"t\" \"p.patch\" \"a\"\n", 0, 1, ""},
      {"patch-if without test path", "patch-if\n", 5, 0, ""},
      {"patch-if with parent file path", "patch-if \"t\" \"p.patch\" \"x/../a\"\n", 5, 0, ""},
      {"failure after good lines", "add \"a\"\nadd \"b\"\nbogus \"c\"\n", 5, 0,
       "DoUpdate: unknown token: bogus"},
  };
  // Each row opens the log before parsing and closes it after checking, so the expected line is
  // looked up while the log is open.
  for (const SyntaxCase& test : cases) {
    SCOPED_TRACE(test.name);
    log_open(workspace_.patch_dir().c_str(), "update.log");
    ParsedManifest parsed(test.manifest);
    EXPECT_EQ(parsed.status, test.status);
    if (test.status == 0) {
      EXPECT_EQ(parsed.list.count, test.count);
    }
    // An empty line field means the row does not check the log.
    if (!test.line.empty()) {
      EXPECT_TRUE(has_line(log_lines(), test.line));
    }
    EXPECT_EQ(log_close(), kStatusOk);
  }
}

// A good first line does not save the manifest: one bad path fails the whole parse, including
// "a/../../x", whose ".." sits mid-path.
TEST_F(ManifestTest, ManifestMentionsNothingOutsideTheInstallation) {
  // Refused while parsing, so no action of the manifest is ever prepared: the file that the
  // first line would remove stays.
  update_test::make_tree(workspace_.install_dir(), {file_entry("keep", "k")});
  for (const char* bad : {"../x", "/etc/x", "a/../../x"}) {
    ParsedManifest parsed("remove \"keep\"\nadd \"" + std::string(bad) + "\"\n");
    EXPECT_EQ(parsed.status, kStatusParseError) << bad;
  }
  EXPECT_EQ(update_test::read_optional(install("keep")), "k");
}

// The installation's precomplete list mixes CRLF and LF, a comment and a remove-cc line. Only
// "remove" and "rmdir" become actions, so the count is 3 with the manifest's add last.
TEST_F(ManifestTest, CompleteTypePutsThePrecompleteRemovalsFirst) {
  update_test::make_tree(workspace_.install_dir(),
                         {file_entry("precomplete",
                                     "remove \"old\"\r\nremove-cc \"cc\"\n"
                                     "# comment\nrmdir \"olddir/\"\n"),
                          file_entry("old", "o"), dir_entry("olddir")});
  ParsedManifest parsed("type \"complete\"\nadd \"new\"\n");
  ASSERT_EQ(parsed.status, 0);
  ASSERT_EQ(parsed.list.count, 3);
  Action* first = parsed.list.head;
  EXPECT_NE(dynamic_cast<RemoveFileAction*>(first), nullptr);
  EXPECT_NE(dynamic_cast<RemoveDirAction*>(first->next), nullptr);
  EXPECT_NE(dynamic_cast<AddFileAction*>(first->next->next), nullptr);
  EXPECT_EQ(parsed.list.tail, first->next->next);
  EXPECT_TRUE(has_line(log_lines(), "UPDATE TYPE complete"));
}

// A missing list still parses, with an error logged and only the manifest's add. Inside the list,
// blank lines, add and type fail the whole parse.
TEST_F(ManifestTest, PrecompleteListTable) {
  struct Case {
    const char* name;
    const char* precomplete;  // null: no list in the installation
    int status;
    int count;
    const char* line;
  };
  const Case cases[] = {
      {"missing list", nullptr, 0, 1,
       "AddPreCompleteActions: error getting contents of precomplete manifest"},
      {"empty list", "", 0, 1, nullptr},
      {"removals", "remove \"a\"\nrmdir \"d/\"\nremove-cc \"x\"\n", 0, 3, nullptr},
      {"blank line", "remove \"a\"\n \n", 5, 0,
       "AddPreCompleteActions: token not found in manifest"},
      {"add is unknown there", "add \"a\"\n", 5, 0, "AddPreCompleteActions: unknown token: add"},
      {"type is unknown there", "type \"complete\"\n", 5, 0,
       "AddPreCompleteActions: unknown token: type"},
      {"bad path", "remove \"../a\"\n", 5, 0, "get_valid_path: paths must not contain '..': ../a"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    log_open(workspace_.patch_dir().c_str(), "update.log");
    // Removes the previous row's list so that a null row really has none.
    fs::remove(install("precomplete"));
    if (test.precomplete != nullptr)
      update_test::write_bytes(install("precomplete"), test.precomplete);
    ParsedManifest parsed("type \"complete\"\nadd \"new\"\n");
    EXPECT_EQ(parsed.status, test.status);
    if (test.status == 0) {
      EXPECT_EQ(parsed.list.count, test.count);
    }
    if (test.line != nullptr) {
      EXPECT_TRUE(has_line(log_lines(), test.line));
    }
    EXPECT_EQ(log_close(), kStatusOk);
  }
}

// In a staged update the working copy's list, with two removals, is used: 3 actions, where the
// installation's list would give 2.
TEST_F(ManifestTest, PrecompleteListOfAStagedUpdateIsTheWorkingCopys) {
  set_state(true);
  update_test::write_bytes(install("precomplete"), "remove \"a\"\n");
  update_test::write_bytes(work("precomplete"), "remove \"a\"\nremove \"b\"\n");
  ParsedManifest parsed("type \"complete\"\nadd \"new\"\n");
  ASSERT_EQ(parsed.status, 0);
  EXPECT_EQ(parsed.list.count, 3);
}

// The tree holds a read-only file, an empty directory and a link pointing outside. Removal must
// take the link itself, leaving its target and mode untouched.
TEST_F(ManifestTest, RecursiveRemovalTakesTheTreeApartContentsFirstWithoutFollowingLinks) {
  update_test::make_tree(workspace_.path("outside"), {file_entry("target", "t", 0444)});
  update_test::make_tree(
      workspace_.install_dir(),
      {file_entry("d/a", "a"), file_entry("d/sub/b", "b", 0444), dir_entry("d/sub/empty"),
       symlink_entry("d/sub/link", workspace_.path("outside/target")), file_entry("keep", "k")});
  ParsedManifest parsed("rmrfdir \"d/\"\n");
  ASSERT_EQ(parsed.status, 0);
  // Files a, b and link, plus directories d/sub/empty, d/sub and d.
  EXPECT_EQ(parsed.list.count, 6);  // three files and links, three directories
  apply(parsed.list);

  EXPECT_EQ(update_test::snapshot_tree(workspace_.install_dir()),
            update_test::expected_tree({file_entry("keep", "k")}));
  EXPECT_EQ(update_test::snapshot_tree(workspace_.path("outside")),
            update_test::expected_tree({file_entry("target", "t", 0444)}));

  // Every directory's removal comes after the removals of what it holds.
  std::vector<std::string> lines = log_lines();
  // Returns the line's index; a missing line fails the check and yields lines.size().
  auto position = [&](const std::string& line) {
    auto found = std::find(lines.begin(), lines.end(), line);
    EXPECT_NE(found, lines.end()) << line;
    return found - lines.begin();
  };
  EXPECT_LT(position("PREPARE REMOVEFILE d/sub/b"), position("PREPARE REMOVEDIR d/sub/"));
  EXPECT_LT(position("PREPARE REMOVEFILE d/sub/link"), position("PREPARE REMOVEDIR d/sub/"));
  EXPECT_LT(position("PREPARE REMOVEDIR d/sub/empty/"), position("PREPARE REMOVEDIR d/sub/"));
  EXPECT_LT(position("PREPARE REMOVEDIR d/sub/"), position("PREPARE REMOVEDIR d/"));
  // Searching from the end finds the last prepared action, which must be the top directory d/.
  auto last_prepare = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& line) {
    return line.rfind("PREPARE ", 0) == 0;
  });
  ASSERT_NE(last_prepare, lines.rend());
  EXPECT_EQ(*last_prepare, "PREPARE REMOVEDIR d/");
}

// The working copy holds two files, so 3 actions come from it and not from the installation's
// single file; only the working copy loses d.
TEST_F(ManifestTest, RecursiveRemovalInAStagedUpdateWorksOnTheWorkingCopy) {
  set_state(true);
  update_test::make_tree(workspace_.install_dir(), {file_entry("d/a", "a")});
  update_test::make_tree(work_dir(), {file_entry("d/a", "a"), file_entry("d/b", "b")});
  ParsedManifest parsed("rmrfdir \"d/\"\n");
  ASSERT_EQ(parsed.status, 0);
  EXPECT_EQ(parsed.list.count, 3);
  apply(parsed.list);
  EXPECT_FALSE(fs::exists(work("d")));
  EXPECT_EQ(update_test::read_optional(install("d/a")), "a");
}

// The embedded NUL shows the whole file is read, not text up to the first NUL, and a terminator
// follows the last byte.
TEST_F(ManifestTest, GetManifestContentsReadsTheWholeFile) {
  const std::string text = std::string("add \"a\"\n") + '\0' + "tail";
  update_test::write_bytes(work("m"), text);
  std::unique_ptr<char[]> read = GetManifestContents(work("m").c_str());
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(read.get(), text.size()), text);
  EXPECT_EQ(read[text.size()], '\0');

  // An empty file still gives a buffer, holding just the terminator.
  update_test::write_bytes(work("empty"), "");
  read = GetManifestContents(work("empty").c_str());
  ASSERT_TRUE(read);
  EXPECT_EQ(read[0], '\0');

  // A missing file yields no buffer and logs the path it tried.
  EXPECT_FALSE(GetManifestContents(work("missing").c_str()));
  EXPECT_TRUE(has_line(log_lines(),
                       "GetManifestContents: error opening manifest file: " + work("missing")));
}

}  // namespace
}  // namespace engine_test
