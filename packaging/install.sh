#!/bin/sh
# First install of Tovan Chat for the current user, run from the unpacked release folder:
#   ~/.local/lib/tovan-chat/versions/<version>/   this folder's copy
#   ~/.local/lib/tovan-chat/current               link to the version in use
#   ~/.local/bin/tovan-chat                       launcher, link to current/bin/tovan-chat
#   $XDG_DATA_HOME/applications/io.tovanchat.desktop.desktop, naming the launcher
#   $XDG_CONFIG_HOME/korvane/config/installer-agreement.json, the agreement version accepted here
# It shows the user agreement (legal/AGREEMENT.txt) and installs only once it is accepted: answered
# "y" on standard input, or given --accept-agreement. Later versions are installed by the program
# itself when it quits.
set -eu

here=$(cd "$(dirname "$0")" && pwd -P)
accepted=no
for argument in "$@"; do
  case "$argument" in
    --accept-agreement) accepted=yes ;;
    *) echo "usage: install.sh [--accept-agreement]" >&2; exit 2 ;;
  esac
done
version=$(cat "$here/VERSION")
case "$version" in
  '' | .* | */* | *[!0-9A-Za-z.+_-]*) echo "install.sh: unusable version in $here/VERSION" >&2; exit 1 ;;
esac
[ -n "${HOME:-}" ] || { echo "install.sh: HOME is not set" >&2; exit 1; }
[ -f "$here/bin/tovan-chat" ] && [ -x "$here/bin/tovan-chat" ] || { echo "install.sh: $here/bin/tovan-chat is missing" >&2; exit 1; }
[ -f "$here/legal/AGREEMENT.txt" ] || { echo "install.sh: $here/legal/AGREEMENT.txt is missing" >&2; exit 1; }
agreement_version=$(cat "$here/legal/AGREEMENT_VERSION" 2>/dev/null || true)
case "$agreement_version" in
  '' | 0* | *[!0-9]*) echo "install.sh: unusable agreement version in $here/legal/AGREEMENT_VERSION" >&2; exit 1 ;;
esac

if [ "$accepted" != yes ]; then
  cat "$here/legal/AGREEMENT.txt"
  printf '\nDo you accept this agreement? [y/N] '
  answer=
  read -r answer || true
  case "$answer" in
    y | Y | yes | Yes | YES) ;;
    *) echo "install.sh: the agreement was not accepted; nothing was installed" >&2; exit 1 ;;
  esac
fi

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

# Where the program reads the agreement version accepted at installation (it never writes it).
case "${XDG_CONFIG_HOME:-}" in
  /*) config_home=$XDG_CONFIG_HOME ;;
  *) config_home="$HOME/.config" ;;
esac
config="$config_home/korvane/config"
(
  umask 077
  mkdir -p "$config"
  printf '{"agreementVersion":%s}\n' "$agreement_version" > "$config/installer-agreement.json.new"
  mv "$config/installer-agreement.json.new" "$config/installer-agreement.json"
)
echo "Tovan Chat $version is installed; start it with $HOME/.local/bin/tovan-chat"
