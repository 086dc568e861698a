#!/usr/bin/env bash
# Side by side on one 64 MiB base64 text (48 MiB of ciphertext), each a whole process
# reading the text from the same file and writing the bytes to /dev/null:
#   coreutils  base64 -d FILE
#   ours       envelope_cipher decode-base64 < FILE        (the client's base64 decoder)
#   ours       envelope_cipher open --data-file FILE ...    (aesDecrypt: base64, AES-256-CBC,
#                                                           unpadding; plus the tool's UTF-8 check)
# then the same two of ours in-process (Google Benchmark, 64 MiB rows).
#
#   bench/compare_base64.sh [BUILD_DIR]     (default: build; needs hyperfine and jq)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
tool=$build/envelope_cipher
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export DEVICE_LOGIN_SECRET=bench-secret-20-chars
nonce=17979cfe3d85cd15
textSize=$((64 << 20))
# An ASCII plaintext 16 bytes short of 48 MiB: padded to exactly 48 MiB, sealed to 64 MiB.
head -c $((36 << 20)) /dev/urandom | base64 -w0 >"$work/plain"
truncate -s $(((48 << 20) - 16)) "$work/plain"
"$tool" seal --time "$nonce" <"$work/plain" | cut -d'"' -f4 | tr -d '\n' >"$work/data.b64"
[[ $(stat -c %s "$work/data.b64") -eq $textSize ]] || { echo "bad text size" >&2; exit 1; }
# Both decoders agree on the bytes.
cmp <(base64 -d "$work/data.b64") <("$tool" decode-base64 <"$work/data.b64")
cmp "$work/plain" <("$tool" open --data-file "$work/data.b64" --time "$nonce")

hyperfine --warmup 3 --runs 20 --export-json "$work/runs.json" \
  -n "coreutils base64 -d" "base64 -d $work/data.b64 >/dev/null" \
  -n "our base64 decode" "$tool decode-base64 <$work/data.b64 >/dev/null" \
  -n "our aesDecrypt" "$tool open --data-file $work/data.b64 --time $nonce >/dev/null"

echo
echo "Whole process, 64 MiB base64 text (MB = 10^6 bytes of base64 text per second):"
jq -r --argjson size "$textSize" \
  '.results[] | "  \(.command | .[0:24] + " " * (24 - length))  mean \(.mean * 1000 | floor) ms  median \(.median * 1000 | floor) ms  \($size / .median / 1e6 | floor) MB/s"' \
  "$work/runs.json"
base=$(jq '.results[0].median' "$work/runs.json")
jq -r '.results[1:][] | "  \(.command): \('"$base"' / .median * 100 | floor / 100)x the throughput of base64 -d"' \
  "$work/runs.json"

if [[ -x $build/cipher_bench ]]; then
  echo
  echo "In process (Google Benchmark, 64 MiB of base64 text, wall clock):"
  "$build/cipher_bench" --benchmark_filter='BM_(Base64Decode|AesDecrypt)/67108864' \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null |
    grep -E 'median|mean'
fi
