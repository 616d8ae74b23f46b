# Replaces a guest plugin's copy with the tar on standard input.
# $1: the plugin's folder below the home; $2: the tar's digest.
set -e
dir="$HOME/$1"
new="$dir.new"
(umask 077 && mkdir -p "${dir%/*}")
rm -rf -- "$new"
mkdir -- "$new"
tar -x -f - -C "$new"
printf '%s' "$2" > "$new/.digest"
rm -rf -- "$dir"
mv -- "$new" "$dir"
