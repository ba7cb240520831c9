# Third-party dependencies, the same target names for the native and the Windows build.
#   qv::asio qv::fmt qv::json  header-only, staged from Debian's packages into the build tree so that a
#                              cross build never puts the host's /usr/include on its search path
#   qv::sodium                 libsodium (native: pkg-config; Windows: the cross-built copy in QV_DEPS_PREFIX)
#   qv_blake3                  the official BLAKE3 C sources, compiled here
#   GTest::gmock_main          GoogleTest (native: Debian's package; Windows: the cross-built copy)
find_package(Threads REQUIRED)

set(QV_HOST_INCLUDE "/usr/include" CACHE PATH "Where Debian's header-only packages are installed")
set(QV_STAGED_INCLUDE "${CMAKE_BINARY_DIR}/third_party/include")

function(qv_stage_headers name)
  foreach(item IN LISTS ARGN)
    if(NOT EXISTS "${QV_HOST_INCLUDE}/${item}")
      message(FATAL_ERROR "${name}: ${QV_HOST_INCLUDE}/${item} is missing; run scripts/setup.sh run")
    endif()
    file(COPY "${QV_HOST_INCLUDE}/${item}" DESTINATION "${QV_STAGED_INCLUDE}")
  endforeach()
endfunction()

qv_stage_headers(asio asio.hpp asio)
qv_stage_headers(fmt fmt)
qv_stage_headers(nlohmann nlohmann)

add_library(qv_third_party_headers INTERFACE)
target_include_directories(qv_third_party_headers SYSTEM INTERFACE "${QV_STAGED_INCLUDE}")

add_library(qv_asio INTERFACE)
target_link_libraries(qv_asio INTERFACE qv_third_party_headers Threads::Threads)
target_compile_definitions(qv_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Asio 1.22 only detects C++20 coroutines on g++ and MSVC; clang 14 with libstdc++ has them too.
  target_compile_definitions(qv_asio INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
if(WIN32)
  target_link_libraries(qv_asio INTERFACE ws2_32 mswsock)
endif()
add_library(qv::asio ALIAS qv_asio)

add_library(qv_fmt INTERFACE)
target_link_libraries(qv_fmt INTERFACE qv_third_party_headers)
target_compile_definitions(qv_fmt INTERFACE FMT_HEADER_ONLY)
add_library(qv::fmt ALIAS qv_fmt)

add_library(qv_json INTERFACE)
target_link_libraries(qv_json INTERFACE qv_third_party_headers)
add_library(qv::json ALIAS qv_json)

include(QvSodium)
include(QvBlake3)

if(QV_BUILD_TESTS)
  if(CMAKE_CROSSCOMPILING)
    find_package(GTest CONFIG REQUIRED PATHS "${QV_DEPS_PREFIX}" NO_DEFAULT_PATH)
  else()
    find_package(GTest REQUIRED)
  endif()
endif()
if(QV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
