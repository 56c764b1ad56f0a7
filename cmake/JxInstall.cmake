# What cmake --install puts where. Three components:
#   plugin  jx_input_opcua.so, in JX_PLUGIN_INSTALL_DIR (default: lib/)
#   tools   jx-host and opcua-sim, in bin/; their man pages in share/man/man1
#           (made from their --help by help2man); in share/jx-host/ the
#           examples of running jx-host as a service (a systemd unit, a procd
#           init script, a logrotate file) and of a senders' config file
#   dev     for plugin authors: the public headers, the host stand-in library
#           (libjx_host.so, jx_host.h), our blob layer when the build uses it
#           (libjx_ubox.a, include/jx_ubox/libubox/), a pkg-config file for
#           each library and the CMake package jx_input_opcua
# cmake --install BUILD --strip gives the files to ship.
include(CMakePackageConfigHelpers)

set(JX_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/jx_input_opcua")
set(JX_PKGCONFIG_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

set_target_properties(jx_input_opcua PROPERTIES EXPORT_NAME input_opcua)
install(TARGETS jx_input_opcua EXPORT jx_input_opcua
  LIBRARY DESTINATION "${JX_PLUGIN_INSTALL_DIR}" COMPONENT plugin)
install(FILES include/jx_plugin.h include/jx_helpers.h
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT dev)

if(TARGET jx_host_shared)
  install(TARGETS jx_host_shared EXPORT jx_input_opcua
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev)
  install(FILES host/jx_host.h DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT dev)
endif()

foreach(tool jx-host opcua-sim)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT tools)
  endif()
endforeach()

# Man pages, made from the tools' own --help by help2man, so that the two
# never differ: jx-host(1), a page per command (jx-host-run(1), ...) and
# opcua-sim(1). A cross build runs the tools under its emulator.
find_program(JX_HELP2MAN help2man)
if(TARGET jx-host AND TARGET opcua-sim AND JX_HELP2MAN)
  set(man_dir "${PROJECT_BINARY_DIR}/man")
  string(JOIN " " emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  file(WRITE "${man_dir}/see-also.h2m" "[SEE ALSO]\n.BR jx-host (1),\n.BR jx-host-run (1),\n"
    ".BR jx-host-senders (1),\n.BR jx-host-describe (1),\n.BR opcua-sim (1)\n")
  foreach(tool jx-host opcua-sim)
    file(GENERATE OUTPUT "${man_dir}/run-${tool}" CONTENT "#!/bin/sh\nexec ${emulator} '$<TARGET_FILE:${tool}>' \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
  set(pages "")
  # page;tool;help option;NAME line
  foreach(page "jx-host;jx-host;--help;host stand-in for input plugins and forwarder of their records"
               "jx-host-run;jx-host;run --help;run senders: collect from the plugin and deliver what it hands over"
               "jx-host-senders;jx-host;senders --help;show each sender's progress in a database, or set one's"
               "jx-host-describe;jx-host;describe --help;print a plugin's descriptor"
               "opcua-sim;opcua-sim;--help;write OPC UA value-group records, as the OPC UA client service does")
    list(GET page 0 name)
    list(GET page 1 tool)
    list(GET page 2 help)
    list(GET page 3 what)
    add_custom_command(OUTPUT "${man_dir}/${name}.1"
      COMMAND "${JX_HELP2MAN}" --no-info --no-discard-stderr "--help-option=${help}"
        "--version-string=${name} ${PROJECT_VERSION}" "--name=${what}" "--include=${man_dir}/see-also.h2m"
        "--output=${man_dir}/${name}.1" "${man_dir}/run-${tool}"
      DEPENDS ${tool} "${man_dir}/see-also.h2m"
      COMMENT "Man page ${name}(1) from ${tool} ${help}" VERBATIM)
    list(APPEND pages "${man_dir}/${name}.1")
  endforeach()
  add_custom_target(jx_man_pages ALL DEPENDS ${pages})
  install(FILES ${pages} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT tools)
elseif(TARGET jx-host)
  message(STATUS "help2man not found: no man pages (Debian package help2man)")
endif()

# jx-host as a service: the examples, with the installed jx-host's path.
if(TARGET jx-host)
  set(JX_SERVICE_INSTALL_DIR "${CMAKE_INSTALL_DATADIR}/jx-host")
  install(FILES tools/jx-host/jx-host.logrotate tools/jx-host/senders.example.json
    DESTINATION "${JX_SERVICE_INSTALL_DIR}" COMPONENT tools)
  # example;how it is installed (the init script is run)
  foreach(example "jx-host.service;FILES" "jx-host.init;PROGRAMS")
    list(GET example 0 name)
    list(GET example 1 kind)
    install(CODE "set(JX_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
      configure_file(\"${PROJECT_SOURCE_DIR}/tools/jx-host/${name}.in\" \"${PROJECT_BINARY_DIR}/package/${name}\" @ONLY)"
      COMPONENT tools)
    install(${kind} "${PROJECT_BINARY_DIR}/package/${name}" DESTINATION "${JX_SERVICE_INSTALL_DIR}" COMPONENT tools)
  endforeach()
endif()

# Our blob layer, for plugins built without a device SDK: the plugin's own
# copy (position independent, symbols hidden), so that a plugin linking it
# never interposes the daemon's libubox. Its headers sit in a folder of their
# own, where they cannot shadow a real libubox's. A build against the system
# libubox installs none of it: plugins use that libubox.
if(NOT JX_UBOX_IS_SYSTEM)
  add_library(jx_ubox_static STATIC $<TARGET_OBJECTS:jx_ubox_plugin>)
  set_target_properties(jx_ubox_static PROPERTIES OUTPUT_NAME jx_ubox EXPORT_NAME ubox)
  target_include_directories(jx_ubox_static INTERFACE
    "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/ubox>"
    "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/jx_ubox>")
  install(TARGETS jx_ubox_static EXPORT jx_input_opcua
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev)
  install(FILES ubox/libubox/blob.h ubox/libubox/blobmsg.h ubox/libubox/utils.h
    DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/jx_ubox/libubox" COMPONENT dev)
endif()

# The CMake package: targets jx::input_opcua, jx::host, jx::ubox.
install(EXPORT jx_input_opcua NAMESPACE jx:: FILE jx_input_opcuaTargets.cmake
  DESTINATION "${JX_CMAKE_INSTALL_DIR}" COMPONENT dev)
if(JX_UBOX_IS_SYSTEM)
  set(JX_PACKAGE_UBOX_IS_SYSTEM ON)
  get_filename_component(JX_UBOX_LIBRARY_DIR "${JX_UBOX_LIBRARY}" DIRECTORY)
else()
  set(JX_PACKAGE_UBOX_IS_SYSTEM OFF)
endif()
configure_package_config_file(cmake/jx_input_opcuaConfig.cmake.in
  "${PROJECT_BINARY_DIR}/package/jx_input_opcuaConfig.cmake"
  INSTALL_DESTINATION "${JX_CMAKE_INSTALL_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/package/jx_input_opcuaConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/package/jx_input_opcuaConfig.cmake"
              "${PROJECT_BINARY_DIR}/package/jx_input_opcuaConfigVersion.cmake"
  DESTINATION "${JX_CMAKE_INSTALL_DIR}" COMPONENT dev)

# pkg-config files. Folders are written relative to ${prefix} where they are
# relative, and the prefix is the one of the install itself (cmake --install
# --prefix), so they are made at install time.
function(jx_pc_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
jx_pc_dir(JX_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
jx_pc_dir(JX_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
jx_pc_dir(JX_PC_PLUGINDIR "${JX_PLUGIN_INSTALL_DIR}")
set(JX_PC_PREFIX "@JX_PC_PREFIX@")  # filled in at install time
set(pc_files jx_input_opcua)
if(TARGET jx_host_shared)
  list(APPEND pc_files jx_host)
endif()
if(NOT JX_UBOX_IS_SYSTEM)
  list(APPEND pc_files jx_ubox)
endif()
foreach(pc ${pc_files})
  configure_file("cmake/${pc}.pc.in" "${PROJECT_BINARY_DIR}/package/${pc}.pc.in" @ONLY)
  install(CODE "set(JX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/package/${pc}.pc.in\" \"${PROJECT_BINARY_DIR}/package/${pc}.pc\" @ONLY)"
    COMPONENT dev)
  install(FILES "${PROJECT_BINARY_DIR}/package/${pc}.pc" DESTINATION "${JX_PKGCONFIG_INSTALL_DIR}" COMPONENT dev)
endforeach()
