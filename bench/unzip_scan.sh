#!/bin/sh
# unzip_scan.sh: the decoder bench's extract-then-scan way: each ZIP of the
# collection extracted by unzip into a folder of its own, one brasquel run
# on all of them (no archive left to walk into), then the folders removed.
# Usage: unzip_scan.sh BRASQUEL COLLECTION TEMPORARY_FOLDER
set -u
brasquel=$1
collection=$2
folder=$3
rm -rf "$folder"
mkdir -p "$folder"
status=0
for archive in "$collection"/*.ZIP; do
    unzip -qq -o -d "$folder/${archive##*/}" "$archive" || status=2
done
"$brasquel" --sans-archives "$folder"
[ $? -le 1 ] || status=2
rm -rf "$folder"
exit $status
