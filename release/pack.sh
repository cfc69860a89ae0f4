#!/usr/bin/env bash
# Packs a built HalvikSetup.app into the archive a person downloads:
#   SOURCE_DATE_EPOCH=<seconds> release/pack.sh BUNDLE OUTPUT_FOLDER
# writes OUTPUT_FOLDER/HalvikSetup-VERSION-linux-ARCH.tar.zst and its .sha256, and beside
# them (never inside) the programs' debug information, HalvikSetup-...-debug.tar.zst.
# Everything in the archive gets the time SOURCE_DATE_EPOCH, owner 0 and a mode made from
# the file's own kind, in name order, so the same bundle packs to the same bytes anywhere.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: SOURCE_DATE_EPOCH=<seconds> $0 BUNDLE OUTPUT_FOLDER" >&2; exit 2; }
: "${SOURCE_DATE_EPOCH:?SOURCE_DATE_EPOCH must be set (the time of the commit packed)}"
bundle=$1 out=$2
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
[ -x "$bundle/Contents/MacOS/HalvikSetup" ] || { echo "no HalvikSetup.app at $bundle" >&2; exit 1; }

version=$(sed -n '/<key>CFBundleShortVersionString<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p;}' \
  "$bundle/Contents/Info.plist")
[ -n "$version" ] || { echo "the bundle's Info.plist names no version" >&2; exit 1; }
name=HalvikSetup-$version-linux-$(uname -m)

mkdir -p "$out"
stage=$(mktemp -d "$out/.pack-XXXXXX")
trap 'rm -rf "$stage"' EXIT
root=$stage/HalvikSetup
mkdir -p "$root" "$stage/debug/$name-debug"
cp -a "$bundle" "$root/HalvikSetup.app"

# The debug information goes into files of its own, kept out of the archive; each program
# names its file (and that file's checksum) for a debugger that is given both.
for program in HalvikSetup halvik-setup; do
  exe=$root/HalvikSetup.app/Contents/MacOS/$program
  debug=$stage/debug/$name-debug/$program.debug
  objcopy --only-keep-debug "$exe" "$debug"
  (cd "$(dirname "$debug")" && objcopy --strip-debug --add-gnu-debuglink="$program.debug" "$exe")
done

# What a person finds beside the bundle: the thing to open, a short README, the manual
# page and the completion where a user's own share folder would hold them.
ln -s HalvikSetup.app/Contents/MacOS/HalvikSetup "$root/HalvikSetup"
cp "$here/README.txt" "$root/README.txt"
install -D -m 0644 "$top/docs/halvik-setup.1" "$root/share/man/man1/halvik-setup.1"
install -D -m 0644 "$here/halvik-setup.bash" "$root/share/bash-completion/completions/halvik-setup"

pack() {  # parent folder, folder to pack, archive, zstd level
  # One zstd thread at a fixed level: the same input, the same bytes.
  tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
    --mtime="@$SOURCE_DATE_EPOCH" --mode='u+rwX,go+rX,go-w' \
    -C "$1" -cf - "$2" | zstd -q "-$4" -T1 -f -o "$3"
}
pack "$stage" HalvikSetup "$out/$name.tar.zst" 19
# The debug information is ten times the size and rarely fetched: a quicker level.
pack "$stage/debug" "$name-debug" "$out/$name-debug.tar.zst" 9
(cd "$out" && sha256sum "$name.tar.zst" >"$name.tar.zst.sha256")
echo "$out/$name.tar.zst"
