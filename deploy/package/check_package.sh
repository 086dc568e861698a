#!/usr/bin/env bash
# Checks the Debian package end to end: builds it (deploy/package/build_package.sh), lints it
# with lintian, installs it on this machine with dpkg, checks that the programs are on PATH
# with their manual pages, runs the installed client against the installed stand-in server in
# a network namespace of its own (and an https attempt that must load the installed TLS
# module), then removes the package and checks that it is gone. The package is removed again
# whichever step fails; one installed by an earlier run is simply replaced. Needs the ci build
# (build/) and root or sudo.
set -euo pipefail
cd "$(dirname "$0")/../.."

package_programs=(test_device_login envelope_cipher device_login_server device_login)

started=$SECONDS
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
fail() {
  echo "== check_package FAILED: $*" >&2
  exit 1
}
echo "== Debian package: build, install, run, remove"
deb=$(deploy/package/build_package.sh) || fail "the package could not be built"
name=$(dpkg-deb -f "$deb" Package)
version=$(dpkg-deb -f "$deb" Version)
echo "$deb"
dpkg-deb -f "$deb" Depends | sed 's/^/Depends: /'
# Debian's own package checker; any error or warning fails. No licence has been chosen for
# the project yet, so the package carries neither a copyright file nor a changelog.
lintian --fail-on error,warning --suppress-tags no-copyright-file,no-changelog "$deb" \
  2> >(grep -v 'running with root privileges' >&2) || fail "lintian finds the package wanting"

remove_package() {
  if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed"; then
    echo "== removing $name"
  fi
  "${sudo[@]}" dpkg --purge "$name" >/dev/null 2>&1 || true
}
trap 'status=$?; ((status == 0)) || remove_package; exit $status' EXIT
trap 'exit 130' INT TERM

# Minimal images keep dpkg from installing manual pages and documentation; not these.
log=$(mktemp)
"${sudo[@]}" dpkg --path-include="/usr/share/man/man1/*" \
  --path-include="/usr/share/doc/$name/*" -i "$deb" >"$log" 2>&1 ||
  { cat "$log" >&2; rm -f "$log"; fail "dpkg -i $deb"; }
rm -f "$log"
echo "installed $name $version"
module=$(dpkg -L "$name" | grep '/libdl_tls\.so$') || fail "the package holds no libdl_tls.so"

hash -r
for program in "${package_programs[@]}"; do
  type -aP "$program" | grep -qx "/usr/bin/$program" || fail "$program is not on PATH (/usr/bin)"
  page=$(man -w "$program" 2>/dev/null) || fail "man -w $program finds no page"
  [[ $page == "/usr/share/man/man1/$program.1.gz" ]] || fail "man -w $program: $page"
  warnings=$(MANWIDTH=80 man --warnings "$program" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "man $program warns: $warnings"
done
for program in envelope_cipher device_login_server device_login; do
  [[ $("/usr/bin/$program" --version) == "$program $version" ]] ||
    fail "$program --version does not say $version"
  "/usr/bin/$program" --help >/dev/null || fail "$program --help"
done
[[ -f /usr/share/doc/$name/vectors.json ]] || fail "no /usr/share/doc/$name/vectors.json"

# One login: the installed client against the installed server on 127.0.0.1:8080 of a
# private network; then device_login over https to the same (plain) port, which must get
# as far as the TLS handshake with the module the package installed.
output=$(DEVICE_LOGIN_SECRET=$(head -c 15 /dev/urandom | base64) dev/in_private_network.sh bash -c '
  server_log=$(mktemp)
  /usr/bin/device_login_server --port 8080 2>"$server_log" &
  server=$!
  for _ in $(seq 100); do
    grep -q listening "$server_log" && break
    sleep 0.05
  done
  /usr/bin/test_device_login
  LD_DEBUG=files /usr/bin/device_login login --url https://127.0.0.1:8080 --insecure --json 2>&1
  kill "$server"
  wait "$server" 2>/dev/null
  echo "== server log:"
  cat "$server_log"
  rm -f "$server_log"
' 2>&1) || true
if ! grep -q '^\[OK\] Token: [0-9a-f]' <<<"$output"; then
  echo "$output" >&2
  fail "the installed test_device_login got no token from the installed device_login_server"
fi
grep '^\[OK\] Token: ' <<<"$output"
if ! grep -qF "file=$module [0];  dynamically loaded by /usr/bin/device_login" <<<"$output" || ! grep -q 'tls: handshake failed.*"error_kind":"tls"' <<<"$output" ||
  grep -q 'TLS support is not available' <<<"$output"; then
  echo "$output" >&2
  fail "the installed device_login did not load the TLS module $module"
fi
echo "https: the TLS module was loaded from $module"

"${sudo[@]}" dpkg -r "$name" >/dev/null || fail "dpkg -r $name"
hash -r
for program in "${package_programs[@]}"; do
  [[ ! -e /usr/bin/$program ]] || fail "/usr/bin/$program is left after dpkg -r"
  [[ ! -e /usr/share/man/man1/$program.1.gz ]] || fail "the page of $program is left after dpkg -r"
done
[[ ! -e ${module%/*} ]] || fail "${module%/*} is left after dpkg -r"
[[ ! -e /usr/share/doc/$name ]] || fail "/usr/share/doc/$name is left after dpkg -r"
"${sudo[@]}" dpkg --purge "$name" >/dev/null 2>&1 || true  # its record too, if any is left
echo "removed $name; package checked in $((SECONDS - started)) s"
