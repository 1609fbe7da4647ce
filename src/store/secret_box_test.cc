/*
 * Tests sealing, opening and key loading through the public interface of SecretBox. Round trips
 * show that Open undoes Seal, while fixed stored values pin the format itself, which a round trip
 * could not do if both sides changed together. Table-driven cases then cover refused keys and
 * values with their exact error texts. The tests on the environment use a fixture that saves the
 * two key variables and puts them back, because they belong to the whole process and would
 * otherwise leak into other tests.
 */
#include "store/secret_box.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tf::store {
namespace {

// base64 of 32 zero bytes, and of 32 bytes 0x01..0x20.
constexpr std::string_view kZeroKey =
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
// The environment tests use this key, not the zero one: a key array left at its initial zeros
// would fail to open what they sealed.
constexpr std::string_view kOtherKey =
    "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

// Returns null on failure because ASSERT macros work only in functions returning void. Callers
// therefore follow up with their own ASSERT_NE before using the box.
std::shared_ptr<const SecretBox> MustBox(std::string_view key) {
  auto box = SecretBox::FromBase64Key(key);
  EXPECT_TRUE(box.has_value()) << box.error().message;
  return box ? *box : nullptr;
}

// The length of the base64 text of n bytes.
std::size_t Base64Length(std::size_t n) { return (n + 2) / 3 * 4; }

TEST(SecretBoxTest, SealThenOpenGivesThePlainTextBack) {
  auto box = MustBox(kZeroKey);
  ASSERT_NE(box, nullptr);
  // The explicit length 10 keeps the NUL and what follows it; without it the string would end
  // after "nul". The next case mixes multi-byte UTF-8 with a byte that is not valid UTF-8, since
  // secrets are handled as bytes.
  const std::string cases[] = {
      "",
      "s3cret",
      std::string("nul\0inside", 10),
      "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC and \xFF invalid",
      std::string(1000, 'x'),
  };
  for (const std::string& plain : cases) {
    // Cut to 20 bytes so that the case of 1000 characters does not flood a failure report.
    SCOPED_TRACE(plain.substr(0, 20));
    auto sealed = box->Seal(plain, "acme");
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message;
    EXPECT_TRUE(SecretBox::IsSealed(*sealed));
    EXPECT_TRUE(sealed->starts_with("tfsec:v2:")) << *sealed;
    // For "s3cret" the box encodes 12 + 6 + 16 = 34 bytes, which give (34 + 2) / 3 * 4 = 48
    // characters, and the marker's 9 make 57.
    EXPECT_EQ(sealed->size(),
              SecretBox::kPrefix.size() + Base64Length(12 + plain.size() + 16));
    // Searching for an empty string matches at position 0, so the empty case would fail this check
    // for no reason.
    if (!plain.empty()) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    auto opened = box->Open(*sealed, "acme");
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(*opened, plain);
  }
}

TEST(SecretBoxTest, EverySealUsesAFreshNonce) {
  auto box = MustBox(kZeroKey);
  ASSERT_NE(box, nullptr);
  auto first = box->Seal("same secret", "acme");
  auto second = box->Seal("same secret", "acme");
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Key, text and name are the same in both calls, so only the nonce can make the results differ.
  EXPECT_NE(*first, *second);
}

// Published AES-256-GCM vectors (all-zero key and 96-bit IV) in the stored
// form prove the cipher, the layout nonce||ciphertext||tag and the encoding.
// Values of earlier releases carry no associated data: they open whatever
// the name.
TEST(SecretBoxTest, OpensKnownAnswerVectors) {
  auto box = MustBox(kZeroKey);
  ASSERT_NE(box, nullptr);
  struct Case {
    std::string stored;
    std::string plain;
  } cases[] = {
      {"tfsec:v1:AAAAAAAAAAAAAAAAUw+K+8dFNrmpY7TxxMtziw==", ""},
      {"tfsec:v1:AAAAAAAAAAAAAAAAzqdAPU1ga24HTsXTuvOdGNDRyKeZmWvwJluYtdSKuRk=",
       std::string(16, '\0')},
  };
  for (const Case& c : cases) {
    // Open leaves the name out for this marker, so an empty name and two different ones must all
    // succeed. Passing a nonempty one on as associated data would make the tag check fail.
    for (std::string_view name : {"", "acme", "other"}) {
      SCOPED_TRACE(c.stored + " for " + std::string(name));
      auto opened = box->Open(c.stored, name);
      ASSERT_TRUE(opened.has_value()) << opened.error().message;
      EXPECT_EQ(*opened, c.plain);
    }
  }
}

// The bound form under the all-zero key and nonce with the associated data
// "acme", as another AES-GCM implementation computes it: the name is the
// associated data, as it is, and nothing else is.
TEST(SecretBoxTest, OpensKnownBoundVectorsForTheirNameOnly) {
  auto box = MustBox(kZeroKey);
  ASSERT_NE(box, nullptr);
  struct Case {
    std::string stored;
    std::string plain;
  } cases[] = {
      {"tfsec:v2:AAAAAAAAAAAAAAAAxviq899X798+lkO1R3pBXg==", ""},
      {"tfsec:v2:AAAAAAAAAAAAAAAAvZQjTygUmH3Y9Zj92n5lTwR9esZsiw==", "s3cret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    auto opened = box->Open(c.stored, "acme");
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(*opened, c.plain);
    // Near misses show that the name is compared byte for byte, with no trimming, case folding or
    // prefix match. The empty name makes Open skip the associated data altogether, which must not
    // open a bound value either.
    for (std::string_view other : {"", "Acme", "acme ", "acm"}) {
      SCOPED_TRACE(other);
      EXPECT_FALSE(box->Open(c.stored, other).has_value());
    }
  }
}

// Two upstreams' sealed secrets swapped between their rows open for
// neither.
TEST(SecretBoxTest, SwappedSecretsDoNotOpen) {
  auto box = MustBox(kZeroKey);
  ASSERT_NE(box, nullptr);
  // One box seals both, so the key is the same and only the name can make the crossed pairs fail.
  auto of_a = box->Seal("secret of a", "a");
  auto of_b = box->Seal("secret of b", "b");
  ASSERT_TRUE(of_a.has_value() && of_b.has_value());
  struct Case {
    std::string stored;
    std::string name;
    std::optional<std::string> plain;  // nullopt: refused
  } cases[] = {
      {*of_a, "a", "secret of a"},
      {*of_b, "b", "secret of b"},
      {*of_a, "b", std::nullopt},
      {*of_b, "a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.stored);
    auto opened = box->Open(c.stored, c.name);
    if (c.plain) {
      ASSERT_TRUE(opened.has_value()) << opened.error().message;
      EXPECT_EQ(*opened, *c.plain);
    } else {
      ASSERT_FALSE(opened.has_value()) << *opened;
      // The exact text shows that the refusal comes from the tag check and not from an earlier
      // one, such as that of the marker or the length.
      EXPECT_EQ(
          opened.error().message,
          "sealed secret failed authentication (wrong key or altered value)");
    }
  }
}

TEST(SecretBoxTest, RejectsWrongKeyTamperingAndMalformedValues) {
  auto box = MustBox(kZeroKey);
  auto other = MustBox(kOtherKey);
  ASSERT_NE(box, nullptr);
  ASSERT_NE(other, nullptr);
  auto sealed = box->Seal("the secret", "acme");
  ASSERT_TRUE(sealed.has_value());
  // Without its marker the same body can be put behind other markers, which tests the effect of
  // the marker alone.
  const std::string body = sealed->substr(SecretBox::kPrefix.size());

  // Another key, another name and altered bytes share one text, because a failed tag does not tell
  // which of them was the cause.
  const std::string kAuth =
      "sealed secret failed authentication (wrong key or altered value)";
  struct Case {
    std::string name;
    // Not owned: `box` and `other` above must outlive the cases.
    const SecretBox* box;
    std::string stored;
    std::string error;
    // Only the rows "other name" and "no name" set this; the others are opened for the name used
    // in sealing, so that their failure has another cause.
    std::string upstream = "acme";  // the name it is opened for
  };
  // The "bad base64" row replaces three digits by three asterisks, so the length stays right and
  // only the characters are wrong. The "unpadded" row drops one digit, which leaves 51 characters,
  // not a multiple of four.
  std::vector<Case> cases = {
      {"other key", other.get(), *sealed, kAuth},
      {"plain text", box.get(), "the secret", "value is not a sealed secret"},
      {"other version", box.get(), "tfsec:v3:" + body,
       "value is not a sealed secret"},
      {"other name", box.get(), *sealed, kAuth, "Acme"},
      {"no name", box.get(), *sealed, kAuth, ""},
      // The bound form read as one of an earlier release lacks its name.
      {"unbound marker", box.get(), "tfsec:v1:" + body, kAuth},
      {"bad base64", box.get(), "tfsec:v1:***" + body.substr(3),
       "sealed secret is not valid base64"},
      {"unpadded", box.get(), "tfsec:v1:" + body.substr(1),
       "sealed secret is not valid base64"},
      {"too short", box.get(), "tfsec:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
       "sealed secret has an invalid length"},
  };
  // Changing any one base64 digit alters the nonce, the ciphertext or the
  // tag; each must be caught. The last digits before padding may only carry
  // padding bits, so digits are swapped for ones that differ in high bits.
  const std::size_t data_digits =
      body.find('=') == std::string::npos ? body.size() : body.find('=');
  // "the secret" has 10 bytes, so the body encodes 38 bytes as 52 characters with one '=' at the
  // end. That makes data_digits 51, and the loop alters digits 0 to 49; digit 50 is the one that
  // carries padding bits.
  for (std::size_t i = 0; i + 1 < data_digits; ++i) {
    std::string altered = body;
    // 'A' stands for 0 and 'g' for 32, so an 'A' changes in its top bit, and any other digit,
    // being nonzero, changes when it becomes 'A'.
    altered[i] = altered[i] == 'A' ? 'g' : 'A';
    cases.push_back({"digit " + std::to_string(i), box.get(),
                     "tfsec:v2:" + altered, kAuth});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = c.box->Open(c.stored, c.upstream);
    ASSERT_FALSE(opened.has_value()) << *opened;
    EXPECT_EQ(opened.error().message, c.error);
  }
}

// Covers lengths on both sides of 32 and the strictness of the decoder: missing padding, a leading
// space and a trailing line feed are refused. FromBase64Key does not trim; dropping one line feed
// is left to FromEnvironment and its key file.
TEST(SecretBoxTest, KeyMustBeBase64OfThirtyTwoBytes) {
  struct Case {
    std::string key;
    std::optional<std::string> error;  // nullopt: accepted
  } cases[] = {
      {std::string(kZeroKey), std::nullopt},
      {std::string(kOtherKey), std::nullopt},
      {"", "secret key must be 32 bytes, got 0"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",
       "secret key must be 32 bytes, got 31"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",
       "secret key must be 32 bytes, got 34"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
       "secret key is not valid base64"},
      {" AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
       "secret key is not valid base64"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n",
       "secret key is not valid base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto box = SecretBox::FromBase64Key(c.key);
    if (!c.error) {
      ASSERT_TRUE(box.has_value()) << box.error().message;
      // A successful Result can still hold a null pointer, as FromEnvironment shows when no key is
      // set, so success alone is not enough here.
      EXPECT_NE(*box, nullptr);
    } else {
      ASSERT_FALSE(box.has_value());
      EXPECT_EQ(box.error().message, *c.error);
    }
  }
}

// The colon after the version belongs to the marker, case counts, and the marker must stand at the
// very start. What follows it is not looked at, so "tfsec:v1:" alone counts as sealed although
// Open would refuse it.
TEST(SecretBoxTest, IsSealedLooksAtThePrefixOnly) {
  struct Case {
    std::string value;
    bool sealed;
  } cases[] = {
      {"tfsec:v1:", true},
      {"tfsec:v1:anything", true},
      {"tfsec:v2:", true},
      {"tfsec:v2:anything", true},
      {"tfsec:v1", false},
      {"tfsec:v2", false},
      {"tfsec:v3:abc", false},
      {"TFSEC:v1:abc", false},
      {" tfsec:v1:abc", false},
      {"plain-secret", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(SecretBox::IsSealed(c.value), c.sealed);
    // Both markers are 9 characters long, so one substr serves for either.
    EXPECT_EQ(SecretBox::MarkerOf(c.value),
              c.sealed ? c.value.substr(0, 9) : "");
  }
}

// Saves both key variables before a test and puts them back afterwards, and owns a temporary
// directory for key files. The directory is made on the first call of File and removed in
// TearDown.
class SecretBoxEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because a later setenv may invalidate the pointer from getenv.
    if (const char* v = std::getenv("UPSTREAM_SECRET_KEY")) saved_ = v;
    if (const char* v = std::getenv("UPSTREAM_SECRET_KEY_FILE")) {
      saved_file_ = v;
    }
    // Cleared because the test of the plain variable does not touch this one, and having both set
    // is an error. UPSTREAM_SECRET_KEY needs no clearing here: both tests set or unset it for each
    // case.
    unsetenv("UPSTREAM_SECRET_KEY_FILE");
  }
  void TearDown() override {
    Restore("UPSTREAM_SECRET_KEY", saved_);
    Restore("UPSTREAM_SECRET_KEY_FILE", saved_file_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Keeps unset apart from set to an empty string. The file test also uses it to apply the value
  // of a case.
  static void Restore(const char* name,
                      const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // A file of the test's own holding `text`.
  std::string File(const std::string& name, const std::string& text) {
    // Later calls reuse the directory, so all files of one test go away together.
    if (dir_.empty()) {
      // mkdtemp replaces the X characters in place, so this must be a writable array, and it holds
      // the real path afterwards.
      char tmpl[] = "/tmp/secret-box-test.XXXXXX";
      EXPECT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
    }
    const std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned. Binary mode keeps the line feeds as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::optional<std::string> saved_;
  std::optional<std::string> saved_file_;
  std::string dir_;
};

// The key in a file, as systemd hands over credentials and as base64(1)
// writes it; never set both ways, and a file that fails is named.
TEST_F(SecretBoxEnvTest, ReadsTheKeyFromTheFileNamed) {
  auto reference = MustBox(kOtherKey);
  ASSERT_NE(reference, nullptr);
  // Sealed by a box made straight from the key. A box from the environment that opens this value
  // must have read the same key.
  auto sealed = reference->Seal("from a file", "acme");
  ASSERT_TRUE(sealed.has_value());
  const std::string with_newline =
      File("newline", std::string(kOtherKey) + "\n");
  const std::string bare = File("bare", std::string(kOtherKey));
  // Only one line feed is dropped, so the second reaches the decoder and is refused.
  const std::string two_lines = File("two", std::string(kOtherKey) + "\n\n");
  const std::string short_key = File("short", "AAAA\n");
  const std::string empty = File("empty", "");
  // Must come after the File calls, since they set dir_.
  const std::string missing = dir_ + "/missing";

  // An empty UPSTREAM_SECRET_KEY beside a file counts as unset, so that row must succeed, while a
  // real key beside a file is refused even though both hold the same key.
  struct Case {
    std::optional<std::string> value;  // UPSTREAM_SECRET_KEY; nullopt: unset
    std::string path;                  // UPSTREAM_SECRET_KEY_FILE
    std::optional<std::string> error;  // nullopt: opens `sealed`
  } cases[] = {
      {std::nullopt, with_newline, std::nullopt},
      {std::nullopt, bare, std::nullopt},
      {"", bare, std::nullopt},
      {std::nullopt, two_lines,
       "UPSTREAM_SECRET_KEY_FILE \"" + two_lines +
           "\": secret key is not valid base64"},
      {std::nullopt, short_key,
       "UPSTREAM_SECRET_KEY_FILE \"" + short_key +
           "\": secret key must be 32 bytes, got 3"},
      {std::nullopt, empty,
       "UPSTREAM_SECRET_KEY_FILE \"" + empty +
           "\": secret key must be 32 bytes, got 0"},
      {std::nullopt, missing,
       "UPSTREAM_SECRET_KEY_FILE \"" + missing +
           "\": cannot open it: No such file or directory"},
      {std::string(kOtherKey), bare,
       "UPSTREAM_SECRET_KEY and UPSTREAM_SECRET_KEY_FILE are both set: set "
       "only one of them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>") + " " + c.path);
    Restore("UPSTREAM_SECRET_KEY", c.value);
    setenv("UPSTREAM_SECRET_KEY_FILE", c.path.c_str(), 1);
    auto box = SecretBox::FromEnvironment();
    if (c.error) {
      ASSERT_FALSE(box.has_value());
      EXPECT_EQ(box.error().message, *c.error);
      // Matters most for the file with two line feeds, whose key text is whole but rejected: the
      // message names the path and the cause, not the content.
      EXPECT_EQ(box.error().message.find(kOtherKey), std::string::npos);
      continue;
    }
    ASSERT_TRUE(box.has_value()) << box.error().message;
    ASSERT_NE(*box, nullptr);
    auto opened = (*box)->Open(*sealed, "acme");
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(*opened, "from a file");
  }
}

TEST_F(SecretBoxEnvTest, ReadsTheKeyFromTheEnvironment) {
  auto reference = MustBox(kOtherKey);
  ASSERT_NE(reference, nullptr);
  auto sealed = reference->Seal("from env", "acme");
  ASSERT_TRUE(sealed.has_value());

  // Three outcomes are told apart: an error, a usable box, and success without a box. Unset and
  // empty both belong to the last, while "AAAA" is valid base64 but gives only 3 bytes.
  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    bool expect_box;
    std::optional<std::string> error;
  } cases[] = {
      {std::nullopt, false, std::nullopt},
      {"", false, std::nullopt},
      {std::string(kOtherKey), true, std::nullopt},
      {"AAAA", false,
       "UPSTREAM_SECRET_KEY: secret key must be 32 bytes, got 3"},
      {"not base64", false,
       "UPSTREAM_SECRET_KEY: secret key is not valid base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value) {
      setenv("UPSTREAM_SECRET_KEY", c.value->c_str(), 1);
    } else {
      unsetenv("UPSTREAM_SECRET_KEY");
    }
    auto box = SecretBox::FromEnvironment();
    if (c.error) {
      ASSERT_FALSE(box.has_value());
      EXPECT_EQ(box.error().message, *c.error);
      continue;
    }
    ASSERT_TRUE(box.has_value()) << box.error().message;
    // No key is not an error, so the Result has a value and that value is null.
    if (!c.expect_box) {
      EXPECT_EQ(*box, nullptr);
      continue;
    }
    ASSERT_NE(*box, nullptr);
    auto opened = (*box)->Open(*sealed, "acme");
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(*opened, "from env");
  }
}

}  // namespace
}  // namespace tf::store
