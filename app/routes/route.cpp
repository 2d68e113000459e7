/*
 * Turns route JSON into a `Route` and back. Reading takes two passes over the same text: the JSON
 * parser supplies the values, then a small scanner finds the byte offset of each top-level member,
 * so that a wrong type, a repeated key or a missing key can be reported by line and column. Known
 * keys go through typed readers into their fields, and the rest land in `extra`. Both writers
 * merge the two groups again and let the named fields win over an extra key of the same name.
 */
#include "app/routes/route.hpp"

#include <array>
#include <cmath>
#include <initializer_list>
#include <optional>

#include "app/support/json_text.hpp"
#include "app/support/json_writer.hpp"
#include "app/support/strict_json.hpp"

namespace torvi::routes {

namespace {

void append_json_numbers(TextOut& out, std::initializer_list<double> numbers) {
  out += '[';
  bool first = true;
  for (const double number : numbers) {
    if (!first) out += ',';
    first = false;
    append_json_value(out, number);
  }
  out += ']';
}

}  // namespace

// Profile pairs as [km, m] and track points as [lat, lon, km]. Outside the
// unnamed namespace, so that the JSON writer's templates find them.
void append_json_value(TextOut& out, const ProfilePoint& point) {
  append_json_numbers(out, {point.km, point.m});
}

void append_json_value(TextOut& out, const TrackPoint& point) {
  append_json_numbers(out, {point.lat, point.lon, point.km});
}
namespace {

using ordered_json = nlohmann::ordered_json;

// The position of a key in this list is also its index in `seen` and in the `required` list of
// `parse_route_json`. Reordering or inserting keys shifts those indices, so the three have to
// change together.
constexpr std::array<std::string_view, 8> named_keys = {
    "id",   "name", "distanceKm", "climbM", "elevationProfile", "elevationEvery250m", "finishElevationM",
    "track"};

bool is_named_key(std::string_view key) {
  for (auto k : named_keys) {
    if (k == key) return true;
  }
  return false;
}

// Byte offsets of one top-level member in the source text, for error positions.
struct MemberSpan {
  // A repeated key is reported here, a value of the wrong type at value_start.
  std::size_t key_end = 0;      // just after the key's closing quote
  std::size_t value_start = 0;  // first byte of the value
};

struct ObjectLayout {
  std::vector<MemberSpan> members;
  std::size_t open = 0;   // the '{'
  std::size_t close = 0;  // the '}'
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && is_space(text[i])) ++i;
  return i;
}

// `i` at an opening quote; returns the offset after the closing quote.
std::size_t skip_string(std::string_view text, std::size_t i) {
  ++i;
  while (i < text.size() && text[i] != '"') i += (text[i] == '\\') ? 2 : 1;
  return i + 1;
}

// Returns the offset just after the value that starts at `i`. Braces and brackets share one depth
// counter, which is enough because the parser has already checked that they pair up. Strings are
// skipped whole, so a bracket inside a name does not change the depth. Numbers and literals run up
// to the next space, comma or closing bracket.
std::size_t skip_value(std::string_view text, std::size_t i) {
  if (i >= text.size()) return i;
  if (text[i] == '"') return skip_string(text, i);
  if (text[i] == '{' || text[i] == '[') {
    int depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        i = skip_string(text, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < text.size() && !is_space(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
  return i;
}

// Lays out the top-level object of a text that has already parsed as JSON.
ObjectLayout scan_object(std::string_view text) {
  // For {"a":1} this gives open 0, one member with key_end 4 and value_start 5, and close 6.
  // Nested objects are stepped over as single values, so their keys add no members. Without the
  // earlier parse the steps over the colon and the quotes would land on the wrong bytes.
  ObjectLayout layout;
  std::size_t i = skip_space(text, 0);
  layout.open = i;
  i = skip_space(text, i + 1);
  while (i < text.size() && text[i] != '}') {
    MemberSpan span;
    span.key_end = skip_string(text, i);
    i = skip_space(text, span.key_end);
    i = skip_space(text, i + 1);  // the ':'
    span.value_start = i;
    layout.members.push_back(span);
    i = skip_space(text, skip_value(text, i));
    if (i < text.size() && text[i] == ',') i = skip_space(text, i + 1);
  }
  layout.close = i;
  return layout;
}

RouteParseError error_at(std::string_view text, std::size_t offset, std::string message) {
  const TextPosition at = text_position(text, offset);
  return RouteParseError{std::move(message), at.line, at.column};
}

// How a JSON value is named in "invalid type" messages.
std::string describe(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::null:
      return "null";
    case ordered_json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
      // The number is repeated in the message, so 5 in place of a name reads "invalid type:
      // integer `5`, expected a string".
      return "integer `" + value.dump() + "`";
    case ordered_json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case ordered_json::value_t::string:
      return "string " + compact_json(value);
    case ordered_json::value_t::array:
      return "sequence";
    case ordered_json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const ordered_json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

// Reading of the named fields. Each returns an error message or nothing.
using FieldError = std::optional<std::string>;

FieldError read_string(const ordered_json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get<std::string>();
  return std::nullopt;
}

FieldError read_number(const ordered_json& value, double& out) {
  // Integers pass as well and are widened to double, so 12 and 12.0 read the same; a number in
  // quotes is refused.
  if (!value.is_number()) return invalid_type(value, "f64");
  out = value.get<double>();
  return std::nullopt;
}

// An array of arrays of exactly `N` numbers, handed to `take` one tuple at a time.
template <std::size_t N, typename Take>
FieldError read_tuples(const ordered_json& value, std::string_view what, Take take) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  for (const auto& item : value) {
    if (!item.is_array()) return invalid_type(item, what);
    if (item.size() != N) {
      return "invalid length " + std::to_string(item.size()) + ", expected " + std::string(what);
    }
    std::array<double, N> numbers{};
    for (std::size_t i = 0; i < N; ++i) {
      if (!item[i].is_number()) return invalid_type(item[i], "f64");
      numbers[i] = item[i].get<double>();
    }
    // The tuple is passed on only after all N elements have proved to be numbers, so no
    // half-filled point reaches the route. Tuples before a faulty one have been stored by then;
    // the caller drops the whole route on an error.
    take(numbers);
  }
  return std::nullopt;
}

FieldError read_numbers(const ordered_json& value, std::vector<double>& out) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  for (const auto& item : value) {
    if (!item.is_number()) return invalid_type(item, "f64");
    out.push_back(item.get<double>());
  }
  return std::nullopt;
}

// Expects one of `named_keys`: whatever matches none of the tests falls through to the last return
// and is read as the track.
FieldError read_named(std::string_view key, const ordered_json& value, Route& route) {
  if (key == "id") return read_string(value, route.id);
  if (key == "name") return read_string(value, route.name);
  if (key == "distanceKm") return read_number(value, route.distance_km);
  if (key == "climbM") return read_number(value, route.climb_m);
  if (key == "finishElevationM") return read_number(value, route.finish_elevation_m);
  if (key == "elevationEvery250m") return read_numbers(value, route.elevation_every_250m);
  if (key == "elevationProfile") {
    return read_tuples<2>(value, "a pair of numbers [km, m]", [&](const std::array<double, 2>& n) {
      route.elevation_profile.push_back({n[0], n[1]});
    });
  }
  return read_tuples<3>(value, "a triple of numbers [lat, lon, km]", [&](const std::array<double, 3>& n) {
    route.track.push_back({n[0], n[1], n[2]});
  });
}

// Stores null itself instead of a NaN or infinity, so code that inspects the value tree sees the
// same null as a reader of the text.
nlohmann::json float_value(double x) {
  return std::isfinite(x) ? nlohmann::json(x) : nlohmann::json(nullptr);
}

}  // namespace

std::string RouteParseError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<Route, RouteParseError> parse_route_json(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) {
    const auto& e = parsed.error();
    // A complete value followed by more text.
    const bool trailing = e.message.find("expected end of input") != std::string::npos;
    // Only the wording changes for trailing text; the position is the one the parser gave.
    return std::unexpected(RouteParseError{trailing ? "trailing characters" : e.message, e.line, e.column});
  }
  const ordered_json& root = *parsed;
  if (!root.is_object()) {
    return std::unexpected(error_at(text, skip_space(text, 0), invalid_type(root, "struct Route")));
  }

  const ObjectLayout layout = scan_object(text);
  const auto& members = root.get_ref<const ordered_json::object_t&>();
  Route route;
  std::array<bool, named_keys.size()> seen{};
  std::size_t index = 0;
  // The n-th parsed member is paired with the n-th scanned span. Pairing by place instead of by
  // key tells two members with the same key apart, but it relies on both sequences following the
  // source order.
  for (const auto& [key, value] : members) {
    const MemberSpan span = index < layout.members.size() ? layout.members[index] : MemberSpan{};
    ++index;
    std::size_t named = named_keys.size();
    for (std::size_t k = 0; k < named_keys.size(); ++k) {
      if (named_keys[k] == key) named = k;
    }
    if (named == named_keys.size()) {
      // Assigning instead of inserting makes the last of several equal extra keys win. Named keys
      // are stricter and fail on the second occurrence.
      route.extra.insert_or_assign(key, value);
      continue;
    }
    if (seen[named]) {
      return std::unexpected(error_at(text, span.key_end, "duplicate field `" + key + "`"));
    }
    // Marked before reading, because a value that fails to read ends the parse anyway.
    seen[named] = true;
    if (auto error = read_named(key, value, route)) {
      return std::unexpected(error_at(text, span.value_start, std::move(*error)));
    }
  }

  // Required keys, reported in this order when several are missing.
  constexpr std::array<std::size_t, 5> required = {0, 1, 2, 3, 6};
  // The indices stand for id, name, distanceKm, climbM and finishElevationM. The two elevation
  // lists and the track may be absent and then stay empty. The error points at the closing brace,
  // where the object ended without the key.
  for (std::size_t k : required) {
    if (!seen[k]) {
      return std::unexpected(
          error_at(text, layout.close, "missing field `" + std::string(named_keys[k]) + "`"));
    }
  }
  return route;
}

std::string write_route_json(const Route& route) {
  std::string text;
  // A rough estimate that spares most reallocations on long tracks; a longer text still grows the
  // string.
  text.reserve(64 + route.elevation_profile.size() * 24 + route.elevation_every_250m.size() * 8 +
               route.track.size() * 40);
  TextOut out(text);
  ObjectWriter object(out);
  object.add("id", route.id)
      .add("name", route.name)
      .add("distanceKm", route.distance_km)
      .add("climbM", route.climb_m)
      .add("elevationProfile", route.elevation_profile)
      .add("elevationEvery250m", route.elevation_every_250m)
      .add("finishElevationM", route.finish_elevation_m)
      .add("track", route.track);
  // The comma can be written without a first-member test, because the eight named members already
  // stand before it.
  for (const auto& [key, value] : route.extra) {
    if (is_named_key(key)) continue;  // the named field is the one that counts
    // Kept keys are any text, so they are escaped rather than added as literals.
    out += ',';
    append_json_string(out, key);
    out += ':';
    out += compact_json(value);
  }
  object.close();
  // The text is complete only after the flush, so it has to come before the return.
  out.flush();
  return text;
}

nlohmann::json route_to_value(const Route& route) {
  nlohmann::json value = nlohmann::json::object();
  // Extras go in first and named fields after them. The sorted map inside `nlohmann::json` decides
  // the output order, not the order of these assignments, and the conversion from `ordered_json`
  // sorts the keys of nested objects too.
  for (const auto& [key, extra] : route.extra) {
    if (!is_named_key(key)) value[key] = nlohmann::json(extra);
  }
  value["id"] = route.id;
  value["name"] = route.name;
  value["distanceKm"] = float_value(route.distance_km);
  value["climbM"] = float_value(route.climb_m);
  auto profile = nlohmann::json::array();
  // A braced list of two numbers becomes a JSON array; the library builds an object only from
  // pairs that begin with a string.
  for (const auto& p : route.elevation_profile) profile.push_back({float_value(p.km), float_value(p.m)});
  value["elevationProfile"] = std::move(profile);
  auto every = nlohmann::json::array();
  for (double m : route.elevation_every_250m) every.push_back(float_value(m));
  value["elevationEvery250m"] = std::move(every);
  value["finishElevationM"] = float_value(route.finish_elevation_m);
  auto track = nlohmann::json::array();
  for (const auto& t : route.track)
    track.push_back({float_value(t.lat), float_value(t.lon), float_value(t.km)});
  value["track"] = std::move(track);
  return value;
}

}  // namespace torvi::routes
