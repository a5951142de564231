# Dependencies of the Windows cross build. The header-only libraries come from
# the build machine's packages, through a directory that holds only them: the
# cross compiler must never see the rest of /usr/include. GoogleTest is built
# from Debian's sources with the cross toolchain.
set(QOR_CROSS_INCLUDE ${CMAKE_BINARY_DIR}/cross-include)
file(MAKE_DIRECTORY ${QOR_CROSS_INCLUDE})
foreach(dir nlohmann date CLI)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/install-deps.sh windows")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${QOR_CROSS_INCLUDE}/${dir} SYMBOLIC)
endforeach()
foreach(target nlohmann_json::nlohmann_json date::date CLI11::CLI11)
  add_library(${target} INTERFACE IMPORTED)
  target_include_directories(${target} SYSTEM INTERFACE ${QOR_CROSS_INCLUDE})
endforeach()

# Every program runs without DLLs beside it. In C++23 mode GCC 12's
# <typeinfo> defines type_info::operator== inline, and so does the static
# libstdc++ of mingw-w64: the two copies are the same function.
add_link_options(-static -Wl,--allow-multiple-definition)
# Unicode Win32 calls, and nothing from windows.h that collides with std.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# Tests run under Wine, with the Linux git behind a git.exe shim on PATH.
find_program(QOR_HOST_GIT git REQUIRED NO_CMAKE_FIND_ROOT_PATH)
set(QOR_WINE_BIN ${CMAKE_BINARY_DIR}/wine-bin)
file(MAKE_DIRECTORY ${QOR_WINE_BIN})
file(CREATE_LINK ${QOR_HOST_GIT} ${QOR_WINE_BIN}/git SYMBOLIC)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/wine/run.sh ${QOR_WINE_BIN})
