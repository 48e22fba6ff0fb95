#!/usr/bin/env bash
# Makes the build's own code-signing test certificate: a self-signed RSA certificate for code
# signing, and its private key, which never leaves the build tree.
#   make-test-certificate.sh CERTIFICATE KEY
set -euo pipefail
certificate=$1
key=$2
umask 077
openssl req -x509 -newkey rsa:3072 -sha256 -nodes -days 825 \
    -subj "/O=Brennic/CN=Brennic KR-7 Test Signing (not for release)" \
    -addext "basicConstraints=critical,CA:false" \
    -addext "keyUsage=critical,digitalSignature" \
    -addext "extendedKeyUsage=codeSigning" \
    -keyout "$key.tmp" -out "$certificate.tmp" 2>/dev/null
mv "$key.tmp" "$key"
mv "$certificate.tmp" "$certificate"
