#pragma once

// Test-only helpers shared by the http tests. Header-only: it is never part
// of the library.

#include <string>
#include <utility>
#include <vector>

#include "http/message.h"

namespace tf::http::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The headers `w` holds, in order, as name/value pairs.
inline Headers HeadersOf(const ResponseWriter& w) {
  Headers out;
  for (const Header& h : w.headers()) out.emplace_back(h.name, h.value);
  return out;
}

}  // namespace tf::http::test
