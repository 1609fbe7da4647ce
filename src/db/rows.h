#pragma once

// What a statement gives: its rows, read as typed values, or its error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"
#include "util/time.h"

// The client library's result, held by Rows without its header.
struct pg_result;

namespace tf::db {

// A statement that failed: its one-line text (the server's, or the client
// library's when the server was not reached), and the rows it had counted
// before the error. The count is nonzero only for an error raised when the
// statement's implicit transaction committed (a deferred constraint): the
// server then reports both. Slices into an Error where one is expected.
struct DbError : Error {
  std::int64_t rows_affected = 0;
};

template <class T>
using DbResult = std::expected<T, DbError>;

// One value of a row. Values come in PostgreSQL's binary format; the typed
// readers decode the types this service stores and give nullopt for NULL.
class Field {
 public:
  bool is_null() const;
  // The column's type OID.
  std::uint32_t type() const;
  // The value exactly as sent; empty for NULL.
  std::string_view bytes() const;

  // The value's bytes as text: the text of a character or json column (the
  // binary form of those types is their text).
  std::optional<std::string> Text() const;
  // An int2, int4 or int8 value; nullopt also for a column of another type.
  std::optional<std::int64_t> Int64() const;
  // A timestamp value as UTC wall-clock time, or a timestamptz value as an
  // instant shown in the local zone; nullopt also for +/-infinity or a
  // column of another type.
  std::optional<Time> Timestamp() const;
  // The instant of a timestamp or timestamptz value in Unix nanoseconds
  // (clamped to 64 bits); nullopt as for Timestamp.
  std::optional<std::int64_t> UnixNanos() const;
  // A stored document's text from a json, jsonb or character column (jsonb's
  // format version byte taken off).
  std::optional<std::string> Json() const;

 private:
  friend class Row;
  Field(const pg_result* result, int row, int column)
      : result_(result), row_(row), column_(column) {}
  const pg_result* result_;
  int row_;
  int column_;
};

// One row of Rows; valid while the Rows (or a copy of it) lives.
class Row {
 public:
  std::size_t size() const;  // columns
  // REQUIRES: column < size().
  Field operator[](std::size_t column) const;

 private:
  friend class Rows;
  Row(const pg_result* result, int row) : result_(result), row_(row) {}
  const pg_result* result_;
  int row_;
};

// The rows a statement gave and the count the server reported for it (rows
// affected, or rows returned by a SELECT). Copies share the rows.
class Rows {
 public:
  struct Iterator {
    Row operator*() const { return (*rows)[i]; }
    Iterator& operator++() {
      ++i;
      return *this;
    }
    bool operator==(const Iterator&) const = default;
    const Rows* rows;
    std::size_t i;
  };

  Rows() = default;  // no rows, no columns, nothing affected

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  std::size_t columns() const;
  // The type OID of column `c`. REQUIRES: c < columns().
  std::uint32_t column_type(std::size_t c) const;
  // REQUIRES: r < size().
  Row operator[](std::size_t r) const;
  // REQUIRES: !empty().
  Row front() const { return (*this)[0]; }
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }
  std::int64_t affected() const { return affected_; }

 private:
  friend class Pool;
  friend struct Answering;
  Rows(std::shared_ptr<pg_result> result, std::int64_t affected)
      : result_(std::move(result)), affected_(affected) {}
  std::shared_ptr<pg_result> result_;  // null: a statement without rows
  std::int64_t affected_ = 0;
};

// Microseconds since 2000-01-01 of a binary timestamp value, or nullopt for
// anything that is not 8 bytes or is +/-infinity.
std::optional<std::int64_t> DecodeTimestamp(std::string_view binary);

}  // namespace tf::db
