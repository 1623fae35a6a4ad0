#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need,
# and only those that are missing. Works as root or through sudo.
#
# libraft (the consensus engine of replicated clusters) comes from the
# bookworm-backports suite: the 0.15 of Debian 12's main suite lacks later
# safety fixes. The suite is added as an apt source when no source names
# it, on the same mirror and keyring as the source of the release itself.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libsimdjson-dev libre2-dev libssl-dev zlib1g-dev libasio-dev
  libfmt-dev libspdlog-dev libedit-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libpq-dev libuv1-dev
  dpkg-dev
  clang libclang-rt-14-dev llvm
  clang-format-14  # the pinned formatter of `make format-check`
  python3 nodejs
)
backports_suite=bookworm-backports
backports_packages=(libraft-dev)
# The libraft line the code is written against.
raft_version_prefix=0.22.

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

raft_current() {
  installed libraft-dev &&
    [[ "$(dpkg-query -W -f='${Version}' libraft-dev)" == "$raft_version_prefix"* ]]
}

missing=()
for pkg in "${packages[@]}"; do
  installed "$pkg" || missing+=("$pkg")
done
raft_current && backports_packages=()

if [ ${#missing[@]} -eq 0 ] && [ ${#backports_packages[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
else
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

fail() {
  echo "install-deps: error: $*" >&2
  exit 1
}

apt_sources=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)

# True when an active apt source names the backports suite.
backports_configured() {
  local file
  for file in "${apt_sources[@]}"; do
    [ -f "$file" ] || continue
    if grep -v '^[[:space:]]*#' "$file" |
         grep -Eq "(^|[[:space:]])${backports_suite}([[:space:]]|$)"; then
      return 0
    fi
  done
  return 1
}

# Prints "URI KEYRING" of the source that serves the release's own suite
# (bookworm), from a deb822 .sources file or a one-line sources.list entry;
# KEYRING may be empty.
release_source() {
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk -v suite=bookworm '
      function flush() {
        if (is_deb && has_suite && uri != "") { print uri, key; found = 1; exit }
        is_deb = 0; has_suite = 0; uri = ""; key = ""
      }
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") is_deb = 1 }
      tolower($1) == "uris:" { uri = $2 }
      tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == suite) has_suite = 1 }
      tolower($1) == "signed-by:" { key = $2 }
      END { if (!found) flush() }
    ' "$file" | head -n 1 | grep . && return 0
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk '$1 == "deb" {
           i = 2
           if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
           if ($(i + 1) == "bookworm") { print $i, ""; exit }
         }' "$file" | head -n 1 | grep . && return 0
  done
  return 1
}

add_backports_source() {
  local uri key
  read -r uri key < <(release_source) ||
    fail "no apt source for bookworm found to add ${backports_suite} beside; add a source for the ${backports_suite} suite and run again"
  [ -n "$key" ] || key=/usr/share/keyrings/debian-archive-keyring.gpg
  echo "Adding the ${backports_suite} suite as an apt source"
  printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
    "$uri" "$backports_suite" "$key" |
    "${sudo[@]}" tee "/etc/apt/sources.list.d/${backports_suite}.sources" >/dev/null
}

# apt-get update, tried a second time after a pause: a mirror that hiccups
# once must not fail a fresh machine's set-up.
apt_update() {
  "${sudo[@]}" apt-get update -qq && return 0
  echo "install-deps: apt-get update failed; trying once more in 10 s" >&2
  sleep 10
  "${sudo[@]}" apt-get update -qq || fail "apt-get update failed twice"
}

if [ ${#backports_packages[@]} -gt 0 ] && ! backports_configured; then
  add_backports_source
fi

apt_update
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" || fail "apt-get install ${missing[*]} failed"
fi
if [ ${#backports_packages[@]} -gt 0 ]; then
  echo "Installing from ${backports_suite}: ${backports_packages[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -t "$backports_suite" "${backports_packages[@]}" ||
    fail "apt-get install -t ${backports_suite} ${backports_packages[*]} failed"
  raft_current ||
    fail "libraft-dev ${raft_version_prefix}x is needed, found '$(dpkg-query -W -f='${Version}' libraft-dev 2>/dev/null)'"
fi
