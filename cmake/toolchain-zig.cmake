# Cross build with zig cc / zig c++ for one zig target:
#   -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-zig.cmake
#   -DPQ_ZIG_TARGET=x86_64-linux-musl | aarch64-linux-musl | x86_64-macos.11.0 | aarch64-macos.11.0
#   -DPQ_ZIG_HOME=<build>/zig            (scripts/release/zig.sh <build> <target> makes it)
#   -DPQ_DEPS_PREFIX=<build>/deps/<target> (scripts/release/build-deps.sh fills it)
# Libraries and headers are looked up only in PQ_DEPS_PREFIX (and zig's own
# C library), never in the build machine's /usr.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PQ_ZIG_TARGET PQ_ZIG_HOME PQ_DEPS_PREFIX)
foreach(var PQ_ZIG_TARGET PQ_ZIG_HOME)
  if(NOT ${var})
    message(FATAL_ERROR "toolchain-zig.cmake needs -D${var}=...")
  endif()
endforeach()

set(_pq_wrap "${PQ_ZIG_HOME}/wrap/${PQ_ZIG_TARGET}")
if(NOT EXISTS "${_pq_wrap}/c++")
  message(FATAL_ERROR "No zig wrappers in ${_pq_wrap}: run scripts/release/zig.sh <build> ${PQ_ZIG_TARGET}")
endif()

if(PQ_ZIG_TARGET MATCHES "^([a-z0-9_]+)-linux")
  set(CMAKE_SYSTEM_NAME Linux)
elseif(PQ_ZIG_TARGET MATCHES "^([a-z0-9_]+)-macos")
  set(CMAKE_SYSTEM_NAME Darwin)
  # The minimum version is part of the target (macos.11.0); CMake must not
  # add a second one from the build machine's idea of a deployment target.
  set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)
  set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
else()
  message(FATAL_ERROR "Unknown zig target ${PQ_ZIG_TARGET}")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${CMAKE_MATCH_1})
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64" AND CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
endif()

set(CMAKE_C_COMPILER "${_pq_wrap}/cc")
set(CMAKE_CXX_COMPILER "${_pq_wrap}/c++")
set(CMAKE_AR "${_pq_wrap}/ar" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${_pq_wrap}/ranlib" CACHE FILEPATH "" FORCE)

if(PQ_DEPS_PREFIX)
  set(CMAKE_FIND_ROOT_PATH "${PQ_DEPS_PREFIX}")
  set(ENV{PKG_CONFIG_LIBDIR} "${PQ_DEPS_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ARM64 Linux programs made at build time run under qemu-user.
if(PQ_ZIG_TARGET MATCHES "^aarch64-linux")
  find_program(PQ_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
  if(PQ_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${PQ_QEMU_AARCH64})
  endif()
endif()
