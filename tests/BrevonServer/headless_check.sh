#!/usr/bin/env bash
# Checks that the headless harness gives its command what it promises and leaves no process of its own
# behind: with the keyring and offscreen, with --xvfb (when Xvfb is installed) and with --no-keyring.
set -euo pipefail
harness=$1
failures=0
check() {
    local mode=$1 out pid
    shift
    out=$("$harness" "$@" bash -c '
        echo "$BREVON_HEADLESS_PIDS"
        echo "$HOME"
        for d in "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"; do
            stat -c %a "$d"
        done | sort -u | tr "\n" " "
        echo
        echo "$BREVON_HEADLESS_KEYRING $QT_QPA_PLATFORM ${DISPLAY:-none}"
        if [ "$BREVON_HEADLESS_KEYRING" = gnome-keyring ]; then
            printf secret | secret-tool store --label=check check 1 && secret-tool lookup check 1; echo
        else
            echo none
        fi')
    local pids home modes settings secret
    pids=$(sed -n 1p <<<"$out")
    home=$(sed -n 2p <<<"$out")
    modes=$(sed -n 3p <<<"$out")
    settings=$(sed -n 4p <<<"$out")
    secret=$(sed -n 5p <<<"$out")
    fail() { echo "FAIL [$mode]: $*"; failures=$((failures + 1)); }
    [ "$modes" = "700 " ] || fail "directory modes are '$modes'"
    case $mode in
    keyring) [[ $settings == "gnome-keyring offscreen none" ]] || fail "settings '$settings'"
        [ "$secret" = secret ] || fail "keyring answered '$secret'" ;;
    xvfb) [[ $settings == "gnome-keyring xcb :"* ]] || fail "settings '$settings'" ;;
    no-keyring) [[ $settings == "none offscreen none" ]] || fail "settings '$settings'" ;;
    esac
    [ -n "$pids" ] || fail "no pids reported"
    [ ! -e "$home" ] || fail "$home was left behind"
    for pid in $pids; do
        # A zombie would be ended but unreaped; the harness waits for its children, so none may remain.
        [ ! -e "/proc/$pid" ] || fail "process $pid ($(cat /proc/$pid/comm 2>/dev/null)) is still there"
    done
    echo "[$mode] pids: $pids"
}
check keyring
if command -v Xvfb >/dev/null; then check xvfb --xvfb; fi
check no-keyring --no-keyring
# The command's exit status is the harness's.
status=0
"$harness" sh -c 'exit 7' || status=$?
[ $status -eq 7 ] || { echo "FAIL: exit status $status, expected 7"; failures=$((failures + 1)); }
# A harness ended by SIGTERM ends its command and its own processes too.
pids_file=$(mktemp)
"$harness" sh -c 'echo "$BREVON_HEADLESS_PIDS $$" >"$0"; exec sleep 60' "$pids_file" &
harness_pid=$!
for _ in $(seq 100); do [ -s "$pids_file" ] && break; sleep 0.05; done
kill -TERM "$harness_pid"
wait "$harness_pid" || true
for pid in $(cat "$pids_file"); do
    if [ -e "/proc/$pid" ]; then
        echo "FAIL [terminated]: process $pid ($(cat /proc/$pid/comm 2>/dev/null)) is still there"
        failures=$((failures + 1))
    fi
done
[ -s "$pids_file" ] || { echo "FAIL [terminated]: the command never started"; failures=$((failures + 1)); }
rm -f "$pids_file"
[ $failures -eq 0 ] && echo "headless harness: all checks passed"
exit $failures
