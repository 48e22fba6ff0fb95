#!/usr/bin/env bash
# Every signed file of the package verifies against the build's test certificate, and only
# against it: the same files do not verify against the system's certificate authorities.
#   verify_signatures.sh CERTIFICATE FILE...
set -euo pipefail
certificate=$1
shift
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
