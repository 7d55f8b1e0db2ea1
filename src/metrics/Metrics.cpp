#include "metrics/Metrics.h"

TMetrics::TMetrics(std::string version) : version_(std::move(version)) {}

TMetrics::~TMetrics() = default;

void TMetrics::Publish(TMetricsSample sample)
{
    std::lock_guard lock(mutex_);
    sample_ = std::move(sample);
}

void TMetrics::ObserveTick(double, bool) {}

std::string TMetrics::Exposition() const
{
    return {};
}
