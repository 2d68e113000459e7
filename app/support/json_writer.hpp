// Writing compact JSON text directly, byte for byte what the JSON library's
// compact dump (compact_json) writes for the same value, for hot paths where
// building a JSON tree only to serialize it at once would cost most of the
// time (a raw-log record per Bluetooth notification).
//
// `TextOut` collects the pieces; `append_json_value` writes one value (floats
// in the project's JSON float form, see json_float_text); `ObjectWriter`
// writes an object whose members the caller adds in the order the library
// would write them. A module adds overloads of `append_json_value` for its own
// types in its own namespace; they are found by argument-dependent lookup.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/support/utf8.hpp"

namespace torvi {

// Collects text in a fixed buffer and moves it to the string in chunks, so
// the many short pieces of a record cost a copy each instead of a call into
// the string's growth logic.
class TextOut {
 public:
  explicit TextOut(std::string& target) : target_(target) {}
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;

  TextOut& operator+=(char c) {
    if (size_ == buffer_.size()) [[unlikely]]
      flush();
    buffer_[size_++] = c;
    return *this;
  }
  TextOut& operator+=(std::string_view text) {
    append(text.data(), text.size());
    return *this;
  }
  void append(const char* data, std::size_t n) {
    if (n <= buffer_.size() - size_) [[likely]] {
      std::memcpy(buffer_.data() + size_, data, n);
      size_ += n;
    } else {
      append_long(data, n);
    }
  }
  // Room for `n` (at most 64) more characters; `advance` then keeps those written.
  char* room(std::size_t n) {
    if (n > buffer_.size() - size_) [[unlikely]]
      flush();
    return buffer_.data() + size_;
  }
  void advance(std::size_t n) { size_ += n; }
  // Moves what is collected to the string; call before reading it.
  [[gnu::noinline]] void flush() {
    target_.append(buffer_.data(), size_);
    size_ = 0;
  }

 private:
  [[gnu::noinline]] void append_long(const char* data, std::size_t n) {
    flush();
    if (n > buffer_.size()) {
      target_.append(data, n);
    } else {
      std::memcpy(buffer_.data(), data, n);
      size_ = n;
    }
  }

  std::string& target_;
  std::array<char, 512> buffer_;
  std::size_t size_ = 0;
};

inline void append_json_string(TextOut& out, std::string_view text) {
  // Text without control characters, quote or backslash goes out unchanged
  // when it is valid UTF-8, as the library writes it; anything else takes the
  // library's own escaping, invalid UTF-8 replaced as in compact_json, so the
  // rare odd string is written exactly as the library writes it.
  unsigned char high = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    high |= byte;
    if (byte < 0x20 || c == '"' || c == '\\') {
      out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
    }
  }
  if (high >= 0x80 && !is_valid_utf8(text)) {
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

template <typename T>
requires(std::integral<T> && !std::same_as<T, bool>) void append_json_value(TextOut& out, T value) {
  char* begin = out.room(24);
  const auto result = std::to_chars(begin, begin + 24, value);
  out.advance(static_cast<std::size_t>(result.ptr - begin));
}

inline void append_json_value(TextOut& out, bool value) { out += value ? "true" : "false"; }
inline void append_json_value(TextOut& out, std::nullptr_t) { out += "null"; }
inline void append_json_value(TextOut& out, const char* text) { append_json_string(out, text); }
inline void append_json_value(TextOut& out, const std::string& text) { append_json_string(out, text); }
inline void append_json_value(TextOut& out, std::string_view text) { append_json_string(out, text); }

inline void append_json_value(TextOut& out, double value) {
  // The library's own float writer (the internal function its dump calls),
  // minus the output adapter and string it would allocate per number; the
  // writer's tests pin the result should a library update change it.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Whole numbers below 10^15 come out of it as their digits and ".0" (a
  // negative zero keeps its sign); they are common enough to write directly.
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    if (std::signbit(value)) out += '-';
    append_json_value(out, static_cast<std::uint64_t>(std::fabs(value)));
    out += ".0";
    return;
  }
  char* begin = out.room(64);
  const char* end = nlohmann::detail::to_chars(begin, begin + 64, value);
  out.advance(static_cast<std::size_t>(end - begin));
}

template <typename T>
void append_json_value(TextOut& out, const std::vector<T>& values);

template <typename T>
void append_json_value(TextOut& out, const std::optional<T>& value) {
  if (value) {
    append_json_value(out, *value);
  } else {
    out += "null";
  }
}

template <typename T>
void append_json_value(TextOut& out, const std::vector<T>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    append_json_value(out, values[i]);
  }
  out += ']';
}

// A JSON tree, written as compact_json writes it, for the parts of a written
// document that are kept as trees.
inline void append_json_value(TextOut& out, const nlohmann::json& value) {
  using Kind = nlohmann::json::value_t;
  switch (value.type()) {
    case Kind::null:
      out += "null";
      return;
    case Kind::boolean:
      append_json_value(out, value.get<bool>());
      return;
    case Kind::number_integer:
      append_json_value(out, value.get<std::int64_t>());
      return;
    case Kind::number_unsigned:
      append_json_value(out, value.get<std::uint64_t>());
      return;
    case Kind::number_float:
      append_json_value(out, value.get<double>());
      return;
    case Kind::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case Kind::array: {
      out += '[';
      bool first = true;
      for (const nlohmann::json& element : value.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json_value(out, element);
      }
      out += ']';
      return;
    }
    case Kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_json_value(out, member);
      }
      out += '}';
      return;
    }
    default:  // binary and discarded values never reach a document
      out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
  }
}

// One JSON object. Members must be added in the order the library writes
// them (ascending keys for nlohmann::json); keys are plain ASCII literals
// written as they stand.
class ObjectWriter {
 public:
  explicit ObjectWriter(TextOut& out) : out_(out) { out_ += '{'; }
  template <typename T>
  ObjectWriter& add(std::string_view key, const T& value) {
    // Keys are short literals: `,"key":` goes in as one piece.
    char* p = out_.room(key.size() + 4);
    const char* start = p;
    if (!first_) *p++ = ',';
    first_ = false;
    *p++ = '"';
    std::memcpy(p, key.data(), key.size());
    p += key.size();
    *p++ = '"';
    *p++ = ':';
    out_.advance(static_cast<std::size_t>(p - start));
    append_json_value(out_, value);
    return *this;
  }
  void close() { out_ += '}'; }

 private:
  TextOut& out_;
  bool first_ = true;
};

}  // namespace torvi
