// The progress window driven in-process by a test: ending the program is
// recorded instead of done, and standard error is collected.
#pragma once

#include <QApplication>
#include <QByteArray>
#include <QLabel>
#include <QStringList>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "command_line.h"
#include "tashpin.h"

// The two handlers given to Tashpin capture this object's address, so it has to stay where it was
// constructed for as long as the window can call them.
class TestWindow {
 public:
  explicit TestWindow(const QStringList &args, int waitMs = 15000) : waitMs_(waitMs) {
    const std::optional<tashpin::CommandLine> line = tashpin::parseCommandLine(args);
    EXPECT_TRUE(line);
    Tashpin::Exits exits;
    // Statuses are appended, so comparing the list with a single value also shows that the exit
    // was asked for just once.
    exits.exitProcess = [this](int status) { exitStatuses.push_back(status); };
    exits.writeStandardError = [this](const QByteArray &bytes) { standardError += bytes; };
    tashpin = std::make_unique<Tashpin>(*line, exits);
  }

  void run() {
    tashpin->run();
    QApplication::setActiveWindow(tashpin->window);
  }

  // Keeps handling events until the condition holds and returns false after waitMs_ milliseconds;
  // a plain sleep would leave the window's queued events waiting.
  bool waitFor(const std::function<bool()> &condition) { return QTest::qWaitFor(condition, waitMs_); }
  bool exited() const { return !exitStatuses.empty(); }
  QString detail() const { return tashpin->detailLabel->text(); }

  std::unique_ptr<Tashpin> tashpin;
  std::vector<int> exitStatuses;
  QByteArray standardError;

 private:
  int waitMs_;
};
