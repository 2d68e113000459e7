// Normalised power, the one rule for the recorder's live summary, the ride
// summaries of the analytics and the FIT export: the 30-power moving mean,
// each full window's mean raised to the fourth power, those averaged and the
// fourth root taken. The window slides over the powers it is given, one a
// second; which readings count (gaps, zeros, out-of-range values) and how the
// result is rounded are each caller's to decide.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace torvi {

inline constexpr std::size_t normalized_power_window = 30;  // powers in the moving mean, one a second

// Takes the powers of a ride in order and holds only the last window, so a
// ride of any length costs the same memory.
class NormalizedPowerAccumulator {
 public:
  void add(double power_w);
  // Unrounded watts; none until a whole window has come.
  std::optional<double> watts() const;

 private:
  std::array<double, normalized_power_window> window_{};  // the last powers, by count modulo the window
  double window_sum_ = 0.0;
  double fourth_power_sum_ = 0.0;
  std::uint64_t powers_ = 0;
};

}  // namespace torvi
