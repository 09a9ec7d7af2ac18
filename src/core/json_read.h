// Typed reading of JSON values with the error texts of the argument reader:
// "invalid type: {unexpected}, expected {what}", "missing field `{name}`",
// "invalid length {n}, expected struct {Name} with {k} elements".
//
// A record type R declares `static constexpr const char* kName` and
// `template <class V> void visit(V& v)` calling `v.field(name, member)` or
// `v.field(name, member, default_value)` in declaration order; the same
// visit writes the record as an ordered JSON object.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace qv::jr {

// How an unexpected value is named in an error: `string "x"`, `integer `5``,
// `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
std::string describe(const json& v);
// Joins describe's phrase with `expected`. For example, true read where a string is due gives
// "invalid type: boolean `true`, expected a string".
std::string invalid_type(const json& v, const std::string& expected);

// Only declared here: reading a type that has no specialization below fails to compile.
template <class T>
struct Reader;

template <class T>
Result<T> read(const json& v) {
  return Reader<T>::read(v);
}

// Lets ObjectVisitor treat an absent optional field as empty rather than missing, and lets
// WriteVisitor write an empty one as null.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Any type with a kName member counts as a record, both for Reader<R> and for WriteVisitor's
// nesting.
template <class T>
concept Record = requires {
  T::kName;
};

template <>
struct Reader<bool> {
  static constexpr const char* kExpected = "a boolean";
  static Result<bool> read(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return Err(invalid_type(v, kExpected));
  }
};

template <>
struct Reader<std::string> {
  static constexpr const char* kExpected = "a string";
  static Result<std::string> read(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    return Err(invalid_type(v, kExpected));
  }
};

template <>
struct Reader<json> {
  // Passes the value through unchanged, so a field can keep raw JSON.
  static Result<json> read(const json& v) { return v; }
};

namespace detail {
template <class T>
constexpr const char* int_name() {
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  // An integral type not listed above is named plainly "integer" in messages.
  return "integer";
}
}  // namespace detail

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Reader<T> {
  static Result<T> read(const json& v) {
    const char* name = detail::int_name<T>();
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      // The comparison is done in uint64 terms. For example, 70000 read as uint16_t exceeds 65535
      // and gives "invalid value: integer `70000`, expected u16".
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return Err(fmt::format("invalid value: integer `{}`, expected {}", u, name));
      }
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto s = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        // Negative values fail first, so the cast below compares a non-negative number and is
        // exact.
        if (s < 0) return Err(fmt::format("invalid value: integer `{}`, expected {}", s, name));
        if (static_cast<std::uint64_t>(s) >
            static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
          return Err(fmt::format("invalid value: integer `{}`, expected {}", s, name));
        }
      } else {
        // For signed T both bounds are checked in int64 terms. For example, -3000000000 read as
        // int32_t is below its minimum.
        if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            s > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
          return Err(fmt::format("invalid value: integer `{}`, expected {}", s, name));
        }
      }
      return static_cast<T>(s);
    }
    // Floats, strings and every other kind fail with the width name, such as "expected u32".
    return Err(invalid_type(v, name));
  }
};

template <class T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const json& v) {
    // null reads as an empty optional. Any other value must read as T, and T's error passes out
    // unchanged.
    if (v.is_null()) return std::optional<T>();
    auto r = Reader<T>::read(v);
    if (!r) return std::move(r).take_error();
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(const json& v) {
    if (!v.is_array()) return Err(invalid_type(v, "a sequence"));
    std::vector<T> out;
    // Stops at the first element that fails. Its message names no index.
    for (const auto& e : v) {
      auto r = Reader<T>::read(e);
      if (!r) return std::move(r).take_error();
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <class T>
struct Reader<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const json& v) {
    if (!v.is_object()) return Err(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto r = Reader<T>::read(it.value());
      if (!r) return std::move(r).take_error();
      // The result is ordered by key, whatever order the object has.
      out.emplace(it.key(), std::move(*r));
    }
    return out;
  }
};

// Reads the fields of an object by name.
class ObjectVisitor {
 public:
  explicit ObjectVisitor(const json& obj) : obj_(obj) {}
  template <class T>
  void field(const char* name, T& out) {
    // Once an error is set, later fields are skipped, so the error reported is the first one in
    // visit order.
    if (error) return;
    auto it = obj_.find(name);
    if (it == obj_.end()) {
      if constexpr (is_optional<T>::value) {
        out = std::nullopt;
      } else {
        error = fmt::format("missing field `{}`", name);
      }
      return;
    }
    assign(*it, out);
  }
  template <class T, class D>
  void field(const char* name, T& out, D fallback) {
    if (error) return;
    auto it = obj_.find(name);
    if (it == obj_.end()) {
      // The fallback applies only when the key is absent. A null that is present is still read as
      // T, so null for a string field gives an invalid-type error.
      out = fallback;
      return;
    }
    assign(*it, out);
  }
  std::optional<std::string> error;

 private:
  template <class T>
  void assign(const json& v, T& out) {
    auto r = read<T>(v);
    if (!r) {
      // On failure `out` is left as it was.
      error = r.error();
    } else {
      out = std::move(*r);
    }
  }
  // Only a reference is held, so the visited object must outlive the visitor.
  const json& obj_;
};

// Reads the fields of an array in declaration order.
class ArrayVisitor {
 public:
  ArrayVisitor(const json& arr, std::string expected) : arr_(arr), expected_(std::move(expected)) {}
  template <class T>
  void field(const char*, T& out) {
    if (error) return;
    if (index_ >= arr_.size()) {
      // index_ is the number of elements read so far. With two elements and three fields, the
      // message is "invalid length 2, expected struct P with 3 elements".
      error = fmt::format("invalid length {}, expected {}", index_, expected_);
      return;
    }
    auto r = read<T>(arr_[index_++]);
    if (!r) {
      error = r.error();
    } else {
      out = std::move(*r);
    }
  }
  template <class T, class D>
  void field(const char* name, T& out, D fallback) {
    if (error) return;
    // A field with a fallback takes it once the array has run out. A later field without a
    // fallback still fails.
    if (index_ >= arr_.size()) {
      out = fallback;
      return;
    }
    field(name, out);
  }
  // Lets the reader detect elements left over after the last field.
  std::size_t consumed() const { return index_; }
  std::optional<std::string> error;

 private:
  const json& arr_;
  std::string expected_;
  std::size_t index_ = 0;
};

// Counts the fields a record visits, so the array-length message can state how many elements are
// expected.
class CountVisitor {
 public:
  template <class T>
  void field(const char*, T&) {
    ++count;
  }
  template <class T, class D>
  void field(const char*, T&, D) {
    ++count;
  }
  std::size_t count = 0;
};

class WriteVisitor {
 public:
  template <class T>
  void field(const char* name, T& value) {
    if constexpr (is_optional<std::remove_const_t<T>>::value) {
      // An optional is written as its value or as null. A nested record is written as its own
      // object. Anything else goes through json's conversions.
      out[name] = value ? ordered_json(*value) : ordered_json(nullptr);
    } else if constexpr (Record<std::remove_const_t<T>>) {
      out[name] = write_record(value);
    } else {
      out[name] = value;
    }
  }
  template <class T, class D>
  void field(const char* name, T& value, D) {
    // The fallback is ignored on writing, so every field is written, including fields that hold
    // their default.
    field(name, value);
  }
  ordered_json out = ordered_json::object();

  template <class R>
  static ordered_json write_record(const R& r) {
    WriteVisitor w;
    // visit is non-const, so the const is cast away. WriteVisitor's field only reads the members
    // passed to it.
    const_cast<R&>(r).visit(w);
    return w.out;
  }
};

template <Record R>
struct Reader<R> {
  static Result<R> read(const json& v) {
    // R must be default-constructible. Its fields are filled by the visit that follows.
    R r{};
    std::string what = std::string("struct ") + R::kName;
    if (v.is_object()) {
      ObjectVisitor vis(v);
      r.visit(vis);
      if (vis.error) return Err(*vis.error);
      return r;
    }
    if (v.is_array()) {
      CountVisitor count;
      r.visit(count);
      // The counting pass comes first so the length message can state the field count. For
      // example, a kName of "Point" with two fields gives "struct Point with 2 elements".
      ArrayVisitor vis(v, fmt::format("{} with {} elements", what, count.count));
      r.visit(vis);
      if (vis.error) return Err(*vis.error);
      if (vis.consumed() < v.size()) {
        // Three elements for a two-field record give "invalid length 3, expected fewer elements in
        // array".
        return Err(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
      }
      return r;
    }
    // A string, number, boolean or null gives, for example, "invalid type: null, expected struct
    // Point".
    return Err(invalid_type(v, what));
  }
};

// A record as an ordered JSON object, fields in declaration order.
template <Record R>
ordered_json to_ordered_json(const R& r) {
  return WriteVisitor::write_record(r);
}
// The same as a compact JSON text.
template <Record R>
std::string to_json_text(const R& r) {
  return dump(to_ordered_json(r));
}

}  // namespace qv::jr
