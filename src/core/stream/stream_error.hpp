// The error of everything that writes or reads an encrypted backup file, and its way into and out of
// an I/O error (the decompressor pulls its input through an I/O-shaped interface).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error/message.hpp"
#include "platform/io_error.hpp"

namespace carrivo::stream {

struct StreamError {
  enum class Kind { Io, BadFormat, Corrupt, Auth, LengthMismatch, TooLarge };

  Kind kind = Kind::Io;
  platform::IoError io;        // Io
  std::string detail;          // BadFormat, Corrupt, TooLarge: one of the fixed detail texts
  std::uint64_t expected = 0;  // LengthMismatch
  std::uint64_t actual = 0;    // LengthMismatch

  // An I/O error converts into Io.
  static StreamError from_io(platform::IoError e) {
    StreamError s;
    s.kind = Kind::Io;
    s.io = std::move(e);
    return s;
  }
  static StreamError bad_format(std::string_view d) { return with_detail(Kind::BadFormat, d); }
  static StreamError corrupt(std::string_view d) { return with_detail(Kind::Corrupt, d); }
  static StreamError too_large(std::string_view d) { return with_detail(Kind::TooLarge, d); }
  static StreamError auth() {
    StreamError s;
    s.kind = Kind::Auth;
    return s;
  }
  static StreamError length_mismatch(std::uint64_t expected_len, std::uint64_t actual_len) {
    StreamError s;
    s.kind = Kind::LengthMismatch;
    s.expected = expected_len;
    s.actual = actual_len;
    return s;
  }

  // The display text.
  std::string message() const;
  // The underlying I/O error for Io; nothing for the other variants.
  const platform::IoError* cause() const { return kind == Kind::Io ? &io : nullptr; }

 private:
  static StreamError with_detail(Kind k, std::string_view d) {
    StreamError s;
    s.kind = k;
    s.detail = std::string(d);
    return s;
  }
};

std::string_view kind_name(StreamError::Kind k);

// Io gives back the I/O error it carries; every other variant travels inside an InvalidData I/O
// error so that the reader can take it back out.
platform::IoError to_io_error(StreamError e);
// The way back: a carried StreamError comes out as it went in (whatever the kind); any other I/O
// error becomes Io.
StreamError stream_error_from_io(platform::IoError e);

}  // namespace carrivo::stream
