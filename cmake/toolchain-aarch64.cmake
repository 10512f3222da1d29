# Cross build for Linux ARM64 with Debian's cross compiler and the :arm64
# multiarch packages (libraries in /usr/lib/aarch64-linux-gnu).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Never pick up a library of the build machine's own architecture.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
# Runs the test-address program and generators under qemu-user if needed.
find_program(PQ_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(PQ_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PQ_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
endif()
