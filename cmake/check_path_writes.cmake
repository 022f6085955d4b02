cmake_minimum_required(VERSION 3.25)
# The engine creates, writes, renames and deletes files through base/ alone (folder handles,
# the one writer, move_in's rename): outside base/ a call that does so by path is refused.
# Run as a build step; fails the build.
#
# What counts: std::filesystem's changing calls, C and POSIX calls that change a name or
# create one, streams and fopen for writing, and the Windows calls that move, delete or
# create. Comments and includes are not looked at.
set(folders src/engine/net src/engine/release src/engine/files src/engine/run)

set(id "[A-Za-z0-9_]")
set(patterns
  # std::filesystem, however it is named
  "(filesystem|fs)::(rename|remove|remove_all|create_directories|create_directory|create_hard_link|create_symlink|create_directory_symlink|copy|copy_file|copy_symlink|resize_file|permissions)[ \t]*\\("
  # C and POSIX, called at global scope
  "(^|[^A-Za-z0-9_.>:])(std)?::(rename|renameat|renameat2|remove|unlink|unlinkat|rmdir|mkdir|mkdirat|link|linkat|symlink|symlinkat|creat|truncate|ftruncate|chmod|fchmod|fchmodat)[ \t]*\\("
  "O_CREAT|O_WRONLY|O_RDWR|O_TRUNC|O_APPEND"
  # streams for writing (an ifstream only reads)
  "(^|[^A-Za-z0-9_])(std::)?(basic_)?o?fstream([^A-Za-z0-9_]|$)"
  # fopen and our open_file with a mode that writes
  "(fopen|_wfopen|open_file)[ \t]*\\([^;]*\"[rbt]*[wa+][a-z+]*\""
  # Windows
  "(MoveFile|DeleteFile|RemoveDirectory|CreateDirectory|CopyFile|ReplaceFile|CreateHardLink|CreateSymbolicLink|SetFileInformationByHandle|SetFileAttributes)[A-Za-z]*[ \t]*\\("
)

set(bad "")
foreach(folder IN LISTS folders)
  file(GLOB_RECURSE files "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel "${SOURCE_DIR}" "${f}")
    file(STRINGS "${f}" lines)
    set(n 0)
    foreach(line IN LISTS lines)
      math(EXPR n "${n} + 1")
      string(REGEX REPLACE "//.*$" "" code "${line}")
      if(code MATCHES "^[ \t]*#[ \t]*include")
        continue()
      endif()
      foreach(p IN LISTS patterns)
        if(code MATCHES "${p}")
          string(STRIP "${line}" shown)
          string(APPEND bad "  ${rel}:${n}: ${shown}\n")
          break()
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "By-path writes in the engine outside base/ (use folder handles, "
                      "replace_file_contents or move_in):\n${bad}")
endif()
