#!/usr/bin/env bash
# The DSM package for rtd1296, after scripts/package: the static aarch64 executable under
# qemu-user (help, a dry run, a pairing and a heartbeat with the stand-in service, TLS refusal of
# an untrusted certificate, the CGI role), the .spk's members and INFO, and start-stop-status in
# a simulated DSM tree. Prints one "ok"/"not ok" line per check; exits 1 on any failure.
# Needs 127.0.0.1:18791 to itself, like the fixed-port tests.
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

# The version is project(VERSION) in CMakeLists.txt: ctest passes it, and a run by hand reads the
# package build's copy.
version=${KORVANE_VERSION:-$(cat build/rtd1296/generated/version.txt 2>/dev/null)}
[ -n "$version" ] || { echo "not ok - no version: run scripts/package"; exit 1; }
spk=dist/KorvaneHome-rtd1296-$version-1.spk
agent=build/rtd1296/korvane-home-agent
devcloud=${KORVANE_DEVCLOUD:-build/release/korvane-devcloud}  # ctest passes its own tree's
qemu=qemu-aarch64-static

failures=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok - $what"
  else
    echo "not ok - $what"
    failures=$((failures + 1))
  fi
}
contains() { [[ "$1" == *"$2"* ]]; }
json() { node -e 'const j = JSON.parse(require("fs").readFileSync(0, "utf8")); process.exit(eval(process.argv[1]) ? 0 : 1)' "$1"; }

scratch=$(mktemp -d /tmp/korvane-package-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

for f in "$spk" "$agent" "$devcloud"; do
  [ -e "$f" ] || { echo "not ok - $f is missing (run scripts/package and the release build)"; exit 1; }
done

# --- The executable ---------------------------------------------------------------------------
kind=$(file -b "$agent")
check "static aarch64 executable" contains "$kind" "ARM aarch64"
check "nothing linked dynamically" contains "$kind" "statically linked"

err=$($qemu "$agent" -help 2>&1 >/dev/null)
check "-help: exit 0" [ $? -eq 0 ]
check "-help: the usage summary" contains "$err" "  -dry-run"

dry=$(KORVANE_HOME_STATE_DIR="$scratch/dry" KORVANE_HOME_VOLUMES="racine=/" $qemu "$agent" -dry-run)
check "-dry-run: exit 0" [ $? -eq 0 ]
check "-dry-run: a whole heartbeat" json <<<"$dry" \
  'j.agent_version === "'"$version"'" && j.system.architecture === "arm64" &&
   j.volumes.length === 1 && j.volumes[0].name === "racine" && j.uptime_seconds > 0 &&
   j.system.memory_total_mb > 0 && /^[0-9a-f-]{36}$/.test(j.request_id)'

"$devcloud" --port 0 --approve-after 0 >"$scratch/cloud.log" 2>&1 &
pids+=($!)
cloud="http://$(service_address "$scratch/cloud.log")"
export KORVANE_HOME_URL="$cloud"
export KORVANE_HOME_DSM_RELEASE_URL="$cloud/korvane-home-dsm-release.json"

state="$scratch/state"
out=$(KORVANE_HOME_STATE_DIR="$state" $qemu "$agent" -enroll -name "NAS arm64" 2>&1)
check "-enroll: exit 0" [ $? -eq 0 ]
check "-enroll: paired" contains "$out" "Équipement associé."
check "-enroll: credentials stored 0600" [ "$(stat -c %a "$state/credentials.json" 2>/dev/null)" = 600 ]
out=$(KORVANE_HOME_STATE_DIR="$state" KORVANE_HOME_VOLUMES="racine=/" $qemu "$agent" -once 2>&1)
check "-once: exit 0 and silent" [ $? -eq 0 -a -z "$out" ]
check "-once: the service got heartbeat #0" grep -q '^heartbeat home_.* #0 uptime=' "$scratch/cloud.log"

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$scratch/key.pem" -out "$scratch/cert.pem" \
  -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost >/dev/null 2>&1
tls_port=$((20000 + RANDOM % 20000))
openssl s_server -quiet -accept "127.0.0.1:$tls_port" -cert "$scratch/cert.pem" \
  -key "$scratch/key.pem" -www >/dev/null 2>&1 &
pids+=($!)
sleep 1
# "localhost" also takes the static executable's host lookup through /etc/hosts.
out=$(KORVANE_HOME_URL="https://localhost:$tls_port" KORVANE_HOME_STATE_DIR="$scratch/tls" \
  $qemu "$agent" -enroll 2>&1)
check "TLS: an untrusted certificate is refused" contains "$out" "Cert verify failed: BADCERT_NOT_TRUSTED"

cgi() {
  GATEWAY_INTERFACE=CGI/1.1 KORVANE_HOME_CGI_AUTH=off QUERY_STRING="$1" $qemu "$agent" -help
}
out=$(cgi route=status)
check "CGI without the agent: exit 0" [ $? -eq 0 ]
check "CGI without the agent: the 503 text" [ "$out" = "$(printf 'Status: 503 Service Unavailable\r\nContent-Type: text/plain\r\nX-Frame-Options: SAMEORIGIN\r\nContent-Security-Policy: frame-ancestors '"'"'self'"'"'\r\n\r\nDémarrez le paquet Korvane Home.')" ]

# --- The .spk ---------------------------------------------------------------------------------
members=$(tar tf "$spk" | sort | tr '\n' ' ')
check ".spk members" [ "$members" = "INFO PACKAGE_ICON.PNG PACKAGE_ICON_256.PNG conf/ conf/privilege package.tgz scripts/ scripts/postinst scripts/postuninst scripts/postupgrade scripts/preinst scripts/preuninst scripts/preupgrade scripts/start-stop-status " ]
unpacked="$scratch/spk"
mkdir -p "$unpacked" && tar xf "$spk" -C "$unpacked"
info() { sed -n "s/^$1=\"\(.*\)\"\$/\1/p" "$unpacked/INFO"; }
check "INFO: package" [ "$(info package)" = KorvaneHome ]
check "INFO: version" [ "$(info version)" = "$version-1" ]
check "INFO: os_min_ver" [ "$(info os_min_ver)" = 7.0-40000 ]
check "INFO: arch, DSM's armv8 family" [ "$(info arch)" = "rtd1296 armada37xx rtd1619 rtd1619b" ]
check "INFO: displayname" [ "$(info displayname)" = "Korvane Home" ]
check "INFO: description and maintainer" [ -n "$(info description)" -a -n "$(info maintainer)" ]
check "INFO: dsmuidir" [ "$(info dsmuidir)" = ui ]
check "INFO: checksum of package.tgz" [ "$(info checksum)" = "$(md5sum <"$unpacked/package.tgz" | cut -d' ' -f1)" ]
target="$scratch/target"
mkdir -p "$target" && tar xzf "$unpacked/package.tgz" -C "$target"
check "INFO: dsmappname is the app's id" json <"$target/ui/config" \
  "Object.keys(j['.url']).join() === '$(info dsmappname)'"
check "ui/config: the app window" json <"$target/ui/config" \
  "Object.values(j['.url'])[0].url === '/webman/3rdparty/KorvaneHome/index.cgi'"
check "ui/config: administrators only, no grant to other users" json <"$target/ui/config" \
  "(([a]) => a.allUsers === false && !('grantPrivilege' in a) && !('advanceGrantPrivilege' in a))(Object.values(j['.url']))"
aarch64-linux-gnu-strip -o "$scratch/stripped" "$agent"
check "package.tgz: the stripped executable" cmp -s "$scratch/stripped" "$target/bin/korvane-home-agent"
check "package.tgz: index.cgi runs it" [ "$(readlink "$target/ui/index.cgi")" = ../bin/korvane-home-agent ]
check "conf/privilege: the package's own user" json <"$unpacked/conf/privilege" "j.defaults['run-as'] === 'package'"
check "PACKAGE_ICON.PNG is 64x64" contains "$(file -b "$unpacked/PACKAGE_ICON.PNG")" "PNG image data, 64 x 64"
check "PACKAGE_ICON_256.PNG is 256x256" contains "$(file -b "$unpacked/PACKAGE_ICON_256.PNG")" "PNG image data, 256 x 256"
for size in 16 24 32 48 64 72 256; do
  check "app icon $size" contains "$(file -b "$target/ui/images/icon_$size.png")" "PNG image data, $size x $size"
done

# --- start-stop-status in a simulated DSM tree --------------------------------------------------
# No binfmt here: the installed executable becomes a wrapper that runs it under qemu.
mv "$target/bin/korvane-home-agent" "$target/bin/korvane-home-agent.arm64"
printf '#!/bin/sh\nexec %s %s "$@"\n' "$(command -v $qemu)" "$target/bin/korvane-home-agent.arm64" \
  >"$target/bin/korvane-home-agent"
chmod +x "$target/bin/korvane-home-agent"
export SYNOPKG_PKGNAME=KorvaneHome SYNOPKG_PKGDEST="$target" SYNOPKG_PKGVAR="$scratch/var"
control() { sh "$unpacked/scripts/start-stop-status" "$1"; }
pidfile="$scratch/var/korvane-home-agent.pid"

# The agent must hold none of the script's descriptors and live in a session of its own: the
# script runs here with two descriptors of its caller open, one low and one high.
held="$scratch/held-by-dsm"
: >"$held"
detached() {  # pid
  local pid=$1 fd
  for fd in /proc/"$pid"/fd/*; do
    [ "$(readlink "$fd")" = "$held" ] && return 1
  done
  [ "$(cut -d' ' -f6 "/proc/$pid/stat")" = "$pid" ]
}

control status
check "status before start: 3" [ $? -eq 3 ]
control start 7>>"$held" 12>>"$held"
check "start: exit 0" [ $? -eq 0 ]
check "start: the agent holds none of the script's descriptors, in a session of its own" \
  detached "$(cat "$pidfile")"
control status
check "status after start: 0" [ $? -eq 0 ]
# The status object from the agent's fixed port, once it answers (within 10 s).
status_answer() {
  local answered=""
  for _ in $(seq 100); do
    answered=$(curl -s --noproxy '*' http://127.0.0.1:18791/api/status) && break
    sleep 0.1
  done
  echo "$answered"
}
check "the agent answers on its port" json <<<"$(status_answer)" "j.associated === false && j.version === '$version'"
out=$(GATEWAY_INTERFACE=CGI/1.1 KORVANE_HOME_CGI_AUTH=off QUERY_STRING=route=status "$target/ui/index.cgi")
check "index.cgi reaches it" contains "$out" '"associated":false'
check "standard error kept in the var directory" \
  grep -q "agent non associé" "$scratch/var/korvane-home-agent.log"
check "state kept in the var directory" [ -f "$scratch/var/sequence" ]
pid=$(cat "$pidfile")
control start
check "a second start keeps the running agent" [ "$(cat "$pidfile")" = "$pid" ]
control stop
check "stop: exit 0" [ $? -eq 0 ]
check "stop: the process is gone" bash -c "! kill -0 $pid 2>/dev/null"
control status
check "status after stop: 3" [ $? -eq 3 ]

sleep 0 &
dead=$!
wait "$dead"
echo "$dead" >"$pidfile"
control status
check "status with a stale pid file: 1" [ $? -eq 1 ]
sleep 30 &
other=$!
pids+=($other)
echo "$other" >"$pidfile"
control status
check "status when the pid is another program's: 1" [ $? -eq 1 ]

# The same script under busybox's shell with busybox's applets alone on PATH, as on a NAS that
# lacks bash and GNU tools.
applets="$scratch/busybox"
mkdir -p "$applets"
for applet in $(busybox --list); do ln -s "$(command -v busybox)" "$applets/$applet"; done
bbcontrol() {
  env -i PATH="$applets" SYNOPKG_PKGNAME=KorvaneHome SYNOPKG_PKGDEST="$target" \
    SYNOPKG_PKGVAR="$scratch/var" "$applets/sh" "$unpacked/scripts/start-stop-status" "$1"
}
rm -f "$pidfile"
# A log left over 1 MiB by an older version is moved aside at the start.
head -c 1048577 /dev/zero >"$scratch/var/korvane-home-agent.log"
bbcontrol start 7>>"$held" 12>>"$held"
check "busybox: start: exit 0" [ $? -eq 0 ]
bbcontrol status
check "busybox: status after start: 0" [ $? -eq 0 ]
pid=$(cat "$pidfile")
check "busybox: the agent holds none of the script's descriptors, in a session of its own" \
  detached "$pid"
check "busybox: a log over 1 MiB moved to .log.1" \
  [ "$(stat -c %s "$scratch/var/korvane-home-agent.log.1")" -eq 1048577 ]
check "busybox: the agent answers on its port" json <<<"$(status_answer)" "j.version === '$version'"
check "busybox: log: its path" [ "$(bbcontrol log)" = "$scratch/var/korvane-home-agent.log" ]
bbcontrol stop
check "busybox: stop: exit 0" [ $? -eq 0 ]
check "busybox: stop: the process is gone" bash -c "! kill -0 $pid 2>/dev/null"
bbcontrol status
check "busybox: status after stop: 3" [ $? -eq 3 ]

echo "package tests: $failures failed"
[ "$failures" -eq 0 ]
