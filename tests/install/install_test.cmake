# Driven by ctest; see CMakeLists.txt beside this file.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(f include/tolva/tolva.h include/zel/runtime.h lib/pkgconfig/tolva.pc
          lib/cmake/Tolva/TolvaConfig.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# find_package(Tolva)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${WORK}/examples -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK}/examples)
set(ENV{LD_LIBRARY_PATH} ${prefix}/lib)
run(${WORK}/examples/hello_c)
message(STATUS "hello_c: ${last_output}")
run(${WORK}/examples/hello_cpp)
message(STATUS "hello_cpp: ${last_output}")

# pkg-config
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
run(pkg-config --cflags --libs tolva)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CC} -std=c11 -Wall -Werror ${SOURCE_DIR}/examples/hello.c ${flags} -o ${WORK}/hello_pc)
run(${WORK}/hello_pc)
message(STATUS "hello (pkg-config): ${last_output}")
