# Removes one submitted plugin draft. $1: the submissions folder relative to
# $HOME; $2: the draft's name. A submission folder that is missing or a
# symbolic link is left as it is; the script succeeds in every case.
folder="$HOME/$1/$2"
if [ -d "$folder" ] && [ ! -L "$folder" ]; then
  rm -rf -- "$folder"
fi
exit 0
