# The set-up's dealings with apt, shared by setup.sh and setup-mipsel-musl.sh,
# which source this file after setting `setup_name` (the prefix of their
# messages). Foreign-architecture packages are unpacked, never installed.

apt_quiet=(apt-get -o DPkg::Lock::Timeout=600 -qq)

# Stops with one line unless run as root: "run as root once to WHAT".
need_root() {
  [[ $(id -u) -eq 0 ]] && return
  echo "$setup_name: run as root once to $1" >&2
  exit 1
}

# deb-src entries beside Debian's own deb entries (a fresh Debian 12 has
# none; other repositories may serve no sources), unless the source package
# PACKAGE is already known.
ensure_deb_src() {
  apt-cache showsrc "$1" 2>/dev/null | grep -q "^Package: $1\$" && return
  need_root "add a deb-src entry for Debian's sources ($1)"
  if [[ -e /etc/apt/sources.list.d/debian.sources ]]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      >/etc/apt/sources.list.d/jx-deb-src.sources
  else
    sed -n 's/^deb[ \t]/deb-src /p' /etc/apt/sources.list >/etc/apt/sources.list.d/jx-deb-src.list
  fi
  "${apt_quiet[@]}" update
}

# Downloads the mipsel packages PKG... and unpacks them into DEST, adding
# the mipsel package architecture first when apt does not know it.
unpack_mipsel_debs() {
  local dest=$1 debs deb
  shift
  if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
    need_root "add the mipsel package architecture"
    dpkg --add-architecture mipsel
    "${apt_quiet[@]}" update
  fi
  debs=$(mktemp -d)
  # An index older than the packages it names: update once and try again.
  (cd "$debs" && "${apt_quiet[@]}" download "${@/%/:mipsel}" 2>/dev/null) || {
    [[ $(id -u) -eq 0 ]] && "${apt_quiet[@]}" update
    (cd "$debs" && "${apt_quiet[@]}" download "${@/%/:mipsel}")
  } || { rm -rf "$debs"; return 1; }
  mkdir -p "$dest"
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$dest"; done
  rm -rf "$debs"
}
