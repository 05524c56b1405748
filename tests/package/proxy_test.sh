#!/usr/bin/env bash
# The reverse-proxy example of docs/deploy.md, run as written: Debian's nginx binary (fetched
# with apt-get download into BUILD_DIR/bench-tools, not installed) in front of the built
# program, with a throw-away certificate, in a private network namespace. Checks the interface,
# /api/v1/version, an upload and a WebSocket upgrade through TLS. Skips (status 77) when nginx
# cannot be fetched.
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
  LUMIVAR_LISTEN=127.0.0.1:8149 LUMIVAR_DISCOVERY_INTERFACES=lo LUMIVAR_PASSWORD_HASH_LIMITS=minimum \
    "$build/src/lumivar" -b >lumivar.log 2>&1 &
  app=$!
  "$nginx" -p "$work/nginx/" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  proxy=$!
  trap 'kill $proxy $app 2>/dev/null || true; wait $proxy $app 2>/dev/null || true' EXIT
  tls=(--cacert "$work/cert.pem" --resolve "panel.plant.example:8443:127.0.0.1")
  tries=0
  until curl -fsS "${tls[@]}" -o /dev/null https://panel.plant.example:8443/api/v1/version 2>/dev/null; do
    kill -0 "$app" 2>/dev/null || fail "lumivar ended: $(cat lumivar.log)"
    kill -0 "$proxy" 2>/dev/null || fail "nginx ended: $(cat nginx/error.log)"
    tries=$((tries + 1))
    [ "$tries" -le 300 ] || fail "no answer through the proxy: $(cat nginx/error.log lumivar.log)"
    sleep 0.1
  done
  url=https://panel.plant.example:8443
  curl -fsS "${tls[@]}" "$url/api/v1/version" | grep -q '"version":"' || fail "/api/v1/version"
  curl -fsS "${tls[@]}" "$url/" | grep -q '<div id="app">' || fail "the interface at /"
  (cd "$source_dir/tools/sample-view" &&
    cmake -E tar cf "$work/sample.zip" --format=zip index.html style.css app.js protocol.js \
      view-info.json)
  reply=$(curl -sS "${tls[@]}" -F "file=@$work/sample.zip" "$url/api/v1/views")
  [[ "$reply" == *'"success":true'* ]] || fail "upload through the proxy: $reply"
  head=$(curl -sS "${tls[@]}" -i -N --http1.1 --max-time 3 -H "Connection: Upgrade" \
    -H "Upgrade: websocket" -H "Sec-WebSocket-Version: 13" \
    -H "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==" "$url/ws/current" 2>/dev/null || true)
  [[ "$head" == "HTTP/1.1 101"* ]] || fail "WebSocket upgrade through the proxy: ${head:0:200}"
  echo "proxy_test: ok (interface, version, upload and WebSocket through nginx with TLS)"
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

# The first nginx block of the deployment guide, with the test's port and certificate.
site=$(awk '/^```nginx$/ { on = 1; next } on && /^```$/ { exit } on' "$source_dir/docs/deploy.md")
[ -n "$site" ] || fail "docs/deploy.md has no nginx block"
site=$(sed -e 's/listen 443 ssl;/listen 127.0.0.1:8443 ssl;/' -e '/listen \[::\]:443 ssl;/d' \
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
