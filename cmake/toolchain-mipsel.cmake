# Cross build for the device: 32-bit little-endian MIPS, Debian's cross
# toolchain, SQLite for mipsel unpacked into a sysroot folder of the build
# tree (see scripts/setup.sh). Target binaries run under qemu-mipsel, so ctest
# and GoogleTest discovery work as they do natively.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

if(DEFINED ENV{JX_MIPSEL_SYSROOT})
  set(JX_MIPSEL_SYSROOT "$ENV{JX_MIPSEL_SYSROOT}")
else()
  get_filename_component(JX_MIPSEL_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/sysroot-mipsel" ABSOLUTE)
endif()
set(JX_MIPSEL_LIBDIR "${JX_MIPSEL_SYSROOT}/usr/lib/mipsel-linux-gnu")

set(CMAKE_FIND_ROOT_PATH "${JX_MIPSEL_SYSROOT}" /usr/mipsel-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libsqlite3.so.0 is a dependency of the plugin that executables link.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${JX_MIPSEL_LIBDIR}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${JX_MIPSEL_LIBDIR}")

# Only the cross toolchain's own C library: mixing its loader with another
# build's libc.so.6 makes forked children crash.
set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-mipsel -L /usr/mipsel-linux-gnu
    -E "LD_LIBRARY_PATH=/usr/mipsel-linux-gnu/lib:${JX_MIPSEL_LIBDIR}")
