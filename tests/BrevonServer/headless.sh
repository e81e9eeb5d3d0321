#!/usr/bin/env bash
# headless.sh [--no-keyring] [--xvfb] [--] CMD...
#
# Runs CMD the way the app's tests need it without a desktop:
# - a temporary HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR, all 0700, removed
#   afterwards;
# - a private session bus that activates no services, and on it a real Secret Service: gnome-keyring-daemon
#   with its login collection created and unlocked, checked with a probe item before CMD starts
#   (--no-keyring: a bus without a Secret Service);
# - Qt's offscreen platform, or with --xvfb a virtual X server (-nolisten tcp) on a free display;
#   QT_SCALE_FACTOR=1, QT_FONT_DPI=96 and fontconfig limited to the fonts installed in /usr/share/fonts.
# The harness starts the bus daemon itself (as dbus-run-session would) so that it can end and reap it: every
# process it starts is ended by its pid and waited for on the way out. Their pids are in
# BREVON_HEADLESS_PIDS for CMD. CMD's exit status is the harness's; the harness writes nothing to standard
# output.
set -euo pipefail

keyring=1
xvfb=0
while [ $# -gt 0 ]; do
    case "$1" in
    --no-keyring) keyring=0 ;;
    --xvfb) xvfb=1 ;;
    --) shift; break ;;
    *) break ;;
    esac
    shift
done
if [ $# -eq 0 ]; then
    echo "usage: headless.sh [--no-keyring] [--xvfb] [--] CMD..." >&2
    exit 64
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/brevon-headless.XXXXXX")
pids=()
cleanup() {
    local pid
    # Newest first: the keyring and the X server go before the bus they talk to.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$root"
}
trap cleanup EXIT
fail() {
    echo "headless.sh: $*" >&2
    exit 70
}

chmod 0700 "$root"
for dir in home config data cache runtime bus; do mkdir -m 0700 "$root/$dir"; done
export HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data XDG_CACHE_HOME=$root/cache
export XDG_RUNTIME_DIR=$root/runtime

# The standard session configuration without its service directories: nothing is started on demand, so a
# run without the keyring really has no Secret Service.
cat >"$root/bus/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=$root/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$root/bus/session.conf" --nofork --print-address=3 3>"$root/bus/address" \
    >"$root/bus/log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    [ -s "$root/bus/address" ] && break
    kill -0 "${pids[0]}" 2>/dev/null || break
    sleep 0.02
done
[ -s "$root/bus/address" ] || { cat "$root/bus/log" >&2; fail "the session bus did not start"; }
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$root/bus/address")
export DBUS_SESSION_BUS_ADDRESS

if [ $keyring -eq 1 ]; then
    # Empty standard input means "no password" to the daemon and leaves it without a login collection; one
    # empty line creates the collection with the empty password and unlocks it.
    # The daemon can abort on a request that reaches it while it is still registering its objects (seen
    # under load: an assertion on the session's client, then a trap): wait for its bus name before the
    # probe, and start it again, up to three times, if it died.
    probe_ok=0
    for _attempt in 1 2 3; do
        printf '\n' | gnome-keyring-daemon --foreground --unlock --components=secrets >>"$root/keyring.log" 2>&1 &
        keyring_pid=$!
        pids+=($keyring_pid)
        for _ in $(seq 100); do
            dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
                org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
                grep -q "boolean true" && break
            kill -0 "$keyring_pid" 2>/dev/null || break
            sleep 0.05
        done
        for _ in $(seq 100); do
            if printf 'probe' | secret-tool store --label="headless probe" brevon-headless-probe 1 2>/dev/null &&
                [ "$(secret-tool lookup brevon-headless-probe 1 2>/dev/null)" = "probe" ]; then
                probe_ok=1
                break
            fi
            kill -0 "$keyring_pid" 2>/dev/null || break
            sleep 0.05
        done
        [ $probe_ok -eq 1 ] && break
        kill -0 "$keyring_pid" 2>/dev/null && break  # alive but not answering: no second daemon beside it
    done
    if [ $probe_ok -eq 0 ]; then
        cat "$root/keyring.log" >&2 || true
        fail "the Secret Service did not answer a probe item"
    fi
    secret-tool clear brevon-headless-probe 1
    export BREVON_HEADLESS_KEYRING=gnome-keyring
else
    export BREVON_HEADLESS_KEYRING=none
fi

unset DISPLAY WAYLAND_DISPLAY
if [ $xvfb -eq 1 ]; then
    # -displayfd makes the server pick a free display and report its number.
    Xvfb -nolisten tcp -displayfd 3 -screen 0 1440x900x24 3>"$root/display" >"$root/xvfb.log" 2>&1 &
    xvfb_pid=$!
    pids+=($xvfb_pid)
    for _ in $(seq 200); do
        [ -s "$root/display" ] && break
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.05
    done
    [ -s "$root/display" ] || { cat "$root/xvfb.log" >&2; fail "Xvfb did not start"; }
    export DISPLAY=":$(tr -d '\n' <"$root/display")" QT_QPA_PLATFORM=xcb
else
    export QT_QPA_PLATFORM=offscreen
fi

cat >"$root/config/fonts.conf" <<CONF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts</dir>
  <cachedir>$root/cache/fontconfig</cachedir>
</fontconfig>
CONF
export FONTCONFIG_FILE=$root/config/fonts.conf QT_SCALE_FACTOR=1 QT_FONT_DPI=96
export BREVON_HEADLESS_PIDS="${pids[*]}"

# The command runs as a child so that a SIGTERM or SIGINT to the harness (ctest's time-out, for example) is
# passed on to it and the harness still ends its own processes.
"$@" &
command_pid=$!
trap 'kill -TERM "$command_pid" 2>/dev/null || true' TERM INT HUP
status=0
while :; do
    wait "$command_pid" && status=0 || status=$?
    kill -0 "$command_pid" 2>/dev/null || break
done
exit $status
