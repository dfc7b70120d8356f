# relay_add_library(NAME [OUTPUT_NAME FILE_NAME] SOURCES ... HEADERS ...): a
# shared library with hidden visibility, an SONAME, the source root as include
# root and its public headers installed under the same relative paths.  Its
# file is libFILE_NAME.so (default libNAME.so).
function(relay_add_library name)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME" "SOURCES;HEADERS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  if(ARG_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
  endif()
  add_library(relay_configuration::${name} ALIAS ${name})
  target_sources(${name} PUBLIC FILE_SET HEADERS
                 BASE_DIRS "${PROJECT_SOURCE_DIR}" FILES ${ARG_HEADERS})
  set_target_properties(${name} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    EXPORT_NAME ${name})
  set_property(GLOBAL APPEND PROPERTY RELAY_INSTALLED_LIBRARIES ${name})
endfunction()

# relay_add_test(NAME SOURCES ... LIBS ...): a GoogleTest executable whose
# tests are registered with CTest one by one.
function(relay_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock
                        GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# relay_add_compile_check(NAME SOURCE FILE COMPILER PATH FLAGS ... DEFINE NAME
#                         EXPECT REGEX COUNT N): a test that FILE compiles
# cleanly with FLAGS and fails to once DEFINE is defined, with N diagnostics
# matching REGEX (cmake/ExpectCompileFailure.cmake).  The source root is on
# the include path.
function(relay_add_compile_check name)
  cmake_parse_arguments(ARG "" "SOURCE;COMPILER;DEFINE;EXPECT;COUNT" "FLAGS"
                        ${ARGN})
  list(APPEND ARG_FLAGS "-I${PROJECT_SOURCE_DIR}")
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND}
      -DCOMPILER=${ARG_COMPILER} "-DFLAGS=${ARG_FLAGS}"
      -DSOURCE=${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SOURCE}
      -DDEFINE=${ARG_DEFINE} "-DEXPECT=${ARG_EXPECT}" -DCOUNT=${ARG_COUNT}
      -P ${PROJECT_SOURCE_DIR}/cmake/ExpectCompileFailure.cmake)
  set_tests_properties(${name} PROPERTIES TIMEOUT 120)
endfunction()
