/*
 * Builds the exposition text by appending to one string. Family writes a HELP and TYPE header, and
 * Sample and Histogram write the series lines under it through Line, so callers must write a
 * family's header before its samples. Escaping and number formatting are free functions, so every
 * label value and every number in every line is written the same way.
 */
#include "metrics/MetricsText.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

// Example: a"b followed by a line feed becomes a\"b\n.
std::string EscapeLabelValue(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out;
}

// Unlike label values, double quotes stay as they are in HELP text.
std::string EscapeHelp(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// to_chars with no format gives the shortest form that reads back to the same double: 1.0 becomes
// "1" and 0.0025 becomes "0.0025".
std::string MetricValue(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc())
        throw std::runtime_error("Metrics: a value cannot be written");
    return std::string(buffer, end);
}

void TMetricsText::Family(std::string_view name, std::string_view type, std::string_view help)
{
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += EscapeHelp(help);
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
}

void TMetricsText::Sample(std::string_view name, const TMetricLabels& labels, double value)
{
    Line(name, labels, MetricValue(value));
}

void TMetricsText::Sample(std::string_view name, const TMetricLabels& labels, std::uint64_t value)
{
    Line(name, labels, std::to_string(value));
}

void TMetricsText::Histogram(std::string_view name, const TMetricLabels& labels, std::span<const double> bounds,
                             std::span<const std::uint64_t> counts, double sum)
{
    if (counts.size() != bounds.size() + 1)
        throw std::invalid_argument("Metrics: a histogram needs one count more than bounds");
    const std::string base(name);
    std::uint64_t total = 0;
    // The running total makes the buckets cumulative. Example: counts {2, 3, 0, …, 1} write
    // le="0.001" as 2 and le="0.0025" as 5, and the +Inf bucket carries the total, which is also
    // _count.
    for (std::size_t i = 0; i < counts.size(); ++i) {
        total += counts[i];
        // Copied on each pass so that `le` always comes after the caller's labels.
        TMetricLabels withLe = labels;
        withLe.emplace_back("le", i < bounds.size() ? MetricValue(bounds[i]) : "+Inf");
        Line(base + "_bucket", withLe, std::to_string(total));
    }
    Line(base + "_sum", labels, MetricValue(sum));
    Line(base + "_count", labels, std::to_string(total));
}

// With no labels the braces are left out, giving `name 5`; with labels it writes
// `name{a="x",b="y"} 5`.
void TMetricsText::Line(std::string_view name, const TMetricLabels& labels, std::string_view value)
{
    text_ += name;
    if (!labels.empty()) {
        text_ += '{';
        bool first = true;
        for (const auto& [label, labelValue] : labels) {
            if (!first)
                text_ += ',';
            first = false;
            text_ += label;
            text_ += "=\"";
            text_ += EscapeLabelValue(labelValue);
            text_ += '"';
        }
        text_ += '}';
    }
    text_ += ' ';
    text_ += value;
    text_ += '\n';
}
