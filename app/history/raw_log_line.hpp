// The RR intervals of one line of a ride's raw log (JSON lines, one sensor
// notification each), read without building the line's JSON tree: the log of
// a long ride holds millions of heart-rate lines, and building their trees
// took most of the time of reading it. The line is read as the JSON library
// reads it (RFC 8259 to the letter, the last of duplicate members kept, a
// number beyond a double's range refused), so a line gives the intervals
// that its tree would.
#pragma once

#include <string_view>
#include <vector>

namespace torvi::history {

// Plausible RR intervals, both ends included.
inline constexpr double min_rr_ms = 280.0;
inline constexpr double max_rr_ms = 2000.0;
inline bool plausible_rr(double ms) { return ms >= min_rr_ms && ms <= max_rr_ms; }

// The RR intervals of one log line, appended to `out`: only heart-rate
// measurement lines (a JSON object whose "characteristic" is exactly the text
// "2a37") count; each number of its "decoded" object's "rr" array within
// range is rounded half up to 0.1 ms. A line that is no valid JSON adds nothing.
void append_log_line_rr(std::string_view line, std::vector<double>& out);

}  // namespace torvi::history
