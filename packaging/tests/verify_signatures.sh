#!/usr/bin/env bash
# Every signed file of the package verifies against the build's test certificate, and only
# against it: the same files do not verify against the system's certificate authorities.
#   verify_signatures.sh CERTIFICATE FILE...
set -euo pipefail
certificate=$1
shift
# Catalogues can be verified from osslsigncode 2.8 on (Debian 12 has it in bookworm-backports).
version=$(osslsigncode --version 2>&1 | sed -n '1s/^osslsigncode \([0-9]*\)\.\([0-9]*\).*/\1 \2/p')
read -r major minor <<<"$version"
if ((major < 2 || (major == 2 && minor < 8))); then
    echo "FAIL: osslsigncode ${major}.${minor} cannot verify catalogues; 2.8 or later is needed"
    exit 1
fi
failed=0
for file in "$@"; do
    if ! log=$(osslsigncode verify -CAfile "$certificate" -in "$file" 2>&1); then
        echo "FAIL: $(basename "$file") does not verify against the test certificate:"
        echo "$log" | tail -n 5
        failed=1
    elif osslsigncode verify -CAfile /etc/ssl/certs/ca-certificates.crt -in "$file" >/dev/null 2>&1; then
        echo "FAIL: $(basename "$file") also verifies against the system's authorities"
        failed=1
    else
        echo "ok: $(basename "$file")"
    fi
done
exit "$failed"
