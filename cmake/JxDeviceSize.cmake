# The plugin's size on a MIPS device's flash, without a change to the code
# that runs per record:
#   JX_DEVICE_SIZE    no .pdr section (procedure descriptors for a
#                     debugger, which strip keeps), no unused code or data,
#                     no padding before the data segment, no .comment, no
#                     build-id note, no sections for the static linker
#                     alone, no lazy-binding stubs and no start files;
#   JX_DEVICE_MIPS16  the code that runs at set-up, once per call or on rare
#                     paths compiled as MIPS16e, a third smaller, and
#                     optimized across its files at the link; the
#                     device's CPU must implement MIPS16e ("ASEs: MIPS16" in
#                     readelf -A of the file, "mips16" in /proc/cpuinfo).
# cmake/toolchain-mipsel-musl.cmake turns both on.
option(JX_DEVICE_SIZE "Leave the .pdr section and unused code and data out of the plugin (MIPS)" OFF)
option(JX_DEVICE_MIPS16 "Compile the plugin's cold code as MIPS16e (the device's CPU must implement it)" OFF)

include(CheckCXXCompilerFlag)

# jx_device_size(TARGETS plugin... OBJECTS objlib... COLD_OBJECTS objlib...
#                COLD_SOURCES source... SIZE_SOURCES source...)
# Applies the options to the plugin TARGETS and to the object libraries
# linked into them: OBJECTS hold code of the record path, COLD_OBJECTS none;
# COLD_SOURCES are the TARGETS' own sources that do not run per record, in
# the calling directory, and SIZE_SOURCES sources that JX_DEVICE_SIZE adds
# to them. An OBJECTS entry that is no object library (the system libubox)
# is passed over.
function(jx_device_size)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "TARGETS;OBJECTS;COLD_OBJECTS;COLD_SOURCES;SIZE_SOURCES")
  set(all ${arg_TARGETS} ${arg_COLD_OBJECTS})
  foreach(t IN LISTS arg_OBJECTS)
    get_target_property(type ${t} TYPE)
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(type STREQUAL "OBJECT_LIBRARY" AND NOT aliased)
      list(APPEND all ${t})
    endif()
  endforeach()

  # Code generation's share of JX_DEVICE_SIZE, for the compiles and for the
  # link's own code generation (JX_DEVICE_MIPS16).
  set(size_flags "")
  if(JX_DEVICE_SIZE)
    jx_require_flag("-Wa,-mno-pdr" JX_DEVICE_SIZE "a MIPS assembler")
    # No .comment section naming the compiler either.
    set(size_flags -Wa,-mno-pdr -ffunction-sections -fdata-sections -fno-ident)
    foreach(t IN LISTS all)
      target_compile_options(${t} PRIVATE ${size_flags})
    endforeach()
    # The data segment right after the code in the file: with MIPS's 4 KiB
    # common page, ld may start it on a page of its own to save a page of
    # memory, at the cost of up to 4 KiB of zeros in the file.
    # No start files (crti, crtbeginS, crtendS, crtn): the loader runs the
    # plugin's constructor from .init_array itself, and what they add is
    # for code the plugin has none of: destructors of static objects run
    # through __cxa_finalize (with none, __dso_handle stays undefined and
    # a new one fails the link), transactional-memory clones, and
    # exception frames registered by hand. About 850 bytes.
    # No build-id note: nothing on the device reads it, and with its program
    # and section headers it takes 124 bytes.
    # No .gnu.attributes or .mdebug.abi32, which strip keeps: the objects'
    # floating-point ABI and an empty marker of the o32 ABI, both for the
    # static linker (the loader reads .MIPS.abiflags).
    # No lazy-binding stubs, which musl never runs: SIZE_SOURCES names the
    # functions of other libraries by their addresses too.
    foreach(t IN LISTS arg_TARGETS)
      target_sources(${t} PRIVATE ${arg_SIZE_SOURCES})
      target_link_options(${t} PRIVATE "LINKER:--gc-sections" "LINKER:-z,common-page-size=65536" -nostartfiles
                          "LINKER:--build-id=none")
      add_custom_command(TARGET ${t} POST_BUILD
        COMMAND "${CMAKE_OBJCOPY}" --remove-section=.gnu.attributes --remove-section=.mdebug.abi32
                "$<TARGET_FILE:${t}>"
        VERBATIM)
    endforeach()
  endif()

  if(JX_DEVICE_MIPS16)
    jx_require_flag("-mips16" JX_DEVICE_MIPS16 "a MIPS compiler that makes MIPS16e position-independent code (o32)")
    # Code of either ISA calls the other only by jumps that switch mode.
    foreach(t IN LISTS all)
      target_compile_options(${t} PRIVATE -minterlink-mips16)
    endforeach()
    # The cold code is also optimized as a whole at the link (a call
    # between its files then needs no GOT entry, and small functions are
    # inlined across them); the record path's objects are left out, so
    # that the link's -mips16 does not reach them. Fat objects, for other
    # links of the object libraries.
    set(cold -mips16 -flto -ffat-lto-objects)
    foreach(t IN LISTS arg_COLD_OBJECTS)
      target_compile_options(${t} PRIVATE ${cold})
    endforeach()
    set_source_files_properties(${arg_COLD_SOURCES} PROPERTIES COMPILE_OPTIONS "${cold}")
    foreach(t IN LISTS arg_TARGETS)
      target_link_options(${t} PRIVATE -flto -mips16 -minterlink-mips16 ${size_flags})
    endforeach()
  endif()
endfunction()

# Stops the configuration when the compiler, building position-independent
# code, refuses FLAG, which OPTION needs.
function(jx_require_flag flag option what)
  string(MAKE_C_IDENTIFIER "JX_HAS${flag}" var)
  set(CMAKE_REQUIRED_FLAGS -fPIC)
  check_cxx_compiler_flag("${flag}" ${var})
  if(NOT ${var})
    message(FATAL_ERROR "${option}=ON needs ${what}; ${CMAKE_CXX_COMPILER} refuses ${flag}")
  endif()
endfunction()
