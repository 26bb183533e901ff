# shellcheck shell=bash
# Sourced by the tests of the tree checks: sets repo, makes the scratch folder work (removed
# on exit) and defines fresh_copy, which lays work/tree anew with the repository's folders
# that the test names in tree_folders, so every planted case starts from the tree as it is.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fresh_copy() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree"
  # shellcheck disable=SC2154 # set by the test that sources this file
  for folder in "${tree_folders[@]}"; do cp -r "$repo/$folder" "$work/tree/$folder"; done
}
