# Lifecycle of the Tolv service of one configuration on this host: probe,
# entry, start and install. The client sends this script over a host-key
# verified SSH connection and runs it as `bash -c <script> tolv-cloud
# <action> <executable> <config> [digest]`. Its standard output is protocol
# data that the client reads byte for byte: nothing else may be written
# there. Details go to standard error and to the logs in cloud-host.
set -euo pipefail
umask 077

# Settings: fallback sources for the container engine's static archives,
# for the pinned base image and for Debian packages.
engine_mirrors=(
  "https://mirrors.aliyun.com"
  "https://mirrors.tuna.tsinghua.edu.cn"
)
image_registries=(
  "docker.m.daocloud.io/library"
  "mirror.gcr.io/library"
  "public.ecr.aws/docker/library"
)
debian_mirrors=(
  "https://deb.debian.org/debian"
  "https://mirrors.tuna.tsinghua.edu.cn/debian"
  "https://mirrors.aliyun.com/debian"
)

action=${1:-}
exe=${2:-}
config=${3:-}
[ -n "$exe" ] || exe=tolv
[ -n "$config" ] || config="$HOME/.tolv/config.json"
export TOLV_CONFIG="$config"
profile=$(dirname -- "$config")
root="$profile/cloud-host"
key=$(printf '%s' "$config" | sha256sum)
key=${key:0:16}
unit="tolv-cloud-$key"
engine_unit="$unit-engine"
unit_dir="${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user"
arch=""
elf_machine=""
engine_arch=""

# The root belongs to this configuration.
owned() {
  [ -f "$root/owner" ] && [ ! -L "$root/owner" ] && [ "$(cat -- "$root/owner")" = "$config" ]
}

# The owned installation is complete.
installed() {
  owned && [ -e "$root/ready" ]
}

# Prints the program of a manual installation: a custom executable, else
# tolv on the search path, else ~/.local/lib/tolv/tolv.
manual_program() {
  local p
  if [ "$exe" != tolv ]; then
    if [ -f "$exe" ] && [ -x "$exe" ]; then
      printf '%s' "$exe"
      return 0
    fi
    return 1
  fi
  if p=$(command -v tolv 2>/dev/null) && [[ $p == /* ]]; then
    printf '%s' "$p"
    return 0
  fi
  p="$HOME/.local/lib/tolv/tolv"
  if [ -f "$p" ] && [ -x "$p" ]; then
    printf '%s' "$p"
    return 0
  fi
  return 1
}

# The user unit tolv-server.service runs this program for this
# configuration.
manual_unit_matches() {
  local env cmd
  env=$(systemctl --user show --property=Environment --value tolv-server.service 2>/dev/null) || return 1
  cmd=$(systemctl --user show --property=ExecStart --value tolv-server.service 2>/dev/null) || return 1
  case " $env " in
    *" TOLV_CONFIG=$config "*) ;;
    *) return 1 ;;
  esac
  case $cmd in
    *"path=$1 ;"*) return 0 ;;
  esac
  return 1
}

# The user's systemd manager has the cpu, memory and pids controllers
# delegated. What cannot be read counts as delegated.
delegated() {
  local cg file controllers c
  cg=$(systemctl --user show --property=ControlGroup --value 2>/dev/null) || return 0
  [ -n "$cg" ] || return 0
  file="${CGROUP_FS_ROOT:-/sys/fs/cgroup}$cg/cgroup.controllers"
  [ -r "$file" ] || return 0
  controllers=$(tr '\n' ' ' <"$file" 2>/dev/null) || return 0
  for c in cpu memory pids; do
    case " $controllers " in
      *" $c "*) ;;
      *) return 1 ;;
    esac
  done
}

# The subordinate id file has a range of at least 65536 ids for this user.
subid_ok() {
  local file=$1 name uid who count
  name=$(id -un)
  uid=$(id -u)
  [ -r "$file" ] || return 1
  while IFS=: read -r who _ count; do
    if { [ "$who" = "$name" ] || [ "$who" = "$uid" ]; } && [[ $count =~ ^[0-9]+$ ]] &&
      [ "$count" -ge 65536 ]; then
      return 0
    fi
  done <"$file"
  return 1
}

preflight() {
  local t
  [ "$(uname -s)" = Linux ] || exit 61
  case $(uname -m) in
    x86_64 | amd64) arch=amd64 elf_machine=3e00 engine_arch=x86_64 ;;
    aarch64 | arm64) arch=arm64 elf_machine=b700 engine_arch=aarch64 ;;
    *) exit 61 ;;
  esac
  [ "$(id -u)" != 0 ] || exit 61
  [ -c /dev/fuse ] && [ -c /dev/net/tun ] && [ -f /sys/fs/cgroup/cgroup.controllers ] || exit 62
  for t in newuidmap newgidmap iptables ip tar sha256sum systemctl flock od; do
    command -v "$t" >/dev/null 2>&1 || exit 62
  done
  systemctl --user show --property=Version >/dev/null 2>&1 || exit 63
  delegated || exit 77
  subid_ok /etc/subuid && subid_ok /etc/subgid || exit 62
  [[ $config =~ ^/[a-zA-Z0-9._/-]+$ ]] && [[ $config != */../* ]] && [ "$profile" != / ] || exit 64
}

# The root is this configuration's, or nothing is there yet.
vacant() {
  if [ -e "$root" ] || [ -L "$root" ]; then
    owned || exit 65
  elif [ -e "$profile" ] || [ -L "$profile" ]; then
    [ -d "$profile" ] && [ ! -L "$profile" ] && [ -z "$(ls -A -- "$profile")" ] || exit 65
  fi
}

missing() {
  preflight
  vacant
  if [ "$arch" = amd64 ]; then
    printf 'missing'
  else
    printf 'missing:%s' "$arch"
  fi
}

# A 64-bit little-endian ELF file for this host's machine.
elf_ok() {
  local f=$1 head
  [ -f "$f" ] && [ ! -L "$f" ] || return 1
  head=$(od -An -v -N20 -tx1 -- "$f" | tr -d ' \n')
  [ "${#head}" -eq 40 ] && [[ $head == 7f454c460201* ]] && [ "${head:36:4}" = "$elf_machine" ]
}

sha256_of() {
  local sum
  sum=$(sha256sum <"$1") || return 1
  printf '%s' "${sum%% *}"
}

file_matches() {
  [ -f "$1" ] && [ "$(sha256_of "$1")" = "$2" ]
}

# Unpacks the engine archives of the staging directory into engine-tools.
extract_engine() {
  local stage=$1 a b
  mkdir -p "$stage/engine-tools"
  for a in "$stage"/docker-*.tgz; do
    [ -e "$a" ] || continue
    tar -xzf "$a" -C "$stage/engine-tools" --strip-components=1 >&2 || exit 69
  done
  for b in docker dockerd rootlesskit; do
    elf_ok "$stage/engine-tools/$b" || exit 78
  done
  engine_extracted=1
}

# Fetches one engine archive into its .part file in 4 MiB ranges, each from
# the listed URL and then from the mirrors. Fails when a range comes from
# nowhere.
fetch_ranges() {
  local part=$1 sum=$2 name=$3 url=$4 offset end total="" src m got cr first last tot
  local -a sources=("$url")
  for m in "${engine_mirrors[@]}"; do
    sources+=("$m/docker-ce/linux/static/stable/$engine_arch/$name")
  done
  [ -f "$part" ] || : >"$part"
  while :; do
    offset=$(stat -c %s -- "$part")
    if [ -n "$total" ] && [ "$offset" -ge "$total" ]; then
      return 0
    fi
    end=$((offset + 4194303))
    got=0
    for src in "${sources[@]}"; do
      rm -f -- "$part.hdr" "$part.chunk"
      curl -fsSL --connect-timeout 8 --max-time 90 -r "$offset-$end" -D "$part.hdr" \
        -o "$part.chunk" -- "$src" >/dev/null 2>&1 || continue
      cr=$(grep -i '^content-range:' "$part.hdr" | tail -n 1 | tr -d '\r') || cr=""
      if [ -z "$cr" ]; then
        # A whole file in place of the range.
        if [ "$(sha256_of "$part.chunk")" = "$sum" ]; then
          mv -f -- "$part.chunk" "$part"
          rm -f -- "$part.hdr"
          return 0
        fi
        continue
      fi
      [[ $cr =~ bytes\ +([0-9]+)-([0-9]+)/([0-9]+) ]] || continue
      first=$((10#${BASH_REMATCH[1]}))
      last=$((10#${BASH_REMATCH[2]}))
      tot=$((10#${BASH_REMATCH[3]}))
      if [ "$first" -eq "$offset" ] && [ "$last" -le "$end" ] && [ "$last" -lt "$tot" ] &&
        [ "$tot" -lt 268435456 ] && [ "$(stat -c %s -- "$part.chunk")" -eq $((last - first + 1)) ]; then
        cat -- "$part.chunk" >>"$part"
        total=$tot
        got=1
        break
      fi
    done
    rm -f -- "$part.hdr" "$part.chunk"
    [ "$got" = 1 ] || return 1
  done
}

# Makes sure each engine archive of engine-downloads is in the download
# cache and links it into the staging directory.
fetch_engine() {
  local stage=$1 sum name url cache
  while read -r sum name url; do
    [ -n "$sum" ] || continue
    [[ $sum =~ ^[0-9a-f]{64}$ ]] && [[ $name =~ ^[A-Za-z0-9._-]+$ ]] && [ -n "$url" ] || exit 69
    cache="$root/downloads/$sum-$name"
    if ! file_matches "$cache" "$sum"; then
      if file_matches "$cache.part" "$sum"; then
        mv -f -- "$cache.part" "$cache"
      else
        fetch_ranges "$cache.part" "$sum" "$name" "$url" || exit 74
        if ! file_matches "$cache.part" "$sum"; then
          rm -f -- "$cache.part"
          exit 69
        fi
        mv -f -- "$cache.part" "$cache"
      fi
    fi
    ln -f -- "$cache" "$stage/$name"
  done <"$stage/engine-downloads"
}

# A unit file from a bundle template, with the paths of this installation.
render_unit() {
  local t
  t=$(cat -- "$1")
  t=${t//"%h/.tolv/container-engine"/"$root/engine"}
  t=${t//"%h/.tolv/config.json"/"$config"}
  t=${t//"%h/.local/lib/tolv"/"$root/bin"}
  t=${t//"tolv-container-engine"/"$engine_unit"}
  printf '%s\n' "$t"
}

# Creates a unit file, or finds it identical; never overwrites one.
place_unit() {
  local file="$unit_dir/$1" text=$2
  if [ -e "$file" ] || [ -L "$file" ]; then
    [ "$(cat -- "$file")" = "${text%$'\n'}" ] || exit 65
    return 0
  fi
  (set -C && printf '%s' "$text" >"$file") 2>/dev/null || exit 65
}

install_program() {
  local stage=$1 name=$2
  if ! cmp -s -- "$stage/$name" "$root/bin/$name"; then
    cp -- "$stage/$name" "$root/bin/$name.new"
    chmod 700 -- "$root/bin/$name.new"
    mv -f -- "$root/bin/$name.new" "$root/bin/$name"
  fi
}

# Picks the Debian mirror that delivers the start of the package index
# fastest; the first one when none answers.
pick_mirror() {
  local best=${debian_mirrors[0]} best_time="" m t0 t1 took
  for m in "${debian_mirrors[@]}"; do
    t0=$(date +%s%N)
    if curl -fsS --max-time 4 -r 0-131071 -o /dev/null -- \
      "$m/dists/trixie/main/binary-$arch/Packages.xz" >/dev/null 2>&1; then
      t1=$(date +%s%N)
      took=$((t1 - t0))
      if [ -z "$best_time" ] || [ "$took" -lt "$best_time" ]; then
        best=$m
        best_time=$took
      fi
    fi
  done
  printf '%s' "$best"
}

install_bundle() {
  local digest=${1:-} stage avail rest docker uid info image_id plat download=0 base base_digest
  local base_name short ref pulled="" mirror i
  engine_extracted=0

  preflight
  vacant
  [ "$exe" = tolv ] || exit 66
  [[ $digest =~ ^[0-9a-f]{64}$ ]] || exit 1

  mkdir -p -- "$profile"
  if mkdir -- "$root" 2>/dev/null; then
    printf '%s' "$config" >"$root/owner"
  fi
  owned || exit 65

  # The lock lives as long as this script; programs it starts must not
  # inherit it (a service or engine they leave running would hold it), so
  # each of them runs with descriptor 9 closed.
  exec 9>"$root/install.lock"
  flock -n 9 || exit 67
  if installed; then
    cat >/dev/null
    exit 0
  fi

  read -r _ _ _ avail rest < <(df -Pk -- "$root" | tail -n 1)
  [[ $avail =~ ^[0-9]+$ ]] && [ "$avail" -gt 7340032 ] || exit 68
  if [ -e "$root/kit-id" ]; then
    [ "$(cat -- "$root/kit-id")" = "$digest" ] || exit 65
  fi

  stage=$(mktemp -d -- "$root/upload.XXXXXXXXXX")
  # shellcheck disable=SC2064 # the staging path is fixed now
  trap "rm -rf -- '$stage'" EXIT
  cat >"$stage/payload.tar"
  [ "$(sha256_of "$stage/payload.tar")" = "$digest" ] || exit 69
  tar -xf "$stage/payload.tar" -C "$stage" >&2 || exit 69
  rm -f -- "$stage/payload.tar"

  if [ -f "$stage/engine-downloads" ]; then
    download=1
    for i in tolv mihomo; do
      gzip -dc -- "$stage/$i.gz" >"$stage/$i" 2>/dev/null || exit 69
    done
  fi
  elf_ok "$stage/tolv" && elf_ok "$stage/mihomo" || exit 78
  if [ "$download" = 0 ]; then
    extract_engine "$stage"
  fi

  mkdir -p -- "$root/downloads"
  if [ "$download" = 1 ]; then
    fetch_engine "$stage"
    if [ ! -e "$root/engine/tools/.complete" ] && [ "$engine_extracted" = 0 ]; then
      extract_engine "$stage"
    fi
  fi

  printf '%s' "$digest" >"$root/kit-id"
  mkdir -p -- "$root/bin" "$root/engine/tools" "$root/engine/client" "$unit_dir"

  install_program "$stage" tolv
  install_program "$stage" mihomo
  if [ ! -e "$root/engine/tools/.complete" ]; then
    cp -a -- "$stage/engine-tools/." "$root/engine/tools/"
    : >"$root/engine/tools/.complete"
  fi
  [ -e "$root/engine/daemon.json" ] || printf '{}\n' >"$root/engine/daemon.json"

  place_unit "$engine_unit.service" "$(render_unit "$stage/tolv-container-engine.service")"$'\n'
  place_unit "$unit.service" "$(render_unit "$stage/tolv-server.service")"$'\n'
  systemctl --user daemon-reload >/dev/null 2>&1 9>&- || exit 70
  systemctl --user start "$engine_unit.service" >/dev/null 2>&1 9>&- || exit 70

  uid=$(id -u)
  export DOCKER_HOST="unix:///run/user/$uid/$engine_unit/docker.sock"
  export DOCKER_CONFIG="$root/engine/client"
  docker="$root/engine/tools/docker"
  for ((i = 0; i < 120; i++)); do
    "$docker" info >/dev/null 2>&1 9>&- && break
    sleep 1
  done
  info=$("$docker" info --format '{{json .SecurityOptions}} {{.CgroupDriver}} {{.CgroupVersion}}' 2>/dev/null 9>&-) || exit 70
  [[ $info == *rootless* ]] && [[ $info == *" systemd 2" ]] || exit 70

  image_id=""
  if [ "$download" = 1 ]; then
    if [ ! -s "$root/image-id" ]; then
      base=$(grep -m 1 '^ARG BASE_IMAGE=' "$stage/deploy/cloud/Dockerfile.guest" 2>/dev/null) || exit 75
      base=${base#ARG BASE_IMAGE=}
      base_digest=${base##*@}
      [[ $base_digest =~ ^sha256:[0-9a-fA-F]{64}$ ]] || exit 75
      base_name=${base%@*}
      base_name=${base_name%:*}
      short=${base_name##*/}
      for ref in "$base_name@$base_digest" "${image_registries[@]/%//$short@$base_digest}"; do
        if timeout 120 "$docker" pull "$ref" >>"$root/build.log" 2>&1 9>&-; then
          pulled=$ref
          break
        fi
      done
      [ -n "$pulled" ] || exit 75
      mirror=$(pick_mirror)
      mkdir -p -- "$root/build"
      rm -f -- "$root/image-id.new"
      TOLV_DEBIAN_MIRROR="$mirror" TOLV_CONTAINER_ENGINE="$docker" \
        TOLV_SERVER_BINARY="$root/bin/tolv" TOLV_GUEST_BASE_IMAGE="$pulled" \
        TOLV_IMAGE_BUILD_DIR="$root/build" TOLV_IMAGE_ID_OUTPUT="$root/image-id.new" \
        bash "$stage/deploy/cloud/build-guest.sh" >>"$root/build.log" 2>&1 </dev/null 9>&- || exit 76
      image_id=$(cat -- "$root/image-id.new" 2>/dev/null) || image_id=""
    else
      image_id=$(cat -- "$root/image-id")
    fi
  else
    image_id=$(cat -- "$stage/image-id" 2>/dev/null) || image_id=""
    if ! "$docker" image inspect "$image_id" >/dev/null 2>&1 9>&-; then
      "$docker" load -i "$stage/guest.tar.zst" >/dev/null 2>&1 9>&- || exit 71
    fi
  fi

  plat=""
  if [[ $image_id =~ ^sha256:[0-9a-f]{64}$ ]]; then
    plat=$("$docker" image inspect --format '{{.Os}}/{{.Architecture}}' "$image_id" 2>/dev/null 9>&-) || exit 71
  fi
  if [ "$plat" != "linux/$arch" ]; then
    rm -f -- "$root/kit-id" "$root/image-id" "$root/image-id.new"
    exit 78
  fi
  if [ -e "$root/image-id.new" ]; then
    mv -f -- "$root/image-id.new" "$root/image-id"
  else
    printf '%s' "$image_id" >"$root/image-id"
  fi

  if [ ! -e "$config" ]; then
    "$root/bin/tolv" init >>"$root/setup.log" 2>&1 </dev/null 9>&- || exit 72
  fi
  printf '{"engine":"docker","executable":"%s","socket":"%s","image":"%s","cpus":2,"memory_bytes":4294967296}\n' \
    "$docker" "${DOCKER_HOST#unix://}" "$image_id" |
    "$root/bin/tolv" container-configure --json >>"$root/setup.log" 2>&1 9>&- || exit 72
  "$root/bin/tolv" setup >>"$root/setup.log" 2>&1 </dev/null 9>&- || exit 72

  systemctl --user enable --now "$unit.service" >/dev/null 2>&1 9>&- || exit 73
  : >"$root/ready"
}

probe() {
  local prog
  if [ "$exe" = tolv ] && owned; then
    if installed; then
      printf 'managed'
    else
      missing
    fi
    return 0
  fi
  if prog=$(manual_program); then
    if manual_unit_matches "$prog"; then
      printf 'manual'
      return 0
    fi
    if [ "$exe" != tolv ] || [ -e "$config" ] || [ -e "$profile/control.json" ]; then
      exec "$prog" server-entry --json
    fi
    missing
    return 0
  fi
  [ "$exe" = tolv ] || exit 66
  missing
}

entry() {
  local prog
  if [ "$exe" = tolv ] && installed; then
    exec "$root/bin/tolv" server-entry --json
  fi
  prog=$(manual_program) || exit 66
  exec "$prog" server-entry --json
}

start() {
  local name=tolv-server.service
  if [ "$exe" = tolv ] && installed; then
    name="$unit.service"
  fi
  systemctl --user start "$name" >/dev/null 2>&1 || exit 73
}

case $action in
  probe) probe ;;
  entry) entry ;;
  start) start ;;
  install) install_bundle "${4:-}" ;;
  *) exit 2 ;;
esac
