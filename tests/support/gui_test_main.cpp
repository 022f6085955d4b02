#include <QApplication>
#include <cstdlib>
#include <curl/curl.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // Discovery runs this binary outside ctest, so the platform is set here as well.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  curl_global_cleanup();
  return rc;
}
