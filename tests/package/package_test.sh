#!/usr/bin/env bash
# Builds the Debian package from a built tree and checks it without installing it: lintian,
# the files and fields it holds, the unit (systemd-analyze), the manual page against -help, and
# the unpacked program serving from a temporary root inside a private network namespace, with a
# private /tmp and read-only file systems around its state, as the service's sandbox gives it.
# Usage: tests/package/package_test.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

fail() {
  echo "package_test: FAIL: $*" >&2
  exit 1
}
step() { echo "package_test: $*"; }

# The part that runs inside the namespace: the unpacked program in backend mode and with
# windows, from the state directory, with loopback and /tmp of its own. As under the service's
# PrivateTmp and ProtectSystem=strict, /tmp is empty and every other file system is read-only
# but for the state directory.
if [ "${1:-}" = --inside ]; then
  root=$2
  state=$3
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  mount --bind "$state" "$state"
  findmnt -rno TARGET | grep -vE '^/(proc|sys|dev|tmp)(/|$)' | grep -vxF "$state" |
    while read -r target; do
      mount -o remount,bind,ro "$target" 2>/dev/null || true
    done
  touch "$root/.written" 2>/dev/null && fail "the file systems around the state are not read-only"
  cd "$state"
  port=18149
  base="http://127.0.0.1:$port"
  env -u DISPLAY -u WAYLAND_DISPLAY -u TMPDIR LUMIVAR_LISTEN="127.0.0.1:$port" \
    LUMIVAR_DISCOVERY_INTERFACES=lo LUMIVAR_PASSWORD_HASH_LIMITS=minimum \
    "$root/usr/bin/lumivar" -b >backend.log 2>&1 &
  pid=$!
  trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true' EXIT
  tries=0
  until curl -fsS -o /dev/null "$base/api/v1/version" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || fail "lumivar -b ended: $(cat backend.log)"
    tries=$((tries + 1))
    [ "$tries" -le 300 ] || fail "lumivar -b does not answer: $(cat backend.log)"
    sleep 0.1
  done
  step "lumivar -b answers from the unpacked root"
  started=$(grep 'msg="Lumivar started"' backend.log) || fail "no start line: $(cat backend.log)"
  for field in "listen=\"127.0.0.1:$port\"" "dir=$state" "viewer=\"$base/\"" \
    "manage=\"$base/#/manage\""; do
    [[ "$started" == *" $field"* ]] || fail "the start line lacks $field: $started"
  done
  curl -fsS "$base/api/v1/version" | grep -q '"version":"' || fail "/api/v1/version"
  curl -fsS "$base/" | grep -q '<div id="app">' || fail "the interface is not served at /"
  # An upload: its body goes through the temporary directory (the private /tmp), its files go
  # to the state directory.
  (cd "$source_dir/tools/sample-view" &&
    cmake -E tar cf "$state/sample.zip" --format=zip index.html style.css app.js protocol.js \
      view-info.json)
  reply=$(curl -sS -F "file=@$state/sample.zip" "$base/api/v1/views")
  [[ "$reply" == *'"success":true'* ]] || fail "upload under a private /tmp: $reply"
  if [ ! -d hmi-device-views/sample ] || [ ! -f hmi.db ]; then
    fail "no state in the working directory"
  fi
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  trap - EXIT

  # With windows and no display, the program loads its module from usr/lib/lumivar and ends
  # with the module's complaint.
  if [ -f "$root/usr/lib/lumivar/lumivar-gtk.so" ]; then
    status=0
    env -u DISPLAY -u WAYLAND_DISPLAY LUMIVAR_LISTEN="127.0.0.1:$port" \
      LUMIVAR_DISCOVERY_INTERFACES=lo timeout 20 "$root/usr/bin/lumivar" >windows.log 2>&1 ||
      status=$?
    grep -q "the window shell cannot open the display" windows.log ||
      fail "with windows off (status $status): $(cat windows.log)"
    [ "$status" = 1 ] || fail "with windows off the status is $status, not 1"
    step "with windows and no display: the module was found, the program ended (status 1)"
  fi
  exit 0
fi

build=$(cd "$1" && pwd)

for tool in cpack dpkg-deb dpkg-shlibdeps lintian curl; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

# In the build directory, not in /tmp: the program's run hides /tmp behind an empty one.
work=$(mktemp -d "$build/package-test.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# --- the package ---
step "cpack"
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log" >&2
  fail "cpack failed"
}
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
deb="$work/out/lumivar_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$work/out")"

step "lintian"
# Errors and warnings fail; every tag the package accepts is overridden with its reason in
# packaging/debian/lintian-overrides.
if ! lintian --fail-on error,warning --display-level '>=warning' "$deb" >"$work/lintian.log" 2>&1; then
  cat "$work/lintian.log" >&2
  fail "lintian reports errors or warnings"
fi
grep -v '^running with root privileges' "$work/lintian.log" || true

# --- what it holds ---
dpkg-deb -x "$deb" "$work/root"
root=$work/root
has_gtk=0
[ -f "$build/src/lumivar-gtk.so" ] && has_gtk=1
expected=(usr/bin/lumivar usr/lib/systemd/system/lumivar.service etc/default/lumivar
  usr/share/applications/lumivar.desktop usr/share/icons/hicolor/scalable/apps/lumivar.svg
  usr/share/man/man1/lumivar.1.gz usr/share/doc/lumivar/copyright
  usr/share/doc/lumivar/changelog.gz)
[ "$has_gtk" = 1 ] && expected+=(usr/lib/lumivar/lumivar-gtk.so)
if command -v rsvg-convert >/dev/null; then
  for size in 16 32 48 256; do expected+=("usr/share/icons/hicolor/${size}x${size}/apps/lumivar.png"); done
fi
for file in "${expected[@]}"; do
  [ -f "$root/$file" ] || fail "the package has no /$file"
done
for elf in usr/bin/lumivar usr/lib/lumivar/lumivar-gtk.so; do
  [ -f "$root/$elf" ] || continue
  if readelf -S --wide "$root/$elf" | grep -qE '\.(debug_info|symtab) '; then
    fail "/$elf keeps debug information or its symbol table"
  fi
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/default/lumivar ||
  fail "/etc/default/lumivar is not a conffile"
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
[[ "$depends" == *libpaho-mqttpp3* && "$depends" == *libsodium* && "$depends" == *adduser* ]] ||
  fail "Depends lacks the program's libraries: $depends"
[[ "$depends" != *webkit* ]] || fail "Depends holds the window module's libraries: $depends"
if [ "$has_gtk" = 1 ]; then
  [[ "$recommends" == *libwebkit2gtk-4.1* ]] || fail "Recommends lacks WebKitGTK: $recommends"
fi
# Every setting the program reads is in the service's settings file.
for setting in $(grep -rhoE '"LUMIVAR_[A-Z_]+"' "$source_dir/src" | tr -d '"' | sort -u); do
  [ "$setting" = LUMIVAR_USER_STATE ] && continue  # the desktop entry's, not the service's
  grep -q "^#\?$setting=" "$root/etc/default/lumivar" || fail "/etc/default/lumivar lacks $setting"
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$root/usr/share/applications/lumivar.desktop" || fail "desktop entry"
fi

# --- the unit ---
if command -v systemd-analyze >/dev/null; then
  step "systemd-analyze verify"
  # The unit as installed, but for its program's path, which points into the unpacked root.
  # verify keeps a zero status after a directive it cannot parse, so any output fails too.
  mkdir -p "$work/unit"
  sed "s#^ExecStart=/usr/bin/lumivar#ExecStart=$root/usr/bin/lumivar#" \
    "$root/usr/lib/systemd/system/lumivar.service" >"$work/unit/lumivar.service"
  if ! systemd-analyze verify --man=no "$work/unit/lumivar.service" >"$work/verify.log" 2>&1 ||
    [ -s "$work/verify.log" ]; then
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify"
  fi
else
  step "SKIP systemd-analyze verify: systemd is not installed here"
fi

# --- the program from the unpacked root, inside a private network namespace ---
state="$work/state"
mkdir -p "$state"
in_namespace() { "$source_dir/scripts/isolated" unshare --mount -- "$@"; }

step "manual page against -help"
in_namespace bash -c 'cd "$1" && exec "$2" -help' _ "$state" "$root/usr/bin/lumivar" \
  >"$work/help.txt" 2>&1 || fail "-help: $(cat "$work/help.txt")"
man_source=$(gzip -dc "$root/usr/share/man/man1/lumivar.1.gz")
options=$(sed -n 's/^  -\([A-Za-z0-9]*\).*/\1/p' "$work/help.txt")
[ -n "$options" ] || fail "-help listed no options: $(cat "$work/help.txt")"
for option in $options; do
  grep -qE "^\.BI? \\\\-$option( |\$)" <<<"$man_source" || fail "the manual page lacks -$option"
done
for section in OPTIONS ENVIRONMENT FILES "EXIT STATUS"; do
  grep -qE "^\.SH \"?$section\"?\$" <<<"$man_source" || fail "the manual page has no $section"
done

in_namespace "$0" --inside "$root" "$state" || fail "the unpacked program (logs above)"
step "ok"
