# The checks of the script tests: `check <what> <command...>` counts a
# passed or failed check and names a failed one on standard error.
passed=0
failed=0
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $what" >&2
  fi
}
