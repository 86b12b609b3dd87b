#include "platform/ui/fltk/label_text.h"

#include <FL/Fl.H>
#include <FL/Fl_Device.H>
#include <FL/Fl_Widget.H>

#include <cctype>
#include <string_view>

#include "platform/text/bidi.h"

namespace platform::ui::fltk {

namespace {
// FLTK keeps whether a label marks a shortcut among a widget's protected
// flags; a member pointer formed in a derived class reads it on any widget.
struct WidgetFlags : Fl_Widget {
  static unsigned Of(const Fl_Widget& widget) {
    unsigned (Fl_Widget::*flags)() const = &WidgetFlags::flags;
    return (widget.*flags)();
  }
  static constexpr unsigned kShortcutLabel = SHORTCUT_LABEL;
};
}  // namespace

bool MarksShortcut(const Fl_Widget& widget) { return (WidgetFlags::Of(widget) & WidgetFlags::kShortcutLabel) != 0; }

std::string LabelFor(const std::string& text, bool shortcuts) {
  std::string label;
  label.reserve(text.size() + 4);
  for (char c : text) {
    if (c == '@' || (c == '&' && shortcuts)) label += c;
    label += c;
  }
  return label;
}

std::string LabelFor(const Fl_Widget& widget, const std::string& text) {
  return LabelFor(text, MarksShortcut(widget));
}

std::string LabelShows(const std::string& label, bool shortcuts) {
  size_t i = 0;
  const size_t n = label.size();
  // A leading symbol runs to the first blank, which goes with it.
  if (n >= 2 && label[0] == '@' && label[1] != '@') {
    while (i < n && !std::isspace(static_cast<unsigned char>(label[i]))) ++i;
    if (i < n) ++i;
  }
  std::string shown;
  for (; i < n; ++i) {
    const char c = label[i];
    const bool last = i + 1 == n;
    if (c == '@') {
      if (!last && label[i + 1] != '@') {
        // A symbol: the text ends here, and a line it starts is none.
        if (!shown.empty() && shown.back() == '\n') shown.pop_back();
        break;
      }
      shown += '@';
      if (!last) ++i;
    } else if (c == '&' && shortcuts && !last) {
      if (label[i + 1] == '&') {
        shown += '&';
        ++i;
      }
      // Else the mark underlines the next character and is not drawn.
    } else if (c == '\t') {
      // Blanks to the next multiple of eight characters of the line.
      const size_t lineStart = shown.rfind('\n') == std::string::npos ? 0 : shown.rfind('\n') + 1;
      size_t characters = 0;
      for (size_t k = lineStart; k < shown.size(); ++k)
        characters += (static_cast<unsigned char>(shown[k]) & 0xC0) != 0x80;
      shown.append(8 - characters % 8, ' ');
    } else if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7F) {
      // A control byte shows as "^" and its letter ("^M" for a CR).
      shown += '^';
      shown += static_cast<char>(c ^ 0x40);
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string LabelShows(const Fl_Widget& widget) {
  return widget.label() ? LabelShows(widget.label(), MarksShortcut(widget)) : std::string();
}

void SetLabel(Fl_Widget& widget, const std::string& text) {
  const std::string label = LabelFor(widget, text);
  if (!widget.label() || label != widget.label()) widget.copy_label(label.c_str());
}

namespace {
int logicalDepth = 0;  // the user-interface thread's alone

// The display's drawing of texts: in visual order (see DrawInVisualOrder)
// when visual, noting each text as drawn when texts is set.
class TextDriver : public Fl_Xlib_Graphics_Driver {
 public:
  TextDriver(bool visual, std::vector<DrawnText>* texts) : visual_(visual), texts_(texts) {}
  void draw(const char* str, int bytes, int x, int y) override {
    std::string visual;
    if (visual_ && logicalDepth == 0 && bytes > 0 &&
        platform::text::HasRightToLeft(std::string_view(str, static_cast<size_t>(bytes)))) {
      visual = platform::text::VisualOrder(std::string_view(str, static_cast<size_t>(bytes)));
      str = visual.data();
      bytes = static_cast<int>(visual.size());
    }
    if (texts_)
      texts_->push_back(DrawnText{std::string(str, static_cast<size_t>(bytes)), x, y,
                                  static_cast<int>(width(str, bytes) + 0.5)});
    Fl_Xlib_Graphics_Driver::draw(str, bytes, x, y);
  }

 private:
  bool visual_;
  std::vector<DrawnText>* texts_;
};

TextDriver* visualDriver = nullptr;  // lives as long as the display

// The display's own drawing, noting every text it draws while it is the
// display's.
class TextRecorder {
 public:
  TextRecorder()
      : display_(Fl_Display_Device::display_device()),
        before_(display_->driver()),
        driver_(visualDriver && before_ == visualDriver, &texts) {
    display_->driver(&driver_);
    display_->set_current();
  }
  ~TextRecorder() {
    display_->driver(before_);
    display_->set_current();
  }
  TextRecorder(const TextRecorder&) = delete;
  TextRecorder& operator=(const TextRecorder&) = delete;
  std::vector<DrawnText> texts;

 private:
  Fl_Display_Device* display_;
  Fl_Graphics_Driver* before_;
  TextDriver driver_;
};
}  // namespace

void DrawInVisualOrder() {
  Fl_Display_Device* display = Fl_Display_Device::display_device();
  if (!visualDriver) visualDriver = new TextDriver(true, nullptr);
  if (display->driver() == visualDriver) return;
  display->driver(visualDriver);
  display->set_current();
}

LogicalDrawing::LogicalDrawing() { ++logicalDepth; }
LogicalDrawing::~LogicalDrawing() { --logicalDepth; }

std::vector<DrawnText> TextsDrawn(Fl_Widget& widget) {
  Fl::flush();  // what else waits is drawn first
  TextRecorder recorder;
  widget.redraw();
  Fl::flush();
  return std::move(recorder.texts);
}

}  // namespace platform::ui::fltk
