# The Windows build's dependencies. Debian ships no MinGW builds of OpenSSL, libcurl or zlib, and
# none are needed: the system's CNG and WinHTTP fill those seams. The header-only libraries come
# from the same Debian headers as the Linux build, reached through a directory that holds links
# to them only, so that no other Linux header can shadow a MinGW one. GoogleTest is built from
# Debian's sources.
set(RELAY_HOST_INCLUDE_DIR /usr/include CACHE PATH "Where the Debian header-only libraries are")
set(RELAY_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources to build")

set(deps ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${deps})
foreach(entry asio asio.hpp fmt nlohmann)
  if(NOT EXISTS ${RELAY_HOST_INCLUDE_DIR}/${entry})
    message(FATAL_ERROR "${RELAY_HOST_INCLUDE_DIR}/${entry} is missing (libasio-dev, libfmt-dev, "
                        "nlohmann-json3-dev)")
  endif()
  file(CREATE_LINK ${RELAY_HOST_INCLUDE_DIR}/${entry} ${deps}/${entry} SYMBOLIC)
endforeach()
set(ASIO_INCLUDE_DIR ${deps})

add_library(fmt_header_only INTERFACE)
target_include_directories(fmt_header_only SYSTEM INTERFACE ${deps})
target_compile_definitions(fmt_header_only INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS fmt_header_only)

add_library(nlohmann_json_headers INTERFACE)
target_include_directories(nlohmann_json_headers SYSTEM INTERFACE ${deps})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json_headers)

# Windows 10 / Server 2016 and later; no min/max macros from windows.h; and the POSIX names of
# the C library's thread-safe time functions (localtime_r, gmtime_r), which MinGW-w64 maps to
# localtime_s and gmtime_s.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN
                        _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
# Single files that need nothing beside the system's own DLLs.
add_link_options(-static -static-libgcc -static-libstdc++)

set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
add_subdirectory(${RELAY_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
