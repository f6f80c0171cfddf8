// Keys of a record's JSON text that the record does not know. The agents ignore such keys, so
// a misspelt key ("Activte") would be dropped without a word; stewardctl finds them first, at
// every nesting level, with the path to the key and the closest known key at that place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "types/json.h"

namespace devkit::ctl {

struct UnknownKey {
  std::string at;  // "top level", or the path of the object that holds the key: "StorageConfigList[0]"
  std::string key;
  std::string closest;                  // the known key nearest in spelling, empty when none is near
  std::vector<std::string_view> known;  // every key known at that place, in record order
};

// "unknown field StorageConfigLst at top level; did you mean StorageConfigList?"
std::string DescribeUnknownKey(const UnknownKey& unknown);

// The known key nearest to `key` in spelling (letter case counts little), or empty when none
// is near enough to be a likely typo.
std::string ClosestKey(std::string_view key, const std::vector<std::string_view>& known);

namespace keys_detail {

using simdjson::dom::element;

template <class T>
void Walk(element e, const std::string& at, std::vector<UnknownKey>& out);

// The keys of record R in JSON order, inline records flattened.
template <class R>
void AppendKnownKeys(std::vector<std::string_view>& keys) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if constexpr (requires { field.member; }) {
            keys.push_back(field.name);
          } else {
            AppendKnownKeys<typename std::remove_cvref_t<decltype(field)>::Base>(keys);
          }
        };
        (one(f), ...);
      },
      R::JsonFields());
}

// Walks the value of the field `key` of R when R (or a record inline in it) has that field.
template <class R>
bool WalkField(std::string_view key, element value, const std::string& path, std::vector<UnknownKey>& out) {
  bool found = false;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if (found) return;
          if constexpr (requires { field.member; }) {
            if (field.name == key) {
              found = true;
              using M = std::remove_cvref_t<decltype(std::declval<R&>().*(field.member))>;
              Walk<M>(value, path, out);
            }
          } else {
            found = WalkField<typename std::remove_cvref_t<decltype(field)>::Base>(key, value, path, out);
          }
        };
        (one(f), ...);
      },
      R::JsonFields());
  return found;
}

template <class T>
void Walk(element e, const std::string& at, std::vector<UnknownKey>& out) {
  using namespace types::json_detail;
  if constexpr (IsList<T>::value) {
    simdjson::dom::array arr;
    if (e.get_array().get(arr) != simdjson::SUCCESS) return;
    size_t i = 0;
    for (element item : arr) Walk<typename IsList<T>::Elem>(item, at + "[" + std::to_string(i++) + "]", out);
  } else if constexpr (IsOptionalRecord<T>::value) {
    Walk<typename IsOptionalRecord<T>::Elem>(e, at, out);
  } else if constexpr (IsShared<T>::value) {
    Walk<typename IsShared<T>::Elem>(e, at, out);
  } else if constexpr (types::Described<T>) {
    simdjson::dom::object obj;
    if (e.get_object().get(obj) != simdjson::SUCCESS) return;
    for (auto field : obj) {
      std::string path = at.empty() ? std::string(field.key) : at + "." + std::string(field.key);
      if (WalkField<T>(field.key, field.value, path, out)) continue;
      UnknownKey unknown{at.empty() ? "top level" : at, std::string(field.key), "", {}};
      AppendKnownKeys<T>(unknown.known);
      unknown.closest = ClosestKey(unknown.key, unknown.known);
      out.push_back(std::move(unknown));
    }
  }
}

}  // namespace keys_detail

// Every key of the JSON value `root` that record R does not know, in the order of the text.
template <class R>
std::vector<UnknownKey> FindUnknownKeys(simdjson::dom::element root) {
  std::vector<UnknownKey> out;
  keys_detail::Walk<R>(root, "", out);
  return out;
}

}  // namespace devkit::ctl
