// A ref of a repository as the capture lists it and repo.json stores it.
#pragma once

#include <string>

namespace carrivo::git {

struct BranchRef {
  std::string name;  // without "refs/heads/" or "refs/tags/"
  std::string sha;   // the object the ref points at (a tag object for an annotated tag)

  bool operator==(const BranchRef&) const = default;
};

}  // namespace carrivo::git
