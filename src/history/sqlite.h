// A thin RAII layer over the SQLite C interface: a connection, its prepared
// statements and the values bound to them. Every value reaches SQL through a
// binding; no caller pastes values into statement text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qv::history {

// A bound value: NULL, an integer, a real or a text.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

SqlValue sql_text(std::optional<std::string> v);
SqlValue sql_int(const std::optional<std::int64_t>& v);
SqlValue sql_real(const std::optional<double>& v);

// Storage class of a result column (SQLITE_INTEGER ... SQLITE_NULL).
enum class ColumnType { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt);

  // Binds values to ?1, ?2, ... in order.
  Result<void> bind_all(const std::vector<SqlValue>& values);
  Result<void> bind(int index, const SqlValue& value);
  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Result<void> run();
  // Makes the statement ready to run again with new bindings.
  void reset();

  ColumnType column_type(int col) const;
  std::int64_t column_int(int col) const;
  double column_double(int col) const;
  // The column's bytes as stored (not necessarily valid UTF-8).
  std::string column_text(int col) const;

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* s) const;
  };
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

class Connection {
 public:
  // Opens `path` with the given sqlite3_open_v2 flags. A failed open gives
  // SQLite's error text.
  static Result<Connection> open(const std::string& path, int flags);

  Result<Statement> prepare(std::string_view sql);
  // Prepares, binds and runs one statement to its end.
  Result<void> execute(std::string_view sql, const std::vector<SqlValue>& params = {});
  // Runs one statement, calling `row` for every result row.
  Result<void> for_each_row(std::string_view sql, const std::vector<SqlValue>& params,
                            const std::function<void(const Statement&)>& row);
  // The first column of every row, as text or integers (NULL rows left out).
  Result<std::vector<std::string>> query_texts(std::string_view sql,
                                               const std::vector<SqlValue>& params = {});
  Result<std::vector<std::int64_t>> query_ints(std::string_view sql,
                                               const std::vector<SqlValue>& params = {});
  // The first column of the first row as an integer; none when there is no
  // row or the value is NULL.
  Result<std::optional<std::int64_t>> query_int(std::string_view sql,
                                                const std::vector<SqlValue>& params = {});

  std::int64_t last_insert_rowid() const;
  std::string error_text() const;
  sqlite3* handle() const { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace qv::history
