# Engine and state are the run and what lies under it: no Qt, and nothing of the window,
# the platform layer or the console program. Run as a build step; fails the build.
# platform/file_system.h is the one exception: plain operating-system calls without Qt
# (clearing a read-only attribute before a rename) that the download makes itself.
file(GLOB_RECURSE files "${SOURCE_DIR}/src/engine/*" "${SOURCE_DIR}/src/state/*")
set(bad "")
foreach(f IN LISTS files)
  file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(line MATCHES "[<\"]platform/file_system\\.h[>\"]")
      continue()
    endif()
    if(line MATCHES "[<\"](Q[A-Za-z]*|Qt[A-Za-z]*/[^>\"]*|window/[^>\"]*|platform/[^>\"]*|cli/[^>\"]*)[>\"]")
      file(RELATIVE_PATH rel "${SOURCE_DIR}" "${f}")
      string(APPEND bad "  ${rel}: ${line}\n")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "Engine and state must not include Qt or the layers above them:\n${bad}")
endif()
