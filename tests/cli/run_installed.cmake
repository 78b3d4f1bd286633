# Installs the build into a scratch prefix and runs the checks on the
# installed tolva, which finds its libraries through its run paths.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed (${rc}): ${err}")
endif()
if(NOT EXISTS ${PREFIX}/bin/tolva)
  message(FATAL_ERROR "not installed: bin/tolva")
endif()
# The installed tool finds its libraries through its run paths alone.
unset(ENV{LD_LIBRARY_PATH})
execute_process(COMMAND ${BASH} ${SCRIPT} ${PREFIX}/bin/tolva ${WORK} ${FIXTURE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "checks of the installed tolva failed")
endif()
