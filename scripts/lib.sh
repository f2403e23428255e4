# Shared by scripts/run and scripts/test: installs what a fresh Debian 12 machine lacks, then configures and builds.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

PACKAGES=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev libxcb1-dev xvfb
  libsqlcipher-dev libssl-dev libsecret-1-dev libzstd-dev
  gnome-keyring dbus libglib2.0-bin
  libgtest-dev libgmock-dev
  libavformat-dev libavcodec-dev libswscale-dev libswresample-dev libavutil-dev libpoppler-qt6-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libjpeg-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  fonts-dejavu-core fonts-liberation libfontconfig-dev
  qt6-positioning-dev libqt6positioning6-plugins
  xdg-utils
  libpq-dev postgresql-15 openssl
  procps util-linux e2fsprogs
  desktop-file-utils appstream dpkg-dev file
)

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "Installing: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# build <build-dir> <build-type> [extra cmake args...]
# BRIMWALD_JOBS caps the parallel jobs of the build and of ctest (default: every core).
build() {
  local dir="$1" type="$2"; shift 2
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@"
  cmake --build "$dir" --parallel "${BRIMWALD_JOBS:-$(nproc)}"
}

# ---- the services of a run, ended however the run ends
# scripts/test and scripts/bench run their programs beside a throw-away PostgreSQL cluster and
# inside a D-Bus session of their own with a keyring in it. These end alike on a normal exit,
# on SIGINT (Ctrl+C) and on SIGTERM (a CI time limit): bash runs no EXIT trap when a signal
# ends it, and runs a trap only once the command in the foreground is done, so the long
# commands run in the background and the script waits for them.
RUN_SANDBOX=""   # the run's folder (HOME, runtime and temporary folders)
RUN_CLUSTER=""   # the cluster's folder, set before it starts
RUN_SESSION=""   # the session id of the D-Bus session and everything started in it
RUN_CHILD=""     # another of these scripts run in the background (its own traps end its services)

# Ends every process of the session: dbus-run-session, its bus, the keyring, ctest and the
# tests, and whatever they started, as long as it did not leave the session.
stop_session() {
  local sid="$RUN_SESSION" tries=0
  RUN_SESSION=""
  [ -n "$sid" ] || return 0
  pkill -TERM -s "$sid" 2>/dev/null || true
  while pgrep -s "$sid" >/dev/null 2>&1 && [ $tries -lt 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  pkill -KILL -s "$sid" 2>/dev/null || true
}

stop_run() {
  local child="$RUN_CHILD"
  RUN_CHILD=""
  if [ -n "$child" ]; then
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  stop_session
  if [ -n "$RUN_CLUSTER" ]; then
    "$ROOT/tests/clouddb/pg_test_cluster.sh" stop "$RUN_CLUSTER" || true
    RUN_CLUSTER=""
  fi
  if [ -n "$RUN_SANDBOX" ]; then
    rm -rf "$RUN_SANDBOX"
    RUN_SANDBOX=""
  fi
}

# Ends the run's services, then the script, as the signal would have.
end_on_signal() {
  trap - EXIT INT TERM
  stop_run
  kill -"$1" $$
}

# begin_run: makes the run's folder (SANDBOX) and sees to it that the services go at the end.
begin_run() {
  trap stop_run EXIT
  trap 'end_on_signal INT' INT
  trap 'end_on_signal TERM' TERM
  RUN_SANDBOX="$(mktemp -d)"
  SANDBOX="$RUN_SANDBOX"
}

# start_cluster: starts the run's PostgreSQL cluster (Unix socket only) and sets the
# environment its tests read; fails when the server programs are missing.
start_cluster() {
  RUN_CLUSTER="$SANDBOX-pg"
  local environment
  environment="$("$ROOT/tests/clouddb/pg_test_cluster.sh" start "$RUN_CLUSTER")" || return 1
  eval "$environment"
}

# A command that the script runs in the background starts with SIGINT and SIGQUIT ignored;
# these give it back the defaults that it would have had in the foreground.
DEFAULT_SIGNALS=(env --default-signal=INT,QUIT)

# in_session <command> [arguments...]: runs the command in a D-Bus session of its own, which is
# a session of processes too (setsid), waits for it and returns its status; whatever it left
# running in the session is ended.
in_session() {
  local status=0
  setsid "${DEFAULT_SIGNALS[@]}" dbus-run-session -- "$@" &
  RUN_SESSION=$!
  wait "$RUN_SESSION" || status=$?
  stop_session
  return $status
}

# in_background <command> [arguments...]: runs the command and waits for it, so that a signal
# to this script is taken at once (and passed on as SIGTERM).
in_background() {
  local status=0
  "${DEFAULT_SIGNALS[@]}" "$@" &
  RUN_CHILD=$!
  wait "$RUN_CHILD" || status=$?
  RUN_CHILD=""
  return $status
}
