// The text that a Prometheus server scrapes (exposition format 0.0.4): one
// family after another, each with its HELP and TYPE lines and then its
// samples. Only the writing is here; what the numbers are is TMetrics'.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Label name and value pairs, written in the order given.
using TMetricLabels = std::vector<std::pair<std::string, std::string>>;

// A label value as it goes between the quotes: backslash, double quote and
// line feed escaped, everything else (UTF-8 included) as it is.
std::string EscapeLabelValue(std::string_view value);
// A HELP text: backslash and line feed escaped.
std::string EscapeHelp(std::string_view text);
// A sample value: integers without a fraction, others in their shortest
// exact form, and +Inf, -Inf, NaN.
std::string MetricValue(double value);

class TMetricsText {
public:
    // The HELP and TYPE lines ("gauge", "counter", "histogram") of `name`.
    void Family(std::string_view name, std::string_view type, std::string_view help);
    void Sample(std::string_view name, const TMetricLabels& labels, double value);
    void Sample(std::string_view name, const TMetricLabels& labels, std::uint64_t value);
    // The series of a histogram: `counts` per bucket, not summed, one more
    // than `bounds` (the last is above the last bound); written as the
    // cumulative _bucket lines with `le`, then _sum and _count.
    void Histogram(std::string_view name, const TMetricLabels& labels, std::span<const double> bounds,
                   std::span<const std::uint64_t> counts, double sum);

    const std::string& Text() const { return text_; }

private:
    void Line(std::string_view name, const TMetricLabels& labels, std::string_view value);

    std::string text_;
};
