#!/usr/bin/env bash
# Requests per second of "GET /v1/profile" with a valid device credential, over
# HTTP/1.1 keep-alive and HTTP/2, against the real server binary on loopback.
# Build first with `make bench`; h2load comes from the nghttp2-client package.
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=${BIN:-build/bench/tindrel-server}
PORT=${PORT:-18443}
N=${N:-100000}
C=${C:-32}

dir=$(mktemp -d)
export TINDREL_STATE_DIR=$dir TINDREL_CONTROL_LISTEN=127.0.0.1:$PORT
export TINDREL_ADMIN_LISTEN=127.0.0.1:$((PORT + 1)) TINDREL_UDP_LISTEN= TINDREL_TCP_LISTEN=
export TINDREL_STUN_LISTEN= TINDREL_MTU_PROBE_TARGETS= TINDREL_PUBLIC_URL=https://127.0.0.1:$PORT

link=$("$BIN" --mint-enroll-token bench 2>/dev/null)
token=${link##*&t=}
"$BIN" --serve 2>"$dir/log" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 50); do grep -q "INFO listening" "$dir/log" && break; sleep 0.1; done

cred=$(curl -sk -X POST -H "Authorization: Bearer $token" "https://127.0.0.1:$PORT/v1/enroll" |
  sed -n 's/.*"device_credential":"\([0-9a-f]*\)".*/\1/p')
[ -n "$cred" ] || { echo "enrollment failed" >&2; exit 1; }

url="https://127.0.0.1:$PORT/v1/profile"
echo "== GET /v1/profile, HTTP/1.1 keep-alive, $C connections"
h2load --h1 -n "$N" -c "$C" -H "authorization: Bearer $cred" "$url" | grep -E 'finished in|requests:|status codes'
echo "== GET /v1/profile, h2, $C connections x 10 streams"
h2load -n "$N" -c "$C" -m 10 -H "authorization: Bearer $cred" "$url" | grep -E 'finished in|requests:|status codes'
