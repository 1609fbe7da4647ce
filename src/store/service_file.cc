#include "store/service_file.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <utility>
#include <vector>

#include "store/client_options.h"
#include "util/ascii.h"
#include "util/io.h"
#include "util/quote.h"

namespace tf::store {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The section [name] of `file`; nullopt when the file has none. Errors name
// the file as `shown_file`.
Result<std::optional<ConnPairs>> ReadSection(const std::string& file,
                                             std::string_view name,
                                             std::string_view shown_file) {
  std::expected<std::string, ReadError> text = ReadWholeFile(file);
  if (!text) {
    return Fail(fmt::format("cannot read service file {}: {}", shown_file,
                            ErrnoText(text.error().err)));
  }
  ConnPairs entry;
  bool in_section = false;
  std::string_view rest = *text;
  for (int line_number = 1; !rest.empty(); ++line_number) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = TrimSpaces(rest.substr(0, nl));
    rest =
        nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (in_section) break;
      in_section = line.size() > name.size() + 1 &&
                   line.substr(1, name.size()) == name &&
                   line[name.size() + 1] == ']';
      continue;
    }
    if (!in_section) continue;
    const std::size_t eq = line.find('=');
    const std::string_view key = line.substr(0, eq);
    if (key == "service") {
      return Fail(fmt::format("nested service in service file {}, line {}",
                              shown_file, line_number));
    }
    if (eq == std::string_view::npos || FindClientOption(key) == nullptr) {
      return Fail(fmt::format("syntax error in service file {}, line {}",
                              shown_file, line_number));
    }
    entry.emplace_back(key, line.substr(eq + 1));
  }
  if (!in_section) return std::nullopt;
  return entry;
}

}  // namespace

Result<ConnPairs> FindService(const ServiceSearch& search) {
  std::vector<std::pair<std::string, std::string>> files;  // path, shown
  const std::string home_file = search.home_dir + "/.pg_service.conf";
  if (search.file) {
    files.emplace_back(*search.file, search.shown_file);
  } else if (!search.home_dir.empty() && Exists(home_file)) {
    files.emplace_back(home_file, Quote(home_file));
  }
  const std::string sys_file = search.sys_conf_dir + "/pg_service.conf";
  if (Exists(sys_file)) files.emplace_back(sys_file, Quote(sys_file));
  for (const auto& [file, shown] : files) {
    Result<std::optional<ConnPairs>> entry =
        ReadSection(file, search.name, shown);
    if (!entry) return std::unexpected(entry.error());
    if (*entry) return std::move(**entry);
  }
  return Fail(fmt::format("service {} not found", search.shown_name));
}

}  // namespace tf::store
