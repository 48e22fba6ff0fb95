#!/usr/bin/env bash
# Adds an Authenticode signature (SHA-256) to a PE image: a driver, a DLL, a program or an
# installer. With SOURCE and TARGET the signed copy goes to TARGET; with one file it is signed in
# place.
#   sign.sh CERTIFICATE KEY SOURCE [TARGET]
set -euo pipefail
certificate=$1
key=$2
source=$3
target=${4:-$3}
signed=$(mktemp "$(dirname "$target")/.signing.XXXXXX")
trap 'rm -f "$signed"' EXIT
# osslsigncode will not write over an existing file.
rm -f "$signed"
osslsigncode sign -certs "$certificate" -key "$key" -h sha256 \
    -n "Brennic KR-7" -in "$source" -out "$signed" >/dev/null
mv "$signed" "$target"
trap - EXIT
