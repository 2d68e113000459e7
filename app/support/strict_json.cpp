#include "app/support/strict_json.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

namespace torvi {
namespace {

// Builds an ordered_json from SAX events without ever merging object members.
class StrictBuilder {
 public:
  using number_integer_t = ordered_json::number_integer_t;
  using number_unsigned_t = ordered_json::number_unsigned_t;
  using number_float_t = ordered_json::number_float_t;
  using string_t = ordered_json::string_t;
  using binary_t = ordered_json::binary_t;

  explicit StrictBuilder(std::string_view text) : text_(text) {}

  bool null() { return add(nullptr); }
  bool boolean(bool v) { return add(v); }
  bool number_integer(number_integer_t v) { return add(v); }
  bool number_unsigned(number_unsigned_t v) { return add(v); }
  bool number_float(number_float_t v, const string_t&) { return add(v); }
  bool string(string_t& v) { return add(std::move(v)); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(ordered_json::object()); }
  bool key(string_t& k) {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(ordered_json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = locate(position, ex.what());
    return false;
  }

  ordered_json take_root() { return std::move(root_); }
  const std::optional<JsonSyntaxError>& error() const { return error_; }

 private:
  // Appends to the innermost open container (or sets the root) and returns the
  // new element so containers can be entered.
  ordered_json* place(ordered_json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    ordered_json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // ordered_map is a vector of pairs: pushing onto it directly keeps duplicates.
    auto& members = static_cast<std::vector<std::pair<const std::string, ordered_json>>&>(
        parent.get_ref<ordered_json::object_t&>());
    members.emplace_back(std::move(pending_key_), std::move(value));
    return &members.back().second;
  }
  bool add(ordered_json value) {
    place(std::move(value));
    return true;
  }
  bool open(ordered_json container) {
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  JsonSyntaxError locate(std::size_t position, std::string message) const {
    // nlohmann counts the offending character itself.
    const TextPosition at = text_position(text_, position > 0 ? position - 1 : 0);
    return JsonSyntaxError{std::move(message), at.line, at.column};
  }

  std::string_view text_;
  ordered_json root_;
  std::vector<ordered_json*> stack_;
  std::string pending_key_;
  std::optional<JsonSyntaxError> error_;
};

// The offset of the first bracket that opens a container deeper than
// `max_json_depth`, if any. Copying, comparing and writing a document recurse
// once per level, so a deep enough one would overflow the stack.
std::optional<std::size_t> too_deep_at(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_json_depth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

const ordered_json::object_t* members_of(const ordered_json& value) {
  return value.is_object() ? &value.get_ref<const ordered_json::object_t&>() : nullptr;
}

}  // namespace

TextPosition text_position(std::string_view text, std::size_t offset) {
  TextPosition at;
  const std::size_t end = std::min(offset, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++at.line;
      at.column = 1;
    } else {
      ++at.column;
    }
  }
  return at;
}

std::expected<ordered_json, JsonSyntaxError> parse_json_strict(std::string_view text) {
  // nlohmann's lexer takes a NUL byte for the end of the input, which would
  // accept `{"a":1}` followed by NUL and anything. No JSON text holds a raw NUL
  // (not even inside a string), so one anywhere makes the whole text invalid.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const TextPosition at = text_position(text, nul);
    return std::unexpected(JsonSyntaxError{"NUL byte in JSON text", at.line, at.column});
  }
  if (const auto deep = too_deep_at(text)) {
    const TextPosition at = text_position(text, *deep);
    return std::unexpected(JsonSyntaxError{"JSON nested too deeply", at.line, at.column});
  }
  StrictBuilder builder(text);
  const bool ok = ordered_json::sax_parse(text.begin(), text.end(), &builder,
                                          nlohmann::detail::input_format_t::json, true);
  if (!ok) {
    if (builder.error()) return std::unexpected(*builder.error());
    return std::unexpected(JsonSyntaxError{"invalid JSON", 1, 1});
  }
  return builder.take_root();
}

std::string_view first_duplicate_key(const ordered_json& object) {
  const auto* members = members_of(object);
  if (members == nullptr) return {};
  for (auto it = members->begin(); it != members->end(); ++it) {
    for (auto later = std::next(it); later != members->end(); ++later) {
      if (later->first == it->first) return it->first;
    }
  }
  return {};
}

std::size_t count_members(const ordered_json& object, std::string_view key) {
  const auto* members = members_of(object);
  if (members == nullptr) return 0;
  return static_cast<std::size_t>(
      std::count_if(members->begin(), members->end(), [&](const auto& m) { return m.first == key; }));
}

const ordered_json* find_member(const ordered_json& object, std::string_view key) {
  const auto* members = members_of(object);
  if (members == nullptr) return nullptr;
  for (const auto& member : *members) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

bool is_json_integer(const ordered_json& value) {
  return value.is_number_integer();  // true for signed and unsigned, false for floats
}

std::optional<std::int64_t> json_as_i64(const ordered_json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> json_as_u64(const ordered_json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<double> json_as_f64(const ordered_json& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

}  // namespace torvi
