# SPDX-License-Identifier: ISC
#
# The distribution's hardening flags for everything this project builds:
# the compiler and linker flags come from dpkg-buildflags (with every
# hardening feature on) where it is installed, so that a packager's
# DEB_*_MAINT_* and DEB_*_APPEND settings still apply; elsewhere the same
# set stands in.  Whatever dpkg-buildflags leaves out of the set (older
# dpkg has no -fcf-protection) is added.  Build paths are mapped out of the
# binaries and their debug data, so that two builds in different folders
# give the same bytes.
#
# Off for the sanitizer and fuzzing builds: _FORTIFY_SOURCE wants an
# optimised build, and the sanitizers replace what it checks.

set(IPRATE_HARDENING_FALLBACK_COMPILE
  -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fcf-protection -Wformat -Werror=format-security)
set(IPRATE_HARDENING_FALLBACK_LINK -Wl,-z,relro -Wl,-z,now)

function(iprate_dpkg_flag var name)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
      ${IPRATE_DPKG_BUILDFLAGS} --get ${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-buildflags --get ${name} failed")
  endif()
  separate_arguments(value UNIX_COMMAND "${value}")
  # The optimisation and debug level are the build type's.
  list(FILTER value EXCLUDE REGEX "^-(O[0-9s]?|g)$")
  set(${var} ${value} PARENT_SCOPE)
endfunction()

function(iprate_harden)
  find_program(IPRATE_DPKG_BUILDFLAGS dpkg-buildflags)
  if(IPRATE_DPKG_BUILDFLAGS)
    iprate_dpkg_flag(cppflags CPPFLAGS)
    iprate_dpkg_flag(cflags CFLAGS)
    iprate_dpkg_flag(cxxflags CXXFLAGS)
    iprate_dpkg_flag(ldflags LDFLAGS)
    set(source "dpkg-buildflags")
  else()
    set(cppflags)
    set(cflags ${IPRATE_HARDENING_FALLBACK_COMPILE})
    set(cxxflags ${IPRATE_HARDENING_FALLBACK_COMPILE})
    set(ldflags ${IPRATE_HARDENING_FALLBACK_LINK})
    set(source "the built-in set")
  endif()
  # The parts of the set that dpkg-buildflags may not give.
  foreach(flag -fstack-protector-strong -fcf-protection)
    foreach(lang c cxx)
      if(NOT flag IN_LIST ${lang}flags)
        list(APPEND ${lang}flags ${flag})
      endif()
    endforeach()
  endforeach()
  # Level 3 also checks calls whose sizes are known only at run time; GCC
  # has it from 12 on.  A level the packager chose stays.
  if(NOT cppflags MATCHES "_FORTIFY_SOURCE" AND NOT cflags MATCHES "_FORTIFY_SOURCE")
    list(APPEND cppflags -D_FORTIFY_SOURCE=2)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND NOT "$ENV{DEB_CPPFLAGS_MAINT_SET}$ENV{DEB_CPPFLAGS_SET}" MATCHES "_FORTIFY_SOURCE")
    list(TRANSFORM cppflags REPLACE "^-D_FORTIFY_SOURCE=2$" "-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=3")
  endif()
  foreach(flag -Wl,-z,relro -Wl,-z,now)
    if(NOT flag IN_LIST ldflags)
      list(APPEND ldflags ${flag})
    endif()
  endforeach()
  # Build paths, mapped to where the sources are relative to the build.
  list(APPEND cppflags -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
    -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)

  add_compile_options(${cppflags} "$<$<COMPILE_LANGUAGE:C>:${cflags}>"
    "$<$<COMPILE_LANGUAGE:CXX>:${cxxflags}>")
  add_link_options(${ldflags})
  set(CMAKE_POSITION_INDEPENDENT_CODE ON PARENT_SCOPE)
  message(STATUS "Hardening flags from ${source}")
endfunction()
