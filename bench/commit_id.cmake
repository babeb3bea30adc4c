# Writes OUT, a header defining KOVRA_BENCH_COMMIT as the commit of the code in
# SOURCE_DIR ("<hash>[-dirty] <commit date>", or "unknown" outside a git
# checkout). Run at every build; the file is rewritten only when the text
# changes, so an unchanged commit rebuilds nothing.
set(commit "unknown")
if(GIT)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" describe --always --dirty --abbrev=12
                  OUTPUT_VARIABLE hash RESULT_VARIABLE hash_rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" log -1 --format=%cs
                  OUTPUT_VARIABLE date RESULT_VARIABLE date_rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(hash_rc EQUAL 0 AND hash)
    set(commit "${hash}")
    if(date_rc EQUAL 0 AND date)
      string(APPEND commit " ${date}")
    endif()
  endif()
endif()
set(text "#pragma once\n// Written by bench/commit_id.cmake at build time.\n#define KOVRA_BENCH_COMMIT \"${commit}\"\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
