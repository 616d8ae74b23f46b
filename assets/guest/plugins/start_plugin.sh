# Starts a guest plugin's server in place of this shell.
# $1: the plugin's folder below the home; $2: "1" when a settings file was
# written; then the server's program and its arguments.
dir="$HOME/$1"
flag="$2"
shift 2
note="$dir.pid"

# A server left from an earlier start of this plugin: ended when it still
# runs in this folder (or in the copy it replaced); a process that reused
# the id elsewhere is left alone.
if [ -f "$note" ]; then
  old=$(cat -- "$note" 2>/dev/null) || old=
  case "$old" in
    '' | *[!0-9]*) ;;
    *)
      cwd=$(readlink "/proc/$old/cwd" 2>/dev/null) || cwd=
      real=$(cd "$dir" 2>/dev/null && pwd -P) || real="$dir"
      case "$cwd" in
        "$dir" | "$dir (deleted)" | "$real" | "$real (deleted)") kill "$old" 2>/dev/null ;;
      esac
      ;;
  esac
fi

cd "$dir" || exit 1
echo "$$" > "$note"

prog="$1"
shift
case "$prog" in
  /*) ;;
  *) if [ -f "./$prog" ]; then prog="./$prog"; fi ;;
esac
set -- "$prog" "$@"

# The settings become NAME=value words before the program.
settings="$dir.env"
if [ "$flag" = 1 ] && [ -f "$settings" ]; then
  # shellcheck source=/dev/null
  . "$settings"
fi
rm -f -- "$settings"

user=$(id -un 2>/dev/null) || user="${USER:-}"
exec env -i HOME="$HOME" USER="$user" LOGNAME="$user" SHELL="${SHELL:-/bin/sh}" PATH="$PATH" \
  LANG="${LANG:-C.UTF-8}" ${LC_ALL+"LC_ALL=$LC_ALL"} ${TZ+"TZ=$TZ"} "$@"
