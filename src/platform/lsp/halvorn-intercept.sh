#!/bin/sh
# Starts a program with Halvorn's interception library preloaded, so its
# POP3 and SMTP connections are put to the running Halvorn first (the
# library finds the running Halvorn by the key file it writes).
# Usage: halvorn-intercept PROGRAM [ARGUMENTS...]
dir=$(dirname "$(readlink -f "$0")")
LD_PRELOAD="$dir/libQuorLspV6.so${LD_PRELOAD:+ $LD_PRELOAD}"
export LD_PRELOAD
exec "$@"
