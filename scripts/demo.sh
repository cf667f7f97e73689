#!/usr/bin/env bash
# Set-up, a release build, and the main job: a central node and two delivery
# services (each on a private D-Bus of its own, as on two machines) in a
# temporary folder; application AppA on client A sends a payment order to
# application AppB on client B through the automation interface (veltctl),
# asks for a delivery confirmation, and the demo shows the message arriving,
# the confirmation coming back, and the state of both services. Everything is
# stopped at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
build="${VELT_DEMO_BUILD:-$root/build-release}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELT_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target deliverysvc veltnode veltctl msgstore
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
  mkdir -p "$work/$side" "$work/bus-$side"
  cat >"$work/$side/DS3.ini" <<INI
[Connection]
DSName=$name
NodeDNSName=
NodeAddr=127.0.0.1
NodePort=$port
AutoConnect=1
INI
  cat >"$work/bus-$side/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=$work/bus-$side/socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --nofork --nopidfile --config-file="$work/bus-$side/bus.conf" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 1 100); do [ -S "$work/bus-$side/socket" ] && break; sleep 0.1; done
  say "starting the delivery service of $name"
  VELT_HOME="$work/$side" VELT_BUS_ADDRESS="unix:path=$work/bus-$side/socket" "$bin/deliverysvc" &
  pids+=($!)
done
for side in a b; do
  for _ in $(seq 1 100); do
    grep -qs "Режим ожидания сообщений" "$work/$side"/Logs/comm/*.log && break
    sleep 0.1
  done
done
echo "   both services are connected and waiting for messages"
ctl_a() { "$bin/veltctl" --bus "unix:path=$work/bus-a/socket" "$@"; }
ctl_b() { "$bin/veltctl" --bus "unix:path=$work/bus-b/socket" "$@"; }

body="Платёжное поручение №42: 1 500 000,00 KZT, получатель ТОО \"Демо\""
printf '%s' "$body" >"$work/order.txt"
say "AppA on client A sends a payment order to AppB on client B (delivery confirmation requested)"
echo "   \$ veltctl send --from-app AppA --to '$B' --to-app AppB --notify delivered --doc-type payment order.txt"
id="$(ctl_a send --from-app AppA --to "$B" --to-app AppB --notify delivered --doc-type payment \
      "$work/order.txt")"
echo "   message $id is on its way"

say "AppB on client B receives it"
echo "   \$ veltctl receive --app AppB --wait 60 --out inbox"
mkdir -p "$work/inbox-b"
ctl_b receive --app AppB --wait 60 --out "$work/inbox-b" | sed 's/^/   /'
# Files are named by a counter and the message's identifier.
received="$(cat "$work"/inbox-b/*-"$id")"
echo "   body: $received"
[ "$received" = "$body" ] && echo "   the body arrived byte for byte"

say "AppA receives the delivery confirmation"
mkdir -p "$work/inbox-a"
ctl_a receive --app AppA --wait 60 --out "$work/inbox-a" | sed 's/^/   /'
tr -d '\r' <"$work"/inbox-a/* | sed 's/^/   /'

say "the state of both services"
echo "   \$ veltctl status"
ctl_a status | sed 's/^/   A: /'
ctl_b status | sed 's/^/   B: /'

say "stopping everything"
