# Shared by the scripts: installing what is missing,
# building, and the Wine/Xvfb environment the Windows programs run in.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Runs a command as root: directly when we are root, else through sudo
# (which must then be allowed to run apt-get without a password prompt, or
# the caller is asked for one).
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

need_packages() {
  local missing=()
  for p in "$@"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
  if ((${#missing[@]})); then
    echo "== installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# What the native builds and their tests need (the JSON oracle test reads
# with nlohmann's library).
native_packages=(cmake ninja-build g++ googletest zlib1g-dev nlohmann-json3-dev)
# What building and running the Windows program needs.
# (zlib builds the tray icon's drawing tool on this machine; ImageMagick takes
# screenshots of the tray and xdotool drives it.)
windows_packages=(cmake ninja-build g++ googletest zlib1g-dev g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 xvfb xauth imagemagick xdotool)
# What the printing tests and the printing benchmark print to: a CUPS
# server of their own (cups brings the socket backend) and the Python
# helper that starts it and the USB devices (tests/winspool/printer_rig.py).
printer_rig_packages=(cups cups-client cups-bsd python3)
# What building the Windows Installer package needs (wixl builds it,
# msitools' msibuild and msiinfo finish and check its tables) and what
# signing needs (osslsigncode; openssl makes the tests' throwaway
# certificate).
package_packages=(wixl msitools python3)
sign_packages=(osslsigncode openssl)

# Configures a build from its preset in CMakePresets.json (native, tsan,
# windows, bench, fuzz), in the preset's folder under build/; further
# arguments go to cmake (another folder with -B, settings with -D).
configure() {
  local preset=$1
  shift
  cmake -S "$root" --preset "$preset" "$@" >/dev/null
}

# Configures the Windows build in build/windows, or in the folder given,
# with the version text TESSARY_VERSION ("dev" unless set) or the one given.
configure_windows() {
  local dir=${1:-$root/build/windows} version=${2:-${TESSARY_VERSION:-dev}}
  configure windows -B "$dir" -DTESSARY_VERSION="$version"
}

# Starts Xvfb and a persistent wineserver for a prefix inside the build
# folder; stop_wine undoes it. Windows programs can only make windows with a
# display, so even "headless" runs get a virtual one.
start_wine() {
  export WINEPREFIX="$root/build/windows/wineprefix"
  export WINEDEBUG=-all
  # No Mono or Gecko installer prompts while the prefix is set up.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  local fdfile
  fdfile=$(mktemp)
  # In a session of its own: a Ctrl+C in the terminal must not end the
  # display under the programs that use it.
  setsid Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$fdfile" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$fdfile" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n1 "$fdfile")"
  rm -f "$fdfile"
  # A persistent server first, so every later Wine process starts in a
  # fraction of a second; then the prefix is set up (or brought up to date)
  # before any test runs, so no first-run services hold a test's output.
  wineserver -p
  /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
}

# The CUPS server and USB devices of tests/winspool/printer_rig.py in a rig
# folder: started around the printing tests, stopped here as well in case a
# run was cut short. Needs WINEPREFIX (for the USB devices' links).
stop_printer_rig() {
  local dir=$1
  [ -d "$dir" ] || return 0
  /usr/bin/python3 "$root/tests/winspool/printer_rig.py" usb-stop "$dir" || true
  /usr/bin/python3 "$root/tests/winspool/printer_rig.py" cups-stop "$dir" || true
}

stop_wine() {
  if [ -n "${WINEPREFIX:-}" ]; then wineserver -k >/dev/null 2>&1 || true; fi
  if [ -n "${xvfb_pid:-}" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
}
