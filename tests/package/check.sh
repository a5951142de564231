#!/usr/bin/env bash
# Installs a build into a temporary prefix, builds a consumer project with
# find_package(qor) against it and runs it, and makes the Debian packages.
# Usage: check.sh BUILD_DIR SOURCE_DIR CXX_FLAGS LINKER_FLAGS
set -euo pipefail
build="$1" source="$2" flags="$3" link="$4"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -x "$work/prefix/bin/nuk"
for installed in share/man/man1/nuk.1.gz share/bash-completion/completions/nuk \
                 share/zsh/vendor-completions/_nuk share/fish/vendor_completions.d/nuk.fish; do
  test -f "$work/prefix/$installed" || { echo "not installed: $installed" >&2; exit 1; }
done
zcat "$work/prefix/share/man/man1/nuk.1.gz" | grep -q "^\.TH NUK 1 .* \"nuk $("$work/prefix/bin/nuk" --version | cut -d' ' -f2)\""
cmake -S "$source/tests/package/consumer" -B "$work/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$link" >/dev/null
cmake --build "$work/consumer" >/dev/null
out="$("$work/consumer/consumer")"
if [ "$out" != "1 https://***@example.com/memory.git" ]; then
  echo "consumer printed: $out" >&2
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
[ "$(dpkg-deb -f "$work"/debs/nuk_*.deb Depends)" = git ]
echo "find_package(qor) and the Debian packages: ok"
