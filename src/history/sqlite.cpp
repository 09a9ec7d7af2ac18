/*
 * Wraps the SQLite C interface so that each connection and prepared statement is released by its
 * owning object. Connection::open hands out a Connection, and prepare turns SQL into a Statement
 * that keeps the raw database handle for error text. Callers bind values to numbered parameters
 * through bind_all, then step through rows and read columns while a row is current. execute,
 * for_each_row and the query helpers chain prepare, bind_all and stepping into single calls, and
 * any failure carries SQLite's error message.
 */
#include "history/sqlite.h"

#include <sqlite3.h>

#include <climits>

namespace qv::history {

// The optional is taken by value so its text can be moved into the variant; an empty optional
// becomes SQL NULL.
SqlValue sql_text(std::optional<std::string> v) {
  if (!v) return nullptr;
  return std::move(*v);
}

SqlValue sql_int(const std::optional<std::int64_t>& v) {
  if (!v) return nullptr;
  return *v;
}

SqlValue sql_real(const std::optional<double>& v) {
  if (!v) return nullptr;
  return *v;
}

void Statement::Finalize::operator()(sqlite3_stmt* s) const {
  sqlite3_finalize(s);
}

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

Result<void> Statement::bind(int index, const SqlValue& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(value)) {
    rc = sqlite3_bind_null(stmt_.get(), index);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_.get(), index, *i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(stmt_.get(), index, *d);
  } else {
    const auto& s = std::get<std::string>(value);
    // SQLite's length argument is an int, so a longer text is refused here rather than truncated
    // by the cast below.
    if (s.size() > static_cast<std::size_t>(INT_MAX)) return Err("string or blob too big");
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so `s` need not outlive this call.
    rc = sqlite3_bind_text(stmt_.get(), index, s.data(), static_cast<int>(s.size()),
                           SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) return Err(sqlite3_errmsg(db_));
  return Ok();
}

Result<void> Statement::bind_all(const std::vector<SqlValue>& values) {
  int expected = sqlite3_bind_parameter_count(stmt_.get());
  // A count mismatch fails before anything is bound, so a statement is never left partly bound by
  // this call.
  if (static_cast<std::size_t>(expected) != values.size()) {
    return Err("Wrong number of parameters passed to query. Got " + std::to_string(values.size()) +
               ", needed " + std::to_string(expected));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Parameters are numbered from 1: three values bind ?1, ?2 and ?3. The first failing bind
    // stops the loop and its error is returned.
    if (auto r = bind(static_cast<int>(i) + 1, values[i]); !r) return r;
  }
  return Ok();
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err(sqlite3_errmsg(db_));
}

Result<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::move(r).take_error();
    // A false step means SQLITE_DONE, so every row has been stepped past and discarded.
    if (!*r) return Ok();
  }
}

void Statement::reset() {
  // sqlite3_reset leaves the current bindings in place, so a caller reusing the statement rebinds
  // every parameter, as bind_all does.
  sqlite3_reset(stmt_.get());
}

ColumnType Statement::column_type(int col) const {
  // ColumnType's values equal SQLite's storage-class codes, so the plain cast maps them directly.
  return static_cast<ColumnType>(sqlite3_column_type(stmt_.get(), col));
}

std::int64_t Statement::column_int(int col) const {
  return sqlite3_column_int64(stmt_.get(), col);
}

double Statement::column_double(int col) const {
  return sqlite3_column_double(stmt_.get(), col);
}

std::string Statement::column_text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_.get(), col);
  int n = sqlite3_column_bytes(stmt_.get(), col);
  // A NULL or empty value both give an empty string; the byte count keeps any embedded zero bytes
  // that a C-string copy would cut off.
  if (p == nullptr || n <= 0) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

void Connection::Close::operator()(sqlite3* db) const {
  sqlite3_close(db);
}

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  Connection c(db);  // closed on every path, including a failed open
  if (rc != SQLITE_OK) {
    // When SQLite could not even allocate a handle, `db` is null and only the return code can be
    // described.
    return Err(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  }
  return c;
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return Err("string or blob too big");
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  // The statement is wrapped before the checks, so a handle SQLite did create is finalized on each
  // error path.
  Statement s(db_.get(), stmt);
  if (rc != SQLITE_OK) return Err(sqlite3_errmsg(db_.get()));
  // SQL holding only whitespace or comments prepares successfully but yields no statement.
  if (stmt == nullptr) return Err("empty statement");
  return s;
}

Result<void> Connection::execute(std::string_view sql, const std::vector<SqlValue>& params) {
  auto st = prepare(sql);
  if (!st) return std::move(st).take_error();
  if (auto r = st->bind_all(params); !r) return r;
  return st->run();
}

Result<void> Connection::for_each_row(std::string_view sql, const std::vector<SqlValue>& params,
                                      const std::function<void(const Statement&)>& row) {
  auto st = prepare(sql);
  if (!st) return std::move(st).take_error();
  if (auto r = st->bind_all(params); !r) return r;
  for (;;) {
    auto more = st->step();
    if (!more) return std::move(more).take_error();
    if (!*more) return Ok();
    // The callback sees the statement only while this row is current; a value it needs later must
    // be copied out here.
    row(*st);
  }
}

Result<std::vector<std::string>> Connection::query_texts(std::string_view sql,
                                                         const std::vector<SqlValue>& params) {
  std::vector<std::string> out;
  auto r = for_each_row(sql, params, [&](const Statement& st) {
    // NULL rows are skipped, so the vector can be shorter than the number of rows.
    if (st.column_type(0) != ColumnType::Null) out.push_back(st.column_text(0));
  });
  if (!r) return std::move(r).take_error();
  return out;
}

Result<std::vector<std::int64_t>> Connection::query_ints(std::string_view sql,
                                                         const std::vector<SqlValue>& params) {
  std::vector<std::int64_t> out;
  auto r = for_each_row(sql, params, [&](const Statement& st) {
    if (st.column_type(0) != ColumnType::Null) out.push_back(st.column_int(0));
  });
  if (!r) return std::move(r).take_error();
  return out;
}

Result<std::optional<std::int64_t>> Connection::query_int(std::string_view sql,
                                                          const std::vector<SqlValue>& params) {
  auto st = prepare(sql);
  if (!st) return std::move(st).take_error();
  if (auto r = st->bind_all(params); !r) return std::move(r).take_error();
  auto row = st->step();
  if (!row) return std::move(row).take_error();
  // Only the first row is read, and any later rows are dropped when the statement is finalized on
  // return.
  if (!*row || st->column_type(0) == ColumnType::Null) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(st->column_int(0));
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_.get());
}

std::string Connection::error_text() const {
  return sqlite3_errmsg(db_.get());
}

}  // namespace qv::history
