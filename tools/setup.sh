#!/usr/bin/env bash
# Installs what the build needs and is missing; quiet when everything is there.
# ONNX Runtime goes into deps/ (git-ignored): the shared library from the npm
# package onnxruntime-node, the headers from Debian 13's libonnxruntime-dev.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/deps"

ORT_VERSION=1.21.0
ORT_DEB_VERSION=1.21.0+dfsg-1
ORT_SUITE=trixie

packages=(build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev libkissfft-dev libsoxr-dev
          libgtest-dev libgmock-dev libbenchmark-dev python3-onnx python3-numpy)
# npm fetches the runtime library; a node that brings its own npm will do.
command -v npm >/dev/null 2>&1 || packages+=(npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The machine's own Debian mirror: the first enabled "deb" source that carries
# the main archive (not the security archive), from deb822 files or one-line lists.
debian_mirror() {
  local f uri
  for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    case "$f" in
      *.sources)
        uri=$(awk 'BEGIN { enabled = 1 }
             function flush() { if (deb && enabled && uri != "" && uri !~ /security/ && main) { print uri; found = 1; exit } }
             /^[ \t]*$/ { flush(); deb = 0; enabled = 1; uri = ""; main = 0; next }
             /^[Tt]ypes:/ { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
             /^[Ee]nabled:/ { if ($2 == "no") enabled = 0 }
             /^URIs:/ { uri = $2 }
             /^[Cc]omponents:/ { for (i = 2; i <= NF; i++) if ($i == "main") main = 1 }
             END { if (!found) flush() }' "$f") ;;
      *)
        uri=$(awk '$1 == "deb" { i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                           if ($i !~ /security/) { print $i; exit } }' "$f") ;;
    esac
    if [ -n "$uri" ]; then
      echo "${uri%/}"
      return 0
    fi
  done
}

ort="$deps/onnxruntime"
stamp="$ort/.installed-$ORT_VERSION-$ORT_DEB_VERSION"
if [ ! -f "$stamp" ]; then
  echo "setup: fetching ONNX Runtime $ORT_VERSION into deps/"
  rm -rf "$ort" "$deps/tmp"
  mkdir -p "$ort/lib" "$ort/include" "$deps/tmp"
  tmp="$deps/tmp"

  # The library: one file out of the npm package.
  (cd "$tmp" && npm pack --silent "onnxruntime-node@$ORT_VERSION" >/dev/null)
  tar -xzf "$tmp/onnxruntime-node-$ORT_VERSION.tgz" -C "$tmp" \
      package/bin/napi-v3/linux/x64/libonnxruntime.so.1
  cp "$tmp/package/bin/napi-v3/linux/x64/libonnxruntime.so.1" "$ort/lib/"

  # The headers: Debian 13's dev package under a private apt configuration,
  # leaving the machine's own sources and lists untouched.
  apt="$tmp/apt"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/prefs.d" "$apt/state"
  : > "$apt/state/status"
  mirror=$(debian_mirror)
  if [ -z "$mirror" ]; then
    echo "setup: no Debian mirror in the machine's apt sources" >&2
    exit 1
  fi
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $ORT_SUITE main" \
      > "$apt/sources.list"
  cat > "$apt/apt.conf" <<CONF
Dir::Etc::SourceList "$apt/sources.list";
Dir::Etc::SourceParts "/nonexistent";
Dir::Etc::Preferences "/nonexistent";
Dir::Etc::PreferencesParts "$apt/prefs.d";
Dir::State "$apt/state";
Dir::State::Lists "$apt/lists";
Dir::State::status "$apt/state/status";
Dir::Cache "$apt/cache";
APT::Architecture "amd64";
APT::Sandbox::User "root";
CONF
  APT_CONFIG="$apt/apt.conf" apt-get update -qq
  (cd "$tmp" && APT_CONFIG="$apt/apt.conf" apt-get download -qq "libonnxruntime-dev=$ORT_DEB_VERSION")
  dpkg-deb -x "$tmp"/libonnxruntime-dev_*.deb "$tmp/dev"
  cp -r "$tmp/dev/usr/include/onnxruntime/." "$ort/include/"
  rm -rf "$tmp"
  touch "$stamp"
fi
