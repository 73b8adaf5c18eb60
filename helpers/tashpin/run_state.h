// Which status ends the program at each point of a run.
#pragma once

namespace tashpin {

class RunState {
 public:
  enum class Phase { NotStarted, Running, Finished, FailedToStart };

  // What closing the window does now.
  struct Close {
    bool terminateCommand;  // ask the running command to terminate first
    int status;             // then exit with this at once
  };

  // `waitsForDone`: the window stays after the command with a Done button
  // (tashpin follows a progress file); otherwise the program ends with it.
  explicit RunState(bool waitsForDone) : waitsForDone(waitsForDone) {}

  void started();
  void failedToStart();
  void ended(int status);

  Phase phase() const { return current; }
  bool commandRunning() const { return current == Phase::Running; }
  // The status Done (or a close once the command is over) exits with.
  int exitStatus() const { return status; }
  Close close() const;
  // Whether the program exits as soon as the command has ended.
  bool exitsWhenCommandEnds() const { return !waitsForDone; }

 private:
  bool waitsForDone;
  Phase current = Phase::NotStarted;
  int status = 0;
};

}  // namespace tashpin
