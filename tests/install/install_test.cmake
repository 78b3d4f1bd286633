# Driven by ctest; see CMakeLists.txt beside this file.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()
# Runs a program as a fresh login would: no LD_LIBRARY_PATH, nothing else
# inherited; it finds its libraries through its own run paths or not at all.
function(run_clean)
  execute_process(COMMAND env -i ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err WORKING_DIRECTORY ${WORK})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}) in a clean environment: ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()
function(expect_failure what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    message(FATAL_ERROR "${what}: succeeded, expected a failure: ${ARGN}")
  endif()
  set(last_output "${out}${err}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(installed include/tolva/tolva.h include/tolva/version.h include/zel/runtime.h
    include/tolva/receive.h ${LIBDIR}/pkgconfig/tolva-receive.pc
    ${LIBDIR}/pkgconfig/tolva.pc ${LIBDIR}/cmake/Tolva/TolvaConfig.cmake
    ${LIBDIR}/cmake/Tolva/TolvaConfigVersion.cmake
    ${DOCDIR}/README.md ${DOCDIR}/docs/tools.md ${DOCDIR}/docs/method-guide.md
    ${DOCDIR}/examples/hello.c ${DOCDIR}/examples/receive_method.c
    ${DOCDIR}/examples/raw_method.c)
if(TOOLS)
  list(APPEND installed ${BINDIR}/tolva ${LIBEXECDIR}/tolva/tolva-demo
       ${MANDIR}/man1/tolva.1 ${MANDIR}/man1/tolva-dist-new.1 ${MANDIR}/man1/tolva-status-clean.1
       ${DATADIR}/bash-completion/completions/tolva)
endif()
foreach(f IN LISTS installed)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
# bin/ holds the commands a user runs and nothing else.
file(GLOB programs RELATIVE ${prefix}/${BINDIR} ${prefix}/${BINDIR}/*)
if(TOOLS AND NOT programs STREQUAL "tolva")
  message(FATAL_ERROR "bin/ holds ${programs}, expected tolva alone")
endif()

# ---- the installed programs, clean environment -------------------------------
if(TOOLS)
  run_clean(${prefix}/${BINDIR}/tolva --version)
  if(NOT last_output STREQUAL "tolva ${VERSION}\n")
    message(FATAL_ERROR "tolva --version: '${last_output}', expected 'tolva ${VERSION}'")
  endif()
  # --help leads to the installed documentation, wherever the prefix is.
  run_clean(${prefix}/${BINDIR}/tolva --help)
  file(REAL_PATH ${prefix}/${DOCDIR}/docs real_docs)
  string(FIND "${last_output}" "${real_docs}/tools.md" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "tolva --help does not name ${real_docs}/tools.md:\n${last_output}")
  endif()
  run_clean(${prefix}/${LIBEXECDIR}/tolva/tolva-demo)
endif()
# libtolva finds libzelrt by itself: loaded by a program without run paths.
file(WRITE ${WORK}/load.c [[
#include <dlfcn.h>
#include <stdio.h>
int main(int argc, char **argv) {
  void *lib = argc > 1 ? dlopen(argv[1], RTLD_NOW) : NULL;
  if (lib == NULL) { fprintf(stderr, "%s\n", dlerror()); return 1; }
  const char *(*version)(void) = (const char *(*)(void))dlsym(lib, "tolva_version");
  if (version == NULL) return 1;
  printf("%s\n", version());
  return 0;
}
]])
run(${CC} ${WORK}/load.c -o ${WORK}/load -ldl)
run_clean(${WORK}/load ${prefix}/${LIBDIR}/libtolva.so.0)
if(NOT last_output STREQUAL "${VERSION}\n")
  message(FATAL_ERROR "tolva_version() of the installed library: '${last_output}'")
endif()

# ---- find_package(Tolva), from the installed examples -----------------------
run(${CMAKE_COMMAND} -S ${prefix}/${DOCDIR}/examples -B ${WORK}/examples -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK}/examples)
foreach(example hello_c hello_cpp)
  run_clean(${WORK}/examples/${example})
  message(STATUS "${example}: ${last_output}")
endforeach()

# A 0.x minor release may break the interface: only the same minor fits.
set(PACKAGE_VERSION_COMPATIBLE)
foreach(wanted_compatible "${VERSION};TRUE" "0.0;FALSE" "0.99;FALSE" "1.0;FALSE")
  list(GET wanted_compatible 0 PACKAGE_FIND_VERSION)
  list(GET wanted_compatible 1 expected)
  string(REPLACE "." ";" parts "${PACKAGE_FIND_VERSION}")
  list(GET parts 0 PACKAGE_FIND_VERSION_MAJOR)
  list(GET parts 1 PACKAGE_FIND_VERSION_MINOR)
  set(PACKAGE_FIND_VERSION_RANGE FALSE)
  set(CMAKE_SIZEOF_VOID_P 8)
  include(${prefix}/${LIBDIR}/cmake/Tolva/TolvaConfigVersion.cmake)
  if(NOT PACKAGE_VERSION_COMPATIBLE STREQUAL expected)
    message(FATAL_ERROR "find_package(Tolva ${PACKAGE_FIND_VERSION}) against ${VERSION}: "
                        "compatible ${PACKAGE_VERSION_COMPATIBLE}, expected ${expected}")
  endif()
endforeach()

# The manual pages and the completion are what the installed tool writes.
if(TOOLS)
  foreach(page tolva tolva-depot-add)
    string(REPLACE "-" ";" words "${page}")
    list(POP_FRONT words)
    run_clean(${prefix}/${BINDIR}/tolva help --man ${words})
    file(READ ${prefix}/${MANDIR}/man1/${page}.1 installed_page)
    if(NOT installed_page STREQUAL last_output)
      message(FATAL_ERROR "${MANDIR}/man1/${page}.1 is not what 'tolva help --man ${words}' prints")
    endif()
  endforeach()
  run_clean(${prefix}/${BINDIR}/tolva help --completion)
  file(READ ${prefix}/${DATADIR}/bash-completion/completions/tolva installed_completion)
  if(NOT installed_completion STREQUAL last_output OR NOT last_output MATCHES "complete -o filenames -F _tolva tolva")
    message(FATAL_ERROR "the installed bash completion is not what 'tolva help --completion' prints")
  endif()
endif()

# The README's first program is the installed example, as it stands.
file(READ ${SOURCE_DIR}/README.md readme)
file(READ ${prefix}/${DOCDIR}/examples/hello.c hello)
string(FIND "${readme}" "```c\n${hello}```" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md does not show examples/hello.c as it is installed")
endif()

# ---- pkg-config, and the README's program -------------------------------------
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(pkg-config --cflags --libs tolva)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
set(rpath -Wl,-rpath,${prefix}/${LIBDIR})
run(${CC} -std=c11 -Wall -Wextra -Werror ${SOURCE_DIR}/examples/hello.c ${flags} ${rpath}
    -o ${WORK}/hello_pc)
run_clean(${WORK}/hello_pc)
message(STATUS "hello (pkg-config): ${last_output}")

# The receive library through its own pkg-config file: a run without a
# target is refused, and says so; the signature functions come with it.
file(WRITE ${WORK}/receive.c [[
#include <stdio.h>
#include <tolva/receive.h>
#include <tolva/signature.h>
int main(void) {
  tolva_sig_trust *trust = tolva_sig_trust_new();
  if (trust == NULL || tolva_sig_trust_count(trust) != 0) return 1;
  tolva_sig_trust_free(trust);
  tolva_receive_options *o = tolva_receive_options_new();
  if (tolva_receive_options_set_allow_unsigned(o, 1) != 0) return 1;
  tolva_receive_result *r = tolva_receive_run(o);
  int ok = tolva_receive_result_class(r) == TOLVA_RECEIVE_PERMANENT;
  printf("%s\n", tolva_receive_result_message(r));
  tolva_receive_result_free(r);
  tolva_receive_options_free(o);
  return ok ? 0 : 1;
}
]])
run(pkg-config --cflags --libs tolva-receive)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CC} -std=c11 -Wall -Wextra -Werror ${WORK}/receive.c ${flags} ${rpath} -o ${WORK}/receive_pc)
# The example methods build without a warning, each with its own library.
run(${CC} -std=c11 -Wall -Wextra -Werror ${prefix}/${DOCDIR}/examples/receive_method.c ${flags}
    ${rpath} -o ${WORK}/receive_method_pc)
run(pkg-config --cflags --libs tolva)
string(STRIP "${last_output}" tolva_flags)
separate_arguments(tolva_flags UNIX_COMMAND "${tolva_flags}")
run(${CC} -std=c11 -Wall -Wextra -Werror ${prefix}/${DOCDIR}/examples/raw_method.c ${tolva_flags}
    ${rpath} -o ${WORK}/raw_method_pc)
run_clean(${WORK}/receive_pc)
if(NOT last_output STREQUAL "no target directory given\n")
  message(FATAL_ERROR "the receive library's program printed '${last_output}'")
endif()

# Every complete C program in the README and the API guide compiles without
# a warning and runs.
set(blocks)
foreach(doc README.md docs/api.md)
  file(READ ${SOURCE_DIR}/${doc} text)
  # Semicolons would split the blocks as list items: they travel disguised.
  string(REPLACE ";" "@semicolon@" text "${text}")
  string(REGEX MATCHALL "```c\n[^`]*```" found "${text}")
  list(APPEND blocks ${found})
endforeach()
set(programs 0)
foreach(block IN LISTS blocks)
  if(NOT block MATCHES "int main")
    continue()
  endif()
  string(REGEX REPLACE "^```c\n" "" block "${block}")
  string(REGEX REPLACE "```$" "" block "${block}")
  string(REPLACE "@semicolon@" ";" block "${block}")
  math(EXPR programs "${programs} + 1")
  file(WRITE ${WORK}/readme_${programs}.c "${block}")
  run(${CC} -std=c11 -Wall -Wextra -Werror ${WORK}/readme_${programs}.c ${flags} ${rpath}
      -o ${WORK}/readme_${programs})
  run_clean(${WORK}/readme_${programs})
endforeach()
if(programs LESS 2)
  message(FATAL_ERROR "found ${programs} C programs in README.md and docs/api.md, expected 2")
endif()

# The C++ parts of the headers need C++17: an older standard is told so.
file(WRITE ${WORK}/old.cc "#include <tolva/tolva.h>\nint main() { return 0; }\n")
expect_failure("C++14 caller" ${CXX} -std=c++14 -c ${WORK}/old.cc ${flags} -o ${WORK}/old.o)
if(NOT last_output MATCHES "need C\\+\\+17")
  message(FATAL_ERROR "a C++14 caller gets no clear error:\n${last_output}")
endif()
