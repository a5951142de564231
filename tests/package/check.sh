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
cmake -S "$source/tests/package/consumer" -B "$work/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$link" >/dev/null
cmake --build "$work/consumer" >/dev/null
out="$("$work/consumer/consumer")"
if [ "$out" != "1 https://***@example.com/memory.git" ]; then
  echo "consumer printed: $out" >&2
  exit 1
fi

cpack --config "$build/CPackConfig.cmake" -B "$work/debs" >/dev/null
dpkg-deb -c "$work"/debs/nuk_*.deb | grep -q '/usr/bin/nuk$'
dpkg-deb -c "$work"/debs/libqor-dev_*.deb | grep -q '/cmake/qor/qorConfig.cmake$'
dpkg-deb -c "$work"/debs/libqor-dev_*.deb | grep -q '/include/qor/tracked/tracked.hpp$'
dpkg-deb -f "$work"/debs/nuk_*.deb Depends | grep -q '^git$'
echo "find_package(qor) and the Debian packages: ok"
