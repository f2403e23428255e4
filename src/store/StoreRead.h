#pragma once
// The answer of a store read: the value, or "not found" (the store is readable and holds no
// such row), or "failed" (no store open, an I/O error, a page that fails its check, a busy
// database), with the reason. A caller that decides a write from a read must tell the last
// two apart: a row that could not be read is not a row that is gone.
//
//   const StoreRead<Note> note = store.lookUp<Note>(identifier);
//   if (note.isFailed()) return fail(note.message());   // decide nothing, try again later
//   if (note.isNotFound()) ...                          // the store holds no such note
//   use(*note);
//
// It never turns into a bool by itself: the caller asks isFound(), isNotFound() or isFailed(),
// and only then takes the value (`*note`, `note->summary`). orNothing() and orEmpty() give
// "the object or nothing" to callers that decide nothing from a failure (a window showing
// what is there); a caller that writes from the answer never uses them. Both types are
// [[nodiscard]]: a read whose answer is dropped is a read whose failure is dropped.
//
// Reads of many rows (fetches, counts) are never "not found": an empty list or a count of 0
// is a found value; they only fail.

#include <QString>
#include <optional>
#include <utility>

namespace brimwald {

class [[nodiscard]] ReadStatus {
 public:
  enum class Code { ok, notFound, failed };

  static ReadStatus ok() { return ReadStatus(Code::ok, {}); }
  static ReadStatus notFound() { return ReadStatus(Code::notFound, {}); }
  static ReadStatus failed(QString message) { return ReadStatus(Code::failed, std::move(message)); }

  Code code() const { return code_; }
  bool isOk() const { return code_ == Code::ok; }
  bool isNotFound() const { return code_ == Code::notFound; }
  bool isFailed() const { return code_ == Code::failed; }
  // Why the read failed (empty otherwise). Holds no stored value, only the database's error.
  const QString& message() const { return message_; }

 private:
  ReadStatus(Code code, QString message) : code_(code), message_(std::move(message)) {}
  Code code_;
  QString message_;
};

template <class T>
class [[nodiscard]] StoreRead {
 public:
  // Found.
  StoreRead(T value) : status_(ReadStatus::ok()), value_(std::move(value)) {}  // NOLINT: implicit by design
  StoreRead(ReadStatus status) : status_(std::move(status)) {}  // NOLINT: notFound or failed

  static StoreRead notFound() { return StoreRead(ReadStatus::notFound()); }
  static StoreRead failed(QString message) { return StoreRead(ReadStatus::failed(std::move(message))); }

  const ReadStatus& status() const { return status_; }
  bool isFound() const { return value_.has_value(); }
  bool isNotFound() const { return status_.isNotFound(); }
  bool isFailed() const { return status_.isFailed(); }
  const QString& message() const { return status_.message(); }

  // The value; only after isFound().
  const T& operator*() const& { return *value_; }
  T& operator*() & { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  const T* operator->() const { return &*value_; }
  T* operator->() { return &*value_; }
  const T& value() const& { return value_.value(); }
  T& value() & { return value_.value(); }
  T&& value() && { return std::move(value_.value()); }

  // The value, or nothing when it is not found or could not be read.
  std::optional<T> orNothing() const& { return value_; }
  std::optional<T> orNothing() && { return std::move(value_); }
  // The value, or an empty one (an empty list, 0) when it could not be read: for reads of
  // many rows shown as they are.
  T orEmpty() const& { return value_ ? *value_ : T(); }
  T orEmpty() && { return value_ ? std::move(*value_) : T(); }

  // Equal to a value when found and equal to it.
  template <class U>
  friend bool operator==(const StoreRead& read, const U& other) {
    return read.value_ && *read.value_ == other;
  }

  // The same status for another value type (not found or failed only).
  template <class U>
  StoreRead<U> as() const {
    return StoreRead<U>(status_);
  }

 private:
  ReadStatus status_;
  std::optional<T> value_;
};

}  // namespace brimwald
