#!/usr/bin/env bash
# The reverse-proxy example of docs/deploy.md, run as written: Debian's nginx binary (fetched
# with apt-get download into BUILD_DIR/bench-tools, not installed) in front of the built
# program, with a throw-away certificate and the guide's settings, in a private network
# namespace. Checks through TLS the interface, /api/v1/version and an upload; with the page's
# own Origin, a POST and the WebSocket upgrades; and that a foreign Origin or Host is refused.
# Skips (status 77) when nginx cannot be fetched.
# Usage: tests/package/proxy_test.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
fail() {
  echo "proxy_test: FAIL: $*" >&2
  exit 1
}

if [ "${1:-}" = --inside ]; then
  build=$2
  work=$3
  nginx=$4
  cd "$work"
  # The guide's settings for the service behind the proxy.
  LUMIVAR_LISTEN=127.0.0.1:8149 LUMIVAR_ALLOWED_HOSTS=panel.plant.example \
    LUMIVAR_DISCOVERY_INTERFACES=lo LUMIVAR_PASSWORD_HASH_LIMITS=minimum \
    "$build/src/lumivar" -b >lumivar.log 2>&1 &
  app=$!
  "$nginx" -p "$work/nginx/" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  proxy=$!
  trap 'kill $proxy $app 2>/dev/null || true; wait $proxy $app 2>/dev/null || true' EXIT
  tls=(--cacert "$work/cert.pem" --resolve "panel.plant.example:443:127.0.0.1")
  tries=0
  until curl -fsS "${tls[@]}" -o /dev/null https://panel.plant.example/api/v1/version 2>/dev/null; do
    kill -0 "$app" 2>/dev/null || fail "lumivar ended: $(cat lumivar.log)"
    kill -0 "$proxy" 2>/dev/null || fail "nginx ended: $(cat nginx/error.log)"
    tries=$((tries + 1))
    [ "$tries" -le 300 ] || fail "no answer through the proxy: $(cat nginx/error.log lumivar.log)"
    sleep 0.1
  done
  url=https://panel.plant.example
  curl -fsS "${tls[@]}" "$url/api/v1/version" | grep -q '"version":"' || fail "/api/v1/version"
  curl -fsS "${tls[@]}" "$url/" | grep -q '<div id="app">' || fail "the interface at /"
  (cd "$source_dir/tools/sample-view" &&
    cmake -E tar cf "$work/sample.zip" --format=zip index.html style.css app.js protocol.js \
      view-info.json)
  reply=$(curl -sS "${tls[@]}" -F "file=@$work/sample.zip" "$url/api/v1/views")
  [[ "$reply" == *'"success":true'* ]] || fail "upload through the proxy: $reply"
  page=(-H "Origin: $url")
  foreign=(-H "Origin: https://evil.example")
  # The status of a request through the proxy: status METHOD PATH CURL-ARGS...
  status() {
    curl -sS "${tls[@]}" -o /dev/null -w '%{http_code}' -X "$1" "${@:3}" "$url$2" || true
  }
  # The status line of a WebSocket handshake: handshake PATH CURL-ARGS...
  handshake() {
    curl -sS "${tls[@]}" -i -N --http1.1 --max-time 3 -H "Connection: Upgrade" \
      -H "Upgrade: websocket" -H "Sec-WebSocket-Version: 13" \
      -H "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==" "${@:2}" "$url$1" 2>/dev/null | head -1 |
      tr -d '\r' || true
  }
  device_socket="/ws/sim-1?server=127.0.0.1:1884"
  # name | got | expected
  checks=(
    "POST from the page|$(status POST /api/v1/views/refresh_local "${page[@]}")|200"
    "POST from another site|$(status POST /api/v1/views/refresh_local "${foreign[@]}")|403"
    "POST to a foreign Host|$(status POST /api/v1/views/refresh_local -H "Host: evil.example" -H "Origin: https://evil.example")|421"
    "login from the page|$(status POST /api/v1/user/login "${page[@]}" -F uuid=sim-1 -F server=127.0.0.1:1884 -F level=99 -F password=wrong -F is_admin=true)|200"
    "debug feed without Origin|$(handshake /ws/current)|HTTP/1.1 101 Switching Protocols"
    "debug feed from the page|$(handshake /ws/current "${page[@]}")|HTTP/1.1 101 Switching Protocols"
    "device socket from the page|$(handshake "$device_socket" "${page[@]}")|HTTP/1.1 101 Switching Protocols"
    "device socket from another site|$(handshake "$device_socket" "${foreign[@]}")|HTTP/1.1 403 Forbidden"
  )
  # The shell page's Origin through the proxy is not the shell: the export writes nothing.
  reply=$(curl -sS "${tls[@]}" -H "Origin: lumivar://lumivar" \
    --data-urlencode "save_path=$work/relayed.txt" --data-urlencode "data=[]" \
    "$url/api/v1/debug/export")
  [[ "$reply" == *'"success":false'* && ! -e "$work/relayed.txt" ]] ||
    fail "debug export relayed by the proxy: $reply"
  for check in "${checks[@]}"; do
    IFS='|' read -r name got expected <<<"$check"
    [ "$got" = "$expected" ] || fail "$name through the proxy: got '$got', expected '$expected'"
  done
  echo "proxy_test: ok (interface, version, upload, the page's POST and WebSockets through nginx" \
    "with TLS; foreign Origin and Host refused)"
  exit 0
fi

build=$(cd "$1" && pwd)
tools="$build/bench-tools"
nginx="$tools/usr/sbin/nginx"
if [ ! -x "$nginx" ]; then
  mkdir -p "$tools"
  if (cd "$tools" && apt-get -qq download nginx >"$tools/apt.log" 2>&1); then
    dpkg -x "$(ls "$tools"/nginx_*.deb | tail -1)" "$tools"
  fi
fi
if [ ! -x "$nginx" ]; then
  echo "proxy_test: SKIP: apt-get download nginx failed (no network?)"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/lumivar-proxy.XXXXXX")
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=panel.plant.example \
  -addext subjectAltName=DNS:panel.plant.example -keyout "$work/key.pem" -out "$work/cert.pem" \
  2>/dev/null || fail "openssl could not make a certificate"

# The first nginx block of the deployment guide, on loopback only, with the test's certificate.
site=$(awk '/^```nginx$/ { on = 1; next } on && /^```$/ { exit } on' "$source_dir/docs/deploy.md")
[ -n "$site" ] || fail "docs/deploy.md has no nginx block"
site=$(sed -e 's/listen 443 ssl;/listen 127.0.0.1:443 ssl;/' -e '/listen \[::\]:443 ssl;/d' \
  -e "s#/etc/ssl/certs/lumivar.pem#$work/cert.pem#" \
  -e "s#/etc/ssl/private/lumivar.key#$work/key.pem#" <<<"$site")
mkdir -p "$work/nginx"
temp_paths=""
for kind in client_body proxy fastcgi uwsgi scgi; do
  temp_paths+="${kind}_temp_path $work/nginx/$kind; "
done
# nginx runs as the namespace's root: without "user root" it would switch its workers to a user
# that the namespace does not map.
cat >"$work/nginx/nginx.conf" <<CONF
user root;
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  $temp_paths
$site
}
CONF
"$source_dir/scripts/isolated" "$0" --inside "$build" "$work" "$nginx"
