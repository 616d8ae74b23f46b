#!/usr/bin/env bash
# Proxy import and core configuration speed, side by side with libyaml.
#
#   bench/proxy/import_config.sh PROXY_BENCH_HELPER
#
# A generated 3,000-node Clash YAML of about 2 MiB (anchors and merge keys
# for the shared options) is imported: parsed, every node checked, ids made.
# The reference is PyYAML's libyaml parser (yaml.load with CSafeLoader) on
# the same file. Then the core configuration of a 3,000-node store is built
# and written, against yaml.dump with CSafeDumper of the parsed document (a
# sorted emit of a tree of the same size). Both sides are timed in-process,
# over 5 interleaved rounds; the median counts. Goals: import at most 1.5x
# the reference parse, our emit at most 1.0x the reference dump.
#
# Last, the cached StoreReader read of an unchanged 32 MiB store (one status
# query and one SHA-256 pass) against `sha256sum` of the same file; goal at
# most 1.2x.
set -euo pipefail

helper=$(realpath "${1:?usage: import_config.sh PROXY_BENCH_HELPER}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rounds=5

python3 - "$work/sub.yaml" <<'PY'
import sys
out = ["ws: &ws {path: /stream, headers: {Host: cdn.example.net}}",
       "tls: &tls {tls: true, skip-cert-verify: false, client-fingerprint: chrome, alpn: [h2, http/1.1]}",
       "proxies:"]
for i in range(3000):
    kind = i % 3
    name = f"节点 {i:04d} | Region {i % 40:02d} | {'高速' if i % 2 else '标准'} 线路 · 订阅样例"
    if kind == 0:
        out.append(f'  - <<: *tls\n    name: "{name}"\n    type: vmess\n    server: v{i}.edge.example.net\n'
                   f'    port: {10000 + i}\n    uuid: 5f8c{i:04d}-1111-4222-8333-{i:012d}\n    alterId: 0\n'
                   f'    cipher: auto\n    network: ws\n    ws-opts: *ws\n    udp: true\n'
                   f'    servername: v{i}.edge.example.net\n    tfo: false\n    smux: {{enabled: false}}\n'
                   f'    comment: "padding to keep the file near two mebibytes in size"')
    elif kind == 1:
        out.append(f'  - <<: *tls\n    name: "{name}"\n    type: trojan\n    server: t{i}.edge.example.net\n'
                   f'    port: 443\n    password: "{i:08d}-secret-{i * 7919 % 100000:05d}"\n    sni: t{i}.edge.example.net\n'
                   f'    udp: true\n    network: grpc\n    grpc-opts: {{grpc-service-name: svc{i}}}\n'
                   f'    comment: "padding to keep the file near two mebibytes in size"')
    else:
        out.append(f'  - name: "{name}"\n    type: ss\n    server: s{i}.edge.example.net\n    port: {20000 + i}\n'
                   f'    cipher: aes-256-gcm\n    password: "pw-{i:08d}-{i * 104729 % 1000000:06d}"\n    udp: true\n'
                   f'    plugin: obfs\n    plugin-opts: {{mode: tls, host: s{i}.edge.example.net}}\n'
                   f'    comment: "padding to keep the file near two mebibytes in size, with a longer tail"')
pad = "\n".join(f"    note-{k}: \"{'filler text of a long subscription entry ' * 2}{k}\"" for k in range(3))
out = [o + "\n" + pad if o.startswith("  - ") else o for o in out]
open(sys.argv[1], "w").write("\n".join(out) + "\n")
PY
size=$(stat -c %s "$work/sub.yaml")
mkdir -p "$work/cfg"
"$helper" make-store "$work/sub.yaml" "$work/cfg" 2>/dev/null

ref() {
  python3 - "$work/sub.yaml" <<'PY'
import sys, time, yaml
text = open(sys.argv[1], encoding="utf-8").read()
t0 = time.perf_counter_ns()
doc = yaml.load(text, Loader=yaml.CSafeLoader)
t1 = time.perf_counter_ns()
yaml.dump(doc, Dumper=yaml.CSafeDumper, allow_unicode=True)
t2 = time.perf_counter_ns()
print(t1 - t0, t2 - t1)
PY
}

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

: >"$work/ours_import"
: >"$work/ours_emit"
: >"$work/ref_parse"
: >"$work/ref_dump"
for ((r = 0; r < rounds; r++)); do
  "$helper" import "$work/sub.yaml" >>"$work/ours_import"
  read -r p d < <(ref)
  echo "$p" >>"$work/ref_parse"
  echo "$d" >>"$work/ref_dump"
  "$helper" emit "$work/cfg" 2>/dev/null >>"$work/ours_emit"
done

oi=$(median <"$work/ours_import")
rp=$(median <"$work/ref_parse")
oe=$(median <"$work/ours_emit")
rd=$(median <"$work/ref_dump")

# A store of about 32 MiB: many sources of nodes.
python3 - "$work/big" <<'PY'
import json, os, sys
d = os.path.join(sys.argv[1], "proxy")
os.makedirs(d, mode=0o700)
node = lambda s, i: {"id": f"{s:08x}{i:016x}", "name": f"node {s}-{i}", "type": "ss",
                     "config": {"name": f"{s:08x}{i:016x}", "type": "ss", "server": f"n{i}.s{s}.example.net",
                                "port": 8388, "cipher": "aes-256-gcm", "password": "x" * 24, "udp": False}}
sources = []
for s in range(80):
    nodes = [node(s, i) for i in range(1000)]
    sources.append({"id": f"{s:016x}", "name": f"Source {s}", "interval_hours": 24,
                    "updated_at": "2026-12-01T08:00:00Z", "attempted_at": "2026-12-01T08:00:00Z", "nodes": nodes})
store = {"version": 1, "port": 17896, "auto_port": True, "auth": "a" * 48, "revision": "", "selected": "",
         "sources": sources}
data = json.dumps(store, indent=2)
limit = 32 * 1024 * 1024
while len(data) > limit:
    # Drop about as many nodes as the excess holds, then measure again.
    per_node = len(data) / sum(len(x["nodes"]) for x in sources)
    drop = max(1, int((len(data) - limit) / per_node) + 1)
    while drop > 0:
        take = min(drop, len(sources[-1]["nodes"]))
        sources[-1]["nodes"] = sources[-1]["nodes"][:len(sources[-1]["nodes"]) - take]
        drop -= take
        if not sources[-1]["nodes"]:
            sources.pop()
    data = json.dumps(store, indent=2)
open(os.path.join(d, "sources.json"), "w").write(data)
PY
big=$work/big/proxy/sources.json
bsize=$(stat -c %s "$big")
now() { date +%s%N; }
: >"$work/ours_read"
: >"$work/ref_sum"
for ((r = 0; r < rounds; r++)); do
  "$helper" read "$work/big" >>"$work/ours_read"
  t0=$(now)
  sha256sum "$big" >/dev/null
  t1=$(now)
  echo $((t1 - t0)) >>"$work/ref_sum"
done
or=$(median <"$work/ours_read")
rs=$(median <"$work/ref_sum")

ms() { awk -v n="$1" 'BEGIN { printf "%.1f ms", n / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
check() { awk -v r="$1" -v g="$2" 'BEGIN { print (r <= g) ? "ok" : "OVER GOAL" }'; }

printf 'proxy import and core configuration (median of %d interleaved rounds)\n' "$rounds"
printf '  source: 3,000 nodes, %s bytes of YAML with anchors and merge keys\n' "$size"
printf '  import (parse and check)  %12s   libyaml parse %12s   ratio %s (goal <= 1.5) %s\n' \
  "$(ms "$oi")" "$(ms "$rp")" "$(ratio "$oi" "$rp")" "$(check "$(ratio "$oi" "$rp")" 1.5)"
printf '  core configuration emit   %12s   libyaml dump  %12s   ratio %s (goal <= 1.0) %s\n' \
  "$(ms "$oe")" "$(ms "$rd")" "$(ratio "$oe" "$rd")" "$(check "$(ratio "$oe" "$rd")" 1.0)"
printf '  cached store read (%s bytes) %9s   sha256sum     %12s   ratio %s (goal <= 1.2) %s\n' \
  "$bsize" "$(ms "$or")" "$(ms "$rs")" "$(ratio "$or" "$rs")" "$(check "$(ratio "$or" "$rs")" 1.2)"
