#!/bin/sh
# libyal-object.sh: one library of the libyal family (libvhdi, libvmdk,
# libqcow) as one static archive whose only global names are its own API
# and, renamed NAME_libbfio_*, the entry points of the libbfio it reads
# through.
# Usage: tools/libyal-object.sh TOOL_PREFIX OUTPUT NAME ARCHIVE [LIBBFIO_ARCHIVE]
#
# Each of these libraries carries its own copy of the family's support
# libraries (libcdata, libfdata, libuna, and libbfio but for Debian's
# libvmdk, which takes the system's libbfio), each copy of another version
# whose functions do not mix with another's. Linked side by side they would
# define the same names twice (or, shared, call each other's copies): every
# other name an archive defines is given a prefix of that archive's own,
# in its definitions and its uses alike (MinGW's .refptr.NAME pointers
# too), so that each library calls its own copies alone. Nothing is merged
# with ld -r, which garbles MinGW's link-once .refptr sections.
set -eu
tools=$1
output=$2
name=$3
shift 3
work=$output.parts
rm -rf "$work"
mkdir -p "$work"
# libbfio's names, wherever defined, are this library's libbfio's.
for archive in "$@"; do
    "${tools}nm" -g --defined-only "$archive" 2>/dev/null | awk 'NF == 3 {print $3}'
done | grep '^libbfio_' | sort -u | sed "s/.*/& ${name}_&/" >"$work/bfio"
# MinGW's .refptr.NAME pointers, and the link-once sections that hold
# them, are renamed with NAME, below: ld keeps one section of a name.
index=0
for archive in "$@"; do
    index=$((index + 1))
    # Members are taken out by name: two of one name would lose one.
    if "${tools}ar" t "$archive" | sort | uniq -d | grep -q .; then
        echo "libyal-object.sh: $archive holds two members of one name" >&2
        exit 1
    fi
    api=$(basename "$archive" .a)
    renames=$work/renames.$index
    cp "$work/bfio" "$renames"
    "${tools}nm" -g --defined-only "$archive" 2>/dev/null | awk 'NF == 3 {print $3}' | sort -u |
        grep -v -e "^${api}_" -e '^libbfio_' -e '^\.refptr\.' |
        sed "s/.*/& brasquel_${name}${index}_&/" >>"$renames"
    options=$work/options.$index
    echo "--redefine-syms=$renames.all" >"$options"
    sed -e 's/^\([^ ]*\) \(.*\)$/.refptr.\1 .refptr.\2/p' \
        -e 's/^\.refptr\.\([^ ]*\) \.refptr\.\(.*\)$/.rdata$.refptr.\1 .rdata$.refptr.\2/' \
        "$renames" >"$renames.refptr"
    cat "$renames" "$renames.refptr" >"$renames.all"
    "${tools}objdump" -h "$archive" 2>/dev/null | awk '{print $2}' | grep '^\.rdata\$\.refptr\.' |
        sort -u | sed 's/^\.rdata\$\.refptr\.//' >"$work/sections.$index" || true
    awk 'NR == FNR {wanted[$1] = 1; next} ($1 in wanted) {
             print "--rename-section .rdata$.refptr." $1 "=.rdata$.refptr." $2 }' \
        "$work/sections.$index" "$renames" >>"$options"
    "${tools}objcopy" @"$options" "$archive" "$work/part$index.a"
    mkdir "$work/members$index"
    (cd "$work/members$index" && "${tools}ar" x "../part$index.a")
    for member in "$work/members$index"/*; do
        mv "$member" "$work/members$index/$index-$(basename "$member")"
    done
done
rm -f "$output"
"${tools}ar" rcs "$output" "$work"/members*/*
rm -rf "$work"
