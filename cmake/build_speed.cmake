# Settings that make the build faster without changing what it builds: the compiler
# cache, a faster linker and one precompiled header of the heavy third-party headers
# per configuration, shared by the layer libraries and the test executables.

# The compiler cache. Precompiled headers are cached only with this sloppiness: the
# consumers' hash holds the .gch itself, whose content depends on the __DATE__ and
# __TIME__ of its own compilation and on the defines it was made with.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
      ${CCACHE_PROGRAM})
endif()

# The linker: lld, else the default. The test executables carry the debug information
# of every layer; ld.bfd spends seconds on each of them. mold is there to be asked for
# (-DQUILLMOTH_LINKER=mold): lld is the one the whole suite is run with.
set(QUILLMOTH_LINKER "auto" CACHE STRING "linker: auto (lld), mold, lld, or default")
if(NOT QUILLMOTH_LINKER STREQUAL "default")
  include(CheckLinkerFlag)
  if(QUILLMOTH_LINKER STREQUAL "auto")
    set(candidates lld)
  else()
    set(candidates ${QUILLMOTH_LINKER})
  endif()
  foreach(ld IN LISTS candidates)
    check_linker_flag(CXX "-fuse-ld=${ld}" QUILLMOTH_HAS_LD_${ld})
    if(QUILLMOTH_HAS_LD_${ld})
      add_link_options(-fuse-ld=${ld})
      message(STATUS "Linking with ${ld}")
      break()
    endif()
  endforeach()
endif()

# Precompiled headers (GCC): Boost.Asio's and OpenSSL's headers take most of the
# front-end time of most files. Loading the header costs about 2 s of CPU a file, so it
# holds what most files include (not Beast's HTTP and WebSocket, used by a handful), and
# layers whose files include none of it opt out (quillmoth_layer NO_PCH). Two headers
# per configuration, made once each: qm_pch for the libraries and programs,
# qm_test_pch (the same plus GoogleTest) for the tests. A target takes one with quillmoth_use_pch(target [TEST]); a source that
# must see its own first include (Asio's and Beast's compiled parts) opts out with the
# source property SKIP_PRECOMPILE_HEADERS. Clang (the fuzzing build) rejects a header
# made with other defines, so it builds without.
# Off by default: measured cold on this tree it saved about 9% of the compile CPU of the
# Asio-heavy files and cost 2 s more in each small one; its forced include of Asio's
# TLS error header also makes targets that do not link qm_net need its symbols, and
# GCC 12 gives false -Warray-bounds in gateway/identity_provider.cpp with it.
option(QUILLMOTH_PCH "precompile the heavy third-party headers (GCC)" OFF)
set(QUILLMOTH_PCH_ON OFF)
if(QUILLMOTH_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(QUILLMOTH_PCH_ON ON)
  # An unusable header (e.g. a target with other flags) costs time, never the build.
  list(APPEND QUILLMOTH_WARNINGS -Wno-error=invalid-pch)
endif()

set(QUILLMOTH_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <functional> <map> <memory> <optional> <span>
  <string> <string_view> <unordered_map> <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/ip/udp.hpp> <boost/asio/post.hpp> <boost/asio/read.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/write.hpp> <boost/asio/ssl/error.hpp> <boost/asio/ssl/stream.hpp>
  <boost/beast/core/flat_buffer.hpp> <boost/beast/core/tcp_stream.hpp>
  <openssl/crypto.h> <openssl/err.h> <openssl/evp.h> <openssl/ssl.h>
  <fmt/format.h>)

# The header is made in a small object library with the same defines as every layer
# that links qm_common (a define the header sees must be the same in its users).
function(quillmoth_pch_targets)
  if(NOT QUILLMOTH_PCH_ON)
    return()
  endif()
  set(stub ${PROJECT_BINARY_DIR}/generated/pch_stub.cpp)
  file(CONFIGURE OUTPUT ${stub} CONTENT "// The translation unit that makes the precompiled header.\n")
  foreach(pch qm_pch qm_test_pch)
    add_library(${pch} OBJECT ${stub})
    target_compile_options(${pch} PRIVATE ${QUILLMOTH_WARNINGS})
    target_link_libraries(${pch} PRIVATE Boost::system ${QUILLMOTH_FMT_LIB} Threads::Threads OpenSSL::SSL)
    target_precompile_headers(${pch} PRIVATE ${QUILLMOTH_PCH_HEADERS})
  endforeach()
  if(TARGET GTest::gtest)
    target_link_libraries(qm_test_pch PRIVATE GTest::gtest GTest::gmock)
    target_precompile_headers(qm_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endfunction()

# target_precompile_headers(REUSE_FROM) for a target that links qm_common.
function(quillmoth_use_pch target)
  cmake_parse_arguments(P "TEST" "" "" ${ARGN})
  if(NOT QUILLMOTH_PCH_ON)
    return()
  endif()
  if(P_TEST)
    set(from qm_test_pch)
  else()
    set(from qm_pch)
  endif()
  if(TARGET ${from})
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()
