#!/bin/sh
# Runs a Windows program under Wine for ctest and test discovery. Wine's
# error messages stay on and its other diagnostics off: a program that Wine
# cannot start (a DLL not found, or not initialised) otherwise fails in a few
# milliseconds without a word. A failing exit status is named as well.
WINEDEBUG=-all,err+all wine "$@"
status=$?
if [ "$status" -ne 0 ]; then
  case $status in
    3) what="abort" ;;
    5) what="access violation (c0000005)" ;;
    53) what="a DLL was not found (c0000135)" ;;
    66) what="a DLL failed to initialise (c0000142)" ;;
    *) what="" ;;
  esac
  echo "wine-run: $1 exited with status $status${what:+: $what}" >&2
fi
exit "$status"
