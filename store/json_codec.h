#pragma once
// One JSON codec for every record that lists its fields (see records.h), and
// the JSON text rules shared by the data file, the API and the sync wire:
// keys written in the listed order, read without regard to letter case,
// unknown keys ignored, missing or null keys leaving the zero value.
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.h"
#include "store/records.h"

namespace json = boost::json;

namespace codec {

template <class T>
concept Record = requires {
  T::fields();
};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// Key comparison as the vault's other readers do it: Unicode simple case folding,
// which for key names means ASCII letters plus the Kelvin sign and the long s.
bool keyEquals(std::string_view a, std::string_view b);

// Compact JSON with "<", ">" and "&" written as \u003c, \u003e and \u0026,
// U+2028 and U+2029 escaped, and invalid UTF-8 replaced by U+FFFD.
std::string encode(const json::value& v);
void writeValue(std::string& out, const json::value& v);
void writeString(std::string& out, std::string_view s);

// The first JSON value of the text; anything after it is ignored.
Result<json::value> parseFirst(std::string_view text);

template <class T>
json::value toJSON(const T& v);

template <class T>
void put(json::value& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = json::string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out = v;
  } else if constexpr (std::is_integral_v<T>) {
    out = static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    out = static_cast<double>(v);
  } else if constexpr (Record<T>) {
    out = toJSON(v);
  } else if constexpr (std::is_base_of_v<std::vector<typename T::value_type>, T> &&
                       requires { v.nil; }) {
    if (v.nil && v.empty()) {
      out = nullptr;
    } else {
      json::array a;
      a.reserve(v.size());
      for (const auto& item : v) put(a.emplace_back(nullptr), item);
      out = std::move(a);
    }
  } else if constexpr (is_vector<T>::value) {
    json::array a;
    a.reserve(v.size());
    for (const auto& item : v) put(a.emplace_back(nullptr), item);
    out = std::move(a);
  } else if constexpr (std::is_same_v<T, json::value>) {
    out = v;
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

// Calls fn(key, value) for every field of the record that is written, in
// order; an absent optional reference is left out.
template <class T, class F>
void forEachWritten(const T& v, F fn) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          const auto& m = v.*(fd.member);
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(m)>,
                                       std::optional<std::string>>) {
            if (m) fn(fd.key, *m);
          } else {
            fn(fd.key, m);
          }
        };
        (one(f), ...);
      },
      T::fields());
}

template <class T>
json::value toJSON(const T& v) {
  json::object o;
  forEachWritten(v, [&](const char* key, const auto& m) { put(o[key], m); });
  return o;
}

// Writes records straight to text, without building a JSON tree first: the
// data file and the large answers are written this way.
template <class T>
void write(std::string& out, const T& v);

template <class T>
void writeRecord(std::string& out, const T& v) {
  out += '{';
  bool first = true;
  forEachWritten(v, [&](const char* key, const auto& m) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += key;
    out += "\":";
    write(out, m);
  });
  out += '}';
}

template <class T>
void write(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    writeString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    writeValue(out, json::value(static_cast<double>(v)));
  } else if constexpr (Record<T>) {
    writeRecord(out, v);
  } else if constexpr (is_vector<T>::value || requires { v.nil; }) {
    if constexpr (requires { v.nil; }) {
      if (v.nil && v.empty()) {
        out += "null";
        return;
      }
    }
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      write(out, v[i]);
    }
    out += ']';
  } else if constexpr (std::is_same_v<T, json::value>) {
    writeValue(out, v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

// Reading keeps going after a member of the wrong type (that member keeps its
// value) and returns the first such error, as the record readers elsewhere do.
struct Reader {
  std::optional<Error> first;
  void wrong(std::string_view what, std::string_view key) {
    if (!first)
      first =
          Error("json: cannot unmarshal " + std::string(what) + " into field " + std::string(key));
  }

  template <class T>
  void get(const json::value& in, T& out, std::string_view key) {
    if (in.is_null()) return;
    if constexpr (std::is_same_v<T, std::string>) {
      if (in.is_string())
        out.assign(in.get_string().data(), in.get_string().size());
      else
        wrong(kind(in), key);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      if (in.is_string())
        out = std::string(in.get_string().data(), in.get_string().size());
      else
        wrong(kind(in), key);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (in.is_bool())
        out = in.get_bool();
      else
        wrong(kind(in), key);
    } else if constexpr (std::is_integral_v<T>) {
      if (in.is_int64() && in.get_int64() >= std::numeric_limits<T>::min() &&
          in.get_int64() <= std::numeric_limits<T>::max())
        out = static_cast<T>(in.get_int64());
      else if (in.is_uint64() && in.get_uint64() <= uint64_t(std::numeric_limits<T>::max()))
        out = static_cast<T>(in.get_uint64());
      else
        wrong(in.is_number() ? "number" : kind(in), key);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (in.is_number())
        out = static_cast<T>(in.to_number<double>());
      else
        wrong(kind(in), key);
    } else if constexpr (Record<T>) {
      if (in.is_object())
        object(in.get_object(), out);
      else
        wrong(kind(in), key);
    } else if constexpr (is_vector<T>::value || requires { out.nil; }) {
      if (!in.is_array()) return wrong(kind(in), key);
      if constexpr (requires { out.nil; }) out.nil = false;
      const auto& a = in.get_array();
      out.clear();
      out.reserve(a.size());
      for (const auto& item : a) {
        out.emplace_back();
        get(item, out.back(), key);
      }
    } else if constexpr (std::is_same_v<T, json::value>) {
      out = in;
    } else {
      static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
  }

  template <class T>
  void object(const json::object& o, T& out) {
    constexpr auto fields = T::fields();
    for (const auto& kv : o) {
      std::string_view k(kv.key().data(), kv.key().size());
      bool exact = false;
      // An exact key match is preferred, then a case-insensitive one.
      std::apply(
          [&](const auto&... f) {
            ((!exact && k == f.key ? (get(kv.value(), out.*(f.member), f.key), exact = true)
                                   : false),
             ...);
          },
          fields);
      if (exact) continue;
      bool done = false;
      std::apply(
          [&](const auto&... f) {
            ((!done && keyEquals(k, f.key) ? (get(kv.value(), out.*(f.member), f.key), done = true)
                                           : false),
             ...);
          },
          fields);
    }
  }

  static const char* kind(const json::value& v) {
    switch (v.kind()) {
      case json::kind::string:
        return "string";
      case json::kind::bool_:
        return "bool";
      case json::kind::array:
        return "array";
      case json::kind::object:
        return "object";
      default:
        return "number";
    }
  }
};

// Reads a value into target; a non-object value is an error.
template <class T>
Status fromJSON(const json::value& in, T& target) {
  Reader r;
  if (in.is_null()) return {};
  if (!in.is_object())
    return failure("json: cannot unmarshal " + std::string(Reader::kind(in)) + " into record");
  r.object(in.get_object(), target);
  if (r.first) return failure(*r.first);
  return {};
}

// Parses the first JSON value of text into target.
template <class T>
Status decode(std::string_view text, T& target) {
  auto v = parseFirst(text);
  if (!v) return std::unexpected(v.error());
  return fromJSON(*v, target);
}

template <class T>
std::string encodeRecord(const T& v) {
  std::string out;
  write(out, v);
  return out;
}

}  // namespace codec
