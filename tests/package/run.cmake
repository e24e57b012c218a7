# Installs the build into a fresh prefix and builds the C host program against
# it twice: through find_package(tonebeacon) and through pkg-config.
# -DBUILD_DIR=<build tree> -DHOST_DIR=<this folder> -DWORK_DIR=<scratch> -DLIBDIR=<lib dir name>
#  -DC_COMPILER=<cc>
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${shown}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(installed
    include/tonebeacon.h
    ${LIBDIR}/libtonebeacon.so
    ${LIBDIR}/pkgconfig/tonebeacon.pc
    ${LIBDIR}/cmake/tonebeacon/tonebeaconConfig.cmake
    ${LIBDIR}/cmake/tonebeacon/tonebeaconConfigVersion.cmake
    ${LIBDIR}/cmake/tonebeacon/tonebeaconTargets.cmake
    bin/tonebeacon
    share/man/man1/tonebeacon.1
    share/bash-completion/completions/tonebeacon)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

# The manual page holds every command's own section.
file(READ ${prefix}/share/man/man1/tonebeacon.1 manual)
foreach(command encode play check decode listen plot duration devices)
  if(NOT manual MATCHES "\n\\.SS ${command}\n")
    message(FATAL_ERROR "the manual page has no section for ${command}")
  endif()
endforeach()

# Read in any locale: the bands' dash is roff's glyph, no byte was lost to
# "?"; an ENVIRONMENT section; each top-level example a paragraph of its own.
if(manual MATCHES "\\?\\?\\?" OR NOT manual MATCHES "low \\(18\\\\\\(en19\\.7 kHz")
  message(FATAL_ERROR "the manual page does not carry 18\\(en19.7 kHz")
endif()
if(NOT manual MATCHES "\n\\.SH ENVIRONMENT\n\\.TP\n\\.B TONEBEACON_THREADS\n")
  message(FATAL_ERROR "the manual page has no ENVIRONMENT section with TONEBEACON_THREADS")
endif()
if(NOT manual MATCHES "\n\\.SH EXAMPLES\n\\.IP\ntonebeacon encode [^\n]*\n\\.IP\ntonebeacon play ")
  message(FATAL_ERROR "the manual page runs its examples together")
endif()

# The library is found by its SONAME, a link to the versioned file.
run(readelf -d ${prefix}/${LIBDIR}/libtonebeacon.so)
if(NOT run_output MATCHES "Library soname: \\[(libtonebeacon\\.so\\.[0-9]+)\\]")
  message(FATAL_ERROR "no SONAME:\n${run_output}")
endif()
set(soname ${CMAKE_MATCH_1})
if(NOT IS_SYMLINK ${prefix}/${LIBDIR}/${soname})
  message(FATAL_ERROR "${soname} is not installed as a link")
endif()

# The installed command works on its own.
run(${prefix}/bin/tonebeacon duration --bits 20)
if(NOT run_output STREQUAL "0.84\n")
  message(FATAL_ERROR "installed command printed: ${run_output}")
endif()

run(${prefix}/bin/tonebeacon --version)
if(NOT run_output MATCHES "^tonebeacon ([0-9]+\\.[0-9]+\\.[0-9]+)\n$")
  message(FATAL_ERROR "installed command's version: ${run_output}")
endif()
set(command_version ${CMAKE_MATCH_1})

# 1. find_package(tonebeacon)
run(${CMAKE_COMMAND} -S ${HOST_DIR} -B ${WORK_DIR}/cmake-host -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_C_FLAGS=-std=c99\ -Wall\ -Wextra\ -Werror\ -pedantic)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-host)
run(${WORK_DIR}/cmake-host/host ${WORK_DIR}/cmake-host.wav)
message(STATUS "find_package host: ${run_output}")

# 2. pkg-config
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(pkg-config --cflags --libs tonebeacon)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(pkg-config --variable=libdir tonebeacon)
string(STRIP "${run_output}" libdir)
run(${C_COMPILER} -std=c99 -Wall -Wextra -Werror -pedantic ${HOST_DIR}/host.c -o
    ${WORK_DIR}/pkg-config-host ${flags} -Wl,-rpath,${libdir})
run(${WORK_DIR}/pkg-config-host ${WORK_DIR}/pkg-config-host.wav)
message(STATUS "pkg-config host: ${run_output}")
if(NOT run_output MATCHES "^${command_version} ")
  message(FATAL_ERROR "the library says ${run_output}, the command ${command_version}")
endif()
run(pkg-config --modversion tonebeacon)
string(STRIP "${run_output}" pc_version)
if(NOT pc_version STREQUAL command_version)
  message(FATAL_ERROR "pkg-config says ${pc_version}, the command ${command_version}")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
