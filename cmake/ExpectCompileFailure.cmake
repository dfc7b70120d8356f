# cmake -DCOMPILER=... -DSOURCE=... -DFLAGS="a;b" -DDEFINE=NAME
#       -DEXPECT=REGEX -DCOUNT=N -P ExpectCompileFailure.cmake
#
# Checks a compile-time guarantee: SOURCE compiles cleanly with FLAGS, and
# fails to compile once DEFINE is defined, with COUNT diagnostics that match
# EXPECT (so it fails for that reason, at each of the places meant).
foreach(var COMPILER SOURCE FLAGS DEFINE EXPECT COUNT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "ExpectCompileFailure: ${var} is not set")
  endif()
endforeach()

execute_process(
  COMMAND ${COMPILER} ${FLAGS} -fsyntax-only ${SOURCE}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${SOURCE} should compile as it stands:\n${out}")
endif()

execute_process(
  COMMAND ${COMPILER} ${FLAGS} -D${DEFINE} -fsyntax-only ${SOURCE}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(status EQUAL 0)
  message(FATAL_ERROR "${SOURCE} compiled with ${DEFINE}; it must not")
endif()
string(REGEX MATCHALL "${EXPECT}" matches "${out}")
list(LENGTH matches found)
if(NOT found EQUAL COUNT)
  message(FATAL_ERROR
    "${SOURCE} with ${DEFINE}: ${found} diagnostics match '${EXPECT}', "
    "expected ${COUNT}:\n${out}")
endif()
message(STATUS "${SOURCE}: fails with ${DEFINE} as expected (${found} x '${EXPECT}')")
