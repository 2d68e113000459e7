#include "app/support/normalized_power.hpp"

#include <cmath>

namespace torvi {

void NormalizedPowerAccumulator::add(double power_w) {
  const std::size_t slot = powers_ % normalized_power_window;
  // The sum moves by the difference instead of being summed anew: one step a power.
  window_sum_ += powers_ < normalized_power_window ? power_w : power_w - window_[slot];
  window_[slot] = power_w;
  ++powers_;
  if (powers_ >= normalized_power_window) {
    const double mean = window_sum_ / static_cast<double>(normalized_power_window);
    // Multiplied out in this order, the workout catalog's estimates keep the
    // exact values its API has always shown.
    fourth_power_sum_ += mean * mean * mean * mean;
  }
}

std::optional<double> NormalizedPowerAccumulator::watts() const {
  if (powers_ < normalized_power_window) return std::nullopt;
  const double windows = static_cast<double>(powers_ - normalized_power_window + 1);
  return std::pow(fourth_power_sum_ / windows, 0.25);
}

}  // namespace torvi
