// Renames one path to another, replacing an existing file; failure throws filesystem_error.
void f() {
  std::filesystem::rename(a, b);
}
