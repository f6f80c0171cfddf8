// A list field that keeps absent (JSON null) apart from empty (JSON []).
#pragma once

#include <optional>
#include <vector>

namespace types {

// A list keeps absent (nullopt, JSON null) apart from empty (JSON []).
template <class T>
using List = std::optional<std::vector<T>>;

}  // namespace types
