# Replaces the plugin studio's market catalogue with standard input; nothing
# when the studio's folder is not there. $1: its folder below the home.
set -e
dir="$HOME/$1"
if [ ! -d "$dir" ]; then
  cat > /dev/null
  exit 0
fi
tmp="$dir/market-catalog.json.tmp.$$"
cat > "$tmp"
mv -f -- "$tmp" "$dir/market-catalog.json"
