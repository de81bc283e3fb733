#!/bin/sh
# build-windows-libs.sh: builds liblhasa and libarchive, with the liblzma
# and libbz2 that they and the ZIP reader read xz, LZMA and bzip2 data with,
# and libmspack (SZDD, KWAJ, CAB), for
# brasquel.exe (static, MinGW-w64) from Debian's own source packages.
# Usage: tools/build-windows-libs.sh PREFIX
#
# The sources come through apt-get source, so apt checks them as it checks
# every package (the signed Release file, then each file's hash). apt is
# given a sources list, a lists directory and a cache of its own under
# PREFIX/apt: the machine's own package lists and cache stay exactly as
# they were. zlib is Debian's own MinGW build (libz-mingw-w64-dev). A second
# run with the same versions and the same script does nothing.
set -eu
prefix=$(mkdir -p "$1" && cd "$1" && pwd)
host=x86_64-w64-mingw32
cc=$host-gcc-win32
apt_dir=$prefix/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" \
         "$apt_dir/parts" "$prefix/src"

# The machine's Debian archives, as source archives.
sources=$apt_dir/sources.list
: >"$sources.new"
for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    sed -n 's/^Types:.*deb\b.*/Types: deb-src/p; /^Types:/!p' "$file" >>"$sources.new"
    echo >>"$sources.new"
done
if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >"$sources.list.new"
else
    : >"$sources.list.new"
fi
mv "$sources.new" "$apt_dir/parts/machine.sources"
mv "$sources.list.new" "$sources"
apt_options="-o Dir::Etc::SourceList=$sources -o Dir::Etc::SourceParts=$apt_dir/parts
 -o Dir::State::Lists=$apt_dir/lists -o Dir::Cache=$apt_dir/cache
 -o Debug::NoLocking=1 -o APT::Sandbox::User=root"

# shellcheck disable=SC2086
apt-get $apt_options update >"$prefix/apt-update.log" 2>&1

# The versions wanted: those of the machine's own -dev packages' sources.
version_of() {
    # shellcheck disable=SC2086
    apt-cache $apt_options showsrc "$1" 2>/dev/null |
        sed -n 's/^Version: //p' | sort -V | tail -n 1
}
wanted="lhasa=$(version_of lhasa) libarchive=$(version_of libarchive)"
wanted="$wanted xz-utils=$(version_of xz-utils) bzip2=$(version_of bzip2)"
wanted="$wanted libmspack=$(version_of libmspack)"
wanted="$wanted script=$(cksum <"$0" | cut -d ' ' -f 1)"
if [ -f "$prefix/stamp" ] && [ "$(cat "$prefix/stamp")" = "$wanted" ] &&
   [ -f "$prefix/lib/liblhasa.a" ] &&
   [ -f "$prefix/lib/libarchive.a" ] && [ -f "$prefix/lib/liblzma.a" ] &&
   [ -f "$prefix/lib/libbz2.a" ] && [ -f "$prefix/lib/libmspack.a" ]; then
    echo "Bibliothèques Windows déjà construites : $wanted"
    exit 0
fi

cd "$prefix/src"
rm -rf ./*
# shellcheck disable=SC2086
apt-get $apt_options source lhasa libarchive xz-utils bzip2 libmspack \
    >"$prefix/apt-source.log" 2>&1
mkdir -p "$prefix/lib" "$prefix/include"

# liblzma: the library alone, without the xz programs, single-threaded.
mkdir -p build-xz
(
    cd build-xz
    ../xz-utils-*/configure --host=$host --prefix="$prefix" --disable-shared \
        --enable-static --disable-xz --disable-xzdec --disable-lzmadec \
        --disable-lzmainfo --disable-scripts --disable-doc --disable-nls \
        --disable-threads CC=$cc
    make -j"$(nproc)" -C src/liblzma ACLOCAL=true AUTOMAKE=true AUTOCONF=true AUTOHEADER=true
    make -C src/liblzma install ACLOCAL=true AUTOMAKE=true AUTOCONF=true AUTOHEADER=true
) >"$prefix/xz.log" 2>&1

# libbz2: the library's seven C files, as its Makefile lists them.
mkdir -p build-bzip2
for name in blocksort huffman crctable randtable compress decompress bzlib; do
    $cc -O2 -D_FILE_OFFSET_BITS=64 -c bzip2-*/$name.c -o build-bzip2/$name.o
done
$host-ar rcs "$prefix/lib/libbz2.a" build-bzip2/*.o
cp bzip2-*/bzlib.h "$prefix/include/"

# liblhasa: plain C files; four of them are included by the others.
mkdir -p build-lhasa
for source in lhasa-*/lib/*.c; do
    case $(basename "$source") in
    bit_stream_reader.c | lh_new_decoder.c | pma_common.c | tree_decode.c) continue ;;
    esac
    $cc -O2 -c -Ilhasa-*/lib -Ilhasa-*/lib/public "$source" \
        -o "build-lhasa/$(basename "$source" .c).o"
done
$host-ar rcs "$prefix/lib/liblhasa.a" build-lhasa/*.o
mkdir -p "$prefix/include/liblhasa-1.0"
cp lhasa-*/lib/public/*.h "$prefix/include/liblhasa-1.0/"

# libmspack: its configure script, the library alone.
mkdir -p build-libmspack
(
    cd build-libmspack
    ../libmspack-*/configure --host=$host --prefix="$prefix" --disable-shared \
        --enable-static CC=$cc
    make -j"$(nproc)" ACLOCAL=true AUTOMAKE=true AUTOCONF=true AUTOHEADER=true libmspack.la
    cp .libs/libmspack.a "$prefix/lib/"
    cp ../libmspack-*/mspack/mspack.h "$prefix/include/"
) >"$prefix/libmspack.log" 2>&1

# libarchive: its configure script (its CMake build cannot be configured
# for a cross build), with zlib, liblzma and libbz2.
mkdir -p build-libarchive
(
    cd build-libarchive
    ../libarchive-*/configure --host=$host --prefix="$prefix" --disable-shared \
        --enable-static --without-openssl --without-xml2 --without-expat \
        --with-lzma --without-zstd --without-lz4 --with-bz2lib --without-libb2 \
        --without-cng --without-mbedtls --without-nettle --without-iconv \
        --disable-bsdtar --disable-bsdcpio --disable-bsdcat --disable-bsdunzip \
        --disable-acl --disable-xattr CC=$cc \
        CPPFLAGS="-I/usr/$host/include -I$prefix/include -DLZMA_API_STATIC" \
        LDFLAGS="-L$prefix/lib"
    # The tarball's generated files are used as they are.
    make -j"$(nproc)" ACLOCAL=true AUTOMAKE=true AUTOCONF=true AUTOHEADER=true libarchive.la
    cp .libs/libarchive.a "$prefix/lib/"
    cp ../libarchive-*/libarchive/archive.h ../libarchive-*/libarchive/archive_entry.h \
        "$prefix/include/"
) >"$prefix/libarchive.log" 2>&1

echo "$wanted" >"$prefix/stamp"
echo "Bibliothèques Windows construites : $wanted"
