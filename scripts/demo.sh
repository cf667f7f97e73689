#!/usr/bin/env bash
# Set-up, a release build, and the main job as far as the system goes today:
# the delivery service started in a fresh home, its log shown, and an
# orderly stop.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
build="${VELT_DEMO_BUILD:-$root/build-release}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELT_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target deliverysvc

home="$(mktemp -d /tmp/velt-demo.XXXXXX)"
trap 'rm -rf "$home"' EXIT
cat >"$home/DS3.ini" <<INI
[Connection]
DSName=C=KZ;O=DEMO;CN=CLIENT_A
NodeDNSName=
NodeAddr=127.0.0.1
NodePort=9993
INI

echo "== starting deliverysvc in $home"
VELT_HOME="$home" VELT_REGISTRY="$home/registry" "$build/bin/deliverysvc" &
svc=$!
for _ in $(seq 1 100); do
  grep -qs "Режим" "$home"/Logs/system/*.log && break
  sleep 0.1
done

echo "== a second instance on the same home ends at once"
VELT_HOME="$home" VELT_REGISTRY="$home/registry" "$build/bin/deliverysvc" && echo "   (ended, exit code $?)"

echo "== stopping with SIGTERM"
kill -TERM "$svc"
wait "$svc"
echo "== system log"
cat "$home"/Logs/system/*.log | tr -d '\r'
