// PrometheusText: builds a scrape reply in the Prometheus text exposition
// format (version 0.0.4): per metric family a "# HELP" and a "# TYPE" line,
// then one line per sample, "name{labels} value".
//
// Names and label sets are the caller's constants; they are written as
// given, without escaping.
#pragma once

#include <string>
#include <string_view>

#include "corvane/base/histogram.h"

namespace corvane {

class PrometheusText {
 public:
  // Opens a family; `type` is "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // One sample of the open family; `labels` is `key="value",…` or empty.
  void Sample(std::string_view name, std::string_view labels, double value);
  // A whole histogram family: its buckets (with "+Inf"), sum and count.
  void Histogram(std::string_view name, std::string_view help, const HistogramSnapshot& h);

  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// The content type of the format, for the HTTP reply.
inline constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4";

}  // namespace corvane
