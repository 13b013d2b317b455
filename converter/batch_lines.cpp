/*
 * Writes a batch's messages and its progress line, which several threads may ask for at once. Say
 * and Tell erase the progress line through Clear before they write, and a later DrawProgress draws
 * it afresh. For that, drawn_ has to match what the terminal shows, so both change under mutex_.
 * StopBySignal and UsageError write without that lock.
 */
#include "converter/batch_lines.h"

#include "platform/batch.h"

namespace zeb::batch {

namespace pb = platform::batch;

void Lines::Say(const std::string& line) {
  std::lock_guard lock(mutex_);
  Clear();
  // Nowhere else is left to tell it when standard error fails; the exit status still does.
  (void)pb::WriteError(line + "\n");
}

void Lines::Tell(const std::string& line) {
  std::lock_guard lock(mutex_);
  Clear();
  if (to_error_) return (void)pb::WriteError(line);
  // Once a write has failed, the left side stays true and WriteOutput is not called again.
  told_lost_ = told_lost_ || !pb::WriteOutput(line);
}

bool Lines::told_lost() {
  std::lock_guard lock(mutex_);
  return told_lost_;
}

void Lines::DrawProgress(const Progress& progress, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  // After Clear, drawn_ is 0, so a wiped progress line comes back without waiting for kRedraw.
  if (drawn_ != 0 && now - last_draw_ < kRedraw) return;
  last_draw_ = now;
  const std::string line = ProgressLine(progress, pb::ErrorWidth());
  // Blanks over what is left of a longer line before: no control sequence is needed.
  const std::size_t wipe = drawn_ > line.size() ? drawn_ - line.size() : 0;
  std::string text = "\r";
  // A line of 15 after one of 20 gets 5 blanks and 5 backspaces, leaving the cursor right behind
  // its text.
  text.append(line).append(wipe, ' ').append(wipe, '\b');
  (void)pb::WriteError(text);
  drawn_ = line.size();
}

void Lines::ClearProgress() {
  std::lock_guard lock(mutex_);
  Clear();
}

void Lines::Clear() {
  if (drawn_ == 0) return;
  std::string wipe = "\r";
  wipe.append(drawn_, ' ');
  wipe += '\r';
  (void)pb::WriteError(wipe);
  drawn_ = 0;
}

std::string Summary(std::size_t converted, std::size_t skipped, std::size_t failed) {
  return std::string(kProgram) + std::to_string(converted) + " converted, " +
         std::to_string(skipped) + " skipped, " + std::to_string(failed) + " failed\n";
}

void StopBySignal(std::size_t converted, std::size_t skipped, std::size_t not_converted) {
  const int signal = pb::StopSignal();
  (void)pb::WriteError(std::string(kProgram) + "stopped by " + pb::SignalName(signal) + ": " +
                       std::to_string(converted) + " converted, " + std::to_string(skipped) +
                       " skipped, " + std::to_string(not_converted) + " not converted\n");
  pb::EndBySignal(signal);
}

int UsageError(const std::string& error) {
  (void)pb::WriteError(std::string(kProgram) + ShownName(error) +
                       "\nTry 'zeb-batch --help' for more information.\n");
  return 2;
}

}  // namespace zeb::batch
