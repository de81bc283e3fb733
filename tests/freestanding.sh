#!/bin/sh
# freestanding.sh: the core compiles for real-mode DOS and needs nothing but the platform.
#
# Each core source is compiled as the DOS build compiles it; then every
# symbol the objects leave undefined must be an operation of platform.h or
# one of the four memory routines a compiler may call on its own.
set -eu
top=$1
out=$2
mkdir -p "$out"
flags="-m16 -march=i386 -Os -ffreestanding -fno-exceptions -fno-rtti -fno-pic -nostdlib"
flags="$flags -fno-stack-protector -Wall -Wextra -Werror -I$top/src/platform/dos"

allowed=$(sed -n 's/^[a-z_0-9 *]* \**\([a-z_0-9]*\)(.*/\1/p' "$top/src/platform/platform.h")
allowed="$allowed memcpy memset memmove memcmp"

for source in "$top"/src/run/*.cpp "$top"/src/walk/*.cpp "$top"/src/modules/*.cpp; do
    g++ $flags -c "$source" -o "$out/$(basename "$source" .cpp).o"
done

defined=$(nm --defined-only "$out"/*.o | awk 'NF == 3 {print $3}')
status=0
for symbol in $(nm -u "$out"/*.o | awk 'NF == 2 {print $2}' | sort -u); do
    case " $(echo $defined) " in *" $symbol "*) continue ;; esac
    plain=$(echo "$symbol" | c++filt | sed 's/(.*//')
    case " $(echo $allowed) " in
        *" $plain "*) ;;
        *) echo "the core needs $plain, which the platform does not provide"
           status=1 ;;
    esac
done
[ $status -eq 0 ] && echo "core: freestanding for i386 real mode, platform calls only"
exit $status
