#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace tf {

// Parses the text of a settings file of `NAME=value` statements (also
// `export NAME=value` and `NAME: value`; quoted values, `#` comments and
// `$NAME`/`${NAME}` expansion from earlier statements of the same text, never
// from the process environment).
//
// Returns the (name, value) pairs in file order, values expanded. A name set
// twice appears twice; the later pair is the one that counts. Statements with
// an empty name (a trailing word without separator, `=value`) are parsed but
// left out, as no environment variable can carry that name.
//
// Errors (the first one ends the parse):
//   "unexpected character %q in variable name near %q"
//   "zero length string"
//   "unterminated quoted value %s"
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>>
ParseDotenv(std::string_view text);

// Reads the file at `path` whole, parses it as ParseDotenv does and sets each
// name into the process environment, except names that are present there
// already (even with an empty value): the environment overrides the file.
// When a name occurs twice, its later value is the one set. A value holding a
// NUL byte cannot be represented in the environment and is skipped.
//
// Errors: "open <path>: <reason>" or "read <path>: <reason>" when the file
// cannot be read, or a parse error of ParseDotenv; the environment is then
// left unchanged.
// Not thread-safe: it writes the environment, so call it during start-up
// before any other thread runs.
[[nodiscard]] Status LoadDotenv(const std::string& path);

}  // namespace tf
