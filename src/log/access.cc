#include "log/access.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "util/quote.h"

namespace tf::log {
namespace {

// The host of "host:port" or "[host]:port". Anything else (no port, stray
// brackets, an unbracketed IPv6 address) gives nullopt, and the caller logs
// the address as it is rather than guess at its parts.
std::optional<std::string_view> HostOf(std::string_view hostport) {
  const std::size_t last_colon = hostport.rfind(':');
  if (last_colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t no_open_from = 0;   // no '[' allowed from here on
  std::size_t no_close_from = 0;  // no ']' allowed from here on
  if (hostport.front() == '[') {
    const std::size_t close = hostport.find(']');
    // The ']' must stand right before the last colon.
    if (close == std::string_view::npos || close + 1 != last_colon) {
      return std::nullopt;
    }
    host = hostport.substr(1, close - 1);
    no_open_from = 1;
    no_close_from = close + 1;
  } else {
    host = hostport.substr(0, last_colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hostport.find('[', no_open_from) != std::string_view::npos ||
      hostport.find(']', no_close_from) != std::string_view::npos) {
    return std::nullopt;
  }
  return host;
}

}  // namespace

std::string FormatAccessLine(const AccessRecord& record) {
  std::string line;
  line.reserve(96 + record.target.size());
  line += HostOf(record.remote_addr).value_or(record.remote_addr);
  line += " - ";
  if (record.user.empty()) {
    line += '-';
  } else {
    // The client writes it: escaped as the target is, and its blanks too,
    // since no quotes close this field (a user "- - x" would pass for more
    // fields, a line feed for another line).
    std::string user;
    AppendEscaped(user, record.user);
    for (const char c : user) {
      if (c == ' ') {
        line += "\\x20";
      } else {
        line += c;
      }
    }
  }
  line += " [";
  AppendClf(line, record.received);
  line += "] \"";
  line += record.method;
  line += ' ';
  AppendEscaped(line, record.target);
  line += ' ';
  line += record.protocol;
  const fmt::format_int status(record.status);
  const fmt::format_int size(record.size);
  line += "\" ";
  line.append(status.data(), status.size());
  line += ' ';
  line.append(size.data(), size.size());
  line += '\n';
  return line;
}

}  // namespace tf::log
