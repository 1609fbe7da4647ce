#include "store/service_file.h"

#include <fmt/format.h>
#include <sys/stat.h>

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
Result<std::optional<ServiceEntry>> ReadSection(const std::string& file,
                                                std::string_view name,
                                                std::string_view shown_file) {
  std::expected<std::string, ReadError> text = ReadWholeFile(file);
  if (!text) {
    return Fail(fmt::format("cannot read service file {}: {}", shown_file,
                            ErrnoText(text.error().err)));
  }
  ServiceEntry entry{file, {}};
  bool in_section = false;
  std::string_view rest = *text;
  int line_number = 0;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = TrimSpaces(rest.substr(0, nl));
    rest =
        nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    ++line_number;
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
    entry.pairs.emplace_back(std::string(key),
                             std::string(line.substr(eq + 1)));
  }
  if (!in_section) return std::optional<ServiceEntry>();
  return std::optional<ServiceEntry>(std::move(entry));
}

}  // namespace

Result<ServiceEntry> FindService(const ServiceSearch& search) {
  std::optional<std::string> user_file = search.named_file;
  std::string shown_user_file = search.shown_named_file;
  if (!user_file) {
    user_file = search.env_file;
    if (!user_file && !search.home_dir.empty()) {
      std::string home_file = search.home_dir + "/.pg_service.conf";
      if (Exists(home_file)) user_file = std::move(home_file);
    }
    if (user_file) shown_user_file = Quote(*user_file);
  }
  if (user_file) {
    Result<std::optional<ServiceEntry>> entry =
        ReadSection(*user_file, search.name, shown_user_file);
    if (!entry) return std::unexpected(entry.error());
    if (*entry) return std::move(**entry);
  }
  const std::string sys_file = search.sys_conf_dir + "/pg_service.conf";
  if (Exists(sys_file)) {
    Result<std::optional<ServiceEntry>> entry =
        ReadSection(sys_file, search.name, Quote(sys_file));
    if (!entry) return std::unexpected(entry.error());
    if (*entry) return std::move(**entry);
  }
  return Fail(fmt::format("service {} not found", search.shown_name));
}

}  // namespace tf::store
