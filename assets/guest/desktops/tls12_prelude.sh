# curl in this script speaks TLS 1.2 at most (install_tls12_compat).
tolv_tls12_dir=$(mktemp -d)
trap 'rm -rf "$tolv_tls12_dir"' EXIT
printf 'tlsv1.2\ntls-max = "1.2"\n' >"$tolv_tls12_dir/.curlrc"
export CURL_HOME="$tolv_tls12_dir"
