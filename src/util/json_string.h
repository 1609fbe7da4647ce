#pragma once

// JSON string literals, quotes included.

#include <string>
#include <string_view>

namespace tf {

// The two ways a string is written as a JSON literal, quotes included, by
// one escaper. They differ on purpose, and each keeps its bytes: stored rows
// and error texts are compared as they stand.
enum class JsonStringForm {
  // The stored form: besides '"', '\\' and control characters (\b \f \n \r
  // \t by name, others as \u00XX), '<', '>' and '&' as \u003c \u003e
  // \u0026, U+2028 and U+2029 as \u2028 \u2029, and each byte that is not
  // UTF-8 as \ufffd, so the text is valid UTF-8 and safe inside HTML, XML or
  // a script.
  kStored,
  // As the decoder quotes a string in an error text: the string as it was
  // read, escaping only '"', '\\' and control characters (\n \r \t by name,
  // every other one as \u00XX, \b and \f too) and passing every other byte
  // through, valid UTF-8 or not.
  kAsRead,
};
void AppendJsonString(std::string& out, std::string_view s,
                      JsonStringForm form = JsonStringForm::kStored);
// `s` in the kAsRead form.
std::string MessageStringLiteral(std::string_view s);

}  // namespace tf
