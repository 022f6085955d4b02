#pragma once
#include <QMainWindow>

namespace gf {

class PatcherApp : public QMainWindow {
  Q_OBJECT
 public:
  explicit PatcherApp(QWidget* parent = nullptr);
};

}  // namespace gf
