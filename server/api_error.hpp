// The refusal every layer of the stand-in server hands back: the status and JSON error body of
// the reply that reports it.
#pragma once

#include <expected>
#include <string>

namespace carrivo::server {

struct ApiError {
  int status = 500;
  std::string code;
  std::string message;
};
template <class T>
using Result = std::expected<T, ApiError>;

inline ApiError not_found(std::string message = "no such backup") {
  return ApiError{404, "not_found", std::move(message)};
}
inline ApiError storage_error(std::string what) { return ApiError{500, "storage", std::move(what)}; }
inline ApiError bad_request(std::string message) { return ApiError{400, "bad_request", std::move(message)}; }

}  // namespace carrivo::server
