#include "db/client_options.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <memory>

namespace tf::db {
namespace {

struct OptionsFree {
  void operator()(PQconninfoOption* options) const noexcept {
    PQconninfoFree(options);
  }
};
using OptionList = std::unique_ptr<PQconninfoOption, OptionsFree>;

OptionList Parse(const char* conninfo) {
  char* error = nullptr;
  OptionList options(PQconninfoParse(conninfo, &error));
  if (error != nullptr) PQfreemem(error);
  return options;
}

}  // namespace

const std::vector<ClientOption>& ClientOptions() {
  static const std::vector<ClientOption> table = [] {
    std::vector<ClientOption> out;
    // Parsing "" lists every keyword, as PQconndefaults() would, but without
    // reading the environment or a service file.
    const OptionList options = Parse("");
    for (const PQconninfoOption* o = options.get(); o && o->keyword; ++o) {
      ClientOption& option = out.emplace_back();
      option.keyword = o->keyword;
      if (o->envvar != nullptr) option.envvar = o->envvar;
      if (o->compiled != nullptr) option.compiled = o->compiled;
      option.secret = o->dispchar != nullptr && o->dispchar[0] == '*';
    }
    return out;
  }();
  return table;
}

const ClientOption* FindClientOption(std::string_view keyword) {
  const std::vector<ClientOption>& table = ClientOptions();
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const auto& o) { return o.keyword == keyword; });
  return it == table.end() ? nullptr : &*it;
}

bool ClientAccepts(std::string_view key) {
  if (FindClientOption(key) != nullptr) return true;
  // The translated spellings are in no table: ask the parser, with the key
  // percent-encoded in a URL query so that no byte of it can change how the
  // rest of the probe reads.
  std::string probe = "postgresql://?";
  for (const char c : key) {
    probe += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  probe += '=';
  return Parse(probe.c_str()) != nullptr;
}

std::optional<std::map<std::string, std::string>> ClientParse(
    const std::string& conninfo) {
  const OptionList options = Parse(conninfo.c_str());
  if (!options) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const PQconninfoOption* o = options.get(); o->keyword; ++o) {
    if (o->val != nullptr) out.emplace(o->keyword, o->val);
  }
  return out;
}

}  // namespace tf::db
