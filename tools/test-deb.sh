#!/usr/bin/env bash
# The Debian packages tried as a user would: built by tools/deb.sh (lintian
# gate included), then installed, used, upgraded and purged in a throwaway
# root, and checked to leave nothing behind.
#   tools/test-deb.sh [--no-build]   (--no-build: the packages in build/deb)
#
# The throwaway root is the machine's own root under a copy-on-write layer
# (overlayfs in a private mount namespace, entered with chroot): dpkg runs
# for real, with the maintainer scripts and the machine's libraries, but
# nothing reaches the machine, so a failing run leaves nothing installed and
# other suites running at the same time never see the kit in /usr. What the
# packages wrote is exactly what the layer holds, which is how "nothing
# stays after purge" is checked.
#
# In the root: the previous build's packages installed (those of the last
# run, kept in build/deb/previous; without them, as in a fresh clone, this
# build's packages relabelled as an older version), then upgraded to this
# build's; `ostrel demo`; a C program through pkg-config and through
# find_package(ostrel CONFIG); Debian's /usr/bin/python3 importing the
# package and reading a frame; `man ostrel`; the udev rule under umockdev's
# emulated sysfs with `udevadm test`; the unit files through systemd-analyze
# (verify and security, whose output is read, not their exit status); the
# service not enabled; then a purge, after which the layer may hold
# nothing of the kit's: no file and no mutex folder.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

build=1
case "${1:-}" in
  --no-build) build=0 ;;
  "") ;;
  *) echo "test-deb: unknown option $1" >&2; exit 2 ;;
esac

fail() { echo "test-deb: $*" >&2; exit 1; }
step() { echo "== test-deb: $*"; }
[[ $(id -u) -eq 0 ]] || fail "needs root (a private mount namespace and chroot)"

bash tools/deps.sh --deb
debs=$src/build/deb
version=$(sed -n 's/^project(ostrel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
packages=(libostrel0 libostrel-dev ostrel python3-ostrel)

if ((build)); then
  step "build the packages (tools/deb.sh)"
  # The last run's packages are the previous build for the upgrade.
  if compgen -G "$debs/current/*.deb" >/dev/null; then
    rm -rf "$debs/previous"
    mv "$debs/current" "$debs/previous"
  fi
  start=$SECONDS
  bash tools/deb.sh --no-deps "$debs/current"
  echo "test-deb: the packages took $((SECONDS - start)) s to build and check"
fi
for p in "${packages[@]}"; do
  compgen -G "$debs/current/${p}_${version}_*.deb" >/dev/null || fail "no package $p $version in $debs/current"
done

trial=$src/build/deb-trial
rm -rf "$trial"
mkdir -p "$trial/upper" "$trial/work" "$trial/root" "$trial/in/current" "$trial/in/previous"
for p in "${packages[@]}"; do cp "$debs/current/${p}"_*.deb "$trial/in/current/"; done

step "the previous build's packages"
if compgen -G "$debs/previous/ostrel_*.deb" >/dev/null; then
  for p in "${packages[@]}"; do cp "$debs/previous/${p}"_*.deb "$trial/in/previous/"; done
  echo "from $debs/previous"
else
  # No earlier build here: this build's packages under an older version.
  for deb in "$trial/in/current"/*.deb; do
    x=$trial/relabel/$(basename "$deb" .deb)
    mkdir -p "$x"
    dpkg-deb -R "$deb" "$x"
    sed -i -E "s/^Version: .*/Version: 0~previous/; s/\(= $version\)/(= 0~previous)/g; s/\(>= $version\)/(>= 0~previous)/g" "$x/DEBIAN/control"
    dpkg-deb --root-owner-group -b "$x" "$trial/in/previous/" >/dev/null
  done
  echo "relabelled 0~previous (no earlier build in $debs/previous)"
fi
cp -r "$src/examples" "$trial/in/examples"
cat >"$trial/in/camera.umockdev" <<EOF
P: /devices/pci0000:00/0000:00:14.0/usb1/1-1
N: bus/usb/001/002
E: SUBSYSTEM=usb
E: DEVTYPE=usb_device
E: DEVNAME=/dev/bus/usb/001/002
E: BUSNUM=001
E: DEVNUM=002
E: PRODUCT=$(sed -n 's/^set(OSTREL_VENDOR_ID "\([0-9A-F]*\)".*/\1/p' CMakeLists.txt | tr 'A-F' 'a-f')/1/100
E: ID_USB_INTERFACES=:060101:
A: idVendor=$(sed -n 's/^set(OSTREL_VENDOR_ID "\([0-9A-F]*\)".*/\1/p' CMakeLists.txt | tr 'A-F' 'a-f')
A: idProduct=0001
A: bDeviceClass=00
A: busnum=1
A: devnum=2
EOF
cp "$src/tools/test-deb-root.sh" "$trial/in/"

step "install, use, upgrade and purge in a throwaway root"
start=$SECONDS
# The layer's own mount namespace: everything mounted here goes when the
# command ends, whatever its result.
unshare --mount --propagation private bash -euo pipefail -c '
  trial=$1
  mount -t overlay ostrel-trial -o "lowerdir=/,upperdir=$trial/upper,workdir=$trial/work" "$trial/root"
  root=$trial/root
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  mount --rbind -o ro /sys "$root/sys" 2>/dev/null || mount --bind /sys "$root/sys"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  # A /run of its own, empty as at boot: the machine'"'"'s holds other programs'"'"'
  # files (their key mutexes among them), which the trial must not touch.
  mount -t tmpfs -o mode=755 tmpfs "$root/run"
  mkdir -p "$root/tmp/trial"
  mount --bind "$trial/in" "$root/tmp/trial"
  status=0
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    chroot "$root" bash /tmp/trial/test-deb-root.sh /tmp/trial "$2" || status=$?
  # What the packages left, once they were purged: the files of the layer
  # (less the pages that reading the manual made: man-db'"'"'s own cache of
  # formatted pages, which its daily job clears).
  (cd "$trial/upper" && find . -mindepth 1 \( -type f -o -type l -o -type c \) -printf "%P\n") |
    grep -v "^var/cache/man/cat" | sort >"$trial/layer.txt"
  { ls -A "$root/dev/shm"; ls -A "$root/tmp" | grep -v "^trial\$" || true; } >"$trial/shm.txt"
  (cd "$root/run" && find . -mindepth 1 \( -type f -o -type l -o -type s \) -printf "run/%P\n"
   cd "$root/run" && find . -mindepth 1 -type d -printf "run/%P/\n") >>"$trial/layer.txt"
  exit $status
' trial "$trial" "$version" || fail "the trial in the throwaway root failed"

step "nothing stays after the purge"
# Folders the trial made (in the layer, not on the machine) count too.
(cd "$trial/upper" && find . -mindepth 1 -type d -printf "%P\n") | while read -r d; do
  [[ -e "/$d" ]] || echo "$d/"
done >>"$trial/layer.txt"
grep -i ostrel "$trial/layer.txt" && fail "files of the kit stayed after the purge (above)"
[[ -s "$trial/shm.txt" ]] && fail "/dev/shm or /tmp kept $(cat "$trial/shm.txt")"
# Whatever else the layer holds must be dpkg's records, a cache, or what
# the checking tools write of themselves: udevadm test's database (of the
# emulated camera), systemd-analyze's time stamp.
if others=$(grep -v -E '^(var/lib/dpkg/|var/log/|var/cache/(man|ldconfig|debconf)/|etc/ld\.so\.cache$|var/lib/systemd/deb-systemd-helper-|run/udev/|run/systemd/(systemd-units-load)?$)' "$trial/layer.txt"); then
  echo "$others" >&2
  fail "the trial left files outside dpkg's records and caches (above)"
fi
echo "the layer holds $(wc -l <"$trial/layer.txt") files, all dpkg records and caches, none of the kit"
echo "test-deb: the trial took $((SECONDS - start)) s"
rm -rf "$trial"
step "all checks passed"
