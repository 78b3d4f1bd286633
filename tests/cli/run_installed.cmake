# Installs the build into a scratch prefix and runs the checks on the
# installed tolva, which finds the libraries through LD_LIBRARY_PATH only.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed (${rc}): ${err}")
endif()
if(NOT EXISTS ${PREFIX}/bin/tolva)
  message(FATAL_ERROR "not installed: bin/tolva")
endif()
file(GLOB libdirs ${PREFIX}/lib ${PREFIX}/lib64 ${PREFIX}/lib/*-linux-gnu)
string(REPLACE ";" ":" libpath "${libdirs}")
set(ENV{LD_LIBRARY_PATH} "${libpath}")
execute_process(COMMAND ${BASH} ${SCRIPT} ${PREFIX}/bin/tolva ${WORK} ${FIXTURE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "checks of the installed tolva failed")
endif()
