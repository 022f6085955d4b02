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
  int rc = 0;
  {
    QApplication app(argc, argv);
    gf::PatcherApp window;
    window.show();
    rc = app.exec();
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Worker threads are detached and may be mid-transfer or waiting on the UI thread:
  // closing the window ends the program now, without waiting for them or running the
  // static destructors they might still be using.
  std::_Exit(rc);
}
