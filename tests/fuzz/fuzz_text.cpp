// Fuzzes what outside text goes through: the split of the command tail, the name rules (part by
// part), the pattern match (against fnmatch), and the screen model, whose changes must never
// carry a control code from outside.
#include <fnmatch.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "converter/command_line.h"
#include "platform/names.h"
#include "platform/screen_model.h"
#include "platform/text_cells.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckSplit(std::string_view tail) {
  const auto split = zeb::SplitNames(tail);
  const std::size_t blank = tail.find(' ');
  Check(split.has_value() == (blank != std::string_view::npos));
  if (!split) return;
  Check(split->input.find(' ') == std::string_view::npos);
  Check(split->output.size() <= zeb::kMaxOutputName);
  Check(tail.substr(0, split->input.size()) == split->input);
  Check(tail[split->input.size()] == ' ');
  Check(tail.substr(split->input.size() + 1, split->output.size()) == split->output);
}

// The rules hold for each "/"-separated part: a name is bad exactly when one of its parts is.
void CheckName(std::string_view name) {
  const bool bad = zeb::platform::IsBadName(name);
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos) return;
  const bool either = zeb::platform::IsBadName(name.substr(0, slash)) ||
                      zeb::platform::IsBadName(name.substr(slash + 1));
  Check(bad == either);
}

void CheckPattern(std::string_view pattern, std::string_view entry) {
  // fnmatch reads C strings and gives "[" a meaning of its own.
  if (pattern.find_first_of(std::string_view("[\0", 2)) != std::string_view::npos ||
      entry.find('\0') != std::string_view::npos) {
    return;
  }
  const std::string p(pattern), e(entry);
  const bool expected = fnmatch(p.c_str(), e.c_str(), FNM_NOESCAPE | FNM_PERIOD) == 0;
  Check(zeb::platform::MatchesPattern(pattern, entry) == expected);
}

// The screen's changes stay on the screen, and every text the model sends is characters it has
// checked already: each one shows as itself (a control, a format character or a stray byte
// would show as "?" instead), so nothing from outside reaches a screen as a control.
void CheckOps(const zeb::platform::ScreenModel& model, const zeb::platform::ScreenOps& ops) {
  using Kind = zeb::platform::ScreenOp::Kind;
  for (const zeb::platform::ScreenOp& op : ops) {
    if (op.kind == Kind::kMove) {
      Check(op.row >= 1 && op.column >= 1 && op.column <= 100 && op.row <= 40);
    } else if (op.kind == Kind::kText) {
      for (std::size_t i = 0; i < op.text.size();) {
        std::string shown;
        const zeb::platform::ShownCharacter c = zeb::platform::NextCharacter(op.text, i, shown);
        Check(shown == op.text.substr(i, c.next - i));
        i = c.next;
      }
    }
  }
  Check(model.row() >= 1);
}

void CheckScreen(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return;
  zeb::platform::ScreenModel::Setup setup;
  setup.rows = 1 + data[0] % 40;
  setup.columns = 1 + data[1] % 100;
  setup.row = 1 + data[2] % setup.rows;
  setup.screen = true;
  setup.text_on_screen = true;
  zeb::platform::ScreenModel model(setup);
  std::size_t i = 3;
  while (i < size) {
    const std::uint8_t op = data[i++];
    const std::size_t length = i < size ? data[i++] % 120 : 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + i,
                                std::min(length, size - i));
    i += text.size();
    switch (op % 6) {
      case 0:
        model.Print(text, zeb::platform::After::kNewLine);
        break;
      case 1:
        model.Print(text, zeb::platform::After::kStay);
        break;
      case 2:
        model.Print(text, zeb::platform::After::kNextZone);
        break;
      case 3:
        model.Move(1 + op % model.rows(), 1 + length % model.columns());
        break;
      case 4:
        model.Clear();
        break;
      case 5:
        model.Resize(1 + op % 40, 1 + length % 100);
        break;
    }
    Check(model.row() >= 1 && model.row() <= model.rows());
    Check(model.column() >= 1 && model.column() <= model.columns() + 1);
  }
  model.PlaceCursor();
  CheckOps(model, model.screen_ops());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  CheckSplit(all);
  CheckName(all);
  const std::size_t cut = all.find('\n');
  if (cut != std::string_view::npos) CheckPattern(all.substr(0, cut), all.substr(cut + 1));
  CheckScreen(data, size);
  return 0;
}
