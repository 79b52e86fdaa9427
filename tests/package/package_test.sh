#!/usr/bin/env bash
# The DSM package for rtd1296, after scripts/package: the static aarch64 executable under
# qemu-user (help, a dry run, a pairing and a heartbeat with the stand-in service, TLS refusal of
# an untrusted certificate, pairing and a heartbeat over https against a test authority, the CGI
# role), the .spk's members and INFO, and start-stop-status in a simulated DSM tree. Prints one
# "ok"/"not ok" line per check; exits 1 on any failure, and 77 (which ctest counts as skipped)
# with one line saying what to build when the package, the stand-in service or qemu-user is
# missing. Needs 127.0.0.1:18791 to itself, like the fixed-port tests.
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

# The version is project(VERSION) in CMakeLists.txt: ctest passes it, and a run by hand reads the
# package build's copy.
version=${KORVANE_VERSION:-$(cat build/rtd1296/generated/version.txt 2>/dev/null)}
[ -n "$version" ] || { echo "skipped: no package build: run ./scripts/package"; exit 77; }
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
  local supervisor
  # A supervisor left by a failed check, with its agent.
  for supervisor in $(cat "$scratch"/*/korvane-home-agent.pid 2>/dev/null); do
    kill -9 "$supervisor" $(pgrep -P "$supervisor") 2>/dev/null
  done
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

for f in "$spk" "$agent"; do
  [ -e "$f" ] || { echo "skipped: no $f: run ./scripts/package"; exit 77; }
done
[ -e "$devcloud" ] || { echo "skipped: no $devcloud: build it with cmake --build --preset release"; exit 77; }
command -v "$qemu" >/dev/null || { echo "skipped: no $qemu: run ./scripts/setup-cross"; exit 77; }

# --- The executable ---------------------------------------------------------------------------
kind=$(file -b "$agent")
check "static aarch64 executable" contains "$kind" "ARM aarch64"
check "nothing linked dynamically" contains "$kind" "statically linked"
check "TLS through OpenSSL 3, no mbedTLS" \
  [ -n "$(strings "$agent" | grep -x 'OpenSSL 3\..*')" -a -z "$(strings "$agent" | grep -i mbedtls)" ]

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
check "TLS: the test server listens" wait_port "$tls_port"
# "localhost" also takes the static executable's host lookup through /etc/hosts.
out=$(KORVANE_HOME_URL="https://localhost:$tls_port" KORVANE_HOME_STATE_DIR="$scratch/tls" \
  $qemu "$agent" -enroll 2>&1)
check "TLS: an untrusted certificate is refused" contains "$out" "SSL certificate problem: self-signed certificate"

# Pairing and a heartbeat over https, through TLS fronts of the stand-in whose certificates (one
# for "localhost", one for 127.0.0.1) come from a test authority. The package's executable has no
# test hooks: it trusts the authority through the system's bundle, which a mount namespace of the
# agent's own replaces by the system's authorities and the test's (root only).
if [ "$(id -u)" -eq 0 ]; then
  tls="$scratch/tls-authority"
  mkdir -p "$tls"
  ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -keyout "$tls/ca.key" -out "$tls/ca.pem" -days 2 \
    -subj "/CN=Korvane package test authority" >/dev/null 2>&1
  cat /etc/ssl/certs/ca-certificates.crt "$tls/ca.pem" >"$tls/bundle.pem"
  # front NAME SUBJECT_ALT_NAME PORT: a TLS front of the stand-in on PORT (run here, not in a
  # subshell, so that the cleanup knows its pid).
  front() {
    openssl req "${ec[@]}" -keyout "$tls/$1.key" -out "$tls/$1.csr" -subj "/CN=$1" >/dev/null 2>&1
    printf 'subjectAltName=%s\n' "$2" >"$tls/$1.ext"
    openssl x509 -req -in "$tls/$1.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
      -days 2 -extfile "$tls/$1.ext" -out "$tls/$1.pem" >/dev/null 2>&1
    socat "OPENSSL-LISTEN:$3,bind=127.0.0.1,reuseaddr,fork,verify=0,cert=$tls/$1.pem,key=$tls/$1.key" \
      "TCP:${cloud#http://}" >/dev/null 2>&1 &
    pids+=($!)
    wait_port "$3"
  }
  by_name=$((20000 + RANDOM % 10000))
  by_address=$((30000 + RANDOM % 10000))
  front localhost DNS:localhost "$by_name"
  front 127.0.0.1 IP:127.0.0.1 "$by_address"
  trusting() {  # COMMAND...: run with the test authority in the system's bundle
    unshare -m sh -c 'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"' \
      "$tls/bundle.pem" "$@"
  }
  out=$(KORVANE_HOME_URL="https://localhost:$by_name" KORVANE_HOME_STATE_DIR="$scratch/tls-state" \
    trusting $qemu "$agent" -enroll -name "NAS TLS" 2>&1)
  check "TLS: pairs over https, a certificate for localhost" contains "$out" "Équipement associé."
  sent=$(grep -c '^heartbeat ' "$scratch/cloud.log")
  # Watched for every file it opens: nothing of the NAS's OpenSSL (another version's
  # configuration, engines, modules), nothing under /etc/ssl but the bundle.
  out=$(KORVANE_HOME_URL="https://127.0.0.1:$by_address" KORVANE_HOME_STATE_DIR="$scratch/tls-state" \
    KORVANE_HOME_VOLUMES="racine=/" trusting strace -f -qq -e trace=openat -o "$tls/opened" \
    $qemu "$agent" -once 2>&1)
  check "TLS: -once over https, a certificate for 127.0.0.1: exit 0 and silent" [ $? -eq 0 -a -z "$out" ]
  check "TLS: the service got that heartbeat" [ "$(grep -c '^heartbeat ' "$scratch/cloud.log")" -eq $((sent + 1)) ]
  check "TLS: the trust store was opened" grep -q '"/etc/ssl/certs/ca-certificates.crt"' "$tls/opened"
  check "TLS: no other file under /etc/ssl or /usr/lib/ssl opened" \
    [ -z "$(grep -E '"(/etc/ssl|/usr/lib/ssl)' "$tls/opened" | grep -v '"/etc/ssl/certs/ca-certificates.crt"')" ]
else
  echo "ok - TLS with a test authority # SKIP needs root (a mount namespace over the system's bundle)"
fi

cgi() {
  GATEWAY_INTERFACE=CGI/1.1 KORVANE_HOME_CGI_AUTH=off QUERY_STRING="$1" $qemu "$agent" -help
}
out=$(cgi route=status)
check "CGI without the agent: exit 0" [ $? -eq 0 ]
check "CGI without the agent: the 503 text" [ "$out" = "$(printf 'Status: 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nX-Frame-Options: SAMEORIGIN\r\nContent-Security-Policy: frame-ancestors '"'"'self'"'"'\r\nX-Content-Type-Options: nosniff\r\nCross-Origin-Resource-Policy: same-origin\r\n\r\nDémarrez le paquet Korvane Home.')" ]

# --- The .spk ---------------------------------------------------------------------------------
members=$(tar tf "$spk" | sort | tr '\n' ' ')
check ".spk members" [ "$members" = "INFO PACKAGE_ICON.PNG PACKAGE_ICON_256.PNG WIZARD_UIFILES/ WIZARD_UIFILES/uninstall_uifile conf/ conf/privilege package.tgz scripts/ scripts/postinst scripts/postuninst scripts/postupgrade scripts/preinst scripts/preuninst scripts/preupgrade scripts/start-stop-status " ]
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
check "package.tgz: index.cgi is a regular file, a second name of the executable" \
  [ -f "$target/ui/index.cgi" -a ! -L "$target/ui/index.cgi" \
    -a "$(stat -c %i "$target/ui/index.cgi")" = "$(stat -c %i "$target/bin/korvane-home-agent")" ]
check "package.tgz: the executable's bytes once" \
  [ "$(gzip -dc "$unpacked/package.tgz" | wc -c)" -lt $((2 * $(stat -c %s "$target/bin/korvane-home-agent"))) ]
check "uninstall wizard: one step, one box, ticked" json <"$unpacked/WIZARD_UIFILES/uninstall_uifile" \
  'j.length === 1 && j[0].items.length === 1 && j[0].items[0].type === "multiselect" &&
   JSON.stringify(j[0].items[0].subitems) === JSON.stringify([{key: "wizard_remove_data",
     desc: "Supprimer l\x27association de ce NAS et ses journaux", defaultValue: true}])'
check "conf/privilege: the package's own user" json <"$unpacked/conf/privilege" "j.defaults['run-as'] === 'package'"
check "PACKAGE_ICON.PNG is 64x64" contains "$(file -b "$unpacked/PACKAGE_ICON.PNG")" "PNG image data, 64 x 64"
check "PACKAGE_ICON_256.PNG is 256x256" contains "$(file -b "$unpacked/PACKAGE_ICON_256.PNG")" "PNG image data, 256 x 256"
for size in 16 24 32 48 64 72 256; do
  check "app icon $size" contains "$(file -b "$target/ui/images/icon_$size.png")" "PNG image data, $size x $size"
done

# --- The package's scripts in a simulated DSM tree ----------------------------------------------
# No binfmt here: the installed executable becomes a wrapper that runs it under qemu. index.cgi,
# the same file as the executable, is run under qemu below.
mv "$target/bin/korvane-home-agent" "$target/bin/korvane-home-agent.arm64"
printf '#!/bin/sh\nexec %s %s "$@"\n' "$(command -v $qemu)" "$target/bin/korvane-home-agent.arm64" \
  >"$target/bin/korvane-home-agent"
chmod +x "$target/bin/korvane-home-agent"

# DSM runs the scripts here under busybox's shell with these applets alone on PATH: those the
# scripts need, and none of setsid, start-stop-daemon, nohup or timeout, which a NAS may lack.
applet_list="sh mkdir mv rm sleep tail tr wc"
applets="$scratch/busybox"
mkdir -p "$applets" "$scratch/setsid"
for applet in $applet_list; do ln -s "$(command -v busybox)" "$applets/$applet"; done
ln -s "$(command -v setsid)" "$scratch/setsid/setsid"

# pkgscript [VAR=VALUE...] SCRIPT [ARG...]: runs one of the package's scripts as DSM does, in an
# environment of DSM's variables for the tree at $dest and $var, the stand-in service's addresses
# and the VAR=VALUE words given. The script runs in a process group of its own ($group), which a
# test may end as DSM might.
dest=$target
var="$scratch/var"
temp_log="$scratch/temp.log"
pkgscript() {
  local vars=()
  while [[ $1 == *=* ]]; do
    vars+=("$1")
    shift
  done
  setsid -w env -i PATH="$applets" SYNOPKG_PKGNAME=KorvaneHome SYNOPKG_PKGDEST="$dest" \
    SYNOPKG_PKGVAR="$var" SYNOPKG_TEMP_LOGFILE="$temp_log" KORVANE_HOME_URL="$KORVANE_HOME_URL" \
    KORVANE_HOME_DSM_RELEASE_URL="$KORVANE_HOME_DSM_RELEASE_URL" "${vars[@]}" \
    "$applets/sh" "$unpacked/scripts/$1" "${@:2}" &
  group=$!
  wait "$group"
}
# control ACTION [VAR=VALUE...]: start-stop-status ACTION.
control() {
  local action=$1
  shift
  pkgscript "$@" start-stop-status "$action"
}
pidfile() { cat "$var/korvane-home-agent.pid" 2>/dev/null; }
log="$var/korvane-home-agent.log"

# The live processes whose process group (pgid) or session (sid) is $2, as "pid command" lines;
# an ended process that waits to be reaped does not count.
members() {
  ps -e -o "$1=" -o pid= -o stat= -o args= |
    awk -v id="$2" '$1 == id && $3 !~ /^Z/ { $1 = ""; $3 = ""; print }'
}
nobody_in() { [ -z "$(members "$1" "$2")" ]; }
# The supervisor $1's agent (the qemu process that runs the arm64 executable).
agent_of() { pgrep -P "$1" -f korvane-home-agent.arm64; }

# The script runs with two descriptors of its caller open, one low and one high: the supervisor
# and the agent must hold neither, and read /dev/null.
held="$scratch/held-by-dsm"
: >"$held"
holds_nothing() {  # pid
  local fd
  for fd in /proc/"$1"/fd/*; do
    [ "$(readlink "$fd")" = "$held" ] && return 1
  done
  [ "$(readlink "/proc/$1/fd/0")" = /dev/null ]
}
detached() { holds_nothing "$1" && holds_nothing "$2"; }
same_session() {  # supervisor agent: both in the supervisor's own session
  [ "$(ps -o sid= -p "$1")" -eq "$1" ] && [ "$(ps -o sid= -p "$2")" -eq "$1" ]
}

# The status object from the agent's fixed port, once it answers (within 10 s).
status_answer() {
  local answered=""
  for _ in $(seq 100); do
    answered=$(curl -s --noproxy '*' http://127.0.0.1:18791/api/status) && break
    sleep 0.1
  done
  echo "$answered"
}
# The pid of supervisor $1's agent once one other than $2 listens on the agent's port; nothing
# when none does within 15 s.
agent_again() {
  local deadline=$((SECONDS + 15)) new
  while [ $SECONDS -lt $deadline ]; do
    new=$(agent_of "$1")
    if [ -n "$new" ] && [ "$new" != "$2" ] && listening 18791; then
      echo "$new"
      return
    fi
    sleep 0.1
  done
}

installed=0
for step in preinst postinst; do pkgscript SYNOPKG_PKG_STATUS=INSTALL "$step" || installed=1; done
check "install: preinst and postinst exit 0" [ $installed -eq 0 ]
control status
check "status before start: 3" [ $? -eq 3 ]

# With a setsid command (Debian's here), a session of its own.
control start PATH="$applets:$scratch/setsid" 7>>"$held" 12>>"$held"
check "setsid: start: exit 0" [ $? -eq 0 ]
sup=$(pidfile)
agent=$(agent_of "$sup")
check "setsid: the supervisor and the agent in a session of their own" same_session "$sup" "$agent"
check "setsid: neither holds the script's descriptors" detached "$sup" "$agent"
check "setsid: the agent answers on its port" json <<<"$(status_answer)" \
  "j.associated === false && j.version === '$version'"
control stop
check "setsid: stop leaves nothing in the session" nobody_in sid "$sup"

# Without setsid: the short applet list alone. A log left over 1 MiB by an older version is moved
# aside at the start.
head -c 1048577 /dev/zero >"$log"
control start 7>>"$held" 12>>"$held"
check "start: exit 0" [ $? -eq 0 ]
script_group=$group
control status
check "status after start: 0" [ $? -eq 0 ]
sup=$(pidfile)
agent=$(agent_of "$sup")
check "the supervisor stays in the script's process group" [ "$(ps -o pgid= -p "$sup")" -eq "$script_group" ]
check "neither the supervisor nor the agent holds the script's descriptors" detached "$sup" "$agent"
check "a log over 1 MiB moved to .log.1" [ "$(stat -c %s "$log.1")" -eq 1048577 ]
check "the agent answers on its port" json <<<"$(status_answer)" "j.version === '$version'"
out=$(GATEWAY_INTERFACE=CGI/1.1 KORVANE_HOME_CGI_AUTH=off QUERY_STRING=route=status \
  $qemu "$target/ui/index.cgi")
check "index.cgi reaches it" contains "$out" '"associated":false'
check "standard error kept in the var directory" grep -q "agent non associé" "$log"
check "state kept in the var directory" [ -f "$var/sequence" ]
check "log: its path" [ "$(control log)" = "$log" ]
control start
check "a second start keeps the running supervisor" [ "$(pidfile)" = "$sup" ]

kill -KILL "$agent"
control status
check "SIGKILL of the agent: status 0 while it waits to start again" [ $? -eq 0 ]
again=$(agent_again "$sup" "$agent")
check "SIGKILL of the agent: it listens again within 15 s" [ -n "$again" ]
check "SIGKILL of the agent: the log says so" \
  grep -qxF "l’agent s’est arrêté (signal 9) ; il repart dans 10 s." "$log"
control stop
check "stop: exit 0" [ $? -eq 0 ]
check "stop: nothing left in the script's process group" nobody_in pgid "$script_group"
control status
check "status after stop: 3" [ $? -eq 3 ]

sleep 0 &
dead=$!
wait "$dead"
echo "$dead" >"$var/korvane-home-agent.pid"
control status
check "status with a stale pid file: 1" [ $? -eq 1 ]
sleep 30 &
other=$!
pids+=($other)
echo "$other" >"$var/korvane-home-agent.pid"
control status
check "status when the pid is another program's: 1" [ $? -eq 1 ]
rm -f "$var/korvane-home-agent.pid"

# A pid file left by a crash or a reboot, or planted, may name anyone since: a dead process,
# another program of the package's user, or a supervisor of this very script run by another user
# (nobody; its agent a stand-in that waits). None of them keeps a start from starting, nor makes
# a stop wait for it or signal it.
mkdir -p "$scratch/sleeper/bin" "$scratch/foreign"
printf '#!/bin/sh\nexec sleep 1000\n' >"$scratch/sleeper/bin/korvane-home-agent"
chmod 755 "$scratch/sleeper/bin/korvane-home-agent"
chown 65534:65534 "$scratch/foreign"
chmod 711 "$scratch"
setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH="$applets" \
  SYNOPKG_PKGDEST="$scratch/sleeper" SYNOPKG_PKGVAR="$scratch/foreign" \
  "$applets/sh" "$unpacked/scripts/start-stop-status" supervise </dev/null >/dev/null 2>&1 &
foreign=$!
pids+=($foreign)
for _ in $(seq 50); do [ -s "$scratch/foreign/korvane-home-agent.pid" ] && break; sleep 0.1; done
check "a supervisor of another user runs" [ "$(cat "$scratch/foreign/korvane-home-agent.pid" 2>/dev/null)" = "$foreign" ]
sleep 1000 &
own_program=$!
pids+=($own_program)
planted_start_and_stop() {  # pid
  echo "$1" >"$var/korvane-home-agent.pid"
  control start || return 1
  local started
  started=$(pidfile)
  [ -n "$started" ] && [ "$started" != "$1" ] && [ -n "$(agent_of "$started")" ] || return 1
  control status || return 1
  echo "$1" >"$var/korvane-home-agent.pid"
  local began=$SECONDS
  control stop || return 1
  # The stop neither waited for the planted pid nor signalled it; the real supervisor runs on.
  [ $((SECONDS - began)) -le 2 ] && [ ! -e "$var/korvane-home-agent.pid" ] || return 1
  [ "$1" = "$dead" ] || kill -0 "$1" || return 1
  control status
  [ $? -eq 3 ] || return 1
  echo "$started" >"$var/korvane-home-agent.pid"
  control stop
}
check "a dead pid in the pid file: start starts, stop does not wait" planted_start_and_stop "$dead"
check "another program of the package's user: start starts, stop does not wait" \
  planted_start_and_stop "$own_program"
check "a supervisor of another user: start starts, stop does not wait" \
  planted_start_and_stop "$foreign"
kill -9 "$foreign" $(pgrep -P "$foreign") "$own_program" 2>/dev/null
chmod 700 "$scratch"

# A start that fails says why in one French line where DSM shows it, and leaves nothing running.
start_fails() {  # expected line, then VAR=VALUE... for start
  local expected=$1
  shift
  rm -f "$temp_log"
  control start "$@"
  local status=$?
  [ $status -eq 1 ] && [ "$(cat "$temp_log")" = "$expected" ] && nobody_in pgid "$group" || return 1
  control status
  [ $? -eq 3 ]
}
check "a start that fails: the agent ends at once" start_fails \
  "Korvane Home n’a pas pu démarrer : KORVANE_HOME_HEARTBEAT_SECONDS doit être compris entre 30 et 900 secondes" \
  KORVANE_HOME_HEARTBEAT_SECONDS=1
chmod -x "$target/bin/korvane-home-agent"
check "a start that fails: the executable cannot run" start_fails \
  "Korvane Home n’a pas pu démarrer : le programme $target/bin/korvane-home-agent est absent ou n’est pas exécutable."
chmod +x "$target/bin/korvane-home-agent"
control prestart && control prestop
check "prestart and prestop: exit 0" [ $? -eq 0 ]

# The restarting, with a stand-in agent and the durations shortened (FIRST MAX RESET seconds):
# each run notes when it began (b) and ended (e).
dest="$scratch/fake"
mkdir -p "$dest/bin"
cat >"$dest/bin/korvane-home-agent" <<'AGENT'
#!/bin/sh
# Run N lasts the Nth of $FAKE_RUNS seconds and fails; runs past the list last until stopped.
runs="$KORVANE_HOME_STATE_DIR/runs"
n=0
[ -f "$runs" ] && while read -r kind _; do [ "$kind" = b ] && n=$((n + 1)); done <"$runs"
read -r now _ </proc/uptime
echo "b $now" >>"$runs"
set -- $FAKE_RUNS
[ "$n" -lt $# ] || exec sleep 1000
shift "$n"
sleep "$1"
read -r now _ </proc/uptime
echo "e $now" >>"$runs"
exit 1
AGENT
chmod +x "$dest/bin/korvane-home-agent"
began() { cat "$var/runs" 2>/dev/null | grep -c '^b'; }
wait_runs() {  # count seconds: waits until that many runs began
  local deadline=$((SECONDS + $2))
  while [ "$(began)" -lt "$1" ] && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
  [ "$(began)" -ge "$1" ]
}
# The waits between a run's end and the next run's start are these seconds, each late by less
# than 0.9 s.
waits_are() {
  awk -v want="$1" 'BEGIN { n = split(want, w) }
    $1 == "e" { ended = $2 }
    $1 == "b" && ended != "" { k++; gap = $2 - ended; ended = ""; if (gap < w[k] || gap >= w[k] + 0.9) bad = 1 }
    END { exit bad || k != n }' "$var/runs"
}

var="$scratch/fake-var"
control start FAKE_RUNS="3 0 0 0 4" KORVANE_PACKAGE_TEST_RESTART="1 4 3"
sup=$(pidfile)
fake_group=$group
wait_runs 6 40
check "restarting: after 1 s, then waits doubling up to the maximum, then 1 s again after a long run" \
  waits_are "1 2 4 4 1"
kill -HUP -- -"$fake_group"
kill -INT -- -"$fake_group"
kill -TERM -- -"$fake_group"
wait_runs 7 10
still_supervised() { [ "$(began)" -eq 7 ] && [ "$(pidfile)" = "$sup" ] && control status; }
check "SIGHUP, SIGINT and SIGTERM to the script's process group: the supervisor stays, the agent runs again" \
  still_supervised
control stop
check "stop: nothing left in the script's process group" nobody_in pgid "$fake_group"

var="$scratch/fake-var-2"
control start FAKE_RUNS=3 KORVANE_PACKAGE_TEST_RESTART="30 30 600"
fake_group=$group
for _ in $(seq 50); do
  grep -q "il repart dans 30 s" "$var/korvane-home-agent.log" 2>/dev/null && break
  sleep 0.2
done
control stop
check "stop during a wait: nothing left in the script's process group" nobody_in pgid "$fake_group"
control status
check "status after a stop during a wait: 3" [ $? -eq 3 ]

# An upgrade keeps the pairing, whatever the wizard answered at an earlier uninstall.
dest=$target
var="$scratch/var"
install -m 600 "$state/credentials.json" "$var/credentials.json"
control start
before=$(ls -A "$var")
upgraded=0
for step in "start-stop-status stop" preupgrade preuninst postuninst preinst postinst postupgrade \
  "start-stop-status start"; do
  # shellcheck disable=SC2086
  pkgscript SYNOPKG_PKG_STATUS=UPGRADE wizard_remove_data=true $step || upgraded=1
done
check "upgrade: every script exits 0" [ $upgraded -eq 0 ]
check "upgrade: the var directory kept" [ "$(ls -A "$var")" = "$before" ]
check "upgrade: the credentials kept" cmp -s "$state/credentials.json" "$var/credentials.json"
check "upgrade: the agent is still paired" json <<<"$(status_answer)" "j.associated === true"
control stop

# Uninstalling: the wizard's box unticked, or no wizard at all, keeps the var directory; ticked,
# it empties it of the agent's files without following a link out of it.
: >"$var/credentials.json.tmp"
: >"$var/sequence.tmp"
echo "not the package's" >"$scratch/outside"
rm -f "$log.1"
ln -s "$scratch/outside" "$log.1"
before=$(ls -A "$var")
uninstall() {  # [wizard_remove_data=...]
  local ok=0 step
  for step in "start-stop-status stop" preuninst postuninst; do
    # shellcheck disable=SC2086
    pkgscript SYNOPKG_PKG_STATUS=UNINSTALL "$@" $step || ok=1
  done
  return $ok
}
uninstall wizard_remove_data=false
check "uninstall, box unticked: exit 0, the var directory kept" [ $? -eq 0 -a "$(ls -A "$var")" = "$before" ]
uninstall
check "uninstall without the wizard: exit 0, the var directory kept" [ $? -eq 0 -a "$(ls -A "$var")" = "$before" ]
uninstall wizard_remove_data=true
check "uninstall, box ticked: exit 0, the var directory emptied" [ $? -eq 0 -a -z "$(ls -A "$var")" ]
check "uninstall, box ticked: nothing removed through a link" [ "$(cat "$scratch/outside")" = "not the package's" ]

echo "package tests: $failures failed"
[ "$failures" -eq 0 ]
