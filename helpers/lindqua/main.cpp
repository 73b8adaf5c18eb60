// lindqua: reads one review payload on standard input, shows the review
// window modally and writes one result line on standard output.
#include <QApplication>
#include <QFile>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <variant>

#include "lindqua.h"
#include "program.h"
#include "review_window.h"

namespace {

[[noreturn]] void end(const lindqua::ProgramOutcome &outcome) {
  std::fwrite(outcome.standardOutput.constData(), 1, outcome.standardOutput.size(), stdout);
  std::fwrite(outcome.standardError.constData(), 1, outcome.standardError.size(), stderr);
  std::fflush(nullptr);
  // No destructors: the window and the application object go with the process.
  std::_Exit(outcome.status);
}

// To end of file, or just past the limit, which the decoder then refuses.
QByteArray readStandardInput() {
  QFile input;
  if (!input.open(stdin, QIODevice::ReadOnly)) return {};
  QByteArray bytes;
  while (bytes.size() <= lindqua::MAX_PAYLOAD_BYTES) {
    const QByteArray chunk = input.read(1 << 16);
    if (chunk.isEmpty()) break;
    bytes += chunk;
  }
  return bytes;
}

}  // namespace

int main(int argc, char **argv) {
  // The OCR engine's OpenMP runtime reads its thread limit when the program
  // loads, before main: a box needs one thread, and the runtime's spinning
  // pool of one thread per core slows every program beside it. Started
  // without a limit, the program starts itself again with one (standard
  // input is not read yet, so it passes on untouched).
  if (std::getenv("OMP_THREAD_LIMIT") == nullptr && ::setenv("OMP_THREAD_LIMIT", "1", 1) == 0)
    ::execv("/proc/self/exe", argv);  // returns only on failure: run on as we are

  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
  int qtArgc = 1;
  char *qtArgv[] = {argv[0], nullptr};

  switch (lindqua::selfTestFor(arguments)) {
    case lindqua::SelfTest::BoxValidation: end(lindqua::boxValidationSelfTestOutcome());
    case lindqua::SelfTest::DefaultSave: {
      QApplication app(qtArgc, qtArgv);
      Lindqua dialog(lindqua::defaultSaveSelfTestPayload());
      end(lindqua::defaultSaveSelfTestOutcome(dialog.defaultSaveButtonIsConfiguredForSelfTest()));
    }
    case lindqua::SelfTest::None: break;
  }

  auto payload = lindqua::payloadFromInput(readStandardInput());
  if (const auto *failure = std::get_if<lindqua::ProgramOutcome>(&payload)) end(*failure);

  // The dialog's modal run is the program's only event loop.
  QApplication app(qtArgc, qtArgv);
  QApplication::setApplicationName(QStringLiteral("lindqua"));
  lindqua::installStandardAppMenu(QStringLiteral("Talvesh"));
  Lindqua dialog(std::get<lindqua::ReviewPayload>(std::move(payload)));
  end(lindqua::outcomeForResult(dialog.run()));
}
