// A record of the ride state that is replaced whole, never edited in place,
// and read far more often than it changes: every poll of the live state takes
// it. Copies share one immutable value, so taking one under the ride lock is a
// reference-count bump, and its compact JSON text is written once per value,
// by the first reader that needs it, after the lock is released. The record's
// JSON form is its `append_json_value(TextOut&, const Record&)`.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "app/support/json_writer.hpp"

namespace torvi {

template <typename Record>
class SharedRecord {
 public:
  SharedRecord() : part_(std::make_shared<const Part>(Record{})) {}
  SharedRecord(Record value) : part_(std::make_shared<const Part>(std::move(value))) {}

  const Record& operator*() const { return part_->value; }
  const Record* operator->() const { return &part_->value; }

  // The value's compact text; safe to call from several threads at once.
  std::string_view text() const {
    const Part& part = *part_;
    std::call_once(part.written, [&part] {
      TextOut out(part.text);
      append_json_value(out, part.value);
      out.flush();
    });
    return part.text;
  }

  // Replaces the value with a copy changed by `change(Record&)`.
  template <typename Change>
  void edit(Change&& change) {
    Record value = part_->value;
    std::forward<Change>(change)(value);
    part_ = std::make_shared<const Part>(std::move(value));
  }

  friend bool operator==(const SharedRecord& a, const Record& b) { return *a == b; }

 private:
  struct Part {
    explicit Part(Record v) : value(std::move(v)) {}
    const Record value;
    mutable std::once_flag written;
    mutable std::string text;
  };
  std::shared_ptr<const Part> part_;
};

template <typename Record>
void append_json_value(TextOut& out, const SharedRecord<Record>& value) {
  out += value.text();
}

}  // namespace torvi
