# Writes the files of one submitted plugin draft to standard output as an
# uncompressed tar archive taken from inside its files folder (entry names
# beginning with "./"). $1: the submissions folder relative to $HOME; $2:
# the draft's name. Exits with status 2 unless the files folder is a folder
# and not a symbolic link.
files="$HOME/$1/$2/files"
if [ ! -d "$files" ] || [ -L "$files" ]; then
  exit 2
fi
cd "$files" || exit 2
exec tar -cf - .
