# libsodium as qv::sodium. The Windows build links the static copy that scripts/setup-mingw-deps.sh cross-builds.
# The default folder is the one that script uses.
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(qv_cache_home "$ENV{XDG_CACHE_HOME}")
else()
  set(qv_cache_home "$ENV{HOME}/.cache")
endif()
set(QV_DEPS_PREFIX "${qv_cache_home}/quorvantelis/mingw64" CACHE PATH "Cross-built dependencies for the Windows build")

add_library(qv_sodium INTERFACE)
if(CMAKE_CROSSCOMPILING)
  # The toolchain confines find_* to the mingw sysroot; the cross-built copies are a second root.
  list(APPEND CMAKE_FIND_ROOT_PATH "${QV_DEPS_PREFIX}")
  find_library(QV_SODIUM_LIB NAMES libsodium.a PATHS "${QV_DEPS_PREFIX}/lib" NO_DEFAULT_PATH)
  if(NOT QV_SODIUM_LIB)
    message(FATAL_ERROR "No cross-built libsodium in ${QV_DEPS_PREFIX}; run scripts/setup-mingw-deps.sh")
  endif()
  target_include_directories(qv_sodium SYSTEM INTERFACE "${QV_DEPS_PREFIX}/include")
  # randombytes uses RtlGenRandom from advapi32.
  target_link_libraries(qv_sodium INTERFACE "${QV_SODIUM_LIB}" advapi32 Threads::Threads)
  target_compile_definitions(qv_sodium INTERFACE SODIUM_STATIC)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QV_SODIUM REQUIRED IMPORTED_TARGET libsodium)
  target_link_libraries(qv_sodium INTERFACE PkgConfig::QV_SODIUM)
endif()
add_library(qv::sodium ALIAS qv_sodium)
