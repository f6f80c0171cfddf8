// The text exposition form: one line per sample, "name{label="value",...} value".
#include "types/metrics.h"

#include <fmt/format.h>

namespace types::metrics {

// Appends the text form piece by piece to one string, text_, so the order of calls is the order of
// the output, and Family has to come before its family's samples. Sample and Histogram pass label
// values through EscapeLabelValue, while metric and label names go out as given. Histogram writes
// its own bucket lines, as "le" joins the caller's labels there, and leaves sum and count to
// Sample.
std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  // HELP text escapes backslash and line feed.
  std::string escapedHelp;
  // The double quote stays as it is here, unlike in label values: HELP text is not quoted.
  for (char c : help) {
    if (c == '\\') {
      escapedHelp += "\\\\";
    } else if (c == '\n') {
      escapedHelp += "\\n";
    } else {
      escapedHelp.push_back(c);
    }
  }
  fmt::format_to(std::back_inserter(text_), "# HELP {} {}\n# TYPE {} {}\n", name, escapedHelp, name, type);
}

void Exposition::sampleName(std::string_view name, std::initializer_list<Label> labels) {
  text_.append(name);
  if (labels.size() == 0) return;
  text_.push_back('{');
  bool first = true;
  for (const Label& label : labels) {
    if (!first) text_.push_back(',');
    first = false;
    text_.append(label.first).append("=\"").append(EscapeLabelValue(label.second)).push_back('"');
  }
  text_.push_back('}');
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels, int64_t value) {
  sampleName(name, labels);
  fmt::format_to(std::back_inserter(text_), " {}\n", value);
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  sampleName(name, labels);
  fmt::format_to(std::back_inserter(text_), " {}\n", value);
}

void Exposition::Histogram(std::string_view name, std::initializer_list<Label> labels, const double* bounds,
                           const uint64_t* counts, size_t nBounds, double sum) {
  // The buckets' labels: the family's, then "le".
  auto bucketLine = [&](std::string_view le, uint64_t cumulative) {
    text_.append(name).append("_bucket{");
    for (const Label& label : labels) {
      text_.append(label.first).append("=\"").append(EscapeLabelValue(label.second)).append("\",");
    }
    fmt::format_to(std::back_inserter(text_), "le=\"{}\"}} {}\n", le, cumulative);
  };
  uint64_t cumulative = 0;
  for (size_t i = 0; i < nBounds; ++i) {
    // With bounds 0.1 and 0.5 and counts 2, 3 and 1, the buckets read 2, 5 and, for +Inf, 6;
    // _count is 6 as well.
    cumulative += counts[i];
    bucketLine(fmt::format("{}", bounds[i]), cumulative);
  }
  // Read even when nBounds is 0, so counts must hold at least one entry.
  cumulative += counts[nBounds];
  bucketLine("+Inf", cumulative);
  Sample(std::string(name) + "_sum", labels, sum);
  // The cast picks the int64_t overload; a uint64_t would be ambiguous between it and double.
  Sample(std::string(name) + "_count", labels, static_cast<int64_t>(cumulative));
}

}  // namespace types::metrics
