#!/usr/bin/env bash
# Builds the OCI image device-login-tools:<version> from the project's Debian package and the
# files of Debian's own packages on this machine; no base image is pulled from anywhere.
#
#   deploy/image/build.sh DEB WORK [PODMAN_GLOBAL_OPTION...]
#
# The root file system is assembled in WORK/rootfs:
#   - the package's files (dpkg-deb -x), without the manual pages (there is no man inside);
#   - the shared libraries its programs and its TLS module link, found with ldd and copied
#     from this machine with the dynamic loader (the module is loaded with dlopen, so its
#     libraries are looked up here: GnuTLS and what GnuTLS links);
#   - Debian's CA bundle, /etc/ssl/certs/ca-certificates.crt (package ca-certificates);
#   - /etc/passwd and /etc/group with root and the user "loader" (uid and gid 10001), its home
#     /home/loader (the working directory), /tmp, and /etc/nsswitch.conf for name lookups.
# It is packed into WORK/rootfs.tar (sorted, every time stamp the package's, so the same
# inputs give the same layer) and imported with `podman import` as one layer, with USER 10001,
# ENTRYPOINT ["/usr/bin/device_login"] and WORKDIR /home/loader. WORK/packages.txt lists the
# Debian packages whose files went in, with their versions.
#
# PODMAN_GLOBAL_OPTIONs go before podman's subcommand (--root DIR, --storage-driver vfs...).
# Prints the image's name (localhost/device-login-tools:<version>) on its last line.
set -euo pipefail

deb=${1:?usage: build.sh DEB WORK [PODMAN_GLOBAL_OPTION...]}
work=${2:?usage: build.sh DEB WORK [PODMAN_GLOBAL_OPTION...]}
shift 2
podman=(podman "$@")

fail() {
  echo "build.sh: $*" >&2
  exit 1
}

[[ -f $deb ]] || fail "no package $deb"
name=$(dpkg-deb -f "$deb" Package)
version=$(dpkg-deb -f "$deb" Version)
image="localhost/$name:$version"
uid=10001
home=/home/loader

rootfs=$work/rootfs
rm -rf "$rootfs"
mkdir -p "$rootfs"

# Debian 12's merged /usr: /bin, /lib and /lib64 are links into /usr, as on the host, so that
# the loader's and the libraries' paths mean the same inside.
mkdir -p "$rootfs"/usr/{bin,sbin,lib,lib64} "$rootfs"/{etc,tmp,proc,sys,dev,run,home}
for dir in bin sbin lib lib64; do ln -s "usr/$dir" "$rootfs/$dir"; done
chmod 1777 "$rootfs/tmp"

dpkg-deb -x "$deb" "$rootfs"
rm -rf "$rootfs/usr/share/man"

# Every ELF file of the package: the programs and the TLS module.
elves=()
while IFS= read -r -d '' file; do
  [[ $(head -c 4 "$file" | od -An -tx1 | tr -d ' \n') == 7f454c46 ]] && elves+=("$file")
done < <(find "$rootfs/usr" -type f -print0)
((${#elves[@]})) || fail "the package holds no program"

# The libraries they link, by ldd on this machine: "libz.so.1 => /lib/x86_64-linux-gnu/libz.so.1
# (0x...)" and the loader's own line "/lib64/ld-linux-x86-64.so.2 (0x...)".
declare -A libraries=()
for elf in "${elves[@]}"; do
  listing=$(ldd "$elf") || fail "ldd $elf: $listing"
  if grep -q "not found" <<<"$listing"; then
    fail "$elf needs libraries this machine lacks: $(grep 'not found' <<<"$listing" | tr -s ' \t' ' ')"
  fi
  while read -r path; do
    libraries[$path]=1
  done < <(awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' <<<"$listing")
done
((${#libraries[@]})) || fail "ldd found no libraries"

# Each library under its own name, as a file (links resolved), in the folder it is found in
# through the merged /usr (/lib/x86_64-linux-gnu/libc.so.6 -> /usr/lib/x86_64-linux-gnu/).
for path in "${!libraries[@]}"; do
  folder=$(readlink -f "$(dirname "$path")")
  mkdir -p "$rootfs$folder"
  cp -L "$path" "$rootfs$folder/$(basename "$path")"
done

# The Debian packages those files came from, with their versions (the image's bill of
# materials), and the CA bundle's. dpkg knows a file by the path its package installed it
# under, /lib/... or /usr/lib/..., so each is asked for by every name it has; one dpkg -S
# for all, as each call reads dpkg's whole database.
ca_bundle=/etc/ssl/certs/ca-certificates.crt
[[ -s $ca_bundle ]] || fail "no $ca_bundle (Debian package ca-certificates)"
names=()
for path in "${!libraries[@]}"; do
  real=$(readlink -f "$path")
  names+=("$path" "$real" "${real#/usr}")
done
declare -A owner=()
while IFS= read -r line; do
  owner[${line#*: }]=${line%%: *}
done < <(dpkg -S "${names[@]}" 2>/dev/null || true)
packages=()
for path in "${!libraries[@]}"; do
  real=$(readlink -f "$path")
  package=${owner[$path]:-${owner[$real]:-${owner[${real#/usr}]:-}}}
  [[ -n $package ]] || fail "no Debian package holds $path"
  packages+=("${package%%:*}")
done
{
  echo "$name $version (the project's package)"
  for package in $(printf '%s\n' "${packages[@]}" ca-certificates | sort -u); do
    echo "$package $(dpkg-query -W -f='${Version}' "$package")"
  done
} >"$work/packages.txt"

mkdir -p "$rootfs/etc/ssl/certs"
cp "$ca_bundle" "$rootfs/etc/ssl/certs/ca-certificates.crt"

cat >"$rootfs/etc/passwd" <<EOF
root:x:0:0:root:/root:/usr/sbin/nologin
loader:x:$uid:$uid:device login tools:$home:/usr/sbin/nologin
EOF
cat >"$rootfs/etc/group" <<EOF
root:x:0:
loader:x:$uid:
EOF
cat >"$rootfs/etc/nsswitch.conf" <<'EOF'
passwd: files
group: files
hosts: files dns
EOF
mkdir -p "$rootfs$home"

# One layer: owned by root, but for the user's home; every file dated as the package is.
epoch=$(stat -c %Y "$deb")
tarball=$work/rootfs.tar
tar_options=(--sort=name --mtime="@$epoch" --numeric-owner --format=posix
  --pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime)
tar -C "$rootfs" "${tar_options[@]}" --owner=0 --group=0 --exclude="./${home#/}" -cf "$tarball" .
tar -C "$rootfs" "${tar_options[@]}" --owner=$uid --group=$uid -rf "$tarball" "./${home#/}"

"${podman[@]}" rmi --force "$image" >/dev/null 2>&1 || true
"${podman[@]}" import --quiet \
  --change "USER $uid:$uid" \
  --change 'ENTRYPOINT ["/usr/bin/device_login"]' \
  --change 'CMD ["--help"]' \
  --change "WORKDIR $home" \
  --change "ENV PATH=/usr/bin" \
  --change "LABEL org.opencontainers.image.title=$name" \
  --change "LABEL org.opencontainers.image.version=$version" \
  --message "$name $version from its Debian package and Debian's libraries" \
  "$tarball" "$image" >/dev/null || fail "podman import failed"
echo "$image"
