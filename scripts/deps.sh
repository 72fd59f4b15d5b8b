#!/usr/bin/env bash
# Installs what is missing and nothing else: Debian packages listed in deps/*.txt,
# the pinned npm packages, and the web vendor files copied from them. Quiet when
# everything is there.
set -euo pipefail
cd "$(dirname "$0")/.."

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

wanted=$(sed 's/#.*//' deps/*.txt | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
command -v npm >/dev/null || wanted="$wanted nodejs npm"
missing=()
for p in $wanted; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "deps: npm ci"
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
fi

mkdir -p web/vendor
copy() { cmp -s "$1" "$2" || cp "$1" "$2"; }
copy node_modules/@xterm/xterm/lib/xterm.js web/vendor/xterm.js
copy node_modules/@xterm/xterm/css/xterm.css web/vendor/xterm.css
copy node_modules/@xterm/addon-fit/lib/addon-fit.js web/vendor/addon-fit.js
