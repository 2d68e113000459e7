// A JSON value of the ride state that is replaced whole, never edited in
// place, and read far more often than it changes: every poll of the live
// state takes it. Copies share one immutable value, so taking one under the
// ride lock is a reference-count bump, and its compact text is written once
// per value, by the first reader that needs it, after the lock is released.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/support/json_writer.hpp"

namespace torvi {

class SharedJson {
 public:
  SharedJson() : part_(null_part()) {}
  SharedJson(nlohmann::json value) : part_(std::make_shared<const Part>(std::move(value))) {}
  SharedJson(nlohmann::json::initializer_list_t members) : SharedJson(nlohmann::json(members)) {}

  const nlohmann::json& json() const { return part_->value; }
  operator const nlohmann::json&() const { return part_->value; }

  // The value's compact text (as compact_json writes it); safe to call from
  // several threads at once.
  std::string_view text() const {
    const Part& part = *part_;
    std::call_once(part.written, [&part] {
      TextOut out(part.text);
      append_json_value(out, part.value);
      out.flush();
    });
    return part.text;
  }

  // Replaces the value with a copy changed by `change(nlohmann::json&)`.
  template <typename Change>
  void edit(Change&& change) {
    nlohmann::json value = part_->value;
    std::forward<Change>(change)(value);
    part_ = std::make_shared<const Part>(std::move(value));
  }

  friend bool operator==(const SharedJson& a, const nlohmann::json& b) { return a.json() == b; }

 private:
  struct Part {
    explicit Part(nlohmann::json v) : value(std::move(v)) {}
    const nlohmann::json value;
    mutable std::once_flag written;
    mutable std::string text;
  };
  static const std::shared_ptr<const Part>& null_part() {
    static const auto null = std::make_shared<const Part>(nullptr);
    return null;
  }
  std::shared_ptr<const Part> part_;
};

inline void append_json_value(TextOut& out, const SharedJson& value) { out += value.text(); }

}  // namespace torvi
