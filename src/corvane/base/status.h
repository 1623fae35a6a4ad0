// Status and Result<T>: errors as values.
//
// A Status is either OK or an error with a message and a code. Callers
// branch on the code, never on the message: the kind constructors
// (IOError, Corruption, ...) pair with their predicates (IsIOError, ...),
// and the shared errors below are recognised by identity (Is). The code
// survives wrapping: Wrap("init storage") turns "x" into
// "init storage: x" and keeps the code of the inner error. Messages are
// for people: replies and console lines print them as they are.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace corvane {

enum class ErrorCode : unsigned char {
  kOk = 0,
  kGeneric,     // an error no caller tells apart from others (a closed or stopping component, ...)
  kIOError,     // a system call on a file or socket failed
  kCorruption,  // stored or received bytes are damaged: bad checksum, bad length, missing file
  kInvalidArgument,  // the caller's input (a request, an option, a name) is not acceptable
  kNotFound,         // a named thing (an index, a key, a file) does not exist
  kAlreadyExists,    // a named thing to be created (an index) exists
  kTimedOut,         // a bounded wait ran out
  kDocumentTooLarge,
  kDuplicateKey,
  kCollectionNotFound,
  kDocumentNotFound,
  kInvalidOperator,
  kInvalidProjection,
  kTooDeeplyNested,
  kDirectoryInUse,  // another process holds the data directory (storage/directory_lock.h)
  kEndOfStream,     // the peer closed a byte stream between two whole units (protocol/frame.h)
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // OK

  static Status OK() { return Status(); }
  static Status Error(std::string message) {
    return Status(ErrorCode::kGeneric, std::move(message));
  }
  static Status IOError(std::string message) {
    return Status(ErrorCode::kIOError, std::move(message));
  }
  static Status Corruption(std::string message) {
    return Status(ErrorCode::kCorruption, std::move(message));
  }
  static Status InvalidArgument(std::string message) {
    return Status(ErrorCode::kInvalidArgument, std::move(message));
  }
  static Status NotFound(std::string message) {
    return Status(ErrorCode::kNotFound, std::move(message));
  }
  static Status AlreadyExists(std::string message) {
    return Status(ErrorCode::kAlreadyExists, std::move(message));
  }
  static Status TimedOut(std::string message) {
    return Status(ErrorCode::kTimedOut, std::move(message));
  }
  static Status EndOfStream(std::string message) {
    return Status(ErrorCode::kEndOfStream, std::move(message));
  }
  static Status WithCode(ErrorCode code, std::string message) {
    return Status(code, std::move(message));
  }

  bool Ok() const { return code_ == ErrorCode::kOk; }
  ErrorCode Code() const { return code_; }
  const std::string& Message() const { return message_; }

  bool IsIOError() const { return code_ == ErrorCode::kIOError; }
  bool IsCorruption() const { return code_ == ErrorCode::kCorruption; }
  bool IsInvalidArgument() const { return code_ == ErrorCode::kInvalidArgument; }
  bool IsNotFound() const { return code_ == ErrorCode::kNotFound; }
  bool IsAlreadyExists() const { return code_ == ErrorCode::kAlreadyExists; }
  bool IsTimedOut() const { return code_ == ErrorCode::kTimedOut; }
  bool IsEndOfStream() const { return code_ == ErrorCode::kEndOfStream; }

  // True when this error is (or wraps) the shared error `target`.
  bool Is(const Status& target) const { return !Ok() && code_ == target.code_; }

  // "prefix: message", keeping the code so the inner error stays recognisable.
  Status Wrap(std::string_view prefix) const {
    std::string wrapped(prefix);
    wrapped += ": ";
    wrapped += message_;
    return Status(code_, std::move(wrapped));
  }

 private:
  Status(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  ErrorCode code_ = ErrorCode::kOk;
  std::string message_;
};

// The shared errors, each with its fixed message.
extern const Status kErrDocumentTooLarge;    // "document too large, max 16MB"
extern const Status kErrDuplicateKey;        // "duplicate key error"
extern const Status kErrCollectionNotFound;  // "collection not found"
extern const Status kErrDocumentNotFound;    // "document not found"
extern const Status kErrInvalidOperator;     // "invalid operator"
extern const Status kErrInvalidProjection;   // "invalid projection: cannot mix include and exclude"
extern const Status kErrTooDeeplyNested;     // "document exceeds maximum nesting depth"

// A value or the error that prevented it. Construct from a T or from a
// non-OK Status.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}        // NOLINT: implicit by design
  Result(Status status) : state_(std::move(status)) {  // NOLINT
    assert(!std::get<Status>(state_).Ok());
  }

  bool Ok() const { return std::holds_alternative<T>(state_); }
  Status GetStatus() const { return Ok() ? Status() : std::get<Status>(state_); }

  T& Value() & { return std::get<T>(state_); }
  const T& Value() const& { return std::get<T>(state_); }
  T&& Value() && { return std::get<T>(std::move(state_)); }

  T& operator*() & { return Value(); }
  const T& operator*() const& { return Value(); }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }

 private:
  std::variant<T, Status> state_;
};

}  // namespace corvane

// Returns early from the enclosing function when `expr` yields a non-OK Status.
#define CORVANE_RETURN_IF_ERROR(expr)   \
  do {                                  \
    ::corvane::Status status_ = (expr); \
    if (!status_.Ok()) return status_;  \
  } while (0)
