// The patcher's entry point: the window and its event loop, nothing else.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <curl/curl.h>

#include "window/patcher_app.h"

int main(int argc, char** argv) {
  // Before any thread exists: the start-up check uses libcurl from its own thread.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  QApplication app(argc, argv);
  gf::PatcherApp window;
  window.show();
  const int rc = app.exec();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Worker threads are detached and may be mid-transfer or waiting on the UI thread.
  // Ending here, with the window and the application still in place, means none of them
  // can wake up to a destroyed window, and none holds the program open.
  std::_Exit(rc);
}
