# Writes a guest plugin's settings file from standard input, private to the
# work user. $1: the plugin's folder below the home.
set -e
umask 077
dir="$HOME/$1"
mkdir -p "${dir%/*}"
rm -f -- "$dir.env"
cat > "$dir.env"
