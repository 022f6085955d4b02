# cmake -P: the path-write check refuses a by-path create, write, rename or delete in the
# engine outside base/, and passes reads, handle calls, comments and base/ itself. Each case
# is a one-file tree checked on its own.
cmake_minimum_required(VERSION 3.25)
set(checker ${CMAKE_CURRENT_LIST_DIR}/../../cmake/check_path_writes.cmake)
set(scratch ${CMAKE_CURRENT_BINARY_DIR}/check_path_writes_cases)

include(${CMAKE_CURRENT_LIST_DIR}/checker_cases.cmake)
# expect(FILE LINE VERDICT): FILE (below the tree) holding LINE is "ok" or "refused".
macro(expect file line verdict)
  check_case(${file} "void f() {\n  ${line}\n}\n" "`${line}`" ${verdict})
endmacro()

expect(src/engine/run/a.cpp      [[fs::remove_all(root, ec);]]                             refused)
expect(src/engine/run/a.cpp      [[std::filesystem::rename(a, b);]]                        refused)
expect(src/engine/files/a.cpp    [[fs::create_directories(p.parent_path(), ec);]]          refused)
expect(src/engine/files/a.h      [[std::ofstream out(p, std::ios::binary);]]               refused)
expect(src/engine/release/a.cpp  [[FilePtr f = open_file(p, "wb");]]                      refused)
expect(src/engine/net/a.cpp      [[std::FILE* f = std::fopen(name, "a+");]]                refused)
expect(src/engine/run/a.cpp      [[if (!MoveFileExW(a.c_str(), b.c_str(), 0)) return;]]    refused)
expect(src/engine/run/a.cpp      [[DeleteFileW(p.c_str());]]                               refused)
expect(src/engine/files/a.cpp    [[::renameat(a, "x", b, "y");]]                           refused)
expect(src/engine/files/a.cpp    [[const int fd = ::openat(d, n, O_RDWR | O_CREAT, 0600);]] refused)
expect(src/engine/run/a.cpp      [[std::ifstream in(p);]]                                  ok)
expect(src/engine/run/a.cpp      [[FilePtr f = open_file(p, "rb");]]                       ok)
expect(src/engine/run/a.cpp      [[folder.remove(name, ec); home.rename(a, home, b, ec);]] ok)
expect(src/engine/run/a.cpp      [[// fs::remove_all walks into junctions]]               ok)
expect(src/engine/run/a.cpp      [[const auto s = fs::symlink_status(p, ec);]]             ok)
expect(src/engine/base/a.cpp     [[fs::remove_all(root, ec);]]                             ok)
expect(src/state/a.cpp           [[std::ofstream out(p);]]                                 ok)
file(REMOVE_RECURSE ${scratch})
if(failed)
  message(FATAL_ERROR "the path-write check let a by-path write through or refused a harmless line")
endif()
