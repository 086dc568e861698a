# Sourced by the TLS benchmarks: a private network of their own (so that 127.0.0.1:8080 and
# the proxies' ports are theirs), a scratch folder removed at the end with every process
# listed in `pids`, and a CA with a server certificate for localhost and 127.0.0.1 in it:
# $work/ca.pem, $work/server.pem, $work/server.key.
if [[ -z ${BENCH_PRIVATE_NET:-} ]] && unshare --net true 2>/dev/null; then
  exec unshare --net env BENCH_PRIVATE_NET=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
export DEVICE_LOGIN_SECRET=${DEVICE_LOGIN_SECRET:-bench-secret-0123456}
work=$(mktemp -d)
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

certtool --generate-privkey --key-type=ecdsa --outfile "$work/ca.key" 2>/dev/null
printf 'cn = "bench CA"\nca\ncert_signing_key\nexpiration_days = 2\n' >"$work/ca.tmpl"
certtool --generate-self-signed --load-privkey "$work/ca.key" --template "$work/ca.tmpl" \
  --outfile "$work/ca.pem" 2>/dev/null
certtool --generate-privkey --key-type=ecdsa --outfile "$work/server.key" 2>/dev/null
printf 'cn = "localhost"\ndns_name = "localhost"\nip_address = "127.0.0.1"\ntls_www_server\nsigning_key\nexpiration_days = 2\n' \
  >"$work/server.tmpl"
certtool --generate-certificate --load-privkey "$work/server.key" --load-ca-certificate \
  "$work/ca.pem" --load-ca-privkey "$work/ca.key" --template "$work/server.tmpl" \
  --outfile "$work/server.pem" 2>/dev/null
