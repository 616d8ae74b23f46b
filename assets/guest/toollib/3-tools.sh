# Download addresses of the tools (settings of this build).
TOLV_GH_DOWNLOAD_BASE=https://github.com/cli/cli/releases/download
TOLV_CODE_SERVER_DOWNLOAD_BASE=https://github.com/coder/code-server/releases/download
TOLV_CODE_SERVER_MIRROR_BASE=https://registry.npmmirror.com/-/binary/code-server
TOLV_MISE_DOWNLOAD_BASE=https://github.com/jdx/mise/releases/download
TOLV_NPM_REGISTRY=https://registry.npmjs.org
TOLV_NPM_MIRROR=https://registry.npmmirror.com

# The settings and pinned releases a re-run as the work user carries.
TOLV_TOOL_SETTINGS="TOLV_CODE_SERVER_VERSION TOLV_CODE_SERVER_ARM64_SHA256 TOLV_CODE_SERVER_AMD64_SHA256 TOLV_MISE_VERSION TOLV_MISE_ARM64_SHA256 TOLV_MISE_AMD64_SHA256 TOLV_MISE_NPM_ARM64_SHA256 TOLV_MISE_NPM_AMD64_SHA256 TOLV_GH_VERSION TOLV_GH_ARM64_SHA256 TOLV_GH_AMD64_SHA256 TOLV_GH_DOWNLOAD_BASE TOLV_CODE_SERVER_DOWNLOAD_BASE TOLV_CODE_SERVER_MIRROR_BASE TOLV_MISE_DOWNLOAD_BASE TOLV_NPM_REGISTRY TOLV_NPM_MIRROR"

# Prints the first field of the input lines that looks like a version.
tolv_tool_version() {
  awk 'found == 0 && $1 ~ /^v?[0-9]+\.[0-9]+\.[0-9]+([-+][A-Za-z0-9.-]+)?$/ { print $1; found = 1 }'
}

# apt-get as root, non-interactive; a failure prints the markers the host
# classifies.
tolv_desktop_apt() {
  local status=0 command="" arg options=(-o DPkg::Lock::Timeout=60)
  for arg in "$@"; do
    case "$arg" in
      -*) ;;
      *) command=$arg; break ;;
    esac
  done
  if [ "$command" = install ]; then
    options+=(-o Acquire::Retries=3 -o Acquire::http::Timeout=30 -o Acquire::https::Timeout=30)
  fi
  sudo env DEBIAN_FRONTEND=noninteractive APT_CONFIG="${TOLV_APT_CONFIG:-/dev/null}" \
    apt-get "${options[@]}" "$@" || status=$?
  if [ "$status" -eq 0 ]; then
    return 0
  fi
  if [ "$command" = install ]; then
    local archives="" total
    eval "$(sudo env APT_CONFIG="${TOLV_APT_CONFIG:-/dev/null}" apt-config shell archives Dir::Cache::archives/d 2>/dev/null || true)"
    archives=${archives:-/var/cache/apt/archives/}
    total=$(sudo find "${archives%/}/partial" -maxdepth 1 -type f -name '*.deb' -printf '%s\n' 2>/dev/null |
      awk '{ s += $1 } END { print s + 0 }')
    if [ "${total:-0}" -gt 0 ]; then
      echo "APT_PARTIAL bytes=$total" >&2
    fi
  fi
  echo "APT_FAILED exit=$status command=apt-get $*" >&2
  return "$status"
}

tolv_file_size() {
  if [ -f "$1" ]; then
    stat -c %s -- "$1"
  else
    echo 0
  fi
}

tolv_digest_matches() {
  # tolv_digest_matches FILE DIGEST HASH-PROGRAM
  local sum
  [ -f "$1" ] || return 1
  sum=$("$3" -- "$1" | awk '{ print $1 }') || return 1
  [ -n "$2" ] && [ "$sum" = "$2" ]
}

# tolv_download_tool UPSTREAM DIGEST ARTIFACT [HASH-PROGRAM] [MIRROR] [ATTEMPTS]
tolv_download_tool() {
  local upstream=$1 digest=$2 artifact=$3 hasher=${4:-sha256sum} mirror=${5:-} attempts=${6:-4}
  local official_part="$artifact.part" mirror_part="$artifact.mirror.part"
  local n status=1 code address part host from_mirror
  if [ -e "$artifact" ]; then
    if tolv_digest_matches "$artifact" "$digest" "$hasher"; then
      return 0
    fi
    rm -f -- "$artifact"
  fi
  for ((n = 1; n <= attempts; n++)); do
    address=$upstream
    part=$official_part
    from_mirror=0
    if [ "$n" -eq 2 ] && [ -n "$mirror" ]; then
      address=$mirror
      part=$mirror_part
      from_mirror=1
    fi
    host=${address#*://}
    host=${host%%/*}
    host=${host##*@}
    echo "Downloading ${artifact##*/} from $host (attempt $n/$attempts; resume from $(tolv_file_size "$part") bytes)." >&2
    status=0
    code=$(tolv_curl_download "$part" --proto =https --proto-redir =https --tlsv1.2 --fail --location \
      --connect-timeout 15 --continue-at - --write-out '%{http_code}' -o "$part" "$address") || status=$?
    if [ "$status" -ge 128 ]; then
      return "$status"
    fi
    if [ "$status" -eq 0 ] || [ "$code" = 416 ]; then
      if tolv_digest_matches "$part" "$digest" "$hasher"; then
        mv -f -- "$part" "$artifact"
        rm -rf -- "$official_part" "$mirror_part" "$official_part.ranges" "$mirror_part.ranges"
        return 0
      fi
      rm -rf -- "$part" "$part.ranges"
      if [ "$from_mirror" -eq 1 ]; then
        echo "Mirror checksum mismatch; retrying from the official source." >&2
        continue
      fi
      echo "Tool checksum mismatch; installation refused. Retry downloads a fresh copy." >&2
      return 1
    fi
    if [ "$from_mirror" -eq 1 ]; then
      if [ "$code" = 404 ]; then
        echo "This version is missing on the mirror; trying the official source." >&2
      else
        echo "Mirror download interrupted; trying the official source." >&2
      fi
      continue
    fi
    if [ "$n" -eq 1 ] && [ -n "$mirror" ]; then
      echo "Official download unavailable; trying the fallback mirror." >&2
      continue
    fi
    case "$status" in
      33 | 36) rm -rf -- "$official_part" "$official_part.ranges" ;;
      5 | 6 | 7 | 18 | 28 | 35 | 52 | 55 | 56 | 92) ;;
      22)
        case "$code" in
          408 | 429 | 500 | 502 | 503 | 504) ;;
          *) return 22 ;;
        esac
        ;;
      *) return "$status" ;;
    esac
    if [ "$n" -lt "$attempts" ]; then
      sleep "$n"
    fi
  done
  echo "Download interrupted; partial data is saved. Retry setup to continue." >&2
  return "$status"
}

tolv_tool_arch() {
  local arch
  arch=$(dpkg --print-architecture 2>/dev/null || uname -m)
  case "$arch" in
    arm64 | aarch64) echo arm64 ;;
    amd64 | x86_64) echo amd64 ;;
    *) return 1 ;;
  esac
}

# The installed version of a tool, without a leading "v"; empty when it
# is not installed.
tolv_installed_version() {
  local version=""
  case "$1" in
    gh) version=$(gh --version 2>/dev/null | sed 's/^gh version //' | tolv_tool_version || true) ;;
    code-server) version=$(code-server --version 2>/dev/null | tolv_tool_version || true) ;;
    mise) version=$(mise --version 2>/dev/null | tolv_tool_version || true) ;;
    claude) version=$(claude --version 2>/dev/null | tolv_tool_version || true) ;;
  esac
  echo "${version#v}"
}

tolv_version_meets() {
  [ -n "$1" ] && dpkg --compare-versions "$1" ge "$2"
}

# tolv_cache_dir DIGEST: the cache directory of an artifact (its lock file
# is "lock" inside).
tolv_cache_dir() {
  local dir="$HOME/.cache/tool-downloads/$1"
  mkdir -p -- "$HOME/.cache/tool-downloads"
  [ -d "$dir" ] || mkdir -m 0700 -- "$dir"
  echo "$dir"
}

tolv_json_field() {
  # tolv_json_field PATH...: a string member of the JSON object on standard input.
  /usr/bin/python3 -I -c '
import json, sys
value = json.load(sys.stdin)
for key in sys.argv[1:]:
    value = value.get(key) if isinstance(value, dict) else None
if not isinstance(value, str):
    sys.exit(1)
print(value)
' "$@"
}

tolv_npm_fetch() {
  curl --proto =https --proto-redir =https --tlsv1.2 --fail --silent --show-error --location \
    --connect-timeout 15 --max-time 60 "$1"
}

# tolv_cache_claude ARCH VERSION: the verified platform package of Claude
# Code, added to npm's cache.
tolv_cache_claude() {
  local arch=$1 version=$2 platform meta integrity tarball digest dir artifact mirror="" status=0
  case "$arch" in
    arm64) platform=claude-code-linux-arm64 ;;
    amd64) platform=claude-code-linux-x64 ;;
    *) return 1 ;;
  esac
  meta=$(tolv_npm_fetch "$TOLV_NPM_REGISTRY/@anthropic-ai%2f$platform/$version") || return 1
  integrity=$(printf '%s' "$meta" | tolv_json_field dist integrity) || integrity=""
  tarball=$(printf '%s' "$meta" | tolv_json_field dist tarball) || tarball=""
  case "$integrity" in
    sha512-*) ;;
    *)
      echo "Claude Code package metadata has no sha512 integrity." >&2
      return 1
      ;;
  esac
  case "$tarball" in
    "$TOLV_NPM_REGISTRY"/*) ;;
    *)
      echo "Claude Code package is not served by the package registry." >&2
      return 1
      ;;
  esac
  digest=$(printf '%s' "${integrity#sha512-}" | base64 -d 2>/dev/null | od -An -v -tx1 | tr -d ' \n')
  if [ "${#digest}" -ne 128 ]; then
    echo "Claude Code package metadata has no sha512 integrity." >&2
    return 1
  fi
  if [ -n "$TOLV_NPM_MIRROR" ]; then
    mirror="$TOLV_NPM_MIRROR${tarball#"$TOLV_NPM_REGISTRY"}"
  fi
  dir=$(tolv_cache_dir "$digest")
  artifact="$dir/$platform.tgz"
  (
    flock -w 60 8 || exit 1
    tolv_download_tool "$tarball" "$digest" "$artifact" sha512sum "$mirror"
  ) 8>"$dir/lock" || status=$?
  [ "$status" -eq 0 ] || return "$status"
  npm cache add --offline --ignore-scripts "$artifact" >/dev/null
}

tolv_configure_claude_npm_prefix() {
  local prefix
  prefix=$(npm prefix --global 2>/dev/null || true)
  if [ "$prefix" != "$HOME/.local" ]; then
    npm config set prefix "$HOME/.local" >/dev/null
  fi
}

# tolv_install_mise VERSION ARCH RELEASE-ADDRESS RELEASE-DIGEST CACHE
tolv_install_mise() {
  local version=$1 arch=$2 address=$3 digest=$4 cache=$5 march npm_digest npm_address npm_cache
  local archive="$cache/mise.tar.gz" member=mise/bin/mise temp
  march=x64
  [ "$arch" = arm64 ] && march=arm64
  if [ "$arch" = arm64 ]; then npm_digest=$TOLV_MISE_NPM_ARM64_SHA256; else npm_digest=$TOLV_MISE_NPM_AMD64_SHA256; fi
  npm_address="$TOLV_NPM_REGISTRY/@jdxcode/mise-linux-$march/-/mise-linux-$march-$version.tgz"
  if ! tolv_download_tool "$address" "$digest" "$archive" sha256sum "" 1; then
    local fetched=1
    if [ -n "$npm_digest" ]; then
      npm_cache=$(tolv_cache_dir "$npm_digest")
      if (
        flock -w 60 7 || exit 1
        tolv_download_tool "$npm_address" "$npm_digest" "$npm_cache/mise.tar.gz" sha256sum "" 1
      ) 7>"$npm_cache/lock"; then
        archive="$npm_cache/mise.tar.gz"
        member=package/bin/mise
        fetched=0
      fi
    fi
    if [ "$fetched" -ne 0 ]; then
      echo "mise mirror unavailable or failed verification; retrying the official release." >&2
      tolv_download_tool "$address" "$digest" "$archive" || return
    fi
  fi
  if [ "${TOLV_SETUP_PROGRESS:-}" = 1 ]; then
    echo "Installing mise..."
  fi
  mkdir -p -- "$HOME/.local/bin"
  temp=$(mktemp "$HOME/.local/bin/.mise.XXXXXX")
  if ! tar -xzf "$archive" -O "$member" >"$temp"; then
    rm -f -- "$temp"
    echo "mise archive does not hold $member." >&2
    return 1
  fi
  chmod 0755 "$temp"
  mv -f -- "$temp" "$HOME/.local/bin/mise"
}

# tolv_install_tool_package TOOL: installs one tool for the current user.
tolv_install_tool_package() {
  local tool=$1 arch wanted installed digest="" address mirror="" cache name status=0
  case "$tool" in
    gh | code-server | mise | claude) ;;
    *)
      echo "Unknown Tolv tool." >&2
      return 2
      ;;
  esac
  if ! arch=$(tolv_tool_arch); then
    echo "Tolv tool packages support arm64 and amd64." >&2
    return 1
  fi
  if [ "$tool" = claude ]; then
    if [ "$arch" = amd64 ] && ! grep -qw sse4_2 /proc/cpuinfo; then
      echo "Claude Code 需要 SSE4.2 指令。当前 x86_64 客机未提供该指令，请检查宿主 CPU、虚拟化平台和虚拟 CPU 配置后重启环境。" >&2
      return 1
    fi
    local latest
    latest=$(tolv_npm_fetch "$TOLV_NPM_REGISTRY/@anthropic-ai%2fclaude-code/latest" | tolv_json_field version) || latest=""
    if ! [[ "$latest" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
      echo "The package registry did not report a Claude Code version." >&2
      return 1
    fi
    installed=$(tolv_installed_version claude)
    if tolv_version_meets "$installed" "$latest"; then
      if [ "$(command -v claude)" = "$HOME/.local/bin/claude" ]; then
        tolv_configure_claude_npm_prefix
      fi
      echo "claude already meets required version $latest."
      return 0
    fi
    tolv_cache_claude "$arch" "$latest" || return
    if [ "${TOLV_SETUP_PROGRESS:-}" = 1 ]; then
      echo "Installing Claude Code..."
    fi
    npm install --global --prefix "$HOME/.local" --registry "$TOLV_NPM_REGISTRY" --no-fund --no-audit \
      --fetch-retries 3 --fetch-timeout 120000 "@anthropic-ai/claude-code@$latest" >/dev/null || return
    tolv_configure_claude_npm_prefix
    installed=$("$HOME/.local/bin/claude" --version 2>/dev/null | tolv_tool_version || true)
    installed=${installed#v}
    if [ "$installed" != "$latest" ]; then
      # shellcheck disable=SC2059
      printf "Claude Code 安装验证失败（预期 %s，实际 %s）。请重新运行 tolv update-tools。\n" "$latest" "${installed:-未能读取版本}" >&2
      return 1
    fi
    return 0
  fi
  case "$tool" in
    gh)
      wanted=$TOLV_GH_VERSION
      if [ "$arch" = arm64 ]; then digest=$TOLV_GH_ARM64_SHA256; else digest=$TOLV_GH_AMD64_SHA256; fi
      address="$TOLV_GH_DOWNLOAD_BASE/v$wanted/gh_${wanted}_linux_$arch.deb"
      name=gh.deb
      ;;
    code-server)
      wanted=$TOLV_CODE_SERVER_VERSION
      if [ "$arch" = arm64 ]; then digest=$TOLV_CODE_SERVER_ARM64_SHA256; else digest=$TOLV_CODE_SERVER_AMD64_SHA256; fi
      address="$TOLV_CODE_SERVER_DOWNLOAD_BASE/v$wanted/code-server_${wanted}_$arch.deb"
      if [ -n "$TOLV_CODE_SERVER_MIRROR_BASE" ]; then
        mirror="$TOLV_CODE_SERVER_MIRROR_BASE/v$wanted/code-server_${wanted}_$arch.deb"
      fi
      name="code-server.deb"
      ;;
    mise)
      wanted=$TOLV_MISE_VERSION
      if [ "$arch" = arm64 ]; then digest=$TOLV_MISE_ARM64_SHA256; else digest=$TOLV_MISE_AMD64_SHA256; fi
      local march=x64
      [ "$arch" = arm64 ] && march=arm64
      address="$TOLV_MISE_DOWNLOAD_BASE/v$wanted/mise-v$wanted-linux-$march.tar.gz"
      name=mise.tar.gz
      ;;
  esac
  installed=$(tolv_installed_version "$tool")
  if tolv_version_meets "$installed" "$wanted"; then
    echo "$tool already meets required version $wanted."
    return 0
  fi
  if ! [[ "$digest" =~ ^[0-9a-f]{64}$ ]]; then
    echo "Tolv tool digest for $tool $arch is not pinned in this build." >&2
    return 1
  fi
  cache=$(tolv_cache_dir "$digest")
  (
    if ! flock -w 60 9; then
      echo "The $tool download cache is busy; retry setup." >&2
      exit 1
    fi
    if [ "$tool" = mise ]; then
      tolv_install_mise "$wanted" "$arch" "$address" "$digest" "$cache"
      exit
    fi
    tolv_download_tool "$address" "$digest" "$cache/$name" sha256sum "$mirror" || exit
    if [ "$tool" = gh ]; then
      echo "Installing GitHub CLI..."
    else
      echo "Installing code-server..."
    fi
    tolv_desktop_apt install -y --no-install-recommends "$cache/$name"
  ) 9>"$cache/lock" || status=$?
  return "$status"
}

# tolv_install_tool TOOL: installs or updates gh, code-server, mise or
# claude; mise and claude belong to the work account.
tolv_install_tool() {
  local tool=$1 status=0
  case "$tool" in
    mise | claude)
      if [ -n "${TOLV_WORK_USER:-}" ] && [ "$TOLV_WORK_USER" != "$(id -un)" ]; then
        local name carried=()
        for name in TOLV_INSTALL_PROXY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY TOLV_APT_CONFIG TOLV_SETUP_PROGRESS; do
          if [ -n "${!name+x}" ]; then
            carried+=("$name=${!name}")
          fi
        done
        # The re-run carries the pinned releases, the settings and these
        # functions as its script on standard input.
        {
          for name in $TOLV_TOOL_SETTINGS; do
            printf '%s=%q\n' "$name" "${!name}"
          done
          # shellcheck disable=SC2046
          declare -f $(compgen -A function tolv_)
          # shellcheck disable=SC2016
          printf 'export PATH="$HOME/.local/bin:$PATH"\n'
          printf 'TOLV_WORK_USER=%q\n' "$TOLV_WORK_USER"
          printf 'tolv_install_tool %q\n' "$tool"
        } | sudo -n -u "$TOLV_WORK_USER" -H env "${carried[@]}" bash -s
        return
      fi
      ;;
  esac
  if [ "$tool" = claude ]; then
    local lock_dir="$HOME/.cache/workbench/claude-install"
    mkdir -p -- "$HOME/.cache/workbench"
    [ -d "$lock_dir" ] || mkdir -m 0700 -- "$lock_dir"
    exec 6<"$lock_dir"
    if ! flock -x 6; then
      exec 6<&-
      return 1
    fi
    # The installer and its children never hold the lock themselves.
    tolv_install_tool_package claude 6<&- || status=$?
    exec 6<&-
    return "$status"
  fi
  tolv_install_tool_package "$tool"
}
