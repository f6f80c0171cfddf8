// The JSON form of records. Each record describes its fields once, in JSON order, with
// `static constexpr auto JsonFields()`; that one description drives encoding, decoding and
// deep equality. Encoding is compact and byte-exact; decoding is strict about types and ranges.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <simdjson.h>

#include "types/result.h"
#include "types/values.h"

namespace types {

// ---- Field descriptions -------------------------------------------------------------------

template <class R, class M>
struct FieldDesc {
  std::string_view name;
  M R::*member;
  bool omitEmpty;  // leave the key out when the value is empty (only AdditionalInfoDevice uses it)
};

// A base record B whose fields are written in place, as if they were fields of the record.
template <class B>
struct InlineDesc {
  using Base = B;
};

template <class R, class M>
constexpr FieldDesc<R, M> Field(std::string_view name, M R::*member) {
  return {name, member, false};
}
template <class R, class M>
constexpr FieldDesc<R, M> FieldOmitEmpty(std::string_view name, M R::*member) {
  return {name, member, true};
}
template <class B>
constexpr InlineDesc<B> Inline() {
  return {};
}

template <class T>
concept Described = requires { T::JsonFields(); };

namespace json_detail {

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::optional<std::vector<T>>> : std::true_type {
  using Elem = T;
};
template <class T>
struct IsOptionalRecord : std::false_type {};
template <class T>
  requires Described<T>
struct IsOptionalRecord<std::optional<T>> : std::true_type {
  using Elem = T;
};
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {
  using Elem = T;
};

// ---- Encoding ----

void AppendString(std::string& out, std::string_view s);  // quoted, escaped

template <class T>
void EncodeValue(std::string& out, const T& v);

template <class R, class Tuple>
void EncodeFields(std::string& out, const R& obj, const Tuple& fields, bool& first);

template <class R, class F>
void EncodeOne(std::string& out, const R& obj, const F& f, bool& first) {
  if constexpr (requires { f.member; }) {
    const auto& value = obj.*(f.member);
    if (f.omitEmpty) {
      if constexpr (requires { value.empty(); }) {
        if (value.empty()) return;
      }
    }
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(f.name);
    out.append("\":");
    EncodeValue(out, value);
  } else {
    using B = typename std::remove_cvref_t<decltype(f)>::Base;
    EncodeFields(out, static_cast<const B&>(obj), B::JsonFields(), first);
  }
}

template <class R, class Tuple>
void EncodeFields(std::string& out, const R& obj, const Tuple& fields, bool& first) {
  std::apply([&](const auto&... f) { (EncodeOne(out, obj, f, first), ...); }, fields);
}

void EncodeInt(std::string& out, int64_t v);
void EncodeUint(std::string& out, uint64_t v);

template <class T>
void EncodeValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_enum_v<T>) {
    EncodeUint(out, static_cast<uint64_t>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    EncodeInt(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    EncodeUint(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendString(out, v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (!v) {
      out.append("null");
    } else {
      out.push_back('"');
      out.append(Base64Encode(*v));
      out.push_back('"');
    }
  } else if constexpr (std::is_same_v<T, IpAddr>) {
    AppendString(out, v.String());
  } else if constexpr (std::is_same_v<T, Time>) {
    out.push_back('"');
    out.append(v.Rfc3339());
    out.push_back('"');
  } else if constexpr (std::is_same_v<T, Uuid>) {
    out.push_back('"');
    out.append(v.String());
    out.push_back('"');
  } else if constexpr (IsList<T>::value) {
    if (!v) {
      out.append("null");
      return;
    }
    out.push_back('[');
    bool firstElem = true;
    for (const auto& e : *v) {
      if (!firstElem) out.push_back(',');
      firstElem = false;
      EncodeValue(out, e);
    }
    out.push_back(']');
  } else if constexpr (IsOptionalRecord<T>::value) {
    if (!v) {
      out.append("null");
    } else {
      EncodeValue(out, *v);
    }
  } else if constexpr (IsShared<T>::value) {
    if (!v) {
      out.append("null");
    } else {
      EncodeValue(out, *v);
    }
  } else if constexpr (Described<T>) {
    out.push_back('{');
    bool first = true;
    EncodeFields(out, v, T::JsonFields(), first);
    out.push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this field type");
  }
}

// ---- Decoding ----

using simdjson::dom::element;

Status DecodeBool(element e, bool& v);
Status DecodeInt(element e, int64_t& v, int64_t lo, int64_t hi, const char* typeName);
Status DecodeUint(element e, uint64_t& v, uint64_t hi, const char* typeName);
Status DecodeString(element e, std::string& v);
Status DecodeBytes(element e, Bytes& v);
Status DecodeIp(element e, IpAddr& v);
Status DecodeTime(element e, Time& v);
Status DecodeUuid(element e, Uuid& v);
Error WrongType(element e, const char* wanted);
Error InField(std::string_view field, const Error& inner);

template <class T>
Status DecodeValue(element e, T& v);

template <class R, class Tuple>
std::optional<Status> DecodeKey(R& obj, std::string_view key, element value, const Tuple& fields);

template <class R, class F>
bool DecodeOne(R& obj, std::string_view key, element value, const F& f, std::optional<Status>& result) {
  if constexpr (requires { f.member; }) {
    if (key != f.name) return false;
    Status s = DecodeValue(value, obj.*(f.member));
    result = s.ok() ? s : Status(InField(f.name, s.error()));
    return true;
  } else {
    using B = typename std::remove_cvref_t<decltype(f)>::Base;
    result = DecodeKey(static_cast<B&>(obj), key, value, B::JsonFields());
    return result.has_value();
  }
}

template <class R, class Tuple>
std::optional<Status> DecodeKey(R& obj, std::string_view key, element value, const Tuple& fields) {
  std::optional<Status> result;
  std::apply([&](const auto&... f) { (DecodeOne(obj, key, value, f, result) || ...); }, fields);
  return result;
}

template <class T>
Status DecodeValue(element e, T& v) {
  if (e.is_null()) return {};  // null leaves the zero value
  if constexpr (std::is_same_v<T, bool>) {
    return DecodeBool(e, v);
  } else if constexpr (std::is_enum_v<T>) {
    uint64_t u = 0;
    Status s = DecodeUint(e, u, 255, "uint8");
    if (s) v = static_cast<T>(u);
    return s;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t i = 0;
    Status s = DecodeInt(e, i, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                         sizeof(T) == 8 ? "int64" : "int32");
    if (s) v = static_cast<T>(i);
    return s;
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t u = 0;
    Status s = DecodeUint(e, u, std::numeric_limits<T>::max(),
                          sizeof(T) == 8 ? "uint64" : sizeof(T) == 4 ? "uint32" : "uint8");
    if (s) v = static_cast<T>(u);
    return s;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return DecodeString(e, v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return DecodeBytes(e, v);
  } else if constexpr (std::is_same_v<T, IpAddr>) {
    return DecodeIp(e, v);
  } else if constexpr (std::is_same_v<T, Time>) {
    return DecodeTime(e, v);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    return DecodeUuid(e, v);
  } else if constexpr (IsList<T>::value) {
    simdjson::dom::array arr;
    if (e.get_array().get(arr) != simdjson::SUCCESS) return WrongType(e, "array");
    v.emplace();
    v->reserve(arr.size());
    size_t i = 0;
    for (element item : arr) {
      v->emplace_back();
      if constexpr (IsShared<typename IsList<T>::Elem>::value) {
        // A shared list entry is never a null pointer: a null element is a zero entry.
        v->back() = std::make_shared<typename IsShared<typename IsList<T>::Elem>::Elem>();
      }
      Status s = DecodeValue(item, v->back());
      if (!s) return InField("[" + std::to_string(i) + "]", s.error());
      ++i;
    }
    return {};
  } else if constexpr (IsOptionalRecord<T>::value) {
    v.emplace();
    return DecodeValue(e, *v);
  } else if constexpr (IsShared<T>::value) {
    if (!v) v = std::make_shared<typename IsShared<T>::Elem>();
    return DecodeValue(e, *v);
  } else if constexpr (Described<T>) {
    simdjson::dom::object obj;
    if (e.get_object().get(obj) != simdjson::SUCCESS) return WrongType(e, "object");
    for (auto field : obj) {
      std::optional<Status> s = DecodeKey(v, field.key, field.value, T::JsonFields());
      if (s && !s->ok()) return *s;  // unknown keys are ignored
    }
    return {};
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this field type");
  }
}

// ---- Deep equality ----

template <class T>
bool EqualValue(const T& a, const T& b);

template <class R, class F>
bool EqualOne(const R& a, const R& b, const F& f) {
  if constexpr (requires { f.member; }) {
    return EqualValue(a.*(f.member), b.*(f.member));
  } else {
    using B = typename std::remove_cvref_t<decltype(f)>::Base;
    return std::apply([&](const auto&... g) { return (EqualOne<B>(a, b, g) && ...); }, B::JsonFields());
  }
}

template <class T>
bool EqualValue(const T& a, const T& b) {
  if constexpr (IsList<T>::value || IsOptionalRecord<T>::value) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if constexpr (IsList<T>::value) {
      if (a->size() != b->size()) return false;
      for (size_t i = 0; i < a->size(); ++i) {
        if (!EqualValue((*a)[i], (*b)[i])) return false;
      }
      return true;
    } else {
      return EqualValue(*a, *b);
    }
  } else if constexpr (IsShared<T>::value) {
    if (!a || !b) return a == b;
    return EqualValue(*a, *b);
  } else if constexpr (Described<T>) {
    return std::apply([&](const auto&... f) { return (EqualOne<T>(a, b, f) && ...); }, T::JsonFields());
  } else {
    return a == b;
  }
}

}  // namespace json_detail

// ---- Public operations ----

template <Described T>
std::string Encode(const T& record) {
  std::string out;
  out.reserve(256);
  json_detail::EncodeValue(out, record);
  return out;
}

// Parses the text with simdjson and fills `record`; keys missing from the object leave fields
// as they are. Any error (invalid JSON, wrong type, range, bad UUID/IP/time/Base64) fails the whole.
Result<simdjson::dom::element> ParseJson(std::string_view text);

template <Described T>
Status Decode(std::string_view text, T& record) {
  Result<simdjson::dom::element> root = ParseJson(text);
  if (!root) return root.error();
  if (!root->is_object()) return json_detail::WrongType(*root, "object");
  return json_detail::DecodeValue(*root, record);
}

template <Described T>
bool DeepEqual(const T& a, const T& b) {
  return json_detail::EqualValue(a, b);
}

}  // namespace types
