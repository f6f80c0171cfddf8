// A hash set of records keyed by a field of each record (its safe name): the key is the record's
// own field, so no copy of it is kept beside the record. Lookups take any string view.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace appsteward {

// `KeyOf` gives the key field of an R as a `const std::string&`.
template <class R, class KeyOf>
class OwnKeySet {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    size_t operator()(const R& record) const { return (*this)(std::string_view(KeyOf{}(record))); }
  };
  struct Equal {
    using is_transparent = void;
    static std::string_view keyOf(std::string_view key) { return key; }
    static std::string_view keyOf(const R& record) { return KeyOf{}(record); }
    bool operator()(const auto& a, const auto& b) const { return keyOf(a) == keyOf(b); }
  };
  using Set = std::unordered_set<R, Hash, Equal>;

 public:
  const R* Find(std::string_view key) const {
    auto it = set_.find(key);
    return it == set_.end() ? nullptr : &*it;
  }
  // The stored record for a change of anything but its key, or null.
  R* FindMutable(std::string_view key) {
    auto it = set_.find(key);
    // A set's elements are built non-const and only their key takes part in hashing: changing
    // the other fields in place keeps the set sound.
    return it == set_.end() ? nullptr : const_cast<R*>(&*it);
  }
  bool Contains(std::string_view key) const { return set_.find(key) != set_.end(); }
  // Stores the record under its key. One stored under the same key is assigned in place (it keeps
  // its place in the iteration order); views of its key field then no longer hold.
  R& Put(R&& record) {
    if (auto it = set_.find(std::string_view(KeyOf{}(record))); it != set_.end()) {
      R& stored = const_cast<R&>(*it);  // same key: its hash and place stay right
      stored = std::move(record);
      return stored;
    }
    return const_cast<R&>(*set_.insert(std::move(record)).first);
  }
  bool Erase(std::string_view key) {
    auto it = set_.find(key);
    if (it == set_.end()) return false;
    set_.erase(it);
    return true;
  }

  auto begin() const { return set_.begin(); }
  auto end() const { return set_.end(); }
  size_t size() const { return set_.size(); }

 private:
  Set set_;
};

}  // namespace appsteward
