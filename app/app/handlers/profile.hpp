// The rider profile: its defaults and the one normaliser through which every
// change goes. Values out of range or unusable leave the stored value as it
// was; nothing is clamped.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace torvi::handlers {

// The rider profile's defaults as a document, numbers as integers.
nlohmann::json default_profile();

// A copy of `current` with the accepted keys of `update` merged in (where a key
// repeats, its last value counts). Numbers written here are floats (250.0);
// texts are trimmed and cut to their length.
nlohmann::json normalize_profile(const nlohmann::ordered_json& update, const nlohmann::json& current);

// The keys of a stored profile whose values the normaliser would not take
// (wrong type, out of range): the file was damaged or edited by hand.
std::vector<std::string_view> unusable_profile_keys(const nlohmann::ordered_json& document);

}  // namespace torvi::handlers
