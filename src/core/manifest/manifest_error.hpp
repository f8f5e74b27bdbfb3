// The error of writing a manifest: the one text it cannot write is one that could not be read back.
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

namespace carrivo::manifest {

class ManifestError {
 public:
  enum class Kind { Json };

  // `json_error`: the JSON error's text.
  static ManifestError json(std::string json_error) {
    return ManifestError(Kind::Json, std::move(json_error));
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  std::string message() const { return fmt::format("manifest json error: {}", text_); }

 private:
  ManifestError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace carrivo::manifest
