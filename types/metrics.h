// Metrics in the Prometheus text exposition form, as node_exporter's textfile collector reads
// them: each family once, with its HELP and TYPE lines, then its samples; label values escaped.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace types::metrics {

using Label = std::pair<std::string_view, std::string_view>;

// Label values with backslash, double quote and line feed escaped as the text form asks.
std::string EscapeLabelValue(std::string_view value);

class Exposition {
 public:
  // Starts a family: "# HELP name help" and "# TYPE name type" (counter, gauge, histogram).
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, std::initializer_list<Label> labels, int64_t value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);

  // A histogram's samples: cumulative buckets at `bounds` (seconds), +Inf, sum and count.
  // `counts[i]` counts the observations in bucket i alone; it has one more entry than `bounds`.
  void Histogram(std::string_view name, std::initializer_list<Label> labels, const double* bounds,
                 const uint64_t* counts, size_t nBounds, double sum);

  const std::string& text() const { return text_; }

 private:
  void sampleName(std::string_view name, std::initializer_list<Label> labels);
  std::string text_;
};

}  // namespace types::metrics
