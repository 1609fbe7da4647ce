#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tf {

// The one error type: a message that reaches logs and replies word for word.
struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// Result of an operation that gives nothing but success or an error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace tf
