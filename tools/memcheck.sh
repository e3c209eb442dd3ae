#!/usr/bin/env bash
# Runs the end-to-end suite, with every program it starts, and a demo session
# under valgrind's memcheck (default build). Any memory error, and any block
# definitely, indirectly or possibly lost, fails the run. Bounded in time.
set -euo pipefail
cd "$(dirname "$0")/.."
# Virtual cameras of the suites keep no state between processes: nothing is
# written into the user's state folder, and runs stay independent.
export OSTREL_VIRTUAL_CAMERA_STATE=off

bash tools/deps.sh --test
cmake --preset default >/dev/null
cmake --build --preset default

bin=build/default/bin
demo=build/default/memcheck-demo
# No gdbserver: its shared-memory file cannot be written under the file-size
# limits that some end-to-end cases set for the program.
memcheck=(timeout 900 valgrind -q --error-exitcode=99 --trace-children=yes --vgdb=no
  --leak-check=full --show-leak-kinds=definite,indirect,possible
  --errors-for-leak-kinds=definite,indirect,possible)

status=0
echo "memcheck: end-to-end suite"
"${memcheck[@]}" "$bin/e2e_tests" --gtest_brief=1 || status=1
echo "memcheck: demo session"
rm -rf "$demo"
mkdir -p "$demo"
"${memcheck[@]}" "$bin/ostrel" demo --dir "$demo" >"$demo/session.txt" 2>&1 || { status=1; cat "$demo/session.txt"; }
if ((status == 0)); then echo "memcheck: no errors, no leaks"; else echo "memcheck: FAILED" >&2; fi
exit $status
