#!/usr/bin/env bash
# tools/test-deb.sh's checks inside the throwaway root (run there by chroot):
#   test-deb-root.sh IN VERSION
# IN holds current/ and previous/ (the packages), examples/ and
# camera.umockdev; everything else is the installed system.
set -euo pipefail
in=$1
version=$2
fail() { echo "test-deb (root): $*" >&2; exit 1; }
step() { echo "-- test-deb (root): $*"; }
work=/tmp/work
mkdir -p "$work"
cd "$work"
serial() { printf 'OSTRELDEB%s%07d' "$1" "$$"; }
export DEBIAN_FRONTEND=noninteractive

step "install the previous build's packages"
dpkg -i "$in"/previous/*.deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i of the previous packages"; }
echo "# an administrator's setting, which the upgrade keeps" >>/etc/ostrel/serve.conf

step "upgrade to this build's packages"
dpkg -i "$in"/current/*.deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i of this build's packages"; }
for p in libostrel0 libostrel-dev ostrel python3-ostrel; do
  [[ "$(dpkg-query -W -f='${Status} ${Version}' "$p")" == "install ok installed $version" ]] ||
    fail "$p is not installed at $version: $(dpkg-query -W -f='${Status} ${Version}' "$p")"
done
grep -q "an administrator's setting" /etc/ostrel/serve.conf || fail "the upgrade replaced the changed /etc/ostrel/serve.conf"
[[ "$(ostrel --version)" == "ostrel $version" ]] || fail "ostrel --version: $(ostrel --version)"

step "the service is installed but neither enabled nor started"
[[ -f /lib/systemd/system/ostrel-serve.service && -f /lib/systemd/system/ostrel-serve.socket ]] || fail "no unit files"
if find /etc/systemd -name 'ostrel-serve.*' | grep .; then fail "the install enabled the service (above)"; fi

step "the shipped settings file is one the program takes"
# Its token file is the service's; this run keeps one of its own.
(ostrel --no-sim serve --config /etc/ostrel/serve.conf --token-file "$work/token" --port 0 >"$work/serve.txt" 2>&1 &
  echo $! >"$work/serve.pid")
for _ in $(seq 100); do grep -q "^token in $work/token" "$work/serve.txt" 2>/dev/null && break; sleep 0.1; done
kill -TERM "$(cat "$work/serve.pid")" 2>/dev/null || true
for _ in $(seq 100); do kill -0 "$(cat "$work/serve.pid")" 2>/dev/null || break; sleep 0.1; done
grep -q "^token in $work/token" "$work/serve.txt" || { cat "$work/serve.txt"; fail "ostrel serve refused /etc/ostrel/serve.conf"; }

step "ostrel demo"
ostrel demo --dir "$work/demo" >"$work/demo.txt" || { cat "$work/demo.txt"; fail "ostrel demo"; }
[[ "$(head -c 2 "$work/demo/frame.jpg" | od -An -tx1 | tr -d ' ')" == ffd8 ]] || fail "the demo saved no JPEG frame"
compgen -G "$work/demo/movie-*" >/dev/null || fail "the demo saved no movie: $(ls "$work/demo")"

step "a C program through pkg-config"
mkdir -p "$work/pkgconfig"
make -s -C "$work/pkgconfig" -f "$in/examples/consumer-c-pkgconfig/Makefile" VPATH="$in/examples/consumer-c-pkgconfig"
s=$(serial P)
OSTREL_VIRTUAL_CAMERAS=$s "$work/pkgconfig/session" "$s" >/dev/null

step "a C program through find_package(ostrel CONFIG)"
cmake -S "$in/examples/consumer-c-cmake" -B "$work/cmake" -G Ninja -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/cmake" >/dev/null
s=$(serial C)
OSTREL_VIRTUAL_CAMERAS=$s "$work/cmake/session" "$s" >/dev/null

step "Debian's python3 imports the package and reads a frame"
s=$(serial Y)
env -u OSTREL_LIBRARY_PATH -u PYTHONPATH OSTREL_VIRTUAL_CAMERAS="$s" /usr/bin/python3 -c '
import sys, ostrel
assert ostrel.__file__.startswith("/usr/lib/python3/dist-packages/"), ostrel.__file__
with ostrel.open(sys.argv[1]) as camera:
    frame = camera.frame()
assert frame[:2] == b"\xff\xd8" and len(frame) > 1000, frame[:16]
# The kit came through the system loader, by SONAME, not from a folder.
assert ostrel.load_kit().folder is None, ostrel.load_kit().folder
print("python3: a frame of %d bytes" % len(frame))
' "$s"

step "man ostrel"
page=$(MANWIDTH=80 man -P cat ostrel 2>/dev/null) || fail "man ostrel"
grep -q "serve" <<<"$page" || fail "the manual page does not describe serve"
grep -q -- "--json" <<<"$page" || fail "the manual page lacks the options"

step "the udev rule on an emulated camera (umockdev, udevadm test)"
rule=$(ls /usr/lib/udev/rules.d/*ostrel*.rules /lib/udev/rules.d/*ostrel*.rules 2>/dev/null | head -1)
[[ -n "$rule" ]] || fail "no udev rule of the kit installed"
# udevadm test's lines of the kit's own rule for the device of a description.
rule_lines() {
  local out
  out=$(umockdev-run -d "$1" -- udevadm test --action=add /sys/devices/pci0000:00/0000:00:14.0/usb1/1-1 2>&1) ||
    { echo "$out" | grep -F "$(basename "$rule")" >&2; fail "udevadm test failed on $1"; }
  grep -F "$(basename "$rule"):" <<<"$out" || true
  grep -E "^TAGS=" <<<"$out" || true
}
# The kit's camera: group plugdev, mode 0664, the uaccess tag.
mine=$(rule_lines "$in/camera.umockdev")
group=$(getent group plugdev | cut -d: -f3)
grep -q -E " GROUP ($group|plugdev)\$" <<<"$mine" && grep -q -E " MODE 0664\$" <<<"$mine" ||
  { echo "$mine"; fail "the kit's rule did not give the camera group plugdev and mode 0664"; }
grep -q -E "^TAGS=.*:uaccess:" <<<"$mine" || fail "the camera has no uaccess tag"
echo "udevadm: $(grep -v '^TAGS=' <<<"$mine" | tr '\n' ' ')"
# A still-image camera of another vendor: the kit's rule leaves it alone.
sed 's/^\(E: PRODUCT=\)[0-9a-f]*/\11234/; s/^A: idVendor=.*/A: idVendor=1234/' "$in/camera.umockdev" >"$work/other.umockdev"
other=$(rule_lines "$work/other.umockdev" | grep -v '^TAGS=' || true)
[[ -z "$other" ]] || { echo "$other"; fail "the kit's rule changed another vendor's camera"; }

step "the unit files: systemd-analyze verify and security"
out=$(systemd-analyze verify /lib/systemd/system/ostrel-serve.socket /lib/systemd/system/ostrel-serve.service 2>&1 || true)
[[ -z "$out" ]] || { echo "$out"; fail "systemd-analyze verify complained (above)"; }
out=$(systemd-analyze security --offline=true /lib/systemd/system/ostrel-serve.service 2>&1 || true)
score=$(sed -n 's/.*Overall exposure level for ostrel-serve.service: \([0-9.]*\).*/\1/p' <<<"$out")
[[ -n "$score" ]] || { echo "$out"; fail "no exposure level from systemd-analyze security"; }
awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || { echo "$out" | grep '✗'; fail "exposure level $score is above 2.0"; }
echo "systemd-analyze security: exposure $score"

step "purge"
cd /
dpkg --purge python3-ostrel ostrel libostrel-dev libostrel0 >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
for p in libostrel0 libostrel-dev ostrel python3-ostrel; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then fail "$p is still there after the purge"; fi
done
[[ ! -e /etc/ostrel ]] || fail "/etc/ostrel stayed after the purge"
rm -rf "$work"
