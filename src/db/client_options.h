#pragma once

// What the client library (libpq) knows of connection settings, asked of
// the library itself: its keywords, the environment variables that stand in
// for them, their built-in defaults, which are secret, and its own parser.
// A newer library's settings thus count without a change here.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tf::db {

// One setting of the client library's table.
struct ClientOption {
  std::string keyword;
  std::string envvar;                   // "" when no variable stands in
  std::optional<std::string> compiled;  // the built-in default
  bool secret = false;                  // the library hides it: a password
};

// The library's table, in its order.
const std::vector<ClientOption>& ClientOptions();

// The setting named `keyword` exactly, or nullptr.
const ClientOption* FindClientOption(std::string_view keyword);

// Whether the library takes `key` in a connection string: a keyword of its
// table, or an old spelling that it translates into one (requiressl=1 is
// sslmode=require).
bool ClientAccepts(std::string_view key);

// The settings the library reads from `conninfo` (either form), by keyword,
// with no defaults added from the environment or a service file. nullopt
// when the library refuses the string (its reason quotes the string,
// passwords included, so it is not passed on).
std::optional<std::map<std::string, std::string>> ClientParse(
    const std::string& conninfo);

}  // namespace tf::db
