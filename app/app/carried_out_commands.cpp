/*
 * Tracks command ids in two lists under one mutex: a claim puts a new id under way, and its end
 * takes it off again and, on success, adds it to the bounded list of those carried out. An id
 * whose command failed is then in neither list, so it can be claimed again.
 */
#include "app/app/carried_out_commands.hpp"

#include <algorithm>

#include "app/support/ascii.hpp"

namespace torvi::app {

bool is_command_id(std::string_view id) {
  return id.size() >= 8 && id.size() <= 64 && std::all_of(id.begin(), id.end(), is_hex_digit);
}

CarriedOutCommands::Claim CarriedOutCommands::claim(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (std::find(carried_out_.begin(), carried_out_.end(), id) != carried_out_.end())
    return Claim::carried_out;
  if (std::find(under_way_.begin(), under_way_.end(), id) != under_way_.end()) return Claim::under_way;
  under_way_.emplace_back(id);
  return Claim::claimed;
}

void CarriedOutCommands::end(std::string_view id, bool carried_out) {
  std::lock_guard lock(mutex_);
  const auto claimed = std::find(under_way_.begin(), under_way_.end(), id);
  if (claimed == under_way_.end()) return;
  under_way_.erase(claimed);
  if (!carried_out) return;
  // With 64 ids listed, the next one pushes out the oldest, which could then be claimed anew.
  if (carried_out_.size() == capacity) carried_out_.pop_front();
  carried_out_.emplace_back(id);
}

std::string CarriedOutCommands::listed() const {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const std::string& id : carried_out_) {
    if (!text.empty()) text += ',';
    text += id;
  }
  return text;
}

}  // namespace torvi::app
