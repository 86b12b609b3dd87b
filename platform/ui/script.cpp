/*
 * Parses UI test scripts and runs them against a live UiModel. Each non-blank, non-comment line
 * becomes a ScriptLine with its command and arguments, and a parse error stops at the first bad
 * line. ScriptDriver::Run steps through the lines from the driver's thread, doing all model work
 * on the UI thread through the dispatcher with a timeout. Input commands retry until accepted and
 * then wait for the queued input to run. Waits and expectations poll a condition every 10 ms. A
 * message box the line did not ask for is answered with its refusing button and fails the line.
 */
#include "platform/ui/script.h"

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/ui/responders.h"

namespace platform::ui {

namespace {

bool ParseNumber(const std::string& word, int& out) {
  // At most 9 characters, so stoi cannot overflow an int: 999999999 is the largest accepted value.
  // Only a leading '-' is allowed, so "+5" and "-" are rejected.
  if (word.empty() || word.size() > 9) return false;
  size_t i = word[0] == '-' ? 1 : 0;
  if (i == word.size()) return false;
  for (size_t k = i; k < word.size(); ++k)
    if (word[k] < '0' || word[k] > '9') return false;
  out = std::stoi(word);
  return true;
}

// The text argument: the rest of the line, or a "..." text, with escapes.
bool ParseText(const std::string& rest, std::string& out, std::string& error) {
  std::string raw = rest;
  // Quotes must enclose the whole rest, so a lone '"' or a text quoted on one side only is kept
  // literally. Quoting keeps leading blanks that Word would otherwise strip. For example,
  // "\"a\\tb\"" gives a, tab, b.
  bool quoted = raw.size() >= 2 && raw.front() == '"' && raw.back() == '"';
  if (quoted) raw = raw.substr(1, raw.size() - 2);
  out.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
      continue;
    }
    // A backslash must be followed by one of r, n, t, backslash or quote.
    if (++i == raw.size()) {
      error = "a text ends with a lone backslash";
      return false;
    }
    switch (raw[i]) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      default: error = std::string("unknown escape \\") + raw[i]; return false;
    }
  }
  return true;
}

// Splits off the first word; rest is what follows one run of blanks.
std::string Word(std::string& line) {
  // The command line itself is consumed. For example, "set  12  hello world" returns "set" and
  // leaves "12  hello world"; blanks inside and after the rest are kept.
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) {
    line.clear();
    return {};
  }
  size_t end = line.find_first_of(" \t", start);
  std::string word = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (end == std::string::npos) {
    line.clear();
  } else {
    size_t next = line.find_first_not_of(" \t", end);
    line = next == std::string::npos ? std::string() : line.substr(next);
  }
  return word;
}

bool YesNo(const std::string& word, int& out) {
  // The comma operator assigns first and then yields true, so a matched word both sets out and
  // reports success.
  if (word == "yes" || word == "on") return out = 1, true;
  if (word == "no" || word == "off") return out = 0, true;
  return false;
}

// line.source keeps the full text as written, used in the transcript and in failure messages.
// Fields a command does not use keep their defaults.
bool ParseLine(const std::string& original, ScriptLine& line, std::string& error) {
  std::string rest = original;
  line.source = original;
  line.command = Word(rest);
  const std::string& c = line.command;
  // Reads the next word into line.id. The error names what was wanted and quotes the word found,
  // if any.
  auto needId = [&](const char* what) {
    std::string w = Word(rest);
    if (!ParseNumber(w, line.id)) {
      error = std::string("\"") + c + "\" needs " + what + (w.empty() ? "" : ", not \"" + w + "\"");
      return false;
    }
    return true;
  };
  // Any leftover text after the arguments is an error rather than ignored.
  auto noMore = [&] {
    if (!rest.empty()) {
      error = "\"" + c + "\" takes nothing after its arguments, not \"" + rest + "\"";
      return false;
    }
    return true;
  };
  if (c == "wait" || c == "gone" || c == "focus" || c == "press" || c == "open" || c == "print")
    return needId(c == "wait" || c == "gone" ? "a dialog id" : "a control id") && noMore();
  if (c == "menu") return needId("a command id") && noMore();
  if (c == "page") return needId("a page index") && noMore();
  if (c == "advance") {
    std::string w = Word(rest);
    // Digits only and at most 15 of them, so stoll cannot overflow and negative times are
    // rejected.
    if (w.empty() || w.size() > 15 || w.find_first_not_of("0123456789") != std::string::npos)
      return error = "\"advance\" needs milliseconds", false;
    line.ms = std::stoll(w);
    return noMore();
  }
  if (c == "timeout") {
    if (!needId("seconds") || !noMore()) return false;
    if (line.id <= 0) return error = "\"timeout\" needs a positive number of seconds", false;
    return true;
  }
  if (c == "ok" || c == "cancel") return noMore();
  if (c == "scroll") {
    if (!needId("a scroll code")) return false;
    std::string w = Word(rest);
    // The thumb position is optional; line.value then keeps its default.
    if (!w.empty() && !ParseNumber(w, line.value)) return error = "\"scroll\" takes a thumb position", false;
    return noMore();
  }
  if (c == "set" || c == "choose" || c == "expand") {
    if (!needId("a control id")) return false;
    // "set" may have an empty text, which clears the control. "choose" and "expand" need an entry
    // text or "#N".
    if (c != "set" && rest.empty()) return error = "\"" + c + "\" needs an entry text or #N", false;
    return ParseText(rest, line.text, error);
  }
  if (c == "pick") {
    if (rest.empty()) return error = "\"pick\" needs a file name or cancel", false;
    return ParseText(rest, line.text, error);
  }
  if (c == "key") {
    if (!needId("a control id")) return false;
    std::string w = Word(rest);
    if (!ParseNumber(w, line.value)) return error = "\"key\" needs a key code", false;
    return noMore();
  }
  if (c == "check") {
    if (!needId("a control id")) return false;
    if (!YesNo(Word(rest), line.value)) return error = "\"check\" needs on or off", false;
    return noMore();
  }
  if (c == "screen") {
    std::string w = Word(rest);
    // Splits at the first 'x'. For example, "240x320" gives width 240 and height 320, while "240x"
    // or "0x320" is rejected.
    size_t x = w.find('x');
    if (x == std::string::npos || !ParseNumber(w.substr(0, x), line.width) ||
        !ParseNumber(w.substr(x + 1), line.height) || line.width <= 0 || line.height <= 0)
      return error = "\"screen\" needs WIDTHxHEIGHT", false;
    return noMore();
  }
  if (c == "screenshot") {
    if (rest.empty()) return error = "\"screenshot\" needs a file name", false;
    return ParseText(rest, line.text, error);
  }
  if (c == "box") {
    std::string w = Word(rest);
    if (w == "any") {
      line.anyBox = true;
    } else if (!ParseNumber(w, line.id)) {
      return error = "\"box\" needs a string id or any", false;
    }
    w = Word(rest);
    // AnswerFromName yields 0 for an unknown name, which is treated as missing.
    line.value = AnswerFromName(w);
    if (!line.value) return error = "\"box\" needs an answer: ok, cancel, yes, no or retry", false;
    return noMore();
  }
  if (c == "expect") {
    std::string what = Word(rest);
    // The command becomes two words, such as "expect text", which is the name Step dispatches on.
    line.command = "expect " + what;
    if (what == "text") {
      if (!needId("a control id")) return false;
      return ParseText(rest, line.text, error);
    }
    if (what == "enabled" || what == "visible" || what == "checked") {
      if (!needId("a control id")) return false;
      if (!YesNo(Word(rest), line.value)) return error = "\"expect " + what + "\" needs yes or no", false;
      return noMore();
    }
    if (what == "bitmap") {
      if (!needId("a control id")) return false;
      if (!ParseNumber(Word(rest), line.value)) return error = "\"expect bitmap\" needs a bitmap id", false;
      return noMore();
    }
    if (what == "window") return needId("a dialog id") && noMore();
    // The caption may be empty, so it expects an empty caption.
    if (what == "caption") return ParseText(rest, line.text, error);
    error = "unknown expectation \"" + what + "\" (text, enabled, visible, checked, bitmap, window, caption)";
    return false;
  }
  error = "unknown command \"" + c + "\"";
  return false;
}

}  // namespace

bool ParseScript(const std::string& text, const std::string& name, Script& script, std::string& error) {
  script.lines.clear();
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  while (std::getline(in, raw)) {
    // Every physical line is counted, including blanks and comments, so error numbers match the
    // file.
    ++number;
    // Drops the CR of CRLF files, as getline only splits on LF.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    size_t first = raw.find_first_not_of(" \t");
    // Lines whose first non-blank character is '#' are comments.
    if (first == std::string::npos || raw[first] == '#') continue;
    ScriptLine line;
    line.number = number;
    std::string why;
    if (!ParseLine(raw.substr(first), line, why)) {
      error = name + ":" + std::to_string(number) + ": " + why;
      return false;
    }
    script.lines.push_back(std::move(line));
  }
  return true;
}

bool LoadScript(const std::string& path, Script& script, std::string& error) {
  // Binary mode leaves CRs in place for ParseScript to strip, the same on every platform.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot be read";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return ParseScript(text.str(), path, script, error);
}

ScriptDriver::ScriptDriver(UiModel& model, Transcript& transcript, ScriptOptions options)
    : model_(model), transcript_(transcript), options_(std::move(options)) {
  // The hook is installed on the UI thread and waits up to the timeout.
  model_.GetDispatcher().Invoke(
      [this] {
        model_.SetInputFailureHook([this](const std::string& why) {
          std::lock_guard lock(inputMutex_);
          // Only the first refusal since the last Drain is kept; later ones are dropped until it
          // is taken.
          if (inputFailure_.empty()) inputFailure_ = why;
        });
      },
      options_.timeout);
}

ScriptDriver::~ScriptDriver() {
  // Removes the hook before the driver goes away, since the hook captures this.
  model_.GetDispatcher().Invoke([this] { model_.SetInputFailureHook(nullptr); }, options_.timeout);
}

bool ScriptDriver::Fail(const ScriptLine& line, const std::string& reason) {
  // Named as the transcript showed it (a password masked).
  const std::string& shown = &line == current_ ? currentShown_ : line.source;
  failure_ = "line " + std::to_string(line.number) + " (" + shown + "): " + reason;
  transcript_.Line("! " + failure_);
  return false;
}

// A false result means the task did not run within the timeout; callers report it as the UI thread
// staying busy.
bool ScriptDriver::OnUi(const std::function<void()>& fn) {
  return model_.GetDispatcher().Invoke(fn, options_.timeout);
}

bool ScriptDriver::Drain(const ScriptLine& line, std::string& refused) {
  // An empty task run through the dispatcher: once it has run, input queued earlier has been
  // handled, so any refusal it raised is now recorded.
  if (!OnUi([] {})) return Fail(line, "the user-interface thread stayed busy");
  std::lock_guard lock(inputMutex_);
  // Takes the refusal and leaves inputFailure_ empty for the next input.
  refused = std::move(inputFailure_);
  inputFailure_.clear();
  return true;
}

// Fails the line when the input queued by it was refused.
bool ScriptDriver::Settle(const ScriptLine& line) {
  std::string refused;
  if (!Drain(line, refused)) return false;
  if (refused.empty()) return true;
  return Fail(line, refused);
}

bool ScriptDriver::CheckUnexpectedBox(const ScriptLine& line) {
  std::string shown;
  bool answered = false;
  if (!OnUi([&] {
        // Only the topmost pending box is examined. It is answered with its refusing button so
        // nothing stays blocked, and the line fails.
        if (model_.PendingBoxes().empty()) return;
        const BoxRequest* box = model_.PendingBoxes().back();
        shown = DescribeBox(*box);
        answered = model_.AnswerPendingBox(RefusingAnswer(box->buttons));
      }))
    return Fail(line, "the user-interface thread stayed busy");
  if (shown.empty()) return true;
  (void)answered;
  return Fail(line, "unexpected " + shown);
}

bool ScriptDriver::WaitFor(const ScriptLine& line, const std::string& what, const std::function<bool()>& condition) {
  // The deadline uses the timeout current when the wait starts; a later "timeout" line does not
  // affect it.
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  while (true) {
    bool met = false;
    std::string unexpected;
    // The condition and the boxes in one look: a box that comes up after
    // the condition was read is seen in the next round, never as a stray.
    if (!OnUi([&] {
          met = condition();
          if (met || model_.PendingBoxes().empty()) return;
          const BoxRequest* box = model_.PendingBoxes().back();
          unexpected = DescribeBox(*box);
          model_.AnswerPendingBox(RefusingAnswer(box->buttons));
        }))
      return Fail(line, "the user-interface thread stayed busy");
    if (met) return true;
    if (!unexpected.empty()) return Fail(line, "unexpected " + unexpected);
    // The count is divided by 1000 with integer division, so a 2500 ms timeout prints as 2 s.
    if (std::chrono::steady_clock::now() > deadline)
      return Fail(line, "timed out after " + std::to_string(options_.timeout.count() / 1000) + " s waiting for " + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Retries the input every 10 ms until it is accepted or the deadline passes. Each round first
// clears any stray box, so a box shown by the previous round's input fails the line.
bool ScriptDriver::Act(const ScriptLine& line, const std::function<bool(std::string*)>& input) {
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  while (true) {
    if (!CheckUnexpectedBox(line)) return false;
    bool ok = false;
    std::string why;
    // Input refused at once (for example, a control not yet enabled) is retried, and its reason
    // becomes the timeout message.
    if (!OnUi([&] { ok = input(&why); })) return Fail(line, "the user-interface thread stayed busy");
    if (ok) {
      // The input was checked at once but runs from the queue. A wait
      // cursor that another thread raised in between (the service's
      // session start) refuses it there, unapplied: a person taps again
      // once the window takes input.
      std::string refused;
      if (!Drain(line, refused)) return false;
      if (refused.empty()) return true;
      // Only the busy refusal is retried. Any other refusal from the queued run fails the line at
      // once.
      if (refused != UiModel::kBusyRefusal) return Fail(line, refused);
      why = std::move(refused);
    }
    if (std::chrono::steady_clock::now() > deadline) return Fail(line, why);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ScriptDriver::AnswerBox(const ScriptLine& line) {
  uint64_t serial = 0;
  std::string shown;
  // Waits for any pending box and remembers its serial and description for the second look below.
  if (!WaitFor(line, "a message box", [&] {
        if (model_.PendingBoxes().empty()) return false;
        serial = model_.PendingBoxes().back()->serial;
        shown = DescribeBox(*model_.PendingBoxes().back());
        return true;
      }))
    return false;
  bool matched = false, answered = false;
  if (!OnUi([&] {
        // The box is still the one seen on top (by its serial: another
        // box may have taken its place and its address).
        if (model_.PendingBoxes().empty() || model_.PendingBoxes().back()->serial != serial) return;
        const BoxRequest* box = model_.PendingBoxes().back();
        // "box any" accepts whatever box is on top. Otherwise the string id must equal line.id.
        matched = line.anyBox || box->textId == line.id;
        const int answer = matched ? line.value : RefusingAnswer(box->buttons);
        // An answer that is not among the box's buttons is replaced by the refusing one and
        // counted as a mismatch.
        if (!IsBoxAnswer(box->buttons, answer)) {
          answered = model_.AnswerPendingBox(RefusingAnswer(box->buttons));
          matched = false;
          return;
        }
        answered = model_.AnswerPendingBox(answer);
      }))
    return Fail(line, "the user-interface thread stayed busy");
  if (!matched) return Fail(line, "got " + shown + " (answered with its refusing button)");
  if (!answered) return Fail(line, "the box went away before it was answered");
  // Lets work queued by the answer run, and fails on a refusal it raised.
  return Settle(line);
}

int ScriptDriver::FindEntry(const ControlState& c, const std::string& text) const {
  // "#N" selects by number directly, for any kind of control. "#2" gives 2, while "#" or "#x"
  // falls through to matching by text.
  if (text.size() > 1 && text[0] == '#') {
    int index = 0;
    if (ParseNumber(text.substr(1), index)) return index;
  }
  switch (c.kind) {
    case ControlKind::kDropDown:
      for (size_t i = 0; i < c.items.size(); ++i)
        if (c.items[i] == text) return static_cast<int>(i);
      break;
    case ControlKind::kListView:
      // List views match on the first cell of a row; rows without cells never match.
      for (size_t i = 0; i < c.rows.size(); ++i)
        if (!c.rows[i].cells.empty() && c.rows[i].cells[0] == text) return static_cast<int>(i);
      break;
    case ControlKind::kTree:
      // Trees return the item's handle rather than a position.
      for (const TreeItem& t : c.tree)
        if (t.text == text) return t.handle;
      break;
    default: break;
  }
  return -1;
}

bool ScriptDriver::Step(const ScriptLine& line, const ScriptLine* next) {
  (void)next;
  const std::string& c = line.command;
  // The line as the transcript shows it: typed passwords masked.
  std::string shown = line.source;
  // The active window is read on the UI thread to decide masking before the line is written to the
  // transcript. An empty password text shows as "set 12" with nothing after it.
  if (c == "set" || c == "expect text") {
    OnUi([&] {
      Window* w = model_.ActiveWindow();
      const ControlState* control = w ? w->Find(line.id) : nullptr;
      if (control && control->password)
        shown = (c == "set" ? "set " : "expect text ") + std::to_string(line.id) + (line.text.empty() ? "" : " ***");
    });
  }
  transcript_.Line("> " + shown);
  // Recorded so that Fail can show the masked form for this line.
  current_ = &line;
  currentShown_ = shown;

  auto controlOf = [&](int id) -> const ControlState* {
    Window* w = model_.ActiveWindow();
    return w ? w->Find(id) : nullptr;
  };
  const std::string idText = std::to_string(line.id);

  // "wait" needs the dialog to be the active window; "expect window" below is satisfied by any
  // open window.
  if (c == "wait")
    return WaitFor(line, "dialog " + idText + " to take input", [&] {
      Window* w = model_.ActiveWindow();
      return w && w->DialogId() == line.id;
    });
  if (c == "gone")
    return WaitFor(line, "dialog " + idText + " to close", [&] {
      for (Window* w : model_.Windows())
        if (w->DialogId() == line.id) return false;
      return true;
    });
  // Each input command goes through Act with the model's matching Input call, which reports its
  // refusal in why.
  if (c == "set") return Act(line, [&](std::string* why) { return model_.InputText(line.id, line.text, why); });
  if (c == "focus") return Act(line, [&](std::string* why) { return model_.InputFocus(line.id, why); });
  if (c == "press") return Act(line, [&](std::string* why) { return model_.InputClick(line.id, why); });
  if (c == "open") return Act(line, [&](std::string* why) { return model_.InputDoubleClick(line.id, why); });
  if (c == "key") return Act(line, [&](std::string* why) { return model_.InputKey(line.id, line.value, why); });
  if (c == "check") return Act(line, [&](std::string* why) { return model_.InputCheck(line.id, line.value, why); });
  if (c == "choose")
    return Act(line, [&](std::string* why) {
      const ControlState* control = controlOf(line.id);
      int index = control ? FindEntry(*control, line.text) : -1;
      // A missing control is not reported here. Index -1 is left for InputSelect to refuse, so the
      // retry loop waits for the control.
      if (control && index < 0) {
        *why = "control " + idText + " has no entry \"" + line.text + "\"";
        return false;
      }
      return model_.InputSelect(line.id, index, why);
    });
  if (c == "expand")
    return Act(line, [&](std::string* why) {
      const ControlState* control = controlOf(line.id);
      // Only tree controls are searched; any other kind gives -1 and fails with "no tree item".
      const int item = control && control->kind == ControlKind::kTree ? FindEntry(*control, line.text) : -1;
      if (control && item < 0) {
        *why = "control " + idText + " has no tree item \"" + line.text + "\"";
        return false;
      }
      return model_.InputExpand(line.id, item, why);
    });
  if (c == "pick") {
    if (!options_.pick) return Fail(line, "no file picker takes scripted answers");
    const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
    std::string why;
    // The picker callback is polled until it takes the answer, checking for stray boxes each
    // round.
    while (!options_.pick(line.text, why)) {
      if (!CheckUnexpectedBox(line)) return false;
      if (std::chrono::steady_clock::now() > deadline) return Fail(line, why);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Settle(line);
  }
  if (c == "menu") return Act(line, [&](std::string* why) { return model_.InputMenu(line.id, why); });
  if (c == "page") return Act(line, [&](std::string* why) { return model_.InputPage(line.id, why); });
  if (c == "ok") return Act(line, [&](std::string* why) { return model_.InputOk(why); });
  if (c == "scroll")
    return Act(line, [&](std::string* why) { return model_.InputScroll(line.id, line.value, why); });
  if (c == "cancel") return Act(line, [&](std::string* why) { return model_.InputCancel(why); });
  if (c == "screen")
    return Act(line, [&](std::string* why) { return model_.InputResize(ScreenSize{line.width, line.height}, why); });
  if (c == "box") return AnswerBox(line);
  if (c == "timeout") {
    // Applies to every later line and to the destructor's Invoke.
    options_.timeout = std::chrono::seconds(line.id);
    return true;
  }
  if (c == "advance") {
    if (!options_.clock) return Fail(line, "\"advance\" needs the manual clock");
    // Stray boxes are checked before time moves, and Settle afterwards catches refusals from work
    // the advance triggered.
    if (!CheckUnexpectedBox(line)) return false;
    options_.clock->Advance(line.ms);
    return Settle(line);
  }
  if (c == "print") {
    std::string text;
    bool found = false;
    OnUi([&] {
      if (const ControlState* control = controlOf(line.id)) {
        found = true;
        text = ShownText(*control);
      }
    });
    // Also taken when OnUi did not run in time, since found stays false.
    if (!found) return Fail(line, "no control " + idText + " in the active window");
    transcript_.Line(idText + ": " + text);
    return true;
  }
  if (c == "screenshot") {
    if (!options_.screenshot) return Fail(line, "screenshots need the renderer (a display)");
    // Input queued by earlier lines is applied before the picture is taken.
    if (!Settle(line)) return false;
    std::string error;
    bool ok = false;
    if (!OnUi([&] { ok = options_.screenshot(line.text, error); })) return Fail(line, "the user-interface thread stayed busy");
    if (!ok) return Fail(line, error);
    transcript_.Line("screenshot " + line.text);
    return true;
  }
  if (c == "expect text")
    return WaitFor(line, "control " + idText + " to read the expected text", [&] {
      const ControlState* control = controlOf(line.id);
      return control && control->text == line.text;
    });
  if (c == "expect enabled" || c == "expect visible" || c == "expect checked")
    return WaitFor(line, "control " + idText + (line.value ? " to be " : " not to be ") + c.substr(7), [&] {
      const ControlState* control = controlOf(line.id);
      if (!control) return false;
      const bool state = c == "expect enabled" ? control->enabled : c == "expect visible" ? control->visible : control->checked;
      return state == static_cast<bool>(line.value);
    });
  if (c == "expect bitmap")
    return WaitFor(line, "control " + idText + " to show bitmap " + std::to_string(line.value), [&] {
      const ControlState* control = controlOf(line.id);
      return control && control->bitmapId == line.value;
    });
  if (c == "expect window")
    return WaitFor(line, "a window of dialog " + idText, [&] {
      for (Window* w : model_.Windows())
        if (w->DialogId() == line.id) return true;
      return false;
    });
  // Checks the caption of the top modal window, not the active window.
  if (c == "expect caption")
    return WaitFor(line, "the caption \"" + line.text + "\"", [&] {
      Window* top = model_.TopModal();
      return top && top->Caption() == line.text;
    });
  return Fail(line, "unknown command");
}

// Stops at the first failing line; failure_ then holds its message.
bool ScriptDriver::Run(const Script& script, bool last) {
  failure_.clear();
  current_ = nullptr;
  for (size_t i = 0; i < script.lines.size(); ++i) {
    const ScriptLine* next = i + 1 < script.lines.size() ? &script.lines[i + 1] : nullptr;
    if (!Step(script.lines[i], next)) return false;
  }
  // Only the last script of a run checks the final state for a leftover box and writes "script
  // passed".
  if (!last) return true;
  if (!script.lines.empty() && !CheckUnexpectedBox(script.lines.back())) return false;
  transcript_.Line("script passed");
  return true;
}

}  // namespace platform::ui
