#!/usr/bin/env bash
# Installs the build into temporary prefixes and checks what the desktop sees: the desktop entry,
# the AppStream metainfo, the icons and the executable they name. Also checks that a staged
# install (DESTDIR) stays inside its staging folder and that installing twice changes nothing.
#
#   install_test.sh <build-dir> [cmake]
set -euo pipefail

BUILD="$1"
CMAKE="${2:-cmake}"
ID="org.brimwald.Brimwald"
SIZES=(16 32 48 128 256)

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Width and height of a PNG file, from its IHDR chunk.
png_size() {
  local w h
  w=$(od -An -tu1 -j16 -N4 "$1" | awk '{print $1*16777216 + $2*65536 + $3*256 + $4}')
  h=$(od -An -tu1 -j20 -N4 "$1" | awk '{print $1*16777216 + $2*65536 + $3*256 + $4}')
  echo "${w}x${h}"
}

# A listing of every file and link under a folder with its checksum, for comparing two installs.
tree_listing() {
  (cd "$1" && find . \( -type f -o -type l \) -print0 | sort -z | xargs -0 -r sha256sum)
}

PREFIX="$WORK/prefix"
"$CMAKE" --install "$BUILD" --prefix "$PREFIX" >/dev/null

DESKTOP="$PREFIX/share/applications/$ID.desktop"
METAINFO="$PREFIX/share/metainfo/$ID.metainfo.xml"
ICONS="$PREFIX/share/icons/hicolor"

# The listed files exist.
expected=(
  "$PREFIX/bin/brimwald"
  "$DESKTOP"
  "$METAINFO"
  "$ICONS/scalable/apps/$ID.svg"
  "$ICONS/symbolic/apps/$ID-symbolic.svg"
)
for size in "${SIZES[@]}"; do expected+=("$ICONS/${size}x${size}/apps/$ID.png"); done
# The movie view's back-end check, where the build plays movies.
if [ -e "$BUILD/src/editor/brimwald-media-check" ]; then expected+=("$PREFIX/libexec/brimwald/brimwald-media-check"); fi
for f in "${expected[@]}"; do
  [ -f "$f" ] || fail "not installed: ${f#"$PREFIX"/}"
done
[ -x "$PREFIX/bin/brimwald" ] || fail "bin/brimwald is not executable"

# Each PNG has the size its folder names.
for size in "${SIZES[@]}"; do
  png="$ICONS/${size}x${size}/apps/$ID.png"
  [ -f "$png" ] || continue
  got="$(png_size "$png")"
  [ "$got" = "${size}x${size}" ] || fail "$ID.png in ${size}x${size} is $got"
done

# The validators accept both files.
if [ -f "$DESKTOP" ]; then
  desktop-file-validate "$DESKTOP" || fail "desktop-file-validate rejects $ID.desktop"
fi
if [ -f "$METAINFO" ]; then
  appstreamcli validate --no-net "$METAINFO" || fail "appstreamcli rejects $ID.metainfo.xml"
  grep -q "<launchable type=\"desktop-id\">$ID.desktop</launchable>" "$METAINFO" \
    || fail "the metainfo does not launch $ID.desktop"
  grep -q '@PROJECT_VERSION@' "$METAINFO" && fail "the metainfo still holds @PROJECT_VERSION@"
fi

# The entry starts the installed executable and names the installed icon.
if [ -f "$DESKTOP" ]; then
  exec_line="$(sed -n 's/^Exec=//p' "$DESKTOP" | head -n1)"
  program="${exec_line%% *}"
  [ "$program" = "brimwald" ] || fail "Exec names '$program', not brimwald"
  [ -x "$PREFIX/bin/$program" ] || fail "Exec names '$program', which is not in bin/"
  icon="$(sed -n 's/^Icon=//p' "$DESKTOP" | head -n1)"
  [ "$icon" = "$ID" ] || fail "Icon is '$icon', not $ID"
  grep -qx 'Categories=Office;Utility;' "$DESKTOP" || fail "Categories differ from Office;Utility;"
  grep -q '^StartupWMClass=.' "$DESKTOP" || fail "no StartupWMClass"
fi

# A staged install writes only inside its staging folder, and a second one changes nothing.
STAGE="$WORK/stage"
OUTSIDE="$WORK/outside"
mkdir -p "$OUTSIDE"
before="$(tree_listing "$OUTSIDE"; find "$WORK" -maxdepth 1 | sort)"
DESTDIR="$STAGE" "$CMAKE" --install "$BUILD" --prefix /usr >/dev/null
after="$(tree_listing "$OUTSIDE"; find "$WORK" -maxdepth 1 | sort)"
[ "$(printf '%s\n' "$after" | grep -c "$STAGE")" -eq 1 ] || fail "staged install made more than its staging folder"
[ "$before" = "$(printf '%s\n' "$after" | grep -v "^$STAGE\$")" ] || fail "staged install wrote outside its folder"
outside_usr="$(cd "$STAGE" && find . -mindepth 1 -maxdepth 1 ! -name usr)"
[ -z "$outside_usr" ] || fail "staged install wrote outside usr/: $outside_usr"
first="$(tree_listing "$STAGE")"
DESTDIR="$STAGE" "$CMAKE" --install "$BUILD" --prefix /usr >/dev/null
[ "$first" = "$(tree_listing "$STAGE")" ] || fail "a second install changed the staged tree"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "installed tree OK"
