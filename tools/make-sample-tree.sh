#!/bin/sh
# make-sample-tree.sh: writes a small tree with a few clean files, three test
# modules and a ZIP archive that holds one of them.
# Usage: tools/make-sample-tree.sh DIR   (DIR is emptied first)
set -eu
top=$1
rm -rf "$top"
mkdir -p "$top/JEUX" "$top/DOCS" "$top/UTIL"

# A test module: marker address 0x0140 at offset 2, so its marker block
# starts at 0x0140 - 256 = 64, where the four marker bytes stand.
module() {
    { printf '\353\076\100\001'; head -c 60 /dev/zero; printf '\143\031\024\323'
      head -c 400 /dev/zero | tr '\000' '\220'; } > "$1"
}

printf '@ECHO OFF\r\nPROMPT $P$G\r\nPATH C:\\DOS;C:\\UTIL\r\n' > "$top/AUTOEXEC.BAT"
printf 'Jeux et utilitaires pour DOS.\r\n' > "$top/LISEZ.TXT"
module "$top/JEUX/PROG.COM"
{ printf 'MZ\220\000'; head -c 3000 /dev/zero | tr '\000' '\001'; } > "$top/JEUX/JEU1.EXE"
printf 'Notice du jeu.\r\n' > "$top/DOCS/NOTICE.DOC"
module "$top/UTIL/FORMAT.COM"
chmod a-w "$top/UTIL/FORMAT.COM"
printf '\353\376' > "$top/UTIL/BOUCLE.COM"
# An archive as they were passed around: one module and a notice in it.
mkdir "$top/ZIP"
module "$top/ZIP/CASSE.COM"
printf 'Casse-briques, version 2.\r\n' > "$top/ZIP/CASSE.TXT"
(cd "$top/ZIP" && zip -q -X -D -9 ../JEUX/CASSE.ZIP CASSE.COM CASSE.TXT)
rm -r "$top/ZIP"
