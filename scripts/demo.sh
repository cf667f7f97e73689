#!/usr/bin/env bash
# Set-up, a release build, and the main job: a central node and two delivery
# services (each on a private D-Bus of its own, as on two machines) in a
# temporary folder; application AppA on client A sends a payment order to
# application AppB on client B through the automation interface (veltctl),
# asks for a delivery confirmation, and the demo shows the message waiting
# at the node, arriving, the confirmation coming back, and the state of both
# services. Everything is stopped at the end.
#
# By default with crypto: veltca makes a CA, the keys and certificates of
# both clients and of the node, and a CRL; the services start with their
# key folders, the order travels encrypted for B (the node's spool holds
# ciphertext) and the confirmation comes back signed by B. --plain runs the
# same without keys.
set -euo pipefail
mode=crypto
case "${1:-}" in
  "") ;;
  --plain) mode=plain ;;
  *) echo "usage: $0 [--plain]" >&2; exit 2 ;;
esac
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
build="${VELT_DEMO_BUILD:-$root/build-release}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELT_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target deliverysvc veltnode veltctl msgstore veltca trustcli certkit \
  cryptprov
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
wait_for() {  # COMMAND...: retries for up to 10 s
  for _ in $(seq 1 100); do "$@" && return 0; sleep 0.1; done
  return 1
}

A="C=KZ;O=DEMO;CN=CLIENT_A"
B="C=KZ;O=DEMO;CN=CLIENT_B"
NODE="C=KZ;O=DEMO;CN=NODE"
node_keys=()
if [ "$mode" = crypto ]; then
  say "veltca makes a CA, keys and certificates for both clients and the node, and a CRL"
  pki="$work/pki"
  mkdir -p "$pki"
  ca() { VELT_HOME="$pki" "$bin/veltca" "$@" >/dev/null; }
  ca new-ca --subject "C=KZ;O=DEMO;CN=DEMO ROOT" --serial 1 --key-set 11 \
    --key-out "$pki/root.key" --cert-out "$pki/root.cer"
  serial=100
  for who in CLIENT_A CLIENT_B NODE; do
    # The key container under the name the services open it by; a signature
    # certificate and an encryption certificate, each numbered by its key's
    # digest (as the store finds an owner's certificate).
    ca new-participant --ca-key "$pki/root.key" --ca-cert "$pki/root.cer" \
      --subject "C=KZ;O=DEMO;CN=$who" --serial $((serial++)) --key-set 11 --key-serial \
      --container YVS94425 --key-out "$pki/$who.key" --cert-out "$pki/$who.cer"
    ca issue --ca-key "$pki/root.key" --ca-cert "$pki/root.cer" --key "$pki/$who.key" \
      --subject "C=KZ;O=DEMO;CN=$who" --serial $((serial++)) --key-serial --exchange \
      --cert-out "$pki/$who.kx.cer"
  done
  ca crl --ca-key "$pki/root.key" --ca-cert "$pki/root.cer" --number 1 --days 30 \
    --out "$pki/root.crl"
  for who in CLIENT_A CLIENT_B NODE; do
    peers=()
    for other in CLIENT_A CLIENT_B NODE; do
      [ "$other" = "$who" ] || peers+=(--peer "$pki/$other.kx.cer" --peer "$pki/$other.cer")
    done
    ca key-folder --out "$work/keys-$who" --key "$pki/$who.key" --cert "$pki/$who.cer" \
      --cert "$pki/$who.kx.cer" --root "$pki/root.cer" --crl "$pki/root.crl" "${peers[@]}"
    echo "   key folder of $who: container and stores ROOT, CA, LOCAL, MY"
  done
  node_keys=(--keys "$work/keys-NODE")
fi

say "starting the central node"
"$bin/veltnode" --listen 127.0.0.1:0 --spool "$work/node" "${node_keys[@]}" --name "$NODE" \
  >"$work/node.out" &
pids+=($!)
wait_for grep -q "listening on" "$work/node.out"
port="$(sed -n 's/.*listening on .*:\([0-9]*\).*/\1/p' "$work/node.out")"
echo "   node $NODE listens on 127.0.0.1:$port"

# The service of `side` (a or b) named `name`, on a private bus of its own.
start_service() {
  local side="$1" name="$2"
  mkdir -p "$work/$side" "$work/bus-$side"
  cat >"$work/$side/DS3.ini" <<INI
[Connection]
DSName=$name
NodeName=$NODE
NodeDNSName=
NodeAddr=127.0.0.1
NodePort=$port
AutoConnect=1
INI
  if [ "$mode" = crypto ]; then
    local who=CLIENT_A; [ "$side" = b ] && who=CLIENT_B
    printf '[Cryptography]\nKeysPath=%s/\n' "$work/keys-$who" >>"$work/$side/DS3.ini"
  fi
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
  wait_for test -S "$work/bus-$side/socket"
  say "starting the delivery service of $name"
  VELT_HOME="$work/$side" VELT_BUS_ADDRESS="unix:path=$work/bus-$side/socket" "$bin/deliverysvc" &
  pids+=($!)
  for _ in $(seq 1 300); do
    grep -qs "Режим ожидания сообщений" "$work/$side"/Logs/comm/*.log && break
    sleep 0.1
  done
  grep -qs "Режим ожидания сообщений" "$work/$side"/Logs/comm/*.log
  echo "   connected to the node and waiting for messages"
}
ctl_a() { "$bin/veltctl" --bus "unix:path=$work/bus-a/socket" "$@"; }
ctl_b() { "$bin/veltctl" --bus "unix:path=$work/bus-b/socket" "$@"; }

start_service a "$A"
body="Платёжное поручение №42: 1 500 000,00 KZT, получатель ТОО \"Демо\""
printf '%s' "$body" >"$work/order.txt"
crypt=()
[ "$mode" = crypto ] && crypt=(--crypt)
say "AppA on client A sends a payment order to AppB on client B (delivery confirmation requested)"
echo "   \$ veltctl send --from-app AppA --to '$B' --to-app AppB --notify delivered ${crypt[*]} order.txt"
id="$(ctl_a send --from-app AppA --to "$B" --to-app AppB --notify delivered "${crypt[@]}" \
      --doc-type payment "$work/order.txt")"
echo "   message $id is on its way"

say "client B is not connected yet: the message waits in the node's spool"
has_spooled() { [ -n "$(find "$work/node/inbox" -type f -name "*$id" 2>/dev/null)" ]; }
wait_for has_spooled
spooled="$(find "$work/node/inbox" -type f -name "*$id")"
echo "   ${spooled#"$work"/} ($(stat -c %s "$spooled") bytes)"
if grep -qaF "поручение" "$spooled"; then
  echo "   the order's text is readable in the spool"
else
  echo "   the order's text is nowhere in it: the node holds ciphertext only"
fi

start_service b "$B"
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
note="$(ls "$work"/inbox-a/*)"
if [ "$mode" = crypto ]; then
  echo "   signed by B; checked with A's stores:"
  echo "   \$ veltctl verify --keys keys-CLIENT_A confirmation"
  ctl_a verify --keys "$work/keys-CLIENT_A" --log "$work/verify-log" "$note" 2>&1 |
    tr -d '\r' | sed 's/^/   /'
  echo
else
  tr -d '\r' <"$note" | sed 's/^/   /'
fi

say "the state of both services"
echo "   \$ veltctl status"
ctl_a status | sed 's/^/   A: /'
ctl_b status | sed 's/^/   B: /'

say "stopping everything"
