// The progress window over the real worker: a batch of documents made here,
// run through tashpin as the main application runs it, with the worker's
// status passed through and its journal recorded when the window is closed
// mid-batch.
#include "tashpin.h"

#include <sys/file.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "middle_elided_label.h"
#include "testing/qt_printers.h"
#include "testing/test_window.h"

namespace {

const QString WORKER = QStringLiteral(MARLOX_CLI);
const QString TASHPIN = QStringLiteral(TASHPIN_PROGRAM);
constexpr int WAIT_MS = 120000;

// Sets a variable of the test process (and so of the commands it starts) for one test.
struct ScopedVariable {
  ScopedVariable(const char *name, const QByteArray &value) : name(name) { qputenv(name, value); }
  ~ScopedVariable() { qunsetenv(name); }
  const char *name;
};

// A text PDF whose only detail the date rules need is its notice date.
void writeNotice(const QString &path, const QString &date) {
  QPdfWriter writer(path);
  writer.setResolution(72);
  QPainter painter(&writer);
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(14);
  painter.setFont(font);
  painter.drawText(72, 96, QStringLiteral("RATES NOTICE"));
  painter.drawText(72, 120, QStringLiteral("Notice date: ") + date);
  painter.drawText(72, 144, QStringLiteral("Property: 12 Main Street"));
}

// A user-data folder and a documents folder for the worker; only the date
// goes into a name and the release and dependency checks are off.
class WorkerFolders {
 public:
  WorkerFolders()
      : home("HOME", root.path().toUtf8()),
        config("TALVESH_USER_CONFIG_PATH", configPath().toUtf8()),
        noReview("MARLOX_LINDQUA_EXECUTABLE", root.filePath("no-lindqua").toUtf8()) {
    QDir(root.path()).mkpath("data");
    QDir(root.path()).mkpath("docs");
    QFile file(configPath());
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[renamer]\nhealth_check = false\nupdate_check = false\n\n"
               "[output]\ninclude_name = false\ninclude_type = false\n");
  }
  QString configPath() const { return root.filePath("data/config.toml"); }
  QString lockPath() const { return root.filePath("data/active-batch.lock"); }
  QString journalPath() const { return root.filePath("data/rename-journal.json"); }
  QString document(const QString &name) const { return root.filePath("docs/" + name); }
  QStringList files() const { return QDir(root.filePath("docs")).entryList(QDir::Files, QDir::Name); }

  // The journal's entries as "original -> renamed" file names, batch by batch.
  std::vector<QStringList> journalBatches() const {
    QFile file(journalPath());
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << journalPath().toStdString();
    std::vector<QStringList> batches;
    for (const QJsonValue &batch : QJsonDocument::fromJson(file.readAll()).object().value("batches").toArray()) {
      QStringList entries;
      for (const QJsonValue &entry : batch.toObject().value("entries").toArray()) {
        entries << QFileInfo(entry.toObject().value("original_path").toString()).fileName() + " -> "
                       + QFileInfo(entry.toObject().value("renamed_path").toString()).fileName();
      }
      batches.push_back(entries);
    }
    return batches;
  }

 private:
  QTemporaryDir root;
  ScopedVariable home;
  ScopedVariable config;
  ScopedVariable noReview;
};

// Another process's batch, as far as the worker can tell: the lock file held
// through a descriptor of this test.
class HeldBatchLock {
 public:
  explicit HeldBatchLock(const QString &path) : file(path) {
    EXPECT_TRUE(file.open(QIODevice::ReadWrite));
    EXPECT_EQ(::flock(file.handle(), LOCK_EX | LOCK_NB), 0);
  }

 private:
  QFile file;
};

// The window running the worker with its progress file, as the main
// application starts it.
class Window : public TestWindow {
 public:
  explicit Window(const QStringList &command)
      : TestWindow(QStringList{"--progress-env", "MARLOX_PROGRESS_FILE", "Talvesh", "Sorting files"} + command,
                   WAIT_MS) {
    run();
  }
};

struct StatusCase {
  const char *name;
  bool brokenSecondDocument;
  bool lockHeld;
  int status;
  friend void PrintTo(const StatusCase &c, std::ostream *out) { *out << c.name; }
};

class RealWorkerStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(RealWorkerStatus, PassesThroughOnDone) {
  const StatusCase &c = GetParam();
  WorkerFolders folders;
  writeNotice(folders.document("a.pdf"), "02/04/2024");
  if (c.brokenSecondDocument) {
    QFile broken(folders.document("b.pdf"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a PDF at all");
  } else {
    writeNotice(folders.document("b.pdf"), "03/04/2024");
  }
  std::unique_ptr<HeldBatchLock> lock;
  if (c.lockHeld) lock = std::make_unique<HeldBatchLock>(folders.lockPath());

  Window w({WORKER, folders.document("a.pdf"), folders.document("b.pdf")});
  ASSERT_TRUE(w.waitFor([&] { return w.tashpin->doneButton->isVisible(); })) << w.detail().toStdString();
  w.tashpin->doneButton->click();
  EXPECT_EQ(w.exitStatuses, std::vector<int>{c.status});

  switch (c.status) {
    case 0:
      EXPECT_TRUE(w.detail().startsWith("2 of 2: Complete: 2 processed, 2 renamed, 0 unchanged"))
          << w.detail().toStdString();
      EXPECT_EQ(folders.files(), (QStringList{"02-04-24.pdf", "03-04-24.pdf"}));
      EXPECT_EQ(w.standardError, "");
      break;
    case 1:
      EXPECT_TRUE(w.detail().startsWith("2 of 2: Finished with errors: 2 processed, 1 renamed"))
          << w.detail().toStdString();
      EXPECT_EQ(folders.files(), (QStringList{"02-04-24.pdf", "b.pdf"}));
      EXPECT_TRUE(w.standardError.contains("Failed to process b.pdf: ")) << w.standardError.constData();
      break;
    default:
      EXPECT_TRUE(w.detail().contains("already processing another batch")) << w.detail().toStdString();
      EXPECT_EQ(folders.files(), (QStringList{"a.pdf", "b.pdf"}));
      EXPECT_FALSE(QFileInfo::exists(folders.journalPath()));
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RealWorkerStatus,
                         testing::Values(StatusCase{"Renamed", false, false, 0},
                                         StatusCase{"DocumentFailed", true, false, 1},
                                         StatusCase{"Busy", false, true, 75}),
                         [](const testing::TestParamInfo<StatusCase> &info) { return std::string(info.param.name); });

TEST(RealWorker, ClosingMidBatchEndsItWithEveryRenameInTheJournal) {
  WorkerFolders folders;
  QStringList command{WORKER};
  for (int day = 1; day <= 8; ++day) {
    const QString name = QStringLiteral("notice%1.pdf").arg(day);
    writeNotice(folders.document(name), QStringLiteral("0%1/05/2024").arg(day));
    command << folders.document(name);
  }
  Window w(command);
  ASSERT_TRUE(w.waitFor([&] { return folders.files().contains("01-05-24.pdf"); })) << w.detail().toStdString();
  w.tashpin->window->close();
  EXPECT_EQ(w.exitStatuses, std::vector<int>{1});
  // The worker was asked to terminate; it ends on its own after its closing steps.
  ASSERT_TRUE(w.waitFor([&] { return !w.tashpin->commandRunning(); }));

  QStringList renamed;
  for (int day = 1; day <= 8; ++day) {
    const QString renamedName = QStringLiteral("0%1-05-24.pdf").arg(day);
    if (folders.files().contains(renamedName)) {
      renamed << QStringLiteral("notice%1.pdf -> %2").arg(day).arg(renamedName);
    }
  }
  EXPECT_LT(renamed.size(), 8) << "the batch ended before the window was closed";
  EXPECT_EQ(folders.files().size(), 8);
  ASSERT_TRUE(QFileInfo::exists(folders.journalPath()));
  EXPECT_EQ(folders.journalBatches(), std::vector<QStringList>{renamed});
}

// The built program with no display, exactly as the main application starts it.
TEST(RealWorker, ProgramWithoutDisplayPassesTheStatusThrough) {
  WorkerFolders folders;
  writeNotice(folders.document("a.pdf"), "02/04/2024");
  writeNotice(folders.document("b.pdf"), "03/04/2024");
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) environment.remove(name);
  QProcess process;
  process.setProcessEnvironment(environment);
  process.start(TASHPIN, {"--progress-env", "MARLOX_PROGRESS_FILE", "Talvesh", "Sorting files", WORKER,
                          folders.document("a.pdf"), folders.document("b.pdf")});
  ASSERT_TRUE(process.waitForFinished(WAIT_MS));
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().constData();
  EXPECT_EQ(folders.files(), (QStringList{"02-04-24.pdf", "03-04-24.pdf"}));
  const QStringList batch{"a.pdf -> 02-04-24.pdf", "b.pdf -> 03-04-24.pdf"};
  EXPECT_EQ(folders.journalBatches(), std::vector<QStringList>{batch});
}

}  // namespace

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
