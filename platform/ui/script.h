// Scripts that drive the model as a person would, one command a line, all
// by control id, and the driver that runs them beside the user-interface
// thread while a transcript records what happened:
//
//   # a comment
//   wait 106                   until dialog 106 takes input
//   gone 110                   until no window of dialog 110 is left
//   set 1025 owner@example.com type a text (rest of the line; "..." keeps
//                              blanks; \r \n \t \\ \" are escapes)
//   focus 1025 | press 1024 | open 1047 (double click) | key 1047 13
//   check 1035 on|off
//   choose 1038 US             an entry by its text, or #N by index
//   expand 1034 My Documents   opens a tree item (by its text, or #N)
//   pick photo.jpg | pick cancel  answers the file picker shown now
//   menu 57665 | page 2 | ok | cancel | screen 480x640
//   scroll 1 | scroll 4 120    a scroll code (and the thumb position)
//   box 109 ok                 the next box is string 109's; answer it
//                              (ok, cancel, yes, no, retry; "box any ...")
//   expect text 1001 Log-out   expect enabled|visible|checked ID yes|no
//   expect bitmap 1007 152     expect caption TEXT
//   expect window 110          a window of dialog 110 exists
//   print 1004 | advance 60000 (manual clock) | timeout 30 (seconds)
//   screenshot FILE            (needs the renderer)
//
// Every wait is bounded by the timeout. An action waits, within the same
// bound, until its control can take input. A box that no "box" line
// expects fails the script and gets the refusing answer (Cancel or No).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/clock.h"
#include "platform/ui/model.h"
#include "platform/ui/transcript.h"

namespace platform::ui {

struct ScriptLine {
  int number = 0;
  std::string command;  // "expect text" for the expect forms
  int id = 0;           // control, dialog, command, page, key, ms or seconds
  int value = 0;        // answers, keys, bitmaps, yes (1) or no (0), index
  bool anyBox = false;
  std::string text;     // texts, file names, "#N" for choose by index
  int width = 0, height = 0;
  int64_t ms = 0;       // advance
  std::string source;  // the line as written (for the transcript)
};

struct Script {
  std::vector<ScriptLine> lines;
};

// Checks every line first: false with "NAME:LINE: reason" for the first
// bad one.
bool ParseScript(const std::string& text, const std::string& name, Script& script, std::string& error);
bool LoadScript(const std::string& path, Script& script, std::string& error);

struct ScriptOptions {
  std::chrono::milliseconds timeout{30000};
  ManualClock* clock = nullptr;  // for "advance"; without one it fails
  // Writes a PNG of the window (the renderer); none: "screenshot" fails.
  std::function<bool(const std::string& path, std::string& error)> screenshot;
  // Answers the file picker shown now (a file name or "cancel"); false
  // with the reason while none is shown. None: "pick" fails.
  std::function<bool(const std::string& answer, std::string& error)> pick;
};

class ScriptDriver {
 public:
  ScriptDriver(UiModel& model, Transcript& transcript, ScriptOptions options);
  ~ScriptDriver();

  // Runs every line on the calling thread (not the user-interface
  // thread). True when all passed; else Failure() says which and why. A
  // box left open at the end of a last script was not expected by it;
  // a script that more lines follow (another part) leaves it to them.
  bool Run(const Script& script, bool last = true);
  const std::string& Failure() const { return failure_; }

 private:
  bool Step(const ScriptLine& line, const ScriptLine* next);
  bool Fail(const ScriptLine& line, const std::string& reason);
  // Runs fn on the user-interface thread within the timeout.
  bool OnUi(const std::function<void()>& fn);
  // Waits for the user-interface thread to have handled what was queued.
  bool Settle(const ScriptLine& line);
  // Settle, giving the reason a queued input was refused as it ran
  // (empty when none was).
  bool Drain(const ScriptLine& line, std::string& refused);
  bool WaitFor(const ScriptLine& line, const std::string& what, const std::function<bool()>& condition);
  bool Act(const ScriptLine& line, const std::function<bool(std::string*)>& input);
  bool AnswerBox(const ScriptLine& line);
  bool CheckUnexpectedBox(const ScriptLine& line);
  int FindEntry(const ControlState& control, const std::string& text) const;

  UiModel& model_;
  Transcript& transcript_;
  const ScriptLine* current_ = nullptr;  // the line being run, as the transcript shows it
  std::string currentShown_;
  ScriptOptions options_;
  std::string failure_;
  std::mutex inputMutex_;
  std::string inputFailure_;  // guarded by inputMutex_
};

}  // namespace platform::ui
