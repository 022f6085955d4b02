#include <curl/curl.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // Never cleaned up: the HTTP client keeps its idle handles for the process's life.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
