#include <QApplication>
#include <cstdlib>
#include <curl/curl.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // Discovery runs this binary outside ctest, so the platform is set here as well.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Never cleaned up: the HTTP client keeps its idle handles for the process's life.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
