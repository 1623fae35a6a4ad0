/*
 * Appends exposition text to one growing string. Family writes the HELP and TYPE lines, Sample
 * writes one value line, and Histogram combines the two into a whole family. Each family's samples
 * must follow its own Family call.
 */
#include "corvane/server/prometheus_text.h"

#include <fmt/format.h>

namespace corvane {

void PrometheusText::Family(std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(text_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void PrometheusText::Sample(std::string_view name, std::string_view labels, double value) {
  if (labels.empty()) {
    fmt::format_to(std::back_inserter(text_), "{} {}\n", name, value);
  } else {
    // Doubled braces print literal ones: name "x", labels a="b" and value 1 give x{a="b"} 1.
    fmt::format_to(std::back_inserter(text_), "{}{{{}}} {}\n", name, labels, value);
  }
}

void PrometheusText::Histogram(std::string_view name, std::string_view help,
                               const HistogramSnapshot& h) {
  Family(name, "histogram", help);
  const std::string bucket = fmt::format("{}_bucket", name);
  // Each bound gets its cumulative count; "+Inf" then takes the total count, the same value as the
  // _count sample.
  for (size_t i = 0; i < h.bounds.size(); ++i) {
    Sample(bucket, fmt::format("le=\"{}\"", h.bounds[i]), static_cast<double>(h.cumulative[i]));
  }
  Sample(bucket, "le=\"+Inf\"", static_cast<double>(h.count));
  Sample(fmt::format("{}_sum", name), "", h.sum);
  Sample(fmt::format("{}_count", name), "", static_cast<double>(h.count));
}

}  // namespace corvane
