#!/usr/bin/env bash
# The running application's idle CPU (card shown, animations running, no
# dictation) as a share of one core, and the hotkey-to-recording latency: from
# the key press to the capture stream opening on the audio server.
#
#   bash bench/app_bench.sh [path/to/tessivo] [seconds]
#
# Uses $DISPLAY (starts a private Xvfb when it is unset) and, for the latency,
# the audio server pactl reaches (skipped when there is none). Runs in a
# throw-away home, so no settings of yours are touched.
set -euo pipefail

program=${1:-build/app/src/app/tessivo}
seconds=${2:-20}
work=$(mktemp -d)
cleanup() {
    [[ -n "${app:-}" ]] && kill "$app" 2>/dev/null || true
    [[ -n "${xvfb:-}" ]] && kill "$xvfb" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

if [[ -z "${DISPLAY:-}" ]]; then
    export DISPLAY=:97
    Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp -noreset >/dev/null 2>&1 &
    xvfb=$!
    sleep 1
fi
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
mkdir -p "$XDG_CONFIG_HOME/Tessivo"
# Not a first run (no wizard); the model is never needed for the measurement.
echo '{"model_size": "tiny"}' >"$XDG_CONFIG_HOME/Tessivo/config.json"
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-xcb}

"$program" 2>"$work/log" &
app=$!
sleep 3

ticks() { awk '{print $14 + $15}' "/proc/$app/stat"; }
hz=$(getconf CLK_TCK)
t0=$(ticks)
s0=$(date +%s.%N)
sleep "$seconds"
t1=$(ticks)
s1=$(date +%s.%N)
awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s0="$s0" -v s1="$s1" \
    'BEGIN { printf "idle CPU: %.2f %% of one core over %.1f s\n", 100 * (b - a) / hz / (s1 - s0), s1 - s0 }'

if command -v pactl >/dev/null && pactl info >/dev/null 2>&1; then
    streams() { pactl list short source-outputs | wc -l; }
    for i in 1 2 3 4 5; do
        before=$(streams)
        start=$(date +%s%N)
        xdotool key ctrl+shift+space
        while [[ $(streams) -le $before ]]; do
            if (($(date +%s%N) - start > 5000000000)); then
                echo "latency run $i: no capture stream within 5 s"
                break
            fi
        done
        echo "hotkey to recording, run $i: $((($(date +%s%N) - start) / 1000000)) ms"
        sleep 0.5
        xdotool key ctrl+shift+space # stop; the dictation ends without a model ("Nothing detected" or an error)
        sleep 2
    done
else
    echo "hotkey to recording: skipped (no audio server)"
fi
