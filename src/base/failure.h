// Failure: an error that the program decides by (the log's repeat rule, the re-pair guard, what
// the page tells the owner), carrying its kind as a value beside the text that people read.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"

namespace korvane {

// What went wrong, in the terms the owner of the NAS is told.
enum class FailureKind {
  kDns,          // the service's host name does not resolve
  kConnect,      // no connection to the service
  kTimeout,      // the call's time limit passed
  kClock,        // the service's certificate is not yet valid or has expired: the NAS's clock
  kCertificate,  // any other refusal of the certificate, or no secure connection to be had
  kRefused,      // the service answered 401 or 403: it refuses the NAS or the request
  kExpired,      // a pairing ran out of time: the agent's own deadline, or the service says so
  kService,      // any other status outside 2xx, or an answer that cannot be read
  kLocal,        // the NAS itself: credentials, the state directory, a measurement, a thread
  kOther,        // anything else
};

// The kind's name in the status object and the pairing's answers, which the page turns into its
// sentence for the owner: kDns -> "dns", kConnect -> "connect", ..., kOther -> "other".
constexpr std::string_view failureKindName(FailureKind kind) {
  switch (kind) {
    case FailureKind::kDns:
      return "dns";
    case FailureKind::kConnect:
      return "connect";
    case FailureKind::kTimeout:
      return "timeout";
    case FailureKind::kClock:
      return "clock";
    case FailureKind::kCertificate:
      return "certificate";
    case FailureKind::kRefused:
      return "refused";
    case FailureKind::kExpired:
      return "expired";
    case FailureKind::kService:
      return "service";
    case FailureKind::kLocal:
      return "local";
    case FailureKind::kOther:
      break;
  }
  return "other";
}

// A failure with its kind. Code decides by Kind and HttpStatus, never by Text.
struct Failure {
  FailureKind Kind = FailureKind::kOther;
  std::optional<int> HttpStatus{};  // the service's status, when it answered one outside 2xx
  std::string Text{};               // for people: printed and shown as it is
  bool operator==(const Failure&) const = default;
};

// A value, or a Failure: the result of the operations whose failures the program decides by.
template <class T>
using Fallible = std::expected<T, Failure>;

// The failing side: `return failWith(FailureKind::kLocal, error.error());`
inline std::unexpected<Failure> failWith(FailureKind kind, std::string text,
                                         std::optional<int> httpStatus = std::nullopt) {
  return std::unexpected<Failure>(
      Failure{.Kind = kind, .HttpStatus = httpStatus, .Text = std::move(text)});
}

// `result` with its error, if any, given `kind`: for errors whose kind their place tells.
template <class T>
Fallible<T> withKind(Result<T> result, FailureKind kind) {
  if (!result) return failWith(kind, std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace korvane
