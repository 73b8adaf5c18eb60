// The built lindqua run as the worker runs it: a child process with its
// standard input, output, error and exit status.
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace {

struct Outcome {
  // The program's own codes here are 0 and 1, so -1 marks a run that crashed.
  int status = -1;
  QByteArray out;
  QByteArray err;
};

Outcome runLindqua(const QStringList &args, const QByteArray &input) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // Lets the child create its window on a machine without a display.
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  QProcess process;
  process.setProcessEnvironment(environment);
  process.start(QStringLiteral(LINDQUA_PROGRAM), args);
  EXPECT_TRUE(process.waitForStarted());
  process.write(input);
  // Marks the end of the input. A child that reads to the end would otherwise wait until the
  // timeout.
  process.closeWriteChannel();
  EXPECT_TRUE(process.waitForFinished(30000));
  // exitCode() means nothing after a crash, so it is read only for a normal exit.
  return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
          process.readAllStandardOutput(), process.readAllStandardError()};
}

TEST(LindquaProgram, EmptyInputIsAMissingPayload) {
  const Outcome run = runLindqua({}, {});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Missing review dialog payload\n");
  EXPECT_EQ(run.out, "");
}

TEST(LindquaProgram, APayloadOfTheWrongTypeIsInvalid) {
  // The JSON itself is sound; only "canGoBack" has the wrong type, so this reaches the decoder's
  // type check.
  const Outcome run = runLindqua({}, R"({"title":"Review","message":"Check","fields":[],"canGoBack":"yes"})");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.startsWith("Invalid review dialog payload: ")) << run.err.toStdString();
  EXPECT_TRUE(run.err.endsWith("\n"));
  // With the check above, this makes the error exactly one line.
  EXPECT_EQ(run.err.count('\n'), 1);
  EXPECT_EQ(run.out, "");
}

TEST(LindquaProgram, SelfTestsPass) {
  Outcome run = runLindqua({"--box-validation-self-test"}, {});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "PASS: box extraction validation\n");
  EXPECT_EQ(run.err, "");
  run = runLindqua({"--default-save-self-test"}, {});
  EXPECT_EQ(run.status, 0) << run.err.toStdString();
  EXPECT_EQ(run.out, "PASS: Review Save is the blue Return-key default action\n");
}

TEST(LindquaProgram, ASelfTestSwitchWithMoreArgumentsRunsTheReview) {
  // Empty input tells the two paths apart: the self-test would print PASS with status 0, while the
  // review complains about its payload.
  const Outcome run = runLindqua({"--box-validation-self-test", "extra"}, {});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Missing review dialog payload\n");
}

}  // namespace
