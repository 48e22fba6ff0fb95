#!/usr/bin/env bash
# Makes the driver package's catalogue: the list of the package's files with their hashes, which
# Windows checks against the package before it stages it, signed with the given certificate.
#   make-catalog.sh CERTIFICATE KEY CATALOG OS_ATTRIBUTE FILE...
#     OS_ATTRIBUTE  the Windows versions the package is for, for example "2:10.0"
#
# The catalogue is a PKCS #7 signed certificate trust list: one member per file, named by the
# hex text of the file's SHA-1 hash (the Authenticode hash for a PE image, the plain file hash
# otherwise), with the hash, the file name and the versions as member attributes. openssl builds
# the list from a description of its ASN.1 structure; osslsigncode signs it.
set -euo pipefail
certificate=$1
key=$2
catalog=$3
os_attribute=$4
shift 4

# The subject interface packages that hash a member: PE images and plain files.
readonly PE_IMAGE_SIP="{C689AAB8-8E78-11D0-8C47-00C04FC295EE}"
readonly FLAT_FILE_SIP="{DE351A42-8E59-11D0-8C47-00C04FC295EE}"
# Name-value attribute flags: authenticated, name and value are text.
readonly NAME_VALUE_FLAGS=0x10010001

hex() { od -An -v -tx1 | tr -d ' \n'; }
le32() { od -An -tu4 -j"$2" -N4 "$1" | tr -d ' '; }
bytes() { dd if="$1" bs=64K iflag=skip_bytes,count_bytes skip="$2" count="$3" status=none; }  # FILE OFFSET COUNT
# UTF-16LE with a terminating null, as hex: the form of the catalogue's text values.
utf16_hex() { { printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE; printf '\0\0'; } | hex; }

# The Authenticode hash of a PE image: every byte but the header checksum, the certificate table
# entry of the data directory and the certificate table itself.
pe_sha1() {
    local file=$1
    local header optional checksum directory table size end
    header=$(le32 "$file" 60)
    optional=$((header + 24))
    checksum=$((optional + 64))
    case $(od -An -tx2 -j"$optional" -N2 "$file" | tr -d ' ') in
        020b) directory=$((optional + 144)) ;;  # PE32+
        010b) directory=$((optional + 128)) ;;  # PE32
        *) echo "make-catalog.sh: $file: not a PE image" >&2; return 1 ;;
    esac
    table=$(le32 "$file" "$directory")
    size=$(stat -c %s "$file")
    end=$size
    if ((table != 0)); then end=$table; fi
    {
        bytes "$file" 0 "$checksum"
        bytes "$file" $((checksum + 4)) $((directory - checksum - 4))
        bytes "$file" $((directory + 8)) $((end - directory - 8))
    } | openssl dgst -sha1 -binary | hex
}

is_pe() { [[ $(head -c 2 "$1") == MZ ]]; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
description=$work/catalog.cnf

# ASN.1 of one name-value attribute value: name (BMPString), flags, value (UTF-16LE text).
name_value_section() {
    local section=$1 name=$2 value=$3
    cat <<EOF
[$section]
name=FORMAT:UTF8,BMPSTRING:$name
flags=INTEGER:$NAME_VALUE_FLAGS
value=FORMAT:HEX,OCTETSTRING:$(utf16_hex "$value")
EOF
}

{
    cat <<EOF
asn1=SEQUENCE:content_info

[content_info]
type=OID:1.2.840.113549.1.7.2
content=EXPLICIT:0,SEQUENCE:signed_data

[signed_data]
version=INTEGER:1
digest_algorithms=SET:empty
content=SEQUENCE:list_info
signers=SET:empty

[empty]

[list_info]
type=OID:1.3.6.1.4.1.311.10.1
list=EXPLICIT:0,SEQUENCE:trust_list

[trust_list]
usage=SEQUENCE:usage
identifier=FORMAT:HEX,OCTETSTRING:$(head -c 16 /dev/urandom | hex)
this_update=UTCTIME:$(date -u +%y%m%d%H%M%SZ)
member_algorithm=SEQUENCE:member_algorithm
members=SEQUENCE:members
attributes=EXPLICIT:0,SEQUENCE:catalog_attributes

[usage]
catalog_list=OID:1.3.6.1.4.1.311.12.1.1

[member_algorithm]
member=OID:1.3.6.1.4.1.311.12.1.2
parameters=NULL

[catalog_attributes]
os=SEQUENCE:catalog_os

[catalog_os]
type=OID:1.3.6.1.4.1.311.12.2.1
value=OCTWRAP,SEQUENCE:catalog_os_value

EOF
    name_value_section catalog_os_value OS "$os_attribute"
    echo
    echo "[members]"
    index=0
    for file in "$@"; do
        echo "m$index=SEQUENCE:member$index"
        index=$((index + 1))
    done
    echo
    index=0
    for file in "$@"; do
        if is_pe "$file"; then
            hash=$(pe_sha1 "$file")
            sip=$PE_IMAGE_SIP
            # SpcPeImageData: no flags, an obsolete file link.
            data_type=1.3.6.1.4.1.311.2.1.15
            data_value="SEQUENCE:pe_image_data"
        else
            hash=$(openssl dgst -sha1 -binary "$file" | hex)
            sip=$FLAT_FILE_SIP
            # A plain file's data: an empty link.
            data_type=1.3.6.1.4.1.311.2.1.25
            data_value="EXPLICIT:2,IMPLICIT:0,BMPSTRING:"
        fi
        tag=$(printf '%s' "${hash^^}" | iconv -f UTF-8 -t UTF-16LE | hex)
        cat <<EOF
[member$index]
tag=FORMAT:HEX,OCTETSTRING:$tag
attributes=SET:member${index}_attributes

[member${index}_attributes]
indirect_data=SEQUENCE:member${index}_indirect
file_name=SEQUENCE:member${index}_file
os=SEQUENCE:member${index}_os
member_info=SEQUENCE:member${index}_info

[member${index}_indirect]
type=OID:1.3.6.1.4.1.311.2.1.4
values=SET:member${index}_indirect_values

[member${index}_indirect_values]
value=SEQUENCE:member${index}_indirect_value

[member${index}_indirect_value]
data=SEQUENCE:member${index}_data
digest=SEQUENCE:member${index}_digest

[member${index}_data]
type=OID:$data_type
value=$data_value

[member${index}_digest]
algorithm=SEQUENCE:sha1_algorithm
digest=FORMAT:HEX,OCTETSTRING:$hash

[member${index}_file]
type=OID:1.3.6.1.4.1.311.12.2.1
values=SET:member${index}_file_values

[member${index}_file_values]
value=SEQUENCE:member${index}_file_value

EOF
        name_value_section "member${index}_file_value" File "$(basename "$file")"
        cat <<EOF

[member${index}_os]
type=OID:1.3.6.1.4.1.311.12.2.1
values=SET:member${index}_os_values

[member${index}_os_values]
value=SEQUENCE:member${index}_os_value

EOF
        name_value_section "member${index}_os_value" OSAttr "$os_attribute"
        cat <<EOF

[member${index}_info]
type=OID:1.3.6.1.4.1.311.12.2.2
values=SET:member${index}_info_values

[member${index}_info_values]
value=SEQUENCE:member${index}_info_value

[member${index}_info_value]
subject=FORMAT:UTF8,BMPSTRING:$sip
version=INTEGER:512

EOF
        index=$((index + 1))
    done
    cat <<EOF
[sha1_algorithm]
algorithm=OID:sha1
parameters=NULL

[pe_image_data]
flags=IMPLICIT:3U,FORMAT:HEX,OCTETSTRING:00
file=EXPLICIT:0,SEQUENCE:pe_image_link

[pe_image_link]
obsolete=EXPLICIT:2,IMPLICIT:0,FORMAT:UTF8,BMPSTRING:<<<Obsolete>>>
EOF
} >"$description"

openssl asn1parse -genconf "$description" -out "$work/unsigned.cat" -noout
bash "$(dirname "$0")/sign.sh" "$certificate" "$key" "$work/unsigned.cat" "$catalog"
