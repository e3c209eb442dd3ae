#!/bin/sh
# Runs a Windows program under Wine, for ctest, test discovery and
# tools/test-windows.sh.
#
# Address-space randomisation is off for Wine's processes where the system
# allows it. The wine64 loader sits at a fixed address (0x7d000000) and the
# kernel puts its heap anywhere up to 1 GB above it, now and then over
# 0x7ffe0000, where Wine must map the shared user data: the program then
# exits with status 1 before it starts ("failed to map the shared user data:
# c0000018"), about once in several thousand starts. Without randomisation
# the heap stays right after the loader. Processes that the program starts
# inherit the setting.
#
# Wine's error messages stay on and its other diagnostics off: a program
# that Wine cannot start (as above, or a DLL not found) otherwise fails in a
# few milliseconds without a word. A failing exit status is named as well.
arch=$(uname -m)
if setarch "$arch" -R true 2>/dev/null; then
  WINEDEBUG=-all,err+all setarch "$arch" -R wine "$@"
else
  WINEDEBUG=-all,err+all wine "$@"
fi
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
