#!/usr/bin/env bash
# Installs a build into a temporary prefix, builds a consumer project with
# find_package(qor) against it and runs it, and makes the Debian packages.
# Usage: check.sh BUILD_DIR SOURCE_DIR CXX_FLAGS LINKER_FLAGS
set -euo pipefail
build="$1" source="$2" flags="$3" link="$4"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Builds the consumer against the library installed in PREFIX and runs it.
consume() {
  local prefix="$1" name="$2"
  cmake -S "$source/tests/package/consumer" -B "$work/consumer-$name" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$link" >/dev/null
  cmake --build "$work/consumer-$name" >/dev/null
  local out
  out="$("$work/consumer-$name/consumer")"
  if [ "$out" != "1 https://***@example.com/memory.git" ]; then
    echo "consumer ($name) printed: $out" >&2
    exit 1
  fi
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -x "$work/prefix/bin/nuk"
# Only the public headers, under qor/.
headers="$(cd "$work/prefix/include" && find . -type f | sort)"
for internal in platform.hpp process.hpp file_lock.hpp win32_text.hpp sync_worktree.hpp tracked/lock.hpp; do
  if grep -q "/$internal\$" <<<"$headers"; then echo "installed an internal header: $internal" >&2; exit 1; fi
done
grep -q '^./qor/version.hpp$' <<<"$headers"
for installed in share/man/man1/nuk.1.gz share/bash-completion/completions/nuk \
                 share/zsh/vendor-completions/_nuk share/fish/vendor_completions.d/nuk.fish; do
  test -f "$work/prefix/$installed" || { echo "not installed: $installed" >&2; exit 1; }
done
zcat "$work/prefix/share/man/man1/nuk.1.gz" | grep -q "^\.TH NUK 1 .* \"nuk $("$work/prefix/bin/nuk" --version | cut -d' ' -f2)\""
consume "$work/prefix" static
# And through pkg-config, with nothing but what qor.pc says.
pc_dir="$(dirname "$(find "$work/prefix" -name qor.pc)")"
# shellcheck disable=SC2046
g++ $flags -o "$work/consumer-pc" "$source/tests/package/consumer/main.cpp" \
  $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs qor) $link
[ "$("$work/consumer-pc")" = "1 https://***@example.com/memory.git" ]

# The program is hardened as Debian asks: a position independent executable,
# its relocations read-only after start (full RELRO), its stack protected.
readelf -h "$build/nuk" | grep -q 'Type:[[:space:]]*DYN'
readelf -l "$build/nuk" | grep -q GNU_RELRO
readelf -d "$build/nuk" | grep -q -E 'BIND_NOW|FLAGS.*NOW'
symbols="$(nm "$build/libqor.a" 2>/dev/null)"
grep -q '__stack_chk_fail' <<<"$symbols"

# As a packager builds it: a shared library, no tests (and so no GoogleTest),
# warnings not fatal. Its soname, and only its public API exported: nothing
# of the platform layer, the process runner, the file locks or the sync's
# internals. Its files are compiled together (in half the time).
cmake --no-warn-unused-cli -S "$source" -B "$work/shared" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
  -DBUILD_TESTING=OFF -DQOR_BUILD_BENCH=OFF \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=11 \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$link" \
  -DCMAKE_SHARED_LINKER_FLAGS="$link" >/dev/null
cmake --build "$work/shared" >/dev/null
cmake --install "$work/shared" --prefix "$work/prefix-shared" >/dev/null
library="$(find "$work/prefix-shared" -name 'libqor.so.*.*.*')"
soname="$(objdump -p "$library" | awk '/SONAME/ {print $2}')"
[ "$soname" = "libqor.so.$("$work/prefix/bin/nuk" --version | cut -d' ' -f2 | cut -d. -f1,2)" ]
exported="$(nm -D --defined-only "$library" | c++filt)"
foreign="$(grep -v -E '^[0-9a-f]+ [A-Za-z] ((typeinfo|typeinfo name|vtable) for )?qor::' <<<"$exported" || true)"
if [ -n "$foreign" ]; then
  echo "libqor.so exports symbols that are not its own:" >&2
  head -5 <<<"$foreign" >&2
  exit 1
fi
internal="$(grep -c -E 'qor::(platform|process|filelock|detail|win32|sync::local|sync::removal|tracked::gitdir)::' <<<"$exported" || true)"
if [ "$internal" != 0 ]; then
  echo "libqor.so exports $internal internal symbols:" >&2
  grep -E 'qor::(platform|process|filelock|detail|win32|sync::local|sync::removal|tracked::gitdir)::' <<<"$exported" | head -5 >&2
  exit 1
fi
echo "libqor.so exports $(wc -l <<<"$exported") symbols, 0 internal"
consume "$work/prefix-shared" shared
# The nuk of this build runs on the library it installed.
LD_LIBRARY_PATH="$(dirname "$library")" "$work/prefix-shared/bin/nuk" --version >/dev/null
# Hardened: full RELRO, its stack protected and its calls fortified.
readelf -l "$library" | grep -q GNU_RELRO
readelf -d "$library" | grep -q -E 'BIND_NOW|FLAGS.*NOW'
undefined="$(nm -D --undefined-only "$library")"
grep -q '__stack_chk_fail' <<<"$undefined"
grep -q -E '__[a-z]+_chk' <<<"$undefined"
# Three packages: the library of its soname, its -dev and nuk on it.
cpack --config "$work/shared/CPackConfig.cmake" -B "$work/debs-shared" >/dev/null
runtime_package="libqor${soname#libqor.so.}"
runtime_files="$(dpkg-deb -c "$work/debs-shared/${runtime_package}"_*.deb)"
grep -q "/$soname -> " <<<"$runtime_files"
shlibs="$(dpkg-deb -I "$work/debs-shared/${runtime_package}"_*.deb shlibs)"
[[ "$shlibs" == "libqor ${soname#libqor.so.} $runtime_package "* ]] || { echo "shlibs: $shlibs" >&2; exit 1; }
[[ "$(dpkg-deb -f "$work"/debs-shared/libqor-dev_*.deb Depends)" == "$runtime_package (= "* ]]
[[ "$(dpkg-deb -f "$work"/debs-shared/nuk_*.deb Depends)" == *"$runtime_package (= "* ]]
if ! report="$(lintian --fail-on error,warning "$work"/debs-shared/*.deb 2>&1)"; then
  grep -v '^running with root privileges' <<<"$report" >&2
  exit 1
fi

cpack --config "$build/CPackConfig.cmake" -B "$work/debs" >/dev/null
# Each listing is read whole before it is searched: a grep that stops at the
# match would cut dpkg-deb's tar off, and dpkg-deb then fails.
nuk_files="$(dpkg-deb -c "$work"/debs/nuk_*.deb)"
dev_files="$(dpkg-deb -c "$work"/debs/libqor-dev_*.deb)"
grep -q '/usr/bin/nuk$' <<<"$nuk_files"
grep -q '/usr/share/man/man1/nuk.1.gz$' <<<"$nuk_files"
grep -q '/usr/share/bash-completion/completions/nuk$' <<<"$nuk_files"
grep -q '/cmake/qor/qorConfig.cmake$' <<<"$dev_files"
grep -q '/include/qor/tracked/tracked.hpp$' <<<"$dev_files"
grep -q '/usr/share/doc/nuk/copyright$' <<<"$nuk_files"
grep -q '/usr/lib/[a-z0-9_]*-linux-gnu[a-z0-9_]*/libqor.a$' <<<"$dev_files"
depends="$(dpkg-deb -f "$work"/debs/nuk_*.deb Depends)"
# A static nuk needs git alone; a dynamic one the libraries it loads too.
if readelf -d "$build/nuk" | grep -q NEEDED; then
  [[ "$depends" == git,* && "$depends" == *libc6* ]] || { echo "nuk depends on: $depends" >&2; exit 1; }
else
  [ "$depends" = git ] || { echo "the static nuk depends on: $depends" >&2; exit 1; }
fi
# The same source gives the same packages: nothing in them is dated by the clock.
sleep 1
cpack --config "$build/CPackConfig.cmake" -B "$work/debs-again" >/dev/null
for deb in "$work"/debs/*.deb; do
  cmp -s "$deb" "$work/debs-again/$(basename "$deb")" || { echo "built twice, $(basename "$deb") differs" >&2; exit 1; }
done
# No error or warning of Debian's package checker.
if ! report="$(lintian --fail-on error,warning "$work"/debs/*.deb 2>&1)"; then
  grep -v '^running with root privileges' <<<"$report" >&2
  exit 1
fi
echo "find_package(qor) and the Debian packages: ok"
