#!/usr/bin/env bash
# Load test of the HTTP server against nginx on loopback: the same JSON bytes over
# TLS with the same self-signed certificate, two I/O threads against two nginx
# workers. Measures HTTP/1.1 keep-alive and HTTP/2 request rates with h2load and
# new TLS handshakes per second with openssl s_time (two clients at once).
#
#   bench/http/run.sh [SECONDS]     (needs h2load, openssl and nginx-light)
#   THREADS=1 bench/http/run.sh     (the server's I/O threads; nginx keeps 2 workers)
set -euo pipefail
cd "$(dirname "$0")/../.."

secs=${1:-10}
threads=${THREADS:-2}
build=build/http-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTINDREL_BENCH=ON -DTINDREL_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target http_bench_server >/dev/null

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=bench.test \
  -days 2 -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ours=$(free_port)
theirs=$(free_port)

"$build/bench/http/http_bench_server" "$ours" "$tmp/cert.pem" "$tmp/key.pem" "$threads" \
  2>"$tmp/ours.log" &
pids+=($!)

mkdir -p "$tmp/nginx"
cat >"$tmp/nginx.conf" <<EOF
daemon off;
worker_processes 2;
pid $tmp/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$theirs ssl http2;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /json {
      default_type application/json;
      return 200 '{"ok":true,"name":"tindrel"}\n';
    }
  }
}
EOF
nginx -c "$tmp/nginx.conf" -e "$tmp/nginx/error.log" &
pids+=($!)

for port in "$ours" "$theirs"; do
  for _ in $(seq 50); do
    curl -sk "https://127.0.0.1:$port/json" >/dev/null 2>&1 && break
    sleep 0.1
  done
done
body_ours=$(curl -sk "https://127.0.0.1:$ours/json")
body_theirs=$(curl -sk "https://127.0.0.1:$theirs/json")
[ "$body_ours" = "$body_theirs" ] || { echo "bodies differ: $body_ours / $body_theirs" >&2; exit 1; }

rate() { sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p'; }
h2load_run() { # name port args...
  local name=$1 port=$2; shift 2
  local out
  out=$(h2load "$@" --warm-up-time=1 -D "$secs" "https://127.0.0.1:$port/json" 2>&1)
  local failed
  failed=$(echo "$out" | sed -n 's/^requests: .* \([0-9]*\) failed.*/\1/p')
  printf '%-34s %10s req/s  (failed %s)\n' "$name" "$(echo "$out" | rate)" "${failed:-?}"
}
handshakes() { # name port
  local name=$1 port=$2 total=0 real=0 clients=()
  for i in 1 2; do
    openssl s_time -connect "127.0.0.1:$port" -new -time "$secs" -www /json \
      >"$tmp/stime.$i" 2>&1 &
    clients+=($!)
  done
  wait "${clients[@]}" || true
  for i in 1 2; do
    local line n s
    line=$(grep 'connections in [0-9]* real seconds' "$tmp/stime.$i" | tail -1)
    n=$(echo "$line" | sed -n 's/^\([0-9]*\) connections in.*/\1/p')
    s=$(echo "$line" | sed -n 's/.* in \([0-9]*\) real seconds.*/\1/p')
    total=$((total + ${n:-0}))
    real=$((real > ${s:-0} ? real : ${s:-0}))
  done
  printf '%-34s %10s handshakes/s\n' "$name" "$((total / (real > 0 ? real : 1)))"
}

echo "each run ${secs}s on $(nproc) cores; server: $threads I/O threads, nginx: 2 workers"
for side in ours theirs; do
  port=${!side}
  label=$([ "$side" = ours ] && echo tindrel || echo nginx)
  h2load_run "$label h1 keep-alive (c=64)" "$port" --h1 -c 64 -t 1
  h2load_run "$label h2 (c=16, m=32)" "$port" -c 16 -m 32 -t 1
  handshakes "$label new TLS sessions (2 clients)" "$port"
done
