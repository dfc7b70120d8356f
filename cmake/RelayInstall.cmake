# Installs the libraries, their headers, a CMake package
# (find_package(relay_configuration CONFIG)) and a pkg-config file.
#
# Nothing installed has a name that another package could also use: the
# sibling libraries' files carry the project's name
# (librelay_configuration_common.so.1, not libcommon.so.1; the CMake targets
# keep their names), and the headers go under include/relay_configuration/,
# which the CMake package and the pkg-config file name as the include root,
# so a program still includes "platform/common/..." and "relay/...".
include(CMakePackageConfigHelpers)

get_property(relay_libs GLOBAL PROPERTY RELAY_INSTALLED_LIBRARIES)
set(RELAY_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/relay_configuration)

# Installed files find this project's libraries wherever the prefix is, with
# no LD_LIBRARY_PATH: the tool looks in the library directory relative to its
# own, and each library that links a sibling looks beside itself (a RUNPATH
# applies only to the file that carries it, so each one needs its own).  A
# system package, whose libraries lie where the loader looks anyway, builds
# with CMAKE_SKIP_INSTALL_RPATH=ON.
file(RELATIVE_PATH relay_bin_to_lib
     "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
if(relay_bin_to_lib STREQUAL "")
  set(relay_tool_rpath "$ORIGIN")
else()
  set(relay_tool_rpath "$ORIGIN/${relay_bin_to_lib}")
endif()
foreach(lib IN LISTS relay_libs)
  get_target_property(links ${lib} LINK_LIBRARIES)
  foreach(link IN LISTS links)
    if(link IN_LIST relay_libs)
      set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
      break()
    endif()
  endforeach()
endforeach()
if(TARGET relay-config)
  set_target_properties(relay-config PROPERTIES
    INSTALL_RPATH "${relay_tool_rpath}")
endif()
install(TARGETS ${relay_libs}
  EXPORT relay_configurationTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  FILE_SET HEADERS DESTINATION ${RELAY_INSTALL_INCLUDEDIR})

set(relay_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/relay_configuration)
install(EXPORT relay_configurationTargets
  NAMESPACE relay_configuration::
  DESTINATION ${relay_cmake_dir})

configure_package_config_file(
  cmake/relay_configurationConfig.cmake.in
  ${PROJECT_BINARY_DIR}/relay_configurationConfig.cmake
  INSTALL_DESTINATION ${relay_cmake_dir})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/relay_configurationConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/relay_configurationConfig.cmake
  ${PROJECT_BINARY_DIR}/relay_configurationConfigVersion.cmake
  DESTINATION ${relay_cmake_dir})

# The pkg-config file finds its prefix from where it lies, so an installed
# tree can be moved (or installed with `cmake --install --prefix`).  It links
# the libraries in the reverse of the order they were added in, each before
# those it links.
file(RELATIVE_PATH RELAY_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
set(RELAY_PC_LIBS "")
foreach(lib IN LISTS relay_libs)
  if(lib STREQUAL "relay_etcd_source_lib")
    continue()  # its own file below
  endif()
  get_target_property(file_name ${lib} OUTPUT_NAME)
  if(NOT file_name)
    set(file_name ${lib})
  endif()
  string(PREPEND RELAY_PC_LIBS "-l${file_name} ")
endforeach()
configure_file(cmake/relay_configuration.pc.in
  ${PROJECT_BINARY_DIR}/relay_configuration.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/relay_configuration.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# The etcd source has a file of its own, which requires the core's.
configure_file(cmake/relay_etcd_source.pc.in
  ${PROJECT_BINARY_DIR}/relay_etcd_source.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/relay_etcd_source.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
