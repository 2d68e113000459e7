// The page's commands the program carried out, by the id each bears: the
// newest `capacity` of those answered 2xx, and those under way. Every answer
// lists the ids carried out as they stood before its state was read, so a
// page whose command's answer was lost learns the command's fate from the
// next state it reads, and never takes a change made by time or by someone
// else for its own. A command sent again under its id is not carried out
// twice. The dispatcher is the one place that claims and records ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace torvi::app {

// An id the page makes for a command: 8 to 64 hexadecimal digits.
bool is_command_id(std::string_view id);

class CarriedOutCommands {
 public:
  // As many as a rider's commands over any wait for a lost answer, and more.
  static constexpr std::size_t capacity = 64;

  // What a request bearing an id finds of it.
  enum class Claim : std::uint8_t {
    claimed,      // a new id, now under way: the caller carries the command out and ends it
    under_way,    // the same command still being carried out
    carried_out,  // the same command carried out before
  };

  Claim claim(std::string_view id);
  // The command claimed under `id` has ended: listed when it was carried out.
  void end(std::string_view id, bool carried_out);
  // The ids carried out, oldest first, separated by commas.
  std::string listed() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> carried_out_;  // oldest first, at most `capacity`
  std::vector<std::string> under_way_;   // as many as requests in flight
};

}  // namespace torvi::app
