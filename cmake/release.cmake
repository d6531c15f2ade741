# The release build: one static, hardened executable that needs nothing but the kernel
# (CMakePresets.json: release-x86_64, release-aarch64; scripts/release). Included before
# the libraries are looked up, so that find_package and find_library pick static archives.
#
# What each library becomes in it:
# - OpenSSL, Boost (system, url), jemalloc, the multi-buffer library: their static
#   archives (Debian ships them);
# - fmt and toml++, which Debian ships as shared libraries only: their header-only modes;
# - glibc: linked statically; name resolution uses its built-in "files" and "dns"
#   services (/etc/hosts, /etc/resolv.conf), which load no shared object.
option(QUILLMOTH_STATIC "link one static, hardened executable (release builds)" OFF)

# The target named by --version: the processor and the system, e.g. linux-x86_64.
string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" QUILLMOTH_TARGET)
# The commit the executable is built from; a release names it beside the version.
set(QUILLMOTH_COMMIT "" CACHE STRING "commit named by --version (default: git's HEAD when configuring)")
if(NOT QUILLMOTH_COMMIT)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE qm_commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  set(QUILLMOTH_COMMIT_TEXT "${qm_commit}")
else()
  set(QUILLMOTH_COMMIT_TEXT "${QUILLMOTH_COMMIT}")
endif()
if(NOT QUILLMOTH_COMMIT_TEXT)
  set(QUILLMOTH_COMMIT_TEXT "unknown")
endif()

if(NOT QUILLMOTH_STATIC)
  # The header-only modes are for the static build; elsewhere the shared libraries.
  macro(quillmoth_header_only_libraries)
    set(QUILLMOTH_FMT_LIB fmt::fmt)
    set(QUILLMOTH_TOML_LIB tomlplusplus::tomlplusplus)
  endmacro()
  return()
endif()

if(QUILLMOTH_SANITIZE OR QUILLMOTH_TSAN OR QUILLMOTH_FUZZ)
  message(FATAL_ERROR "QUILLMOTH_STATIC cannot be combined with the sanitizer or fuzzing builds")
endif()

set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(Boost_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS TRUE)

# The hardening of Debian's own builds, where it applies to a static executable: a
# stack protector, fortified C library calls, control-flow protection on x86_64,
# read-only relocations bound at start-up, and a position-independent static
# executable (so that the address space is still randomised) where the C library
# ships its start file (rcrt1.o).
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
add_compile_definitions(_FORTIFY_SOURCE=2)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  add_compile_options(-fcf-protection)
endif()
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
check_cxx_source_compiles("int main() { return 0; }" QUILLMOTH_HAS_STATIC_PIE)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(QUILLMOTH_HAS_STATIC_PIE)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fPIE)
  add_link_options(-static-pie)
else()
  message(STATUS "The toolchain cannot link static-pie: linking a plain static executable")
  add_link_options(-static)
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now)
# Each function and object in a section of its own, and the linker drops those nothing
# calls: about 0.9 MB less of the x86_64 executable.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections)

# After find_package(fmt) and find_package(tomlplusplus): the header-only targets.
macro(quillmoth_header_only_libraries)
  set(QUILLMOTH_FMT_LIB fmt::fmt-header-only)
  if(NOT TARGET qm_tomlplusplus_header_only)
    add_library(qm_tomlplusplus_header_only INTERFACE)
    get_target_property(qm_toml_includes tomlplusplus::tomlplusplus INTERFACE_INCLUDE_DIRECTORIES)
    target_include_directories(qm_tomlplusplus_header_only SYSTEM INTERFACE ${qm_toml_includes})
    target_compile_definitions(qm_tomlplusplus_header_only INTERFACE TOML_HEADER_ONLY=1)
  endif()
  set(QUILLMOTH_TOML_LIB qm_tomlplusplus_header_only)
endmacro()
