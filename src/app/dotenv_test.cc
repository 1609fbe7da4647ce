/*
 * Checks how settings text becomes name/value pairs and how those pairs reach the process
 * environment. A table sends each input through ParseDotenv and compares the pairs or the exact
 * error text, with no file involved. The fixture-based tests write a file in a temporary
 * directory, run LoadDotenv on it and read the variables back with getenv. The environment is
 * shared by the whole process, so each test that sets variables has to remove them again, or a
 * later test would find them already present.
 */
#include "app/dotenv.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tf {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using std::string_literals::operator""s;

// A non-empty `error` selects the failure check and `want` is then ignored, so a case expecting
// failure must give its text. An `input` written as a plain literal ends at its first NUL.
struct ParseCase {
  const char* what;
  std::string input;
  Pairs want;         // expected pairs when `error` is empty
  std::string error;  // expected error text, empty for success
};

TEST(ParseDotenvTest, Table) {
  // Some results need two steps to follow. In "double quotes expand", `\\$A` is first unescaped to
  // `\$A`, which expansion then takes for an escaped dollar, giving the text `$A` and not a
  // backslash before x. After a closing quote parsing goes on in the same line: in `A="x"y` the y
  // is a last statement without separator, read under an empty name and dropped, while a line end
  // behind the y is an unexpected character in a name.
  const ParseCase cases[] = {
      // Names and separators.
      {"plain lines",
       "A=1\nB=two words\n",
       {{"A", "1"}, {"B", "two words"}},
       ""},
      {"export prefix",
       "export DBSTRING=host=db\n",
       {{"DBSTRING", "host=db"}},
       ""},
      {"export with several blanks", "export\t \u00A0A=1", {{"A", "1"}}, ""},
      {"export glued to the name", "exportA=1\n", {{"exportA", "1"}}, ""},
      {"colon separator",
       "DBSTRING: host=/tmp dbname=x\n",
       {{"DBSTRING", "host=/tmp dbname=x"}},
       ""},
      {"first separator wins",
       "A:b=c\nD=e:f\n",
       {{"A", "b=c"}, {"D", "e:f"}},
       ""},
      {"name characters", "a.b_C9=v\n", {{"a.b_C9", "v"}}, ""},
      {"blanks inside and around the name",
       "  A B \t= v \n",
       {{"A B", "v"}},
       ""},
      {"blank U+00A0 ends no name", "A\u00A0=1\n", {{"A", "1"}}, ""},
      {"unicode space before a statement",
       "\u2003\u3000\n\tA=1\n",
       {{"A", "1"}},
       ""},
      {"empty name is dropped", "=x\nA=1\n", {{"A", "1"}}, ""},
      {"last statement without separator", "A=1\nJUNK", {{"A", "1"}}, ""},
      {"last bare export", "A=1\nexport", {{"A", "1"}}, ""},

      // Comments and unquoted values.
      {"comment lines", "# head\n  # indented\nA=1\n#tail", {{"A", "1"}}, ""},
      {"comment after blank", "A=1 # note\n", {{"A", "1"}}, ""},
      {"hash without blank", "A=1#note\n", {{"A", "1#note"}}, ""},
      {"last blank hash starts the comment",
       "A=a # b # c\nB=a#b #c\n",
       {{"A", "a # b"}, {"B", "a#b"}},
       ""},
      {"tab and U+00A0 before hash",
       "A=1\t#c\nB=2\u00A0#c\n",
       {{"A", "1"}, {"B", "2"}},
       ""},
      {"hash opening the value", "A= #x\n", {{"A", "#x"}}, ""},
      {"value trimmed of blanks only",
       "A=\u00A0 x y\u0085\t\nB=x\u2003\n",
       {{"A", "x y"}, {"B", "x\u2003"}},
       ""},
      {"no escapes unquoted", R"(A=a\nb\"c)", {{"A", R"(a\nb\"c)"}}, ""},
      {"empty values", "A=\nB=   \nC=", {{"A", ""}, {"B", ""}, {"C", ""}}, ""},
      {"lone CR ends a value", "A=1\rB=2", {{"A", "1"}, {"B", "2"}}, ""},

      // Single quotes.
      {"single quotes literal",
       "X=1\nA='x $X ${X} \\n # y'  # c\n",
       {{"X", "1"}, {"A", R"(x $X ${X} \n # y)"}},
       ""},
      {"single quotes span lines", "A='l1\nl2'\n", {{"A", "l1\nl2"}}, ""},
      {"backslash quote does not close",
       R"(A='it\'s')",
       {{"A", R"(it\'s)"}},
       ""},

      // Double quotes.
      {"double quote escapes",
       R"(A="l1\nl2\r\t\\ \q")",
       {{"A", "l1\nl2\rt\\ q"}},
       ""},
      {"escaped quotes inside",
       R"(A="say \"hi\" ok")",
       {{"A", R"(say "hi" ok)"}},
       ""},
      {"quote before the closing one is stripped",
       R"(A="say \"hi\"")",
       {{"A", R"(say "hi\)"}},
       ""},
      {"double quotes span lines", "A=\"l1\nl2\"\n", {{"A", "l1\nl2"}}, ""},
      {"double quotes expand",
       "A=x\nB=\"${A}-$A # \\$A \\\\$A\"\n",
       {{"A", "x"}, {"B", "x-x # $A $A"}},
       ""},
      {"empty quotes", "A=\"\"\nB=''\n", {{"A", ""}, {"B", ""}}, ""},
      {"parsing resumes after the quote",
       "A=\"x\"  # c\nB='y'C=z\n",
       {{"A", "x"}, {"B", "y"}, {"C", "z"}},
       ""},
      {"word after the quote at the end", "A=\"x\"y", {{"A", "x"}}, ""},

      // Expansion.
      {"braced and bare references",
       "A=x\nB=${A}y\nC=$A$B\n",
       {{"A", "x"}, {"B", "xy"}, {"C", "xxy"}},
       ""},
      {"environment not consulted",
       "B=${HOME}\nC=$PATH\n",
       {{"B", ""}, {"C", ""}},
       ""},
      {"only earlier statements count",
       "A=1\nB=$A$C\nA=2\nC=3\nD=$A$C\n",
       {{"A", "1"}, {"B", "1"}, {"A", "2"}, {"C", "3"}, {"D", "23"}},
       ""},
      {"self reference", "A=$A.\n", {{"A", "."}}, ""},
      {"escaped dollar unquoted",
       "A=x\nB=\\$A \\${A}\n",
       {{"A", "x"}, {"B", "$A ${A}"}},
       ""},
      {"dollar left alone",
       "A=x\nB=$a $ ${a} ${A ${} $\n",
       {{"A", "x"}, {"B", "$a $ ${a} ${A ${} $"}},
       ""},
      {"reference ends at other characters",
       "A=x\nB=$A.$A-$Ab\n",
       {{"A", "x"}, {"B", "x.x-xb"}},
       ""},
      {"longest reference name",
       "A=x\nB=$AB|${A}B\n",
       {{"A", "x"}, {"B", "|xB"}},
       ""},

      // Line ends and duplicates.
      {"CRLF",
       "A=1\r\nB=\"x\r\ny\"\r\nC='p\r\nq'\r\n",
       {{"A", "1"}, {"B", "x\ny"}, {"C", "p\nq"}},
       ""},
      {"later duplicate kept last", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}, ""},

      // Errors.
      {"dash in name",
       "MY-NAME=1\n",
       {},
       R"(unexpected character "-" in variable name near "MY-NAME=1\n")"},
      {"error text starts behind export",
       "A=1\nexport  B-C=2\nD=3",
       {},
       R"(unexpected character "-" in variable name near "B-C=2\nD=3")"},
      {"line without separator",
       "A=1\nNOSEP\nB=2\n",
       {},
       R"(unexpected character "\n" in variable name near "NOSEP\nB=2\n")"},
      {"export then line end",
       "export\nA=1",
       {},
       R"(unexpected character "\n" in variable name near "export\nA=1")"},
      {"quote in name",
       "\"A\"=1",
       {},
       R"(unexpected character "\"" in variable name near "\"A\"=1")"},
      {"non-ASCII letter in name",
       "\u00C9=1",
       {},
       "unexpected character \"\u00C9\" in variable name near \"\u00C9=1\""},
      {"invalid byte in name",
       "A\xff=1",
       {},
       R"(unexpected character "\xff" in variable name near "A\xff=1")"},
      {"word after the quote before a line end",
       "A=\"x\"y\nB=1",
       {},
       R"(unexpected character "\n" in variable name near "y\nB=1")"},
      {"export and blanks at the end",
       "A=1\nexport \t",
       {},
       "zero length string"},
      {"unterminated double quote",
       "A=1\nB=\"abc\ndef\n",
       {},
       "unterminated quoted value \"abc"},
      {"unterminated single quote at the end",
       "A='abc",
       {},
       "unterminated quoted value 'abc"},
      {"escaped quote cannot close",
       "A=\"abc\\\"\nB=1\n",
       {},
       "unterminated quoted value \"abc\\\""},
      {"unterminated with empty name",
       "=\"a b\r\nc",
       {},
       "unterminated quoted value \"a b"},
  };
  for (const ParseCase& c : cases) {
    // Names the case in failure output, since all cases fail at the same source lines.
    SCOPED_TRACE(c.what);
    Result<Pairs> got = ParseDotenv(c.input);
    if (c.error.empty()) {
      // Guards the dereference below. A failed ASSERT returns from the test, so later cases do not
      // run, whereas a failed EXPECT lets the loop go on.
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // The full text is compared, which also fixes the quoting of the offending character and
      // where the "near" excerpt starts.
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(ParseDotenvTest, IgnoresVariablesOfTheEnvironment) {
  // With the variable really set, a parser that consulted the environment would yield
  // `outer|outer`.
  ASSERT_EQ(::setenv("TF_DOTENV_OUTER", "outer", 1), 0);
  Result<Pairs> got = ParseDotenv("A=${TF_DOTENV_OUTER}|$TF_DOTENV_OUTER\n");
  ::unsetenv("TF_DOTENV_OUTER");
  // Checked only after the unsetenv above, because a failed ASSERT returns at once and would leave
  // the variable set for later tests.
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // Both the braced and the bare reference are unknown to the file and expand to nothing, so only
  // the separator remains.
  EXPECT_EQ(*got, (Pairs{{"A", "|"}}));
}

class LoadDotenvTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable string.
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "dotenv_test.XXXXXX")
            .string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Assigned only once the directory exists; after a failed mkdtemp, TearDown sees an empty path
    // and not the unexpanded template.
    dir_ = tmpl;
    // A variable inherited from the calling shell would count as present, and LoadDotenv would
    // then keep it over the file's value.
    for (const char* name : kNames) ::unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kNames) ::unsetenv(name);
    // The error_code overload does not throw, so a failed clean-up does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Write(const std::string& content) {
    const std::string path = (dir_ / ".env").string();
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before the path is returned. Binary mode keeps `\r\n` as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Keeps an absent variable (nullopt) apart from one set to the empty string, and copies the
  // value because a later setenv may invalidate getenv's pointer.
  static std::optional<std::string> Env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }

  // Add any variable a new fixture test sets or loads here, as SetUp and TearDown clear just these
  // names.
  static constexpr const char* kNames[] = {
      "TF_DOTENV_SET", "TF_DOTENV_EMPTY", "TF_DOTENV_NEW",   "TF_DOTENV_DUP",
      "TF_DOTENV_REF", "TF_DOTENV_NUL",   "TF_DOTENV_BEFORE"};
  std::filesystem::path dir_;
};

TEST_F(LoadDotenvTest, MissingFileNamesThePath) {
  const std::string path = (dir_ / ".env").string();
  Status got = LoadDotenv(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            "open " + path + ": No such file or directory");
}

// On Linux a directory can be opened for reading and only the read fails, so this reaches the
// "read" form of the message, the missing file the "open" form.
TEST_F(LoadDotenvTest, DirectoryIsUnreadable) {
  Status got = LoadDotenv(dir_.string());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "read " + dir_.string() + ": Is a directory");
}

TEST_F(LoadDotenvTest, EnvironmentWinsOverFile) {
  ASSERT_EQ(::setenv("TF_DOTENV_SET", "env", 1), 0);
  ASSERT_EQ(::setenv("TF_DOTENV_EMPTY", "", 1), 0);
  // The `s` suffix covers the whole joined literal and keeps its length. Without it the text would
  // stop at the NUL, and TF_DOTENV_NUL would be set to `a` instead of being skipped.
  const std::string path = Write(
      "TF_DOTENV_SET=file\n"
      "TF_DOTENV_EMPTY=file\n"
      "TF_DOTENV_NEW=file\n"
      "TF_DOTENV_DUP=first\n"
      "TF_DOTENV_DUP=second\n"
      "TF_DOTENV_REF=${TF_DOTENV_SET}\n"
      "TF_DOTENV_NUL=a\0b\n"s);
  // A value that cannot be represented is passed over without making the load fail.
  ASSERT_TRUE(LoadDotenv(path).has_value());

  const struct {
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"TF_DOTENV_SET", "env"},         // present: kept
      {"TF_DOTENV_EMPTY", ""},          // present though empty: kept
      {"TF_DOTENV_NEW", "file"},        // absent: set
      {"TF_DOTENV_DUP", "second"},      // the later value wins
      {"TF_DOTENV_REF", "file"},        // expanded from the file's value
      {"TF_DOTENV_NUL", std::nullopt},  // not representable: skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Env(c.name), c.want);
  }
}

TEST_F(LoadDotenvTest, SyntaxErrorSetsNothing) {
  // The valid statement comes first on purpose: it shows that the whole text is parsed before the
  // first variable is set.
  const std::string path = Write("TF_DOTENV_BEFORE=1\r\nBAD-NAME=2\r\n");
  Status got = LoadDotenv(path);
  ASSERT_FALSE(got.has_value());
  // The excerpt ends in `\n` although the file has `\r\n`, since line ends are normalized before
  // parsing.
  EXPECT_EQ(got.error().message,
            R"(unexpected character "-" in variable name near "BAD-NAME=2\n")");
  EXPECT_EQ(Env("TF_DOTENV_BEFORE"), std::nullopt);
}

}  // namespace
}  // namespace tf
