/*
 * Loads or makes an Ed25519 private key and derives PEM text, the public key and signature lines
 * from it through OpenSSL. Loading takes two steps: read_key_file judges the file and returns its
 * text, then from_pem judges whether that text is a usable key. Both from_pem and generate hand a
 * checked key to the private constructor, so the other methods use key_ without testing its type
 * again. Failures of the system or of OpenSSL are thrown as std::runtime_error.
 */
#include "signing_key.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "engine/base/utf8_path.h"
#include "engine/release/base64.h"

namespace gf {

namespace {

// These deleters let unique_ptr release OpenSSL's objects on each way out, including a throw from
// fail.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// EVP_PKEY_free accepts null, so a failed result may be wrapped first and tested afterwards, as
// from_pem does.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

// OpenSSL keeps a queue of errors per thread; emptying it stops this failure from being taken for
// the cause of a later one.
[[noreturn]] void fail(const std::string& what) {
  ERR_clear_error();
  throw std::runtime_error(what);
}

std::runtime_error unreadable(const std::filesystem::path& file, const std::string& why) {
  return std::runtime_error("cannot read " + path_to_utf8(file) + ": " + why);
}

std::runtime_error too_large(const std::filesystem::path& file) {
  return unreadable(file, "larger than " + std::to_string(MAX_KEY_FILE_BYTES / 1024) + " KiB, so no key file");
}

const char* const NOT_REGULAR = "not a regular file (a link, a folder, a pipe or a device), so no key file";

}  // namespace

#ifdef _WIN32

namespace {

// Said as the tool's other reads say it ("No such file or directory"), where there is a
// common word for it.
std::string reason(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return std::generic_category().message(ENOENT);
    case ERROR_ACCESS_DENIED:
      return std::generic_category().message(EACCES);
    default:
      return std::system_category().message(static_cast<int>(error));
  }
}

}  // namespace

KeyFileText read_key_file(const std::filesystem::path& file) {
  // The reparse point itself, never what it points to; it then fails the check below.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw unreadable(file, reason(GetLastError()));
  // Declared right after the open succeeds, so the throws below close the handle too.
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{h};
  BY_HANDLE_FILE_INFORMATION info{};
  // Type and attributes are asked of the open handle, not of the path, so they describe the file
  // that is then read, even if the name is replaced meanwhile.
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    throw unreadable(file, NOT_REGULAR);
  KeyFileText out;
  char block[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, block, sizeof block, &got, nullptr))
      throw unreadable(file, reason(GetLastError()));
    // A successful read of 0 bytes means the end of the file.
    if (got == 0) break;
    out.text.append(block, got);
    // Tested after each block, so an oversized file stops the loop at no more than 65536 + 4096
    // bytes held.
    if (out.text.size() > MAX_KEY_FILE_BYTES) throw too_large(file);
  }
  // Who else may read it is in the file's access list, which keygen makes the owner's
  // alone; there are no mode bits to look at.
  return out;
}

#else

KeyFileText read_key_file(const std::filesystem::path& file) {
  // O_NOFOLLOW: a link is refused, not followed; O_NONBLOCK: a FIFO doesn't hang the open.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // With O_NOFOLLOW, open reports a link as ELOOP, whose system message would speak of too many
    // links rather than of the wrong kind of file.
    if (errno == ELOOP) throw unreadable(file, NOT_REGULAR);
    throw unreadable(file, std::generic_category().message(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // fstat looks at the open descriptor, so the checks and the reads concern one file even if the
  // path is swapped in between.
  if (::fstat(fd, &st) != 0) throw unreadable(file, std::generic_category().message(errno));
  if (!S_ISREG(st.st_mode)) throw unreadable(file, NOT_REGULAR);
  if (static_cast<unsigned long long>(st.st_size) > MAX_KEY_FILE_BYTES) throw too_large(file);
  KeyFileText out;
  char block[4096];
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof block);
    // A signal arrived before any data was read; nothing is lost, so the read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw unreadable(file, std::generic_category().message(errno));
    if (got == 0) break;
    out.text.append(block, static_cast<std::size_t>(got));
    if (out.text.size() > MAX_KEY_FILE_BYTES) throw too_large(file);  // grew while read
  }
  // Only the read bits count: 0640 and 0644 warn, 0600 and 0620 don't. The text is returned either
  // way, and the caller decides what to do with the warning.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    // The mask drops the file type bits, so st_mode 0100644 is shown as "0644".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    out.warning = path_to_utf8(file) + " can be read by other users (mode " + mode +
                  "): anyone who copies it can sign releases; make it the owner's alone (chmod 600)";
  }
  return out;
}

#endif

SigningKey SigningKey::generate() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  // Must start as null: EVP_PKEY_keygen then allocates the key, and own takes charge of freeing
  // it.
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    fail("could not make an Ed25519 key");
  return SigningKey(own(raw));
}

SigningKey SigningKey::from_pem(const std::string& pem) {
  // The BIO reads `pem`'s memory in place without copying, so `pem` has to outlive it.
  // read_key_file's size limit keeps the length far within int.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) fail("out of memory");
  // No passphrase callback: an encrypted key is refused instead of prompting.
  auto key = own(PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  if (!key) fail("not a PEM private key");
  // The PEM reader accepts other kinds of key too, such as RSA, so the type needs its own check.
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) fail("not an Ed25519 key");
  return SigningKey(std::move(key));
}

// The null cipher writes the private key unencrypted, the form from_pem can read back. Whoever
// stores the result has to protect it.
std::string SigningKey::pem() const {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    fail("could not write the key");
  // `data` will point into the BIO's own buffer, so the bytes are copied into the string before
  // the BIO is freed.
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

PublicKey SigningKey::public_key() const {
  PublicKey out{};
  // `n` goes in as the room available and comes back as the bytes written; a key that doesn't fill
  // PublicKey exactly is refused.
  std::size_t n = out.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &n) != 1 || n != out.size())
    fail("could not read the public key");
  return out;
}

std::string SigningKey::public_key_base64() const {
  const PublicKey k = public_key();
  return base64_encode(k.data(), k.size());
}

std::string SigningKey::signature_line(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::vector<unsigned char> sig(64);
  std::size_t n = sig.size();
  // Ed25519 hashes internally, so no digest is named, and OpenSSL signs the message in one call
  // instead of in pieces. The whole message must therefore be in memory.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    fail("could not sign");
  return "ed25519 " + base64_encode(sig.data(), n) + "\n";
}

}  // namespace gf
