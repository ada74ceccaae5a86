#!/usr/bin/env bash
# Start-up cost of the trust-store choice for one HTTPS exchange through the client: roots from
# a hashed directory (the default, read lazily) against the same roots as one bundle file (what
# SSL_CERT_FILE selects, parsed whole). The server's self-signed certificate is added to both.
# A baseline trusts that certificate alone. Each case sets or clears both variables itself.
#   bench/client/trust_store.sh [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
driver=$build/bin/client_bench
[ -x "$driver" ] || { echo "build client_bench first: ninja -C $build client_bench" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

# Roots as a directory: the system's hashed links plus ours.
mkdir "$work/dir"
cp -P /etc/ssl/certs/*.[0-9] "$work/dir/"
cp "$work/cert.pem" "$work/dir/$(openssl x509 -hash -noout -in "$work/cert.pem").0"
# The same roots as one file.
cat /etc/ssl/certs/ca-certificates.crt "$work/cert.pem" >"$work/bundle.pem"

# openssl s_server -HTTP serves files holding whole HTTP answers.
mkdir -p "$work/www/v1/projects/bench/secrets"
printf 'HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{"value":"v"}' \
  >"$work/www/v1/projects/bench/secrets/KEY_0"
port=$((20000 + RANDOM % 20000))
(cd "$work/www" && exec openssl s_server -quiet -HTTP -accept "127.0.0.1:$port" \
  -cert "$work/cert.pem" -key "$work/key.pem") &
server_pid=$!
for _ in $(seq 50); do
  env -u SSL_CERT_FILE SSL_CERT_DIR="$work/dir" "$driver" "https://127.0.0.1:$port" 1 2>/dev/null && break
  sleep 0.1
done

hyperfine --warmup 3 --runs 40 --style basic \
  -n "our certificate alone (SSL_CERT_FILE)" "env SSL_CERT_FILE=$work/cert.pem SSL_CERT_DIR=$work/empty $driver https://127.0.0.1:$port 1" \
  -n "hashed directory (SSL_CERT_DIR)" "env -u SSL_CERT_FILE SSL_CERT_DIR=$work/dir $driver https://127.0.0.1:$port 1" \
  -n "bundle file (SSL_CERT_FILE)" "env SSL_CERT_FILE=$work/bundle.pem SSL_CERT_DIR=$work/empty $driver https://127.0.0.1:$port 1"
