# Shell pieces that the scripts, the demo and the package test share. Sourced, never run:
#   . "$(dirname "$0")/lib.sh"

# Runs a command as root: directly when we are root, through sudo otherwise.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Reads Debian's package lists again (at most once per script run unless forced with "force").
apt_update() {
  if [ "${1:-}" = force ] || [ -z "${korvane_apt_updated:-}" ]; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
    korvane_apt_updated=1
  fi
}

# Prints, one per line, those of the Debian packages named that are not installed.
missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

# install_packages WHO PACKAGE...: installs those not installed yet, saying so on standard error
# as WHO; quiet and quick when everything is there. Idempotent.
install_packages() {
  local who=$1
  shift
  local missing
  mapfile -t missing < <(missing_packages "$@")
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "$who: installing ${missing[*]}" >&2
  apt_update
  as_root env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Whether something accepts connections on 127.0.0.1:PORT.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# wait_port PORT [SECONDS]: waits until 127.0.0.1:PORT accepts connections (10 s by default);
# fails when it never does.
wait_port() {
  local tries=$(((${2:-10}) * 20))
  for _ in $(seq "$tries"); do
    listening "$1" && return 0
    sleep 0.05
  done
  return 1
}

# service_address LOG: waits (5 s at most) for the stand-in service's first line in LOG,
# "listening on 127.0.0.1:PORT", and prints the address; prints nothing when it never came.
service_address() {
  for _ in $(seq 100); do
    grep -q '^listening on ' "$1" 2>/dev/null && break
    sleep 0.05
  done
  sed -n 's/^listening on //p' "$1" | head -1
}
