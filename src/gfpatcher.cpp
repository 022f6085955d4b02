// The patcher's entry point: the window and its event loop, nothing else.
#include <QApplication>

#include <curl/curl.h>

#include "window/patcher_app.h"

int main(int /*argc*/, char** argv) {
  // Before any thread exists: the start-up check uses libcurl from its own thread.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The program takes no command line. Only its name goes to Qt, so Qt's own options
  // (-stylesheet, -platformpluginpath, ...) can't be slipped in through a shortcut.
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  QApplication app(qt_argc, qt_argv);
  int rc = 0;
  {
    gf::PatcherOptions options;
    options.update_patcher = true;
    options.preload = true;
    gf::PatcherApp window(options);
    // The new program has taken over: this one ends, whatever dialog may be open.
    QObject::connect(&window, &gf::PatcherApp::patcher_handed_over, &app, &QApplication::quit, Qt::QueuedConnection);
    window.show();
    rc = app.exec();
    // Leaving this scope stops the window's threads: a run in progress ends at its next
    // block with its ".part" file kept, and no thread outlives the window.
  }
  curl_global_cleanup();
  return rc;
}
