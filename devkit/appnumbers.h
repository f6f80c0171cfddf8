// The application numbers netweaver gives instances: each holds one (at least 1) until its
// network config goes; a new one gets the number it had before if that is free (after a
// restart), else the lowest free number. Every step costs O(log n) however many are held.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace devkit {

class AppNumbers {
 public:
  AppNumbers();
  // The number `key` holds; else `previous` when it is at least 1 and free; else the lowest free.
  int64_t Take(const std::string& key, int64_t previous);
  // `key` gives its number back; nothing when it holds none.
  void Release(const std::string& key);

 private:
  // The free range holding `n`, or free_.end().
  std::map<int64_t, int64_t>::iterator rangeOf(int64_t n);
  void hold(int64_t n);

  std::map<std::string, int64_t> held_;
  // The free numbers as disjoint ranges, first to last (inclusive), in ascending order; the last
  // range runs to the largest number.
  std::map<int64_t, int64_t> free_;
};

}  // namespace devkit
