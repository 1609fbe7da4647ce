/*
 * Finds one named section in a service file and returns its key=value pairs. The file is read
 * whole and walked once: lines before the wanted header are skipped unchecked, lines inside it are
 * validated, and the next header ends the walk. An unreadable file is an error, a missing section
 * an empty optional, and a section without entries an empty map.
 */
#include "store/service_file.h"

#include <fmt/format.h>

#include "store/client_options.h"
#include "util/ascii.h"
#include "util/io.h"

namespace tf::store {

Result<std::optional<std::map<std::string, std::string>>> ReadServiceSection(
    const std::string& path, std::string_view name,
    std::string_view shown_path) {
  std::expected<std::string, ReadError> text = ReadWholeFile(path);
  if (!text) {
    return Fail(fmt::format("cannot read service file {}: {}", shown_path,
                            ErrnoText(text.error().err)));
  }
  std::map<std::string, std::string> entry;
  bool in_section = false;
  std::string_view rest = *text;
  for (int line_number = 1; !rest.empty(); ++line_number) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
    while (!line.empty() && IsAsciiSpace(line.front())) line.remove_prefix(1);
    while (!line.empty() && IsAsciiSpace(line.back())) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Leaves in_section true, so the entries count as found and a later section of the same name
      // is ignored.
      if (in_section) break;
      // For the name "db", "[db]" has 4 characters, more than 3, and ']' at index 3. The size test
      // keeps that index in range.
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
                              shown_path, line_number));
    }
    if (eq == std::string_view::npos || FindClientOption(key) == nullptr) {
      return Fail(fmt::format("syntax error in service file {}, line {}",
                              shown_path, line_number));
    }
    // A repeated key keeps its first value, as emplace does not overwrite. Later '=' signs belong
    // to the value.
    entry.emplace(key, line.substr(eq + 1));
  }
  if (!in_section) return std::nullopt;
  return entry;
}

}  // namespace tf::store
