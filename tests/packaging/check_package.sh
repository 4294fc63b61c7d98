#!/usr/bin/env bash
# Checks on the built Debian package, one per call:
#   check_package.sh metadata <deb> <work>   desktop entry, AppStream metadata and
#                                            manual pages as installed, the pages
#                                            against the programs' own --help
#   check_package.sh lintian <deb> <work>    lintian finds no errors (warnings shown)
#   check_package.sh files <deb> <work> <expected list>
#                                            the package holds exactly the listed paths
set -euo pipefail

check="$1"
deb="$(realpath "$2")"
work="$3"
app_id="io.github.tessivo.Tessivo"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

tree="$work/$check-tree"
rm -rf "$tree"
mkdir -p "$tree"
dpkg-deb -x "$deb" "$tree"

case "$check" in
metadata)
    desktop-file-validate "$tree/usr/share/applications/$app_id.desktop" || fail "desktop-file-validate"
    appstreamcli validate --no-net --explain "$tree/usr/share/metainfo/$app_id.metainfo.xml" ||
        fail "appstreamcli validate"
    # The metadata names what the package holds.
    grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" \
        "$tree/usr/share/metainfo/$app_id.metainfo.xml" || fail "the metainfo does not launch $app_id.desktop"
    icon="$(sed -n 's/^Icon=//p' "$tree/usr/share/applications/$app_id.desktop")"
    [ -f "$tree/usr/share/icons/hicolor/48x48/apps/$icon.png" ] || fail "the desktop entry's icon $icon is not installed"
    for binary in $(sed -n 's:.*<binary>\(.*\)</binary>.*:\1:p' "$tree/usr/share/metainfo/$app_id.metainfo.xml"); do
        [ -x "$tree/usr/bin/$binary" ] || fail "the metainfo provides $binary, which is not in /usr/bin"
    done
    version="$(dpkg-deb -f "$deb" Version)"
    grep -q "<release version=\"$version\"" "$tree/usr/share/metainfo/$app_id.metainfo.xml" ||
        fail "the metainfo has no release $version"
    grep -q "\"version-string\": \"$version\"" "$TESSIVO_SOURCE_DIR/vcpkg.json" ||
        fail "vcpkg.json names another version than the package's $version"

    for program in tessivo tessivo-transcribe; do
        page="$tree/usr/share/man/man1/$program.1.gz"
        # Formatted as man(1) shows it, with its warnings on, and by groff with
        # every warning on (unknown macros, bad characters, lines that overflow).
        warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
        warnings+="$(zcat "$page" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1)"
        [ -z "$warnings" ] || fail "$program.1: $warnings"
        zcat "$page" | grep -q "^\.TH .*\"Tessivo $version\"" || fail "$program.1 is not the page of version $version"
        # The options the page describes are exactly the program's.
        "$tree/usr/bin/$program" --help >"$work/$program.help" || fail "$program --help ended with status $?"
        grep -o -- '--[a-z][a-z-]*' "$work/$program.help" | sort -u >"$work/$program.help-options"
        zcat "$page" | sed -n '/^\.SH OPTIONS/,/^\.SH EXIT STATUS/p' | grep -A1 '^\.TP' | grep '^\.B' |
            grep -o -- '\\-\\-[a-z][a-z\\-]*' | sed 's/\\//g' | sort -u >"$work/$program.page-options"
        diff -u "$work/$program.help-options" "$work/$program.page-options" ||
            fail "$program.1 and $program --help list different options (- only in --help, + only in the page)"
        for section in SYNOPSIS OPTIONS "EXIT STATUS" ENVIRONMENT FILES; do
            zcat "$page" | grep -q "^\.SH $section" || fail "$program.1 has no $section section"
        done
    done
    # The variables users set, each described in the page of the program that reads it.
    for variable in HF_ENDPOINT HF_HUB_CACHE HF_HOME HF_HUB_OFFLINE HF_TOKEN TESSIVO_OFFLINE_MODEL_DIR GROQ_API_KEY \
        SENTRY_DSN XDG_CONFIG_HOME XDG_RUNTIME_DIR; do
        zcat "$tree/usr/share/man/man1/tessivo.1.gz" | grep -q "^\.BR\? .*$variable" ||
            fail "tessivo.1 does not describe $variable"
    done
    for variable in HF_ENDPOINT HF_HUB_CACHE HF_HOME HF_HUB_OFFLINE HF_TOKEN; do
        zcat "$tree/usr/share/man/man1/tessivo-transcribe.1.gz" | grep -q "^\.BR\? .*$variable" ||
            fail "tessivo-transcribe.1 does not describe $variable"
    done
    # The remote-control commands, each with its own entry.
    for command in toggle start stop status; do
        zcat "$tree/usr/share/man/man1/tessivo.1.gz" | sed -n '/^\.SH REMOTE CONTROL/,/^\.SH EXIT/p' |
            grep -q "^\.B \\\\-\\\\-$command\$" || fail "tessivo.1 does not describe --$command"
    done
    echo "metadata: desktop entry, AppStream metadata and manual pages are valid and match the programs"
    ;;
lintian)
    # Lintian refuses nothing as root but says so; the tags are what counts.
    lintian --tag-display-limit 0 --display-info "$deb" >"$work/lintian.txt" 2>&1 || true
    cat "$work/lintian.txt"
    if grep -q '^E: ' "$work/lintian.txt"; then
        fail "lintian reports errors"
    fi
    if ! grep -q '^[EWI]: \|^running with root' "$work/lintian.txt" && [ -s "$work/lintian.txt" ]; then
        fail "lintian did not run: $(head -n 5 "$work/lintian.txt")"
    fi
    echo "lintian: no errors, $(grep -c '^W: ' "$work/lintian.txt" || true) warnings"
    ;;
files)
    expected="$4"
    dpkg-deb -c "$deb" | awk '{ path = $6; for (i = 7; i <= NF; i++) path = path " " $i; print path }' |
        sed -e 's:^\./:/:' -e 's:/$::' | grep -v '^$' | sort >"$work/files.actual"
    sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$expected" | sort >"$work/files.expected"
    diff -u "$work/files.expected" "$work/files.actual" ||
        fail "the package's files differ from $expected (- missing, + unexpected)"
    # The link to the About tab's icon points at the installed 512 px icon.
    [ -f "$tree/usr/share/tessivo/assets/icon_source.png" ] || fail "share/tessivo/assets/icon_source.png is dangling"
    echo "files: the package holds exactly the $(wc -l <"$work/files.expected") expected paths"
    ;;
*)
    fail "unknown check $check"
    ;;
esac
