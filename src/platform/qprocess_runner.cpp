#include "platform/qprocess_runner.h"

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

namespace gf {

namespace {

std::string limit_text(int ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " seconds";
  return std::to_string(ms) + " ms";
}

}  // namespace

CommandResult QProcessRunner::run(const std::string& program, const std::vector<std::string>& args,
                                  int timeout_ms) {
  CommandResult result;
  try {
    // Resolve through PATH ourselves: on Windows the process API would look in the
    // working directory first, which may be a folder the player downloaded things into.
    QString exe = QStandardPaths::findExecutable(QString::fromStdString(program));
    if (exe.isEmpty()) {
      result.error = "'" + program + "' was not found on PATH";
      return result;
    }
    QStringList qargs;
    for (const auto& a : args) qargs << QString::fromStdString(a);

    QProcess proc;
    // The output is of no interest; a null device also keeps a chatty child from
    // blocking on a full pipe.
    proc.setStandardOutputFile(QProcess::nullDevice());
    proc.setStandardErrorFile(QProcess::nullDevice());
    proc.setStandardInputFile(QProcess::nullDevice());
    proc.start(exe, qargs);
    if (!proc.waitForStarted(timeout_ms > 0 ? timeout_ms : 1)) {
      result.error = proc.errorString().toStdString();
      proc.kill();
      proc.waitForFinished(1000);
      return result;
    }
    result.started = true;
    if (!proc.waitForFinished(timeout_ms > 0 ? timeout_ms : 1)) {
      if (proc.state() != QProcess::NotRunning) {
        proc.kill();
        proc.waitForFinished(5000);
        result.timed_out = true;
        result.error = "'" + program + "' timed out after " + limit_text(timeout_ms) + " and was stopped";
        return result;
      }
    }
    if (proc.exitStatus() == QProcess::CrashExit) {
      result.error = "'" + program + "' crashed";
      return result;
    }
    result.exit_code = proc.exitCode();
  } catch (const std::exception& e) {
    result.error = e.what();
  } catch (...) {
    result.error = "unknown failure";
  }
  return result;
}

}  // namespace gf
