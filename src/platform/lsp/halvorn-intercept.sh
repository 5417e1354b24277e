#!/bin/sh
# Starts a program with Halvorn's interception library preloaded, so its
# POP3 and SMTP connections are put to the running Halvorn first (the
# library finds the running Halvorn by the key file it writes).
# Usage: halvorn-intercept PROGRAM [ARGUMENTS...]
usage="Usage: halvorn-intercept PROGRAM [ARGUMENTS...]
Starts PROGRAM (a mail reader) with its POP3 and SMTP connections put to the
running Halvorn first."
# Without a program there is nothing to start: say how, rather than end
# quietly (or try to run an option as a program).
case "${1:-}" in
  -h | --help) echo "$usage"; exit 0 ;;
  "") echo "$usage" >&2; exit 2 ;;
esac
dir=$(dirname "$(readlink -f "$0")")
LD_PRELOAD="$dir/libQuorLspV6.so${LD_PRELOAD:+ $LD_PRELOAD}"
export LD_PRELOAD
exec "$@"
