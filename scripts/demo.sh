#!/usr/bin/env bash
# Set-up, a release build, and the main job: a central node and two delivery
# services in a temporary folder; application AppA on client A sends a
# payment order to application AppB on client B, asks for a delivery
# confirmation, and the demo shows the message arriving and the confirmation
# coming back. Everything is stopped at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
build="${VELT_DEMO_BUILD:-$root/build-release}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELT_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target deliverysvc veltnode veltqueue msgstore
bin="$build/bin"

work="$(mktemp -d /tmp/velt-demo.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export VELT_REGISTRY="$work/registry"

say() { printf '\n== %s\n' "$*"; }

say "starting the central node"
"$bin/veltnode" --listen 127.0.0.1:0 --spool "$work/node" >"$work/node.out" &
pids+=($!)
for _ in $(seq 1 100); do grep -q "listening on" "$work/node.out" 2>/dev/null && break; sleep 0.1; done
port="$(sed -n 's/.*listening on .*:\([0-9]*\).*/\1/p' "$work/node.out")"
echo "   node listens on 127.0.0.1:$port"

A="C=KZ;O=DEMO;CN=CLIENT_A"
B="C=KZ;O=DEMO;CN=CLIENT_B"
for side in a b; do
  name="$A"; [ "$side" = b ] && name="$B"
  mkdir -p "$work/$side"
  cat >"$work/$side/DS3.ini" <<INI
[Connection]
DSName=$name
NodeDNSName=
NodeAddr=127.0.0.1
NodePort=$port
AutoConnect=1
INI
  say "starting the delivery service of $name"
  VELT_HOME="$work/$side" "$bin/deliverysvc" &
  pids+=($!)
done
for side in a b; do
  for _ in $(seq 1 100); do
    grep -qs "Режим ожидания сообщений" "$work/$side"/Logs/comm/*.log && break
    sleep 0.1
  done
done
echo "   both services are connected and waiting for messages"

body="Платёжное поручение №42: 1 500 000,00 KZT, получатель ТОО \"Демо\""
say "AppA on client A sends a message to AppB on client B (delivery confirmation requested)"
id="$("$bin/veltqueue" --home "$work/a" put --queue oAppA_1 --from "$A,AppA,1" --to "$B,AppB,1" \
      --notify 2 --type payment --text "$body")"
echo "   message $id is in A's outgoing application queue oAppA_1"

say "waiting for it in B's incoming application queue iAppB_1"
"$bin/veltqueue" --home "$work/b" wait --queue iAppB_1 --count 1 --timeout 60
"$bin/veltqueue" --home "$work/b" show --queue iAppB_1 --id "$id" | sed 's/^/   /'
received="$("$bin/veltqueue" --home "$work/b" take --queue iAppB_1 --id "$id")"
echo "   body: $received"
[ "$received" = "$body" ] && echo "   the body arrived byte for byte"

say "waiting for the delivery confirmation in A's incoming queue iAppA_1"
"$bin/veltqueue" --home "$work/a" wait --queue iAppA_1 --count 1 --timeout 60
note="$("$bin/veltqueue" --home "$work/a" list --queue iAppA_1 | head -1)"
"$bin/veltqueue" --home "$work/a" show --queue iAppA_1 --id "$note" | sed 's/^/   /'
"$bin/veltqueue" --home "$work/a" take --queue iAppA_1 --id "$note" | tr -d '\r' | sed 's/^/   /'

say "what the services wrote about it"
grep -h "Добавление в очередь приложения\|Формирование подтверждения" "$work"/b/Logs/transin/*.log \
  | tr -d '\r' | sed 's/^/   B: /'
grep -h "Добавлена в исходящую очередь" "$work"/a/Logs/transout/*.log | tr -d '\r' | sed 's/^/   A: /'

say "stopping everything"
