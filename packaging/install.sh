#!/bin/sh
# First install of Tovan Chat for the current user, run from the unpacked release folder:
#   ~/.local/lib/tovan-chat/versions/<version>/   this folder's copy
#   ~/.local/lib/tovan-chat/current               link to the version in use
#   ~/.local/bin/tovan-chat                       launcher, link to current/bin/tovan-chat
#   $XDG_DATA_HOME/applications/io.tovanchat.desktop.desktop, naming the launcher
# Later versions are installed by the program itself when it quits.
set -eu

here=$(cd "$(dirname "$0")" && pwd -P)
version=$(cat "$here/VERSION")
case "$version" in
  '' | .* | */* | *[!0-9A-Za-z.+_-]*) echo "install.sh: unusable version in $here/VERSION" >&2; exit 1 ;;
esac
[ -n "${HOME:-}" ] || { echo "install.sh: HOME is not set" >&2; exit 1; }
[ -f "$here/bin/tovan-chat" ] && [ -x "$here/bin/tovan-chat" ] || { echo "install.sh: $here/bin/tovan-chat is missing" >&2; exit 1; }

root="$HOME/.local/lib/tovan-chat"
data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
mkdir -p "$root/versions" "$HOME/.local/bin" "$data_home/applications"

# Copied aside first and moved into place whole, so no half-copied version is ever current.
incoming=$(mktemp -d "$root/versions/.incoming-XXXXXXXX")
trap 'rm -rf "$incoming"' EXIT
cp -R "$here/." "$incoming/"
sync
if [ "$(readlink "$root/current" 2>/dev/null || true)" = "versions/$version" ]; then
  echo "install.sh: version $version is already installed" >&2
  exit 1
fi
rm -rf "$root/versions/$version"
mv "$incoming" "$root/versions/$version"
trap - EXIT
ln -s "versions/$version" "$root/.current-new"
mv -T "$root/.current-new" "$root/current"

ln -sfn "$root/current/bin/tovan-chat" "$HOME/.local/bin/tovan-chat"

# The Exec value: the launcher in double quotes, with the characters a desktop entry escapes.
launcher=$(printf '%s' "$HOME/.local/bin/tovan-chat" | sed -e 's/[\\"`$]/\\\\&/g' -e 's/%/%%/g')
entry="$data_home/applications/io.tovanchat.desktop.desktop"
cat > "$entry.new" <<ENTRY
[Desktop Entry]
Type=Application
Name=Tovan Chat
Exec="$launcher"
ENTRY
mv "$entry.new" "$entry"
echo "Tovan Chat $version is installed; start it with $HOME/.local/bin/tovan-chat"
