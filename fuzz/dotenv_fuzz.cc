// The settings file reader on any text.
//
// Properties: a parse fails only with one of the errors its contract lists;
// every name it gives can be set in the environment (not empty, no "=", no
// NUL); and the pairs, written back as single-quoted statements (those whose
// value that form can hold), read back as the same pairs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/dotenv.h"
#include "check.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A single-quoted value ends at the first quote that no backslash precedes
// and is taken as it stands, so this form holds any value without a quote
// that does not end in a backslash, except CRLF: the reader turns every
// CRLF of the text into LF first, inside quotes too.
bool SingleQuotable(std::string_view value) {
  return value.find('\'') == std::string_view::npos && !value.ends_with('\\') &&
         value.find("\r\n") == std::string_view::npos;
}

// "export " keeps a name that itself begins with "export " as it is: the
// reader drops one such prefix.
std::string Write(const Pairs& pairs) {
  std::string text;
  for (const auto& [name, value] : pairs) {
    text += "export ";
    text += name;
    text += "='";
    text += value;
    text += "'\n";
  }
  return text;
}

// A value may refer to earlier ones twice (A=$A$A), doubling per line: a
// text of a few hundred bytes can ask for gigabytes, as in a shell. Texts
// with more references than this are left out, which bounds the values at
// a few hundred times the text.
constexpr std::size_t kMaxReferences = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using tf::fuzz::Failed;
  const std::string_view text = tf::fuzz::AsText(data, size);
  if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '$')) >
      kMaxReferences) {
    return 0;
  }
  tf::Result<Pairs> parsed = tf::ParseDotenv(text);
  if (!parsed) {
    const std::string& message = parsed.error().message;
    if (!message.starts_with("unexpected character ") &&
        message != "zero length string" &&
        !message.starts_with("unterminated quoted value ")) {
      Failed("an error the contract does not list", {{"error", message}});
    }
    return 0;
  }
  Pairs quotable;
  for (const auto& [name, value] : *parsed) {
    if (name.empty() ||
        name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
      Failed("a name that cannot be set in the environment", {{"name", name}});
    }
    if (SingleQuotable(value)) quotable.emplace_back(name, value);
  }
  const std::string written = Write(quotable);
  tf::Result<Pairs> again = tf::ParseDotenv(written);
  if (!again) {
    Failed("pairs written back do not parse",
           {{"written", written}, {"error", again.error().message}});
  }
  if (*again != quotable) {
    Failed("pairs written back read differently", {{"written", written}});
  }
  return 0;
}
