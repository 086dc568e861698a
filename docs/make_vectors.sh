#!/usr/bin/env bash
# Regenerates the envelope test vectors with standard tools only (sha256sum, md5sum,
# openssl enc, base64, od, jq), independently of this repository's code:
#
#   docs/make_vectors.sh > docs/vectors.json
#
# Key     = SHA-256(secret)
# IV      = first 16 bytes of SHA-256(lowercase-hex(MD5(nonce)) followed by secret)
# data    = base64(AES-256-CBC(key, IV, plaintext + PKCS#7 padding))
# Texts are hashed as their UTF-8 bytes. One vector per line, so that the file diffs well.
set -euo pipefail
export LC_ALL=C

hex() { od -An -v -tx1 | tr -d ' \n'; }
unhex() { local h=$1; for ((i = 0; i < ${#h}; i += 2)); do printf "\\x${h:i:2}"; done; }
sha256() { sha256sum | cut -c1-64; }
keyOf() { printf '%s' "$1" | sha256; }
ivSeedOf() { printf '%s%s' "$(printf '%s' "$1" | md5sum | cut -c1-32)" "$2" | sha256; }
# Encrypts the bytes given in hex, which must be whole blocks, without adding padding.
encryptBlocks() {  # SECRET NONCE HEX
  local seed
  seed=$(ivSeedOf "$2" "$1")
  unhex "$3" | openssl enc -aes-256-cbc -K "$(keyOf "$1")" -iv "${seed:0:32}" -nopad | base64 -w0
}

seal() {  # NAME SECRET NONCE PLAINTEXT
  local name=$1 secret=$2 nonce=$3 plain=$4
  local plainHex length padding paddedHex seed
  plainHex=$(printf '%s' "$plain" | hex)
  length=$((${#plainHex} / 2))
  padding=$((16 - length % 16))
  paddedHex=$plainHex
  for ((k = 0; k < padding; k++)); do paddedHex+=$(printf '%02x' "$padding"); done
  seed=$(ivSeedOf "$nonce" "$secret")
  jq -cn --arg name "$name" --arg secret "$secret" --arg nonce "$nonce" --arg plain "$plain" \
    --arg secret_hex "$(printf '%s' "$secret" | hex)" --arg nonce_hex "$(printf '%s' "$nonce" | hex)" \
    --arg plaintext_hex "$plainHex" --arg plaintext_length "$length" \
    --arg nonce_md5_hex "$(printf '%s' "$nonce" | md5sum | cut -c1-32)" \
    --arg key_hex "$(keyOf "$secret")" --arg iv_seed_hex "$seed" --arg iv_hex "${seed:0:32}" \
    --arg padded_hex "$paddedHex" --arg data "$(encryptBlocks "$secret" "$nonce" "$paddedHex")" \
    '{name: $name, secret: $secret, nonce: $nonce, plaintext: $plain,
      plaintext_length: ($plaintext_length | tonumber), secret_hex: $secret_hex,
      nonce_hex: $nonce_hex, plaintext_hex: $plaintext_hex, nonce_md5_hex: $nonce_md5_hex,
      key_hex: $key_hex, iv_seed_hex: $iv_seed_hex, iv_hex: $iv_hex, padded_hex: $padded_hex,
      data: $data}'
}

# Opening blocks that carry no proper padding: the receiver drops as many bytes as the last
# byte says (none for 0) without comparing them, and fails only when that count exceeds
# the length.
opening() {  # NAME SECRET NONCE BLOCKS_HEX EXPECTED_PLAINTEXT_HEX|"" ERROR|""
  jq -cn --arg name "$1" --arg secret_hex "$(printf '%s' "$2" | hex)" \
    --arg nonce_hex "$(printf '%s' "$3" | hex)" --arg blocks_hex "$4" \
    --arg data "$(encryptBlocks "$2" "$3" "$4")" --arg plaintext_hex "$5" --arg error "$6" \
    '{name: $name, secret_hex: $secret_hex, nonce_hex: $nonce_hex, blocks_hex: $blocks_hex,
      data: $data} + (if $error == "" then {plaintext_hex: $plaintext_hex} else {error: $error} end)'
}

nonceVector() {  # UNIX_NANOS (decimal; a leading "-" for times before 1970)
  local n=$1 text
  if [[ $n == -* ]]; then text=-$(printf '%x' "${n#-}"); else text=$(printf '%x' "$n"); fi
  jq -cn --arg unix_nanos "$n" --arg nonce "$text" '{unix_nanos: $unix_nanos, nonce: $nonce}'
}

joinLines() {  # prints its input lines as the elements of a JSON array, one per line
  local first=1 line
  while IFS= read -r line; do
    if ((first)); then first=0; else printf ',\n'; fi
    printf '    %s' "$line"
  done
  printf '\n'
}

secret=test-secret-20-chars
nonce=17979cfe3d85cd15
payload='{"identifier":"test-device-001","user_agent":"TestDevice/1.0"}'
fill48=$(printf '0123456789abcdef%.0s' 1 2 3 | hex)

printf '{\n'
printf '  "about": %s,\n' "$(jq -n --arg a "Envelope vectors. key = SHA-256(secret); iv = first 16 bytes of SHA-256(lowercase hex of MD5(nonce), then secret); data = base64 of AES-256-CBC(key, iv) over the plaintext with PKCS#7 padding. Texts are hashed as UTF-8 bytes. Reproduce with docs/make_vectors.sh > docs/vectors.json (sha256sum, md5sum, openssl enc -nopad, base64, jq)." '$a')"
printf '  "seal": [\n'
{
  seal login-payload "$secret" "$nonce" "$payload"
  seal aligned-16-bytes "$secret" "$nonce" "0123456789abcdef"
  seal empty-plaintext "$secret" "$nonce" ""
  seal one-byte "$secret" "$nonce" "x"
  seal fifteen-bytes "$secret" "$nonce" "0123456789abcde"
  seal seventeen-bytes "$secret" "$nonce" "0123456789abcdefg"
  seal multi-block "$secret" "$nonce" '{"token":"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0ZXN0LWRldmljZS0wMDEifQ.c2ln"}'
  seal six-hundred-bytes "$secret" "$nonce" "$(printf 'abcdefghij%.0s' {1..60})"
  seal empty-nonce "$secret" "" "$payload"
  seal empty-secret "" "$nonce" "$payload"
  seal empty-secret-and-nonce "" "" ""
  seal non-ascii-secret-and-nonce "clé-秘密-🔑" "時間-ñ" '{"name":"Zoë","city":"東京"}'
  seal short-nonce "$secret" "1" "$payload"
  seal uppercase-nonce "$secret" "17979CFE3D85CD15" "$payload"
} | joinLines
printf '  ],\n'
printf '  "open": [\n'
{
  opening last-byte-zero "$secret" "$nonce" "${fill48:0:62}00" "${fill48:0:62}00" ""
  opening last-byte-32-of-48 "$secret" "$nonce" "${fill48:0:94}20" "${fill48:0:32}" ""
  opening last-byte-48-of-48 "$secret" "$nonce" "${fill48:0:94}30" "" ""
  opening last-byte-49-of-48 "$secret" "$nonce" "${fill48:0:94}31" "" "UnPadding error"
  opening last-byte-255-of-16 "$secret" "$nonce" "${fill48:0:30}ff" "" "UnPadding error"
} | joinLines
printf '  ],\n'
printf '  "nonce": [\n'
{
  nonceVector 0
  nonceVector 1
  nonceVector 1152921504606846975
  nonceVector 1152921504606846976
  nonceVector 1700000000123456789
  nonceVector 9223372036854775807
  nonceVector -1
  nonceVector -9223372036854775808
} | joinLines
printf '  ]\n'
printf '}\n'
