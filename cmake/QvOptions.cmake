# Compiler flags shared by every target of the project.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
endif()

if(WIN32)
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
  # The static C++ runtime brings megabytes of debug sections that a player's copy has no use for.
  add_link_options($<$<CONFIG:Release>:-s>)
endif()

if(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(QV_TSAN)
  # -O1 keeps the instrumented tests quick enough to run on every test command. -Wno-tsan: g++ warns at
  # every handler call that asio's fenced blocks use fences the tool does not model; the scheduler's own
  # locks already order those calls.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1 -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

if(QV_BUILD_FUZZ)
  # Libraries get coverage instrumentation; only the fuzz programs link the libFuzzer main.
  # clang 14 cannot emit the function-type check's prologue data for split coroutine bodies
  # ("Cannot represent a difference across sections"), so that one UBSan check is left out.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
