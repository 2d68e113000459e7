#include "app/history/raw_log_line.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/support/ascii.hpp"
#include "app/support/number_text.hpp"
#include "app/support/utf8.hpp"

namespace torvi::history {
namespace {

// What the value about to be read stands for.
enum class Role : std::uint8_t {
  other,
  line,            // the whole line: the object whose members count
  characteristic,  // the line's "characteristic"
  decoded,         // the line's "decoded": the object whose "rr" counts
  rr,              // "decoded" → "rr": the array whose numbers count
  interval,        // an element of that array
};

// A container being read, on the scanner's stack.
enum Frame : char {
  other_object = 'o',
  other_array = 'a',
  line_object = 'L',
  decoded_object = 'D',
  rr_array = 'R',
};

bool is_object(char frame) {
  return frame == other_object || frame == line_object || frame == decoded_object;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The escapes of one letter and the characters they stand for.
constexpr std::string_view simple_escapes = "\"\\/bfnrt";
constexpr std::string_view simple_escaped = "\"\\/\b\f\n\r\t";

// One pass over a line, its UTF-8 checked beforehand. The intervals go
// straight into `out` and are taken back when a later member replaces them
// or the line turns out not to count.
class RawLogLineScanner {
 public:
  RawLogLineScanner(std::string_view text, std::vector<double>& out)
      : text_(text), out_(out), first_(out.size()) {}

  void run() {
    if (!scan() || !heart_rate_) out_.resize(first_);
  }

 private:
  // Whether the text is one JSON value and nothing else but white space,
  // after a byte order mark if it opens with one.
  bool scan() {
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
    Role role = Role::line;
    for (;;) {
      // A value.
      skip_space();
      if (at_end()) return false;
      const char c = text_[at_];
      if (role == Role::line && c != '{') return false;  // no object: nothing can count
      if (c == '{' || c == '[') {
        ++at_;
        const char frame = frame_of(c, role);
        stack_.push_back(frame);
        skip_space();
        if (!at_end() && text_[at_] == (c == '{' ? '}' : ']')) {
          ++at_;
          stack_.pop_back();
        } else {
          if (!enter_next(frame, role)) return false;
          continue;
        }
      } else if (c == '"') {
        if (role != Role::characteristic) {
          if (!string(nullptr)) return false;
        } else {
          if (!string(&text_value_)) return false;
          heart_rate_ = text_value_ == "2a37";
        }
      } else if (c == '-' || is_digit(c)) {
        double value = 0.0;
        if (!number(value)) return false;
        if (role == Role::interval && plausible_rr(value)) out_.push_back(round_half_up(value, 10.0));
      } else if (!literal()) {
        return false;
      }
      // What follows a value: the next member or element, or the end of its containers.
      for (;;) {
        skip_space();
        // A NUL byte ends the text for the JSON library, as the end of a C string would.
        if (stack_.empty()) return at_end() || text_[at_] == '\0';
        if (at_end()) return false;
        const char frame = stack_.back();
        const char next = text_[at_++];
        if (next == ',') {
          if (!enter_next(frame, role)) return false;
          break;
        }
        if (next != (is_object(frame) ? '}' : ']')) return false;
        stack_.pop_back();
      }
    }
  }

  // The frame of a container opened by `bracket` as a value standing for `role`.
  static char frame_of(char bracket, Role role) {
    if (bracket == '[') return role == Role::rr ? rr_array : other_array;
    if (role == Role::line) return line_object;
    return role == Role::decoded ? decoded_object : other_object;
  }

  // Before the next member or element of `frame`: `role` becomes what it
  // stands for, an object's member read up to its value.
  bool enter_next(char frame, Role& role) {
    if (!is_object(frame)) {
      role = frame == rr_array ? Role::interval : Role::other;
      return true;
    }
    return member_key(frame, role);
  }

  // A member's key and its colon; `role` becomes what its value stands for.
  bool member_key(char frame, Role& role) {
    skip_space();
    if (at_end() || text_[at_] != '"') return false;
    const bool counts = frame == line_object || frame == decoded_object;
    if (!string(counts ? &text_value_ : nullptr)) return false;
    skip_space();
    if (at_end() || text_[at_] != ':') return false;
    ++at_;
    role = Role::other;
    if (frame == line_object && text_value_ == "characteristic") {
      role = Role::characteristic;
      heart_rate_ = false;  // unless this value is the text "2a37"
    } else if (frame == line_object && text_value_ == "decoded") {
      role = Role::decoded;
      out_.resize(first_);
    } else if (frame == decoded_object && text_value_ == "rr") {
      role = Role::rr;
      out_.resize(first_);
    }
    return true;
  }

  // A string from its opening quote; its text into `*decoded` when given.
  bool string(std::string* decoded) {
    if (decoded != nullptr) decoded->clear();
    ++at_;
    while (!at_end()) {
      // A run of plain characters, taken at once.
      const std::size_t run = at_;
      while (!at_end() && text_[at_] != '"' && text_[at_] != '\\' &&
             static_cast<unsigned char>(text_[at_]) >= 0x20) {
        ++at_;
      }
      if (decoded != nullptr) decoded->append(text_.substr(run, at_ - run));
      if (at_end()) return false;
      const char c = text_[at_++];
      if (c == '"') return true;
      if (c != '\\') return false;  // a control character
      if (at_end()) return false;
      const char escape = text_[at_++];
      if (escape != 'u') {
        const std::size_t simple = simple_escapes.find(escape);
        if (simple == std::string_view::npos) return false;
        if (decoded != nullptr) *decoded += simple_escaped[simple];
        continue;
      }
      char32_t cp = 0;
      if (!hex4(cp)) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF) {  // a high surrogate: its low one must follow
        char32_t low = 0;
        if (text_.substr(at_, 2) != "\\u") return false;
        at_ += 2;
        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return false;
      }
      // Only ASCII names are looked for: any other character stands as one byte none of them holds.
      if (decoded != nullptr) *decoded += cp < 0x80 ? static_cast<char>(cp) : '\x80';
    }
    return false;
  }

  bool hex4(char32_t& cp) {
    if (text_.size() - at_ < 4) return false;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_value(text_[at_++]);
      if (digit < 0) return false;
      cp = cp * 16 + static_cast<char32_t>(digit);
    }
    return true;
  }

  // A number by the JSON grammar; one beyond a double's range fails the
  // line, as in the JSON library (a value too small to hold is 0 there).
  bool number(double& value) {
    const std::size_t start = at_;
    if (text_[at_] == '-') ++at_;
    if (at_end() || !is_digit(text_[at_])) return false;
    if (text_[at_++] != '0') skip_digits();
    if (!at_end() && text_[at_] == '.') {
      ++at_;
      if (at_end() || !is_digit(text_[at_])) return false;
      skip_digits();
    }
    if (!at_end() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (!at_end() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (at_end() || !is_digit(text_[at_])) return false;
      skip_digits();
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + at_;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error == std::errc{}) return end == last;
    // Out of range: too large (no value) or too small (about 0). The program
    // keeps the C locale, whose decimal point is the JSON one.
    const std::string token(first, last);
    value = std::strtod(token.c_str(), nullptr);
    return std::isfinite(value);
  }

  bool literal() {
    for (const std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(at_, word.size()) == word) {
        at_ += word.size();
        return true;
      }
    }
    return false;
  }

  void skip_digits() {
    while (!at_end() && is_digit(text_[at_])) ++at_;
  }
  void skip_space() {
    while (!at_end() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool at_end() const { return at_ >= text_.size(); }

  std::string_view text_;
  std::size_t at_ = 0;
  std::vector<double>& out_;
  std::size_t first_;        // the size of `out_` before the line
  std::string stack_;        // the containers being read, innermost last
  std::string text_value_;   // the last key or "characteristic" value read
  bool heart_rate_ = false;  // the last "characteristic" is "2a37"
};

}  // namespace

void append_log_line_rr(std::string_view line, std::vector<double>& out) {
  // Most lines are other sensors' packets: one that holds neither the text
  // "2a37" nor an escape cannot name it, and is not read.
  if (line.find("2a37") == std::string_view::npos && line.find('\\') == std::string_view::npos) return;
  if (!is_valid_utf8(line)) return;
  RawLogLineScanner(line, out).run();
}

}  // namespace torvi::history
