# Cross build for the device's C library: 32-bit little-endian MIPS with musl.
# Debian's mipsel-linux-gnu compiler is pointed at musl by the wrappers in
# cmake/musl/ (headers, start files, loader, search paths); musl, SQLite and
# libubox for it live in build/sysroot-mipsel-musl (scripts/setup.sh
# mipsel-musl). Target programs run under qemu-mipsel with musl's loader.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-musl)

set(CMAKE_C_COMPILER "${CMAKE_CURRENT_LIST_DIR}/musl/mipsel-musl-gcc")
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/musl/mipsel-musl-g++")
# The wrappers' names carry no binutils prefix: name the cross binutils.
foreach(tool ar ranlib strip nm objcopy objdump readelf)
  string(TOUPPER "${tool}" var)
  set(CMAKE_${var} mipsel-linux-gnu-${tool})
endforeach()

get_filename_component(JX_MUSL_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/sysroot-mipsel-musl" ABSOLUTE)

set(CMAKE_FIND_ROOT_PATH "${JX_MUSL_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The shipped file carries no build-tree path: a device finds its libraries
# on its own library path, and so do the programs run under qemu.
set(CMAKE_SKIP_RPATH ON CACHE BOOL "No build-tree path in the files built")

# musl's loader is found under qemu's -L; SQLite and libubox are in the
# sysroot's usr/lib, as in a device SDK's staging folder.
set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-mipsel -L "${JX_MUSL_SYSROOT}" -E "LD_LIBRARY_PATH=${JX_MUSL_SYSROOT}/usr/lib")

# The plugin as small as the device's flash wants it (cmake/JxDeviceSize.cmake).
set(JX_DEVICE_SIZE ON CACHE BOOL "Leave the .pdr section and unused code and data out of the plugin (MIPS)")
set(JX_DEVICE_MIPS16 ON CACHE BOOL "Compile the plugin's cold code as MIPS16e (the device's CPU must implement it)")
