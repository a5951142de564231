#!/usr/bin/env bash
# Installs the Debian packages a job needs, and only those that are missing.
# Usage: install-deps.sh [GROUP...]
#   build  the library, nuk and the checks (the README's main command)
#   test   build, plus what the tests and benchmarks use
#   lint   build, plus cppcheck and clang-tidy (scripts/lint.sh)
#   fuzz   clang with libc++ and libFuzzer (fuzz/run.sh)
#   windows  the mingw-w64 cross build and Wine to run its tests (scripts/test-windows.sh)
set -euo pipefail

groups=("$@")
((${#groups[@]})) || groups=(build)

build=(g++ cmake ninja-build pkg-config git
       libgtest-dev libgmock-dev nlohmann-json3-dev libhowardhinnant-date-dev libcli11-dev)
clang=(clang-16 libc++-16-dev libc++abi-16-dev)

packages=()
for group in "${groups[@]}"; do
  case "$group" in
    build) packages+=("${build[@]}") ;;
    test) packages+=("${build[@]}" libbenchmark-dev python3 dpkg-dev lighttpd lintian openssh-server openssh-client strace
                  libfuse3-dev fuse3) ;;
    lint) packages+=("${build[@]}" "${clang[@]}" clang-tidy-16 cppcheck) ;;
    fuzz) packages+=(cmake ninja-build nlohmann-json3-dev libhowardhinnant-date-dev "${clang[@]}" libclang-rt-16-dev) ;;
    # The cross build takes the header-only libraries and GoogleTest's
    # sources from the build machine's packages.
    windows) packages+=(cmake ninja-build git python3 util-linux g++-mingw-w64-x86-64-posix wine64
                        nlohmann-json3-dev libhowardhinnant-date-dev libcli11-dev googletest) ;;
    *) echo "install-deps.sh: unknown group '$group' (expected build, test, lint, fuzz or windows)" >&2; exit 2 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
