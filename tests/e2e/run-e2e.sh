#!/usr/bin/env bash
# Runs the end-to-end program on its own X server, its own session
# bus with an unlocked Secret Service, and a throw-away home for the program's folders, all inside a
# network and mount namespace of its own: only a loopback device, which also carries a public-range
# address for the HTTPS stubs of outside services; a generated hosts file names that address for the
# services' real host names; and the trust store holds only this run's certificate authority (made
# here with openssl), so nothing can leave the namespace and nothing but the stubs can be trusted.
#   run-e2e.sh <test program> <tovan-chat> <artifact folder> [test program arguments...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

# The address of the stubs: public in the program's eyes, present only on this namespace's loopback.
stub_address=93.184.216.34
# The outside services' host names that the stubs answer for.
stub_hosts=(news.example youtube.com www.youtube.com youtu.be i.ytimg.com www.youtube-nocookie.com
            x.com www.x.com twitter.com api.fxtwitter.com publish.twitter.com pbs.twimg.com video.twimg.com
            player.example updates.tovanchat.test api.klipy.com static.klipy.com)

if [ -z "${TOVAN_E2E_NAMESPACE:-}" ]; then
  exec env TOVAN_E2E_NAMESPACE=1 unshare --net --mount --fork --kill-child -- "$0" "$@"
fi

program=$1 chat=$2 artifacts=$3; shift 3
home=$(mktemp -d)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$home" 2>/dev/null || true
}
trap cleanup EXIT
mkdir -p "$artifacts"

# The namespace's network: loopback only, with the stubs' address on it.
mount --make-rprivate /
ip link set lo up
ip addr add "$stub_address/32" dev lo

# This run's certificate authority; its key stays in the throw-away home for the stubs to sign with.
trust="$home/trust"
mkdir -p "$trust/certs"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Tovan end-to-end CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$trust/ca.key" -out "$trust/ca.pem" 2>/dev/null
cp "$trust/ca.pem" "$trust/certs/ca-certificates.crt"
cp "$trust/ca.pem" "$trust/certs/tovan-e2e.pem"
openssl rehash "$trust/certs" >/dev/null 2>&1 || true
mount --bind "$trust/certs" /etc/ssl/certs

# The hosts file: loopback as before, the services' names on the stubs' address.
{
  echo "127.0.0.1 localhost"
  echo "::1 localhost ip6-localhost ip6-loopback"
  for name in "${stub_hosts[@]}"; do echo "$stub_address $name"; done
} >"$home/hosts"
mount --bind "$home/hosts" /etc/hosts

export HOME=$home
# The usual mask of a login, which lets others read what is written: what keeps the program's files
# private must be the program's own.
umask 022
export TOVAN_E2E_HOME=$home TOVAN_E2E_CHAT=$chat TOVAN_E2E_ARTIFACTS=$artifacts
export TOVAN_E2E_CA_CERT="$trust/ca.pem" TOVAN_E2E_CA_KEY="$trust/ca.key" TOVAN_E2E_STUB_ADDRESS=$stub_address
export TOVAN_E2E_STUB_HOSTS="${stub_hosts[*]}"
export WEBKIT_DISABLE_COMPOSITING_MODE=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}:detect_leaks=0

# shellcheck source=../support/start-xvfb.sh
. "$here/../support/start-xvfb.sh"
start_xvfb "$home" || exit 1

dbus-run-session -- "$root/scripts/lib/with-keyring" "$program" "$@"
