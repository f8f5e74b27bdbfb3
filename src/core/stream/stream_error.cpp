/*
 * Renders stream errors as text and carries them through code that can only return I/O errors.
 * to_io_error wraps the whole StreamError, fields included, and stream_error_from_io looks for
 * such a passenger before it falls back to Io.
 */
#include "core/stream/stream_error.hpp"

namespace carrivo::stream {

std::string_view kind_name(StreamError::Kind k) {
  switch (k) {
    case StreamError::Kind::Io:
      return "Io";
    case StreamError::Kind::BadFormat:
      return "BadFormat";
    case StreamError::Kind::Corrupt:
      return "Corrupt";
    case StreamError::Kind::Auth:
      return "Auth";
    case StreamError::Kind::LengthMismatch:
      return "LengthMismatch";
    case StreamError::Kind::TooLarge:
      return "TooLarge";
  }
  // Reached only by a value outside the enumerators.
  return "Io";
}

std::string StreamError::message() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("io error: {}", io.message);
    case Kind::BadFormat:
      return fmt::format("not a carrivo backup or unsupported format: {}", detail);
    case Kind::Corrupt:
      return fmt::format("backup is truncated or inconsistent: {}", detail);
    case Kind::Auth:
      return "authentication failed (wrong key, tampered or reordered data)";
    case Kind::LengthMismatch:
      return fmt::format("archive length mismatch: expected {} bytes, got {}", expected, actual);
    case Kind::TooLarge:
      return fmt::format("data exceeds the allowed size: {}", detail);
  }
  return {};
}

platform::IoError to_io_error(StreamError e) {
  // Passed on unwrapped, so on the way back it becomes Io again, unless that I/O error itself
  // carries a StreamError.
  if (e.kind == StreamError::Kind::Io) return std::move(e.io);
  // Built in its own statement because the call below moves `e`, and argument evaluation order is
  // not fixed.
  std::string text = e.message();
  return platform::IoError::carrying(platform::IoKind::InvalidData, std::move(text), std::move(e));
}

StreamError stream_error_from_io(platform::IoError e) {
  // Returned as a copy, since `carried` points at an object held through `e`.
  if (const auto* carried = e.inner_as<StreamError>()) return *carried;
  return StreamError::from_io(std::move(e));
}

}  // namespace carrivo::stream
