#!/usr/bin/env bash
# VM configuration speed: `vm-config inspect-all` over 200 stopped instances
# (each a real vuvu.yaml filled with defaults, loaded, resolved, validated
# and inspected) against reading and parsing the same 200 files with
# libfyaml alone, in one process each. Goal: at most 4 times the reference.
# Also reports one `vm-config edit` of a 200-line vuvu.yaml.
#
#   bench/vm/config.sh VM_CONFIG FYAML_REF
set -euo pipefail

vm_config=$(realpath "${1:?usage: config.sh VM_CONFIG FYAML_REF}")
fyaml_ref=$(realpath "${2:?usage: config.sh VM_CONFIG FYAML_REF}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
home=$work/home
mkdir -p "$home/_config"

names=()
files=()
for i in $(seq 1 200); do
  name=bench$i
  mkdir -p "$home/$name"
  cat >"$home/$name/vuvu.yaml" <<YAML
# Instance $i
vmType: qemu
images:
- location: https://example.invalid/images/guest-$i.qcow2
  arch: x86_64
cpus: 2
memory: 4GiB
disk: 60GiB
mounts:
- location: $work
  writable: true
portForwards:
- guestPort: 8080
  hostPort: $((10000 + i))
provision:
- mode: system
  script: |
    #!/bin/sh
    echo ready
probes:
- script: |
    #!/bin/sh
    true
YAML
  names+=("$name")
  files+=("$home/$name/vuvu.yaml")
done

ms() { sed -n 's/.* in \([0-9.]*\) ms/\1/p'; }
best() { sort -n | head -1; }

ours=$(for r in 1 2 3; do VUVU_HOME=$home "$vm_config" inspect-all "${names[@]}" | ms; done | best)
ref=$(for r in 1 2 3; do "$fyaml_ref" "${files[@]}" | ms; done | best)
ratio=$(awk -v a="$ours" -v b="$ref" 'BEGIN { printf "%.2f", a / b }')
echo "vm-config inspect-all, 200 stopped instances: ${ours} ms (best of 3)"
echo "libfyaml build_from_file, the same 200 files: ${ref} ms (best of 3)"
echo "ratio: ${ratio}x (goal: at most 4x)"

edit_file=$work/edit.yaml
{
  echo "# A long configuration"
  for i in $(seq 1 66); do
    echo "env_$i: value-$i  # note $i"
    echo ""
    echo "# section $i"
  done
  echo "guestIdentity:"
  echo "  hostname: OLD-1"
} >"$edit_file"
start=$(date +%s%N)
VUVU_HOME=$home "$vm_config" edit "$edit_file" '.guestIdentity.hostname = "NEW-1"' >/dev/null
end=$(date +%s%N)
echo "vm-config edit of a $(wc -l <"$edit_file")-line file: $(( (end - start) / 1000 )) us (one process run)"
