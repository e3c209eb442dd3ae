#!/usr/bin/env bash
# Checks the kit as its users get it. Exits non-zero at the first failure.
#   tools/test-sdk.sh            Linux and Windows
#   tools/test-sdk.sh --linux    Linux only
#   tools/test-sdk.sh --windows  Windows only
#
# Linux: the docs target (doxygen, warnings are errors); `cmake --install` of
# the default build into a staging prefix, which is then moved elsewhere (the
# install must be relocatable); versioned SONAMEs and $ORIGIN run paths of
# every installed library; the example applications of examples/ configured
# against the moved prefix only, built, and run against virtual cameras that
# OSTREL_VIRTUAL_CAMERAS registers; the Python package from the moved prefix
# and from a wheel built of it (pip, offline), both without
# OSTREL_LIBRARY_PATH; the kit added with add_subdirectory.
#
# Windows: the SDK zip (cpack in the windows build) and its exact file list;
# the version resource of each DLL;
# a mingw-w64 application built against the zip's headers and import
# libraries, and a C runtime-free application compiled by clang for
# x86_64-pc-windows-msvc and linked by lld-link against the zip's .lib files,
# both run under Wine and must get the expected result of every call.
set -euo pipefail
cd "$(dirname "$0")/.."
# Virtual cameras of the suites keep no state between processes: nothing is
# written into the user's state folder, and runs stay independent.
export OSTREL_VIRTUAL_CAMERA_STATE=off
src=$PWD

linux=1 windows=1
case "${1:-}" in
  --linux) windows=0 ;;
  --windows) linux=0 ;;
  "") ;;
  *) echo "test-sdk: unknown option $1" >&2; exit 2 ;;
esac

deps=(--sdk)
((windows)) && deps+=(--windows)
bash tools/deps.sh "${deps[@]}"

work=$src/build/sdk
fail() { echo "test-sdk: $*" >&2; exit 1; }
step() { echo "== test-sdk: $*"; }

# Serials of this run's own: the stand-in's named mutexes are machine-wide.
serial() { printf 'OSTRELSDK%s%07d' "$1" "$$"; }

kit=(cmd GetCamDataGrp5 GetCamDataGrp4 GetCamStatus2 GetCamCanSetInfo5 GetPictFileInfo2
     GetCamViewFrame GetPartialMovieFile ClearImageDBSingle)
version=$(sed -n 's/^project(ostrel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
major=${version%%.*}
[[ -n "$version" ]] || fail "no version in CMakeLists.txt"

if ((linux)); then
  step "build and docs"
  cmake --preset default >/dev/null
  cmake --build --preset default
  cmake --build --preset default --target docs

  step "install to a staging prefix, then move it"
  rm -rf "$work/linux"
  cmake --install build/default --prefix "$work/linux/installed" >/dev/null
  mv "$work/linux/installed" "$work/linux/stage"
  stage=$work/linux/stage
  lib=$stage/lib
  [[ -f "$stage/lib/udev/rules.d/70-ostrel-camera.rules" ]] || fail "the udev rule is not installed"

  step "readelf: SONAMEs and run paths"
  for name in "${kit[@]/#/OSTREL_}" ostrel_devices ostrel_results ostrel_ptp ostrel_standin ostrel_virtual_camera; do
    file=$lib/lib$name.so.$version
    [[ -f "$file" && ! -L "$file" ]] || fail "$file missing"
    [[ "$(readlink "$lib/lib$name.so.$major")" == "lib$name.so.$version" ]] || fail "lib$name.so.$major is not a link to $file"
    dyn=$(readelf -d "$file")
    grep -q "Library soname: \[lib$name.so.$major\]" <<<"$dyn" || fail "$file: SONAME is not lib$name.so.$major"
    rpath=$(sed -n 's/.*Library r\(un\)\?path: \[\(.*\)\]/\2/p' <<<"$dyn")
    [[ "$rpath" == '$ORIGIN' ]] || fail "$file: run path '$rpath', expected \$ORIGIN"
    echo "lib$name.so.$version: SONAME lib$name.so.$major, RUNPATH $rpath"
  done
  for name in "${kit[@]/#/OSTREL_}"; do
    [[ -L "$lib/lib$name.so" ]] || fail "no development link lib$name.so"
  done
  if readelf -d "$stage/bin/ostrel" "$lib"/*.so.* | grep -i 'path:' | grep "$src" >/dev/null; then
    fail "an installed file keeps a run path into the build tree"
  fi
  [[ "$("$stage/bin/ostrel" --version)" == "ostrel $version" ]] || fail "ostrel --version"
  # The program links no library of the kit: a copy away from the kit starts,
  # and says which library it cannot load (exit 3).
  step "a copy of the program without the kit"
  rm -rf "$work/linux/copied" && mkdir -p "$work/linux/copied"
  cp "$stage/bin/ostrel" "$work/linux/copied/ostrel"
  set +e
  copied=$("$work/linux/copied/ostrel" --no-sim devices 2>&1)
  copied_exit=$?
  set -e
  [[ $copied_exit -eq 3 && "$copied" == *"cannot load library libOSTREL_cmd.so from $work/linux/copied"* ]] ||
    fail "a copied program exited $copied_exit: $copied"
  for f in LICENSE README.md guide.md windows.md usb.md events.md cli.md python.md serve.md mutex.md sim.md; do
    [[ -f "$stage/share/doc/ostrel/$f" ]] || fail "share/doc/ostrel/$f missing"
  done
  # The Python package where the prefix's Python looks (lib/python3.X/dist- or site-packages).
  python_dirs=("$stage"/lib/python3*/*-packages)
  [[ ${#python_dirs[@]} -eq 1 && -f "${python_dirs[0]}/ostrel/__init__.py" && -f "${python_dirs[0]}/ostrel/_location.py" ]] ||
    fail "the Python package is not installed under lib/python3.X/*-packages"
  python_site=${python_dirs[0]}

  # Each example looks at the moved prefix and nowhere else.
  isolate=(-DCMAKE_PREFIX_PATH="$stage" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
           -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF)

  step "consumer-c-cmake: find_package, C"
  cmake -S examples/consumer-c-cmake -B "$work/linux/c-cmake" -G Ninja "${isolate[@]}" \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
  cmake --build "$work/linux/c-cmake"
  s=$(serial C)
  OSTREL_VIRTUAL_CAMERAS=$s "$work/linux/c-cmake/session" "$s"

  step "consumer-c-pkgconfig: pkg-config, C"
  mkdir -p "$work/linux/c-pkgconfig"
  PKG_CONFIG_PATH="$lib/pkgconfig" PKG_CONFIG_LIBDIR="$lib/pkgconfig" \
    make -s -C "$work/linux/c-pkgconfig" -f "$src/examples/consumer-c-pkgconfig/Makefile" \
    VPATH="$src/examples/consumer-c-pkgconfig"
  s=$(serial P)
  OSTREL_VIRTUAL_CAMERAS=$s "$work/linux/c-pkgconfig/session" "$s"

  step "consumer-cpp: find_package with a version, C++, single libraries"
  cmake -S examples/consumer-cpp -B "$work/linux/cpp" -G Ninja "${isolate[@]}" \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
  cmake --build "$work/linux/cpp"
  s=$(serial X)
  OSTREL_VIRTUAL_CAMERAS=$s "$work/linux/cpp/session" "$s"

  step "a package of another major version is refused"
  mkdir -p "$work/linux/major"
  printf 'cmake_minimum_required(VERSION 3.16)\nproject(major NONE)\nfind_package(ostrel %s CONFIG REQUIRED)\n' \
    "$((major + 1))" >"$work/linux/major/CMakeLists.txt"
  if cmake -S "$work/linux/major" -B "$work/linux/major/build" "${isolate[@]}" >/dev/null 2>&1; then
    fail "find_package(ostrel $((major + 1))) accepted version $version"
  fi

  step "the installed program against a virtual camera of the environment"
  s=$(serial I)
  OSTREL_VIRTUAL_CAMERAS=$s "$stage/bin/ostrel" --no-sim --key "$s" files >/dev/null

  step "a bad OSTREL_VIRTUAL_CAMERAS: a message and no camera"
  s=$(serial B)
  set +e
  err=$(OSTREL_VIRTUAL_CAMERAS="$s,lower$s" "$work/linux/c-cmake/session" "$s" 2>&1 >/dev/null)
  rc=$?
  set -e
  [[ $rc -eq 1 ]] || fail "session with a bad value exited $rc"
  grep -q "OSTREL_VIRTUAL_CAMERAS: 'lower$s' is not a serial" <<<"$err" || fail "no message for a bad value: $err"
  grep -q "no camera with key $s" <<<"$err" || fail "a bad value still registered a camera: $err"

  step "the guide's C examples, in order, as one program"
  mkdir -p "$work/linux/guide"
  # The guide's serial becomes this run's own.
  s=$(serial G)
  code=$(awk '/^```c$/ { on = 1; next } /^```$/ { on = 0 } on' docs/guide.md | sed "s/OSTRELSIM0000001/$s/g")
  {
    grep '^#include' <<<"$code" | sort -u
    echo 'int main(void) {'
    grep -v '^#include' <<<"$code"
    echo 'return 0;'
    echo '}'
  } >"$work/linux/guide/guide.c"
  # shellcheck disable=SC2046
  cc -std=c11 -Wall -Wextra -Werror $(PKG_CONFIG_PATH="$lib/pkgconfig" pkg-config --cflags ostrel) \
    "$work/linux/guide/guide.c" $(PKG_CONFIG_PATH="$lib/pkgconfig" pkg-config --libs ostrel) -lostrel_ptp \
    -Wl,-rpath,"$lib" -o "$work/linux/guide/guide"
  (cd "$work/linux/guide" && rm -f frame.jpg movie.mov &&
    OSTREL_VIRTUAL_CAMERAS=$s ./guide >/dev/null &&
    [[ -s frame.jpg && -s movie.mov ]]) || fail "the guide's examples did not save a frame and a movie"

  # ostrel-devices.pc links the camera listing too.
  printf '#include <ostrel/devices.h>\nint main(void) { uint32_t n = 0; return ostrel_list_cameras(0, 0, &n) == OSL_S_OK && n >= 1 ? 0 : 1; }\n' \
    >"$work/linux/guide/listing.c"
  # shellcheck disable=SC2046
  cc -std=c11 -Wall -Wextra -Werror $(PKG_CONFIG_PATH="$lib/pkgconfig" pkg-config --cflags ostrel-devices) \
    "$work/linux/guide/listing.c" $(PKG_CONFIG_PATH="$lib/pkgconfig" pkg-config --libs ostrel-devices) \
    -Wl,-rpath,"$lib" -o "$work/linux/guide/listing"
  OSTREL_VIRTUAL_CAMERAS=$(serial L) "$work/linux/guide/listing" || fail "a program linked through ostrel-devices.pc lists no camera"

  step "the guide's C++ and Python sessions"
  s=$(serial H)
  # Each C++ block with a main() starts a program of its own (guide-1.cpp,
  # ...); a block without one continues the program before it.
  rm -f "$work"/linux/guide/guide-*.cpp
  awk -v dir="$work/linux/guide" '
    /^```cpp$/ { on = 1; lines = 0; hasMain = 0; next }
    on && /^```$/ {
      on = 0
      if (hasMain || n == 0) n++
      for (i = 1; i <= lines; i++) print block[i] > (dir "/guide-" n ".cpp")
      next
    }
    on { block[++lines] = $0; if ($0 ~ /^int main\(/) hasMain = 1 }' docs/guide.md
  programs=("$work"/linux/guide/guide-*.cpp)
  [[ ${#programs[@]} -ge 2 ]] || fail "the guide has ${#programs[@]} C++ programs, expected the session and tethering"
  for program in "${programs[@]}"; do
    sed -i "s/OSTRELSIM0000001/$s/g" "$program"
    # shellcheck disable=SC2046
    c++ -std=c++17 -Wall -Wextra -Werror $(PKG_CONFIG_PATH="$lib/pkgconfig" pkg-config --cflags ostrel) \
      "$program" $(PKG_CONFIG_PATH="$lib/pkgconfig" pkg-config --libs ostrel) -ldl \
      -Wl,-rpath,"$lib" -o "${program%.cpp}"
  done
  (cd "$work/linux/guide" && rm -f frame.jpg movie.mov &&
    OSTREL_VIRTUAL_CAMERAS=$s ./guide-1 >/dev/null &&
    [[ -s frame.jpg && -s movie.mov ]]) || fail "the guide's C++ session did not save a frame and a movie"
  # The tethering program loads the kit from its own folder and then watches
  # the camera's events until it is stopped: it runs in a folder of links to
  # the kit's libraries, and is stopped once it has saved the picture it took.
  tether=$work/linux/guide/tether
  rm -rf "$tether" && mkdir -p "$tether"
  ln -s "$lib"/*.so* "$tether"/
  cp "$work/linux/guide/guide-2" "$tether/"
  (cd "$tether" && OSTREL_VIRTUAL_CAMERAS=$s exec ./guide-2 >out.txt 2>&1) &
  watcher=$!
  for _ in $(seq 600); do
    [[ -s "$tether/picture.jpg" ]] && break
    kill -0 "$watcher" 2>/dev/null || break
    sleep 0.1
  done
  kill "$watcher" 2>/dev/null || true
  wait "$watcher" 2>/dev/null || true
  [[ -s "$tether/picture.jpg" ]] || fail "the guide's tethering program saved no picture: $(cat "$tether/out.txt")"
  s=$(serial Y)
  # Each Python block that imports the package starts a program of its own
  # (guide-1.py, the session; guide-2.py, tethering); another continues the
  # program before it.
  rm -f "$work"/linux/guide/guide-*.py
  awk -v dir="$work/linux/guide" '
    /^```python$/ { on = 1; lines = 0; starts = 0; next }
    on && /^```$/ {
      on = 0
      if (starts || n == 0) n++
      for (i = 1; i <= lines; i++) print block[i] > (dir "/guide-" n ".py")
      next
    }
    on { block[++lines] = $0; if ($0 ~ /^import .*ostrel/) starts = 1 }' docs/guide.md
  [[ -f "$work/linux/guide/guide-2.py" ]] || fail "the guide has no Python tethering session"
  sed -i "s/OSTRELSIM0000001/$s/g" "$work"/linux/guide/guide-*.py
  # From the moved prefix and from a wheel of it, finding the libraries
  # without OSTREL_LIBRARY_PATH: the prefix's own, the wheel's own.
  step "the Python package from the moved prefix"
  python_session() {  # SITE LIBRARIES-EXPECTED
    (cd "$work/linux/guide" && rm -f frame.jpg movie.mov movie.mov.part picture.jpg &&
      env -u OSTREL_LIBRARY_PATH OSTREL_VIRTUAL_CAMERAS="$s" PYTHONPATH="$1" /usr/bin/python3 guide-1.py >/dev/null &&
      [[ -s frame.jpg && -s movie.mov ]]) || fail "the guide's Python session from $1 did not save a frame and a movie"
    # The tethering session continues a partial copy of the movie (its
    # first 2 MiB): the whole must come out byte for byte.
    (cd "$work/linux/guide" && head -c $((2 << 20)) movie.mov >movie.mov.part &&
      env -u OSTREL_LIBRARY_PATH OSTREL_VIRTUAL_CAMERAS="$s" PYTHONPATH="$1" /usr/bin/python3 guide-2.py >/dev/null &&
      [[ -s picture.jpg ]] && cmp -s movie.mov.part movie.mov) ||
      fail "the guide's Python tethering session from $1 did not save its picture and the continued movie"
    found=$(env -u OSTREL_LIBRARY_PATH PYTHONPATH="$1" /usr/bin/python3 -c 'import ostrel; print(ostrel.load_kit().folder)')
    [[ "$(realpath "$found")" == "$(realpath "$2")" ]] || fail "the package from $1 loaded the kit from $found, not $2"
  }
  python_session "$python_site" "$lib"

  step "a wheel of the moved prefix, built offline and installed alone"
  rm -rf "$work/linux/wheel"
  /usr/bin/python3 -m pip wheel -q --no-deps --no-index --config-settings "libraries=$lib" -w "$work/linux/wheel" "$src/python"
  wheels=("$work/linux/wheel"/ostrel-"$version"-py3-none-linux_*.whl)
  [[ ${#wheels[@]} -eq 1 && -f "${wheels[0]}" ]] || fail "no platform wheel ostrel-$version-py3-none-linux_*.whl"
  /usr/bin/python3 -m pip install -q --no-deps --no-index --target "$work/linux/wheel/site" "${wheels[0]}"
  python_session "$work/linux/wheel/site" "$work/linux/wheel/site/ostrel/lib"

  step "consumer-subdirectory: the kit built inside an application"
  cmake -S examples/consumer-subdirectory -B "$work/linux/subdirectory" -G Ninja --no-warn-unused-cli \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
  cmake --build "$work/linux/subdirectory"
  s=$(serial S)
  OSTREL_VIRTUAL_CAMERAS=$s "$work/linux/subdirectory/session" "$s"
fi

if ((windows)); then
  build=build/windows
  export WINEPREFIX="${OSTREL_WINEPREFIX:-$src/$build/wineprefix}"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  # As in test-windows.sh: a server started up front with every descriptor
  # redirected, plain wineboot, and stopped at the end; programs run through
  # cmake/wine-run.sh.
  stop_wine() { wineserver -k </dev/null >/dev/null 2>&1 || true; }
  trap stop_wine EXIT
  stop_wine
  mkdir -p "$WINEPREFIX"
  wineserver -p </dev/null >/dev/null 2>&1 || fail "wineserver did not start"
  cmake/wine-run.sh wineboot </dev/null >/dev/null 2>&1 || fail "wineboot failed in $WINEPREFIX"

  step "the Windows SDK zip"
  cmake --preset windows >/dev/null
  cmake --build --preset windows
  (cd "$build" && cpack -G ZIP >/dev/null)
  zip=$build/ostrel-$version-win64.zip
  [[ -f "$zip" ]] || fail "$zip not built"
  top=ostrel-$version-win64
  expected=(LICENSE bin/ostrel.exe include/ostrel/ostrel.h include/ostrel/ostrel.hpp include/ostrel/loader.hpp
            include/ostrel/version.h
            include/ostrel/devices.h bin/ostrel_devices.dll lib/ostrel_devices.lib lib/libostrel_devices.dll.a
            include/ostrel/results.h bin/ostrel_results.dll lib/ostrel_results.lib lib/libostrel_results.dll.a
            include/ostrel/ptp.h bin/ostrel_ptp.dll lib/ostrel_ptp.lib lib/libostrel_ptp.dll.a
            lib/cmake/ostrel/ostrelConfig.cmake lib/cmake/ostrel/ostrelConfigVersion.cmake
            lib/cmake/ostrel/ostrelTargets.cmake lib/cmake/ostrel/ostrelTargets-relwithdebinfo.cmake
            lib/pkgconfig/ostrel.pc lib/pkgconfig/ostrel-devices.pc
            share/doc/ostrel/LICENSE share/doc/ostrel/README.md share/doc/ostrel/guide.md share/doc/ostrel/windows.md
            share/doc/ostrel/usb.md share/doc/ostrel/events.md share/doc/ostrel/cli.md share/doc/ostrel/python.md share/doc/ostrel/serve.md
            share/doc/ostrel/mutex.md share/doc/ostrel/sim.md share/doc/ostrel/serve-page.png
            lib/site-packages/ostrel/__init__.py lib/site-packages/ostrel/aio.py lib/site-packages/ostrel/py.typed
            lib/site-packages/ostrel/_location.py)
  for name in "${kit[@]/#/OSTREL_}"; do
    expected+=("bin/$name.dll" "lib/$name.lib" "lib/lib$name.dll.a")
  done
  want=$(printf "$top/%s\n" "${expected[@]}" | sort)
  have=$(unzip -Z1 "$zip" | grep -v '/$' | sort)
  if [[ "$want" != "$have" ]]; then
    diff <(echo "$want") <(echo "$have") >&2 || true
    fail "the zip's files differ from the list (< expected, > in the zip)"
  fi
  echo "$zip: ${#expected[@]} files as listed"

  rm -rf "$work/windows"
  mkdir -p "$work/windows"
  unzip -q "$zip" -d "$work/windows"
  sdk=$work/windows/$top

  step "a VERSIONINFO resource with the kit's version in each DLL"
  for name in "${kit[@]/#/OSTREL_}"; do
    dll=$sdk/bin/$name.dll
    # grep reads to the end: with -q it could exit before llvm-readobj has
    # written everything, which then dies of SIGPIPE and fails the pipe.
    llvm-readobj --coff-resources "$dll" | grep 'Type: VERSIONINFO' >/dev/null || fail "$name.dll has no VERSIONINFO"
    [[ "$(strings -el "$dll" | grep -A1 '^FileVersion$' | tail -1)" == "$version" ]] || fail "$name.dll: FileVersion is not $version"
  done

  run=$work/windows/run
  mkdir -p "$run"
  cp "$sdk"/bin/*.dll "$run/"

  step "a mingw-w64 application against the zip"
  x86_64-w64-mingw32-gcc-posix -std=c11 -O2 -Wall -Wextra -Werror -I"$sdk/include" \
    examples/windows/consumer-mingw.c -L"$sdk/lib" "${kit[@]/#/-lOSTREL_}" -static -o "$run/consumer-mingw.exe"
  cmake/wine-run.sh "$run/consumer-mingw.exe" "$(serial W)" </dev/null

  step "an MSVC-style application: clang for x86_64-pc-windows-msvc, lld-link, the zip's .lib files"
  printf 'LIBRARY KERNEL32.dll\nEXPORTS\n  GetStdHandle\n  WriteFile\n  ExitProcess\n' >"$work/windows/kernel32.def"
  llvm-dlltool -m i386:x86-64 -d "$work/windows/kernel32.def" -l "$work/windows/kernel32.lib"
  clang --target=x86_64-pc-windows-msvc -std=c11 -O2 -ffreestanding -fno-builtin -fno-stack-protector \
    -Wall -Wextra -Werror -I"$sdk/include" -c examples/windows/consumer-msvc.c -o "$work/windows/consumer-msvc.obj"
  libs=()
  for name in "${kit[@]/#/OSTREL_}"; do libs+=("$sdk/lib/$name.lib"); done
  lld-link /nologo /entry:mainCRTStartup /subsystem:console /nodefaultlib /out:"$run/consumer-msvc.exe" \
    "$work/windows/consumer-msvc.obj" "${libs[@]}" "$work/windows/kernel32.lib"
  imports=$(x86_64-w64-mingw32-objdump -p "$run/consumer-msvc.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort | tr '\n' ' ')
  want=$(printf '%s\n' KERNEL32.dll "${kit[@]/#/OSTREL_}" | sed 's/^\(OSTREL_.*\)$/\1.dll/' | sort | tr '\n' ' ')
  [[ "$imports" == "$want" ]] || fail "consumer-msvc.exe imports $imports; expected $want"
  cmake/wine-run.sh "$run/consumer-msvc.exe" </dev/null
fi

step "all checks passed"
