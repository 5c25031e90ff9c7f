// Errors as values: every operation that can fail returns a Status or a
// Result<T>. "Not found" is its own code so that callers can tell an absent
// value from a failure; no exception crosses a component boundary.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace txg {

class [[nodiscard]] Status {
 public:
  enum class Code { kOk, kNotFound, kError };

  Status() = default;
  static Status Ok() { return Status(); }
  static Status NotFound(std::string message = "not found") {
    return Status(Code::kNotFound, std::move(message));
  }
  static Status Error(std::string message) { return Status(Code::kError, std::move(message)); }

  bool ok() const { return code_ == Code::kOk; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  Code code() const { return code_; }
  // The error's text; empty for an ok status.
  const std::string& message() const { return message_; }

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  Code code_ = Code::kOk;
  std::string message_;
};

// A value or the Status that explains why there is none.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}         // NOLINT(google-explicit-constructor)
  Result(Status status) : status_(std::move(status)) {  // NOLINT(google-explicit-constructor)
    assert(!status_.ok() && "a Result without a value needs an error status");
    if (status_.ok()) status_ = Status::Error("no value and no error");  // never reads as success
  }

  bool ok() const { return value_.has_value(); }
  bool IsNotFound() const { return status_.IsNotFound(); }
  const Status& status() const { return status_; }
  const std::string& error() const { return status_.message(); }

  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T* operator->() const { return &*value_; }
  T* operator->() { return &*value_; }
  const T& operator*() const& { return *value_; }
  T& operator*() & { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace txg
