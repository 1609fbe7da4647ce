#pragma once

#include <string>
#include <string_view>

namespace tf {

// Appends s escaped for our quoted texts (the %q form), without the
// surrounding quotes: \" and \\; \a \b \t \n \v \f \r for 0x07..0x0D; \xNN
// for other controls, 0x7F and every byte that is not valid UTF-8; \uNNNN or
// \UNNNNNNNN for other non-printable characters; printable characters as
// they are.
void AppendEscaped(std::string& out, std::string_view s);

// s escaped as above between double quotes (the %q form of our messages).
std::string Quote(std::string_view s);

}  // namespace tf
