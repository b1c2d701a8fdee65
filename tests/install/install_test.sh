#!/usr/bin/env bash
# The package as a user gets it: the .deb that CPack makes of this build, unpacked into a new root
# with dpkg-deb, and its runner started from there under Xvfb with a fresh home. The runner must
# load the installed module, the app must start the installed core, and the window must show
# something (a screenshot with more than a handful of colours). Exits 77 (skipped) without the
# packaging or X tools. ZV_INSTALL_SHOT keeps the screenshot.
#
#   tests/install/install_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
for tool in cpack dpkg-deb dpkg-shlibdeps Xvfb xdotool import identify; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed"
        exit 77
    fi
done
work=$(mktemp -d /tmp/zv-install-test-XXXXXX)
xvfb= runner=
cleanup() {
    [ -n "$runner" ] && kill "$runner" 2>/dev/null && wait "$runner" 2>/dev/null
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    [ -f "$work/runner.log" ] && tail -n 40 "$work/runner.log"
    exit 1
}
# Waits up to 120 s for a command to succeed; fails at once when the runner has ended.
until_true() {
    local deadline=$((SECONDS + 120))
    while [ $SECONDS -lt $deadline ]; do
        "$@" && return 0
        [ -n "$runner" ] && ! kill -0 "$runner" 2>/dev/null && return 1
        sleep 0.2
    done
    return 1
}

# gzip: this package is unpacked once and thrown away.
cpack --config "$build/CPackConfig.cmake" -B "$work/package" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip \
    >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/package/zelk-varnel_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for want in libqt6quick6 qml6-module-qtquick qt6-qpa-plugins; do
    case "$depends" in *"$want"*) ;; *) fail "the package does not depend on $want: $depends" ;; esac
done
root=$work/root
dpkg-deb -x "$deb" "$root"
for f in usr/bin/zelk-varnel usr/bin/ZelkVarnelCore usr/bin/ZelkVarnelHelperService \
    usr/lib/zelk-varnel/manifest.json usr/lib/zelk-varnel/data/app.so usr/lib/zelk-varnel/data/libnative_api.so \
    usr/lib/zelk-varnel/data/assets/images/tray/windows/status_1.ico \
    usr/share/applications/zelk-varnel.desktop usr/share/icons/hicolor/scalable/apps/zelk-varnel.svg; do
    [ -f "$root/$f" ] || fail "the package has no $f"
done
grep -qx 'Exec=zelk-varnel %u' "$root/usr/share/applications/zelk-varnel.desktop" || fail "desktop entry"

Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
until_true test -s "$work/display" || fail "no X display"
display=:$(head -n1 "$work/display")

# The public services the app asks are a closed loopback port here: the test stays on this machine.
closed=http://127.0.0.1:9
closed6=$closed,$closed,$closed,$closed,$closed,$closed
# A home whose disclaimer is accepted, so that the app starts its core at once.
home=$work/home
data=$home/.local/share/tovisk/zelk-varnel
mkdir -p "$data" "$work/runtime"
chmod 700 "$work/runtime"
printf '%s\n' '{"appdata.version": 1, "appdata.config": "{\"appSettingProps\":{\"disclaimerAccepted\":true}}"}' \
    >"$data/shared_preferences.json"
env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u WAYLAND_DISPLAY HOME="$home" XDG_RUNTIME_DIR="$work/runtime" \
    DISPLAY="$display" QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS=disabled: GSETTINGS_BACKEND=memory \
    ASAN_OPTIONS=detect_leaks=0 ZELKVARNEL_IP_CHECK_SERVICES=$closed ZELKVARNEL_IP_QUALITY_SOURCES=$closed6 \
    ZELKVARNEL_RELEASE_ORIGIN=$closed "$root/usr/bin/zelk-varnel" >"$work/runner.log" 2>&1 &
runner=$!

maps_module() { grep -q "$root/usr/lib/zelk-varnel/data/app.so" "/proc/$runner/maps" 2>/dev/null; }
until_true maps_module || fail "the runner did not load the installed app.so"
runs_core() {
    local child
    for child in $(cat /proc/"$runner"/task/*/children 2>/dev/null); do
        [ "$(readlink "/proc/$child/exe" 2>/dev/null)" = "$root/usr/bin/ZelkVarnelCore" ] && return 0
    done
    return 1
}
until_true runs_core || fail "the app did not start the installed core"
window() { DISPLAY=$display xdotool search --onlyvisible --name '^zelk-varnel$' 2>/dev/null | head -n1 | grep .; }
until_true window >/dev/null || fail "no window showed"
id=$(window)
shot=$work/window.png
painted() {
    DISPLAY=$display import -window "$id" "$shot" 2>/dev/null || return 1
    [ "$(identify -format '%k' "$shot")" -gt 16 ]
}
until_true painted || fail "the window stayed blank ($(identify -format '%wx%h %k colours' "$shot" 2>&1))"
[ -n "${ZV_INSTALL_SHOT:-}" ] && cp "$shot" "$ZV_INSTALL_SHOT"
[ -f "$data/database.sqlite" ] || fail "the app's home is not in ~/.local/share/tovisk/zelk-varnel"
echo "the installed runner shows its window: $(identify -format '%wx%h, %k colours' "$shot")"
