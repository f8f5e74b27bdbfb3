#!/bin/sh
# The git steps of a repository capture done by hand, for the capture benchmark:
#   capture_baseline.sh OUT REPO...
# writes each repository's status, ignored list, bundle, two diffs and refs into OUT/<n>/.
set -e
out=$1
shift
n=0
for repo in "$@"; do
  dir=$out/$n
  mkdir -p "$dir"
  git -C "$repo" status --porcelain=v1 -z --untracked-files=all > "$dir/status"
  git -C "$repo" ls-files --others --ignored --exclude-standard -z > "$dir/ignored"
  git -C "$repo" bundle create "$dir/unpushed.bundle" --all 2> /dev/null
  git -C "$repo" diff --cached --binary > "$dir/staged.diff"
  git -C "$repo" diff --binary > "$dir/unstaged.diff"
  git -C "$repo" for-each-ref > "$dir/refs"
  n=$((n + 1))
done
