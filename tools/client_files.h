#pragma once
// The files of a client folder as a release lists them: found by a walk that reports every
// link and every other non-regular file by name, and read through handles that follow no
// link, so the size and digest published are those of the bytes that were read.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace gf::tool {

struct ClientFile {
  std::string path;  // "/"-separated, relative to the client folder
  std::filesystem::path file;
};

struct ClientListing {
  std::vector<ClientFile> files;     // regular files, sorted by path
  std::vector<std::string> refused;  // one line per link or other non-regular file
};

// Every regular file below `root`, links to folders not followed. Paths in `leave_out`
// ("/"-separated) and names starting with one of `leave_out_prefixes` (whole relative
// paths) are passed over: the tool's own outputs. Throws std::runtime_error when the
// folder can't be read.
ClientListing list_client(const std::filesystem::path& root, const std::vector<std::string>& leave_out = {},
                          const std::vector<std::string>& leave_out_prefixes = {});

struct FileRead {
  std::uint64_t size = 0;
  std::string sha256;
};

// Receives each block read, in order.
using BlockSink = std::function<void(const char* data, std::size_t size)>;

// Opens `root`/`path` without following a link at any step below `root`, refuses anything
// that isn't a regular file then, and returns the size of that open file and the digest of
// exactly the bytes read from it, each block also handed to `sink`. A file whose size or
// modification time changes while it is read fails. Throws std::runtime_error whose text
// begins with the path.
FileRead read_client_file(const std::filesystem::path& root, const std::string& path, std::vector<char>& buffer,
                          const BlockSink& sink = {});

// read_client_file of every file on up to one thread per core, each file's result in its
// place; `on_done(index)` runs on a worker after each file. The first failure in list
// order is thrown once every worker has stopped.
std::vector<FileRead> read_client_files(const std::filesystem::path& root, const std::vector<ClientFile>& files,
                                        const std::function<void(std::size_t)>& on_done = {});

// True when `inner` is `outer` or lies below it, links and letter case resolved as the
// file system resolves them (`inner` need not exist yet).
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace gf::tool
