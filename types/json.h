// The JSON form of records. Each record describes its fields once, in JSON order, with
// `static constexpr auto JsonFields()`; that one description drives encoding, decoding and
// deep equality. Encoding is compact and byte-exact; decoding is strict about types and ranges.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "types/base64.h"
#include "types/bytes.h"
#include "types/ipaddr.h"
#include "types/list.h"
#include "types/result.h"
#include "types/rfc3339.h"
#include "types/uuid.h"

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
concept Described = requires {
  T::JsonFields();
};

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

void AppendString(std::string& out, std::string_view s);              // quoted, escaped
void AppendKey(std::string& out, std::string_view name, bool first);  // [,]"name":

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
    AppendKey(out, f.name, first);
    first = false;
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
      AppendBase64(out, v->data(), v->size());
      out.push_back('"');
    }
  } else if constexpr (std::is_same_v<T, IpAddr>) {
    out.push_back('"');  // hex digits, digits, dots and colons need no escapes
    AppendIpText(out, v);
    out.push_back('"');
  } else if constexpr (std::is_same_v<T, Time>) {
    out.push_back('"');
    AppendRfc3339(out, v);
    out.push_back('"');
  } else if constexpr (std::is_same_v<T, Uuid>) {
    out.push_back('"');
    AppendUuidText(out, v);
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
Error InElement(size_t index, const Error& inner);  // "[index]" as the field name

template <class T>
Status DecodeValue(element e, T& v);

// Key dispatch: every record type gets one table of its fields in JSON order, inline records
// flattened, each with the function that decodes it. Keys usually come in that same order, so
// the field after the last one matched is tried first.
template <class R>
struct FieldEntry {
  std::string_view name;
  Status (*decode)(R&, element);
};

template <class B>
constexpr size_t FlatFieldCount();

template <class F>
constexpr size_t FlatFieldCountOf() {
  if constexpr (requires { typename F::Base; }) {
    return FlatFieldCount<typename F::Base>();
  } else {
    return 1;
  }
}

template <class B>
constexpr size_t FlatFieldCount() {
  using Tuple = decltype(B::JsonFields());
  return []<size_t... I>(std::index_sequence<I...>) {
    return (FlatFieldCountOf<std::tuple_element_t<I, Tuple>>() + ... + size_t{0});
  }
  (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Decodes field I of the record B that R holds (R is B or has B inline).
template <class R, class B, size_t I>
Status DecodeField(R& record, element e) {
  constexpr auto f = std::get<I>(B::JsonFields());
  Status s = DecodeValue(e, static_cast<B&>(record).*(f.member));
  if (!s) return InField(f.name, s.error());
  return s;
}

template <class R, class B, size_t N>
constexpr void FillFieldTable(std::array<FieldEntry<R>, N>& table, size_t& pos) {
  using Tuple = decltype(B::JsonFields());
  [&]<size_t... I>(std::index_sequence<I...>) {
    auto one = [&]<size_t J>(std::integral_constant<size_t, J>) {
      using F = std::tuple_element_t<J, Tuple>;
      if constexpr (requires { typename F::Base; }) {
        FillFieldTable<R, typename F::Base>(table, pos);
      } else {
        table[pos++] = FieldEntry<R>{std::get<J>(B::JsonFields()).name, &DecodeField<R, B, J>};
      }
    };
    (one(std::integral_constant<size_t, I>{}), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class R>
constexpr std::array<FieldEntry<R>, FlatFieldCount<R>()> MakeFieldTable() {
  std::array<FieldEntry<R>, FlatFieldCount<R>()> table{};
  size_t pos = 0;
  FillFieldTable<R, R>(table, pos);
  return table;
}

template <class R>
inline constexpr auto kFieldTable = MakeFieldTable<R>();

// Keys are short: comparing eight bytes at a time inline beats a call to memcmp.
inline bool SameKey(std::string_view a, std::string_view b) {
  size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  for (; n >= 8; n -= 8, p += 8, q += 8) {
    uint64_t x, y;
    std::memcpy(&x, p, 8);
    std::memcpy(&y, q, 8);
    if (x != y) return false;
  }
  for (; n > 0; --n, ++p, ++q) {
    if (*p != *q) return false;
  }
  return true;
}

// The index of the field named `key`, trying `hint` first; the table size when there is none.
template <class R>
size_t FindField(std::string_view key, size_t hint) {
  const auto& table = kFieldTable<R>;
  if (hint < table.size() && SameKey(table[hint].name, key)) return hint;
  for (size_t i = 0; i < table.size(); ++i) {
    if (SameKey(table[i].name, key)) return i;
  }
  return table.size();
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
                          sizeof(T) == 8   ? "uint64"
                          : sizeof(T) == 4 ? "uint32"
                                           : "uint8");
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
      if (!s) return InElement(i, s.error());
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
    const auto& table = kFieldTable<T>;
    size_t next = 0;
    for (auto field : obj) {
      size_t i = FindField<T>(field.key, next);
      if (i == table.size()) continue;  // unknown keys are ignored
      Status s = table[i].decode(v, field.value);
      if (!s) return s;
      next = i + 1;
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
  // Start with room for the largest record of this type seen so far on this thread.
  thread_local size_t sizeHint = 256;
  std::string out;
  out.reserve(sizeHint);
  json_detail::EncodeValue(out, record);
  if (out.size() > sizeHint) sizeHint = out.size();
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
