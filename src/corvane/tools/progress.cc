/*
 * Draws a one-line progress bar on a terminal and formats its parts. Progress keeps the counts and
 * two clock readings from Begin onward. Draw turns them into a ProgressLine, written over the
 * previous one after a carriage return. Advance redraws only when enough time has passed.
 * GroupedNumber and ClockTime format the numbers the line shows.
 */
#include "corvane/tools/progress.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace corvane {

namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    // A failed or zero-byte write ends this output silently instead of looping.
    if (n <= 0) return;  // a terminal that went away is no reason to stop
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string GroupedNumber(int64_t n) {
  // E.g. 1234567: the digits are seven long, and a comma goes before i = 1 and i = 4, where 6 and
  // 3 digits remain, giving "1,234,567".
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return n < 0 ? "-" + out : out;
}

std::string ClockTime(int64_t seconds) {
  if (seconds >= 3600) {
    // E.g. 3725 seconds gives "1:02:05", and 125 gives "2:05".
    return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  }
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

std::string ProgressLine(std::string_view label, int64_t done, int64_t total, double rate,
                         int width) {
  std::string line(label);
  if (total > 0) {
    const double fraction =
        std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
    // E.g. 450,000 done of 1,000,000 with width 30: fraction 0.45, 13 '#' (13.5 truncated), 17
    // '-', and 45%.
    const int filled = static_cast<int>(fraction * width);
    line += fmt::format(" [{}{}] {:3}%  {}/{}", std::string(filled, '#'),
                        std::string(width - filled, '-'), static_cast<int>(fraction * 100),
                        GroupedNumber(done), GroupedNumber(total));
  } else {
    line += fmt::format("  {}", GroupedNumber(done));
  }
  line += fmt::format("  {}/s", GroupedNumber(std::llround(rate)));
  // No ETA without a known total, once everything is done, or while the rate is still zero.
  if (total > 0 && done < total && rate > 0) {
    line += "  ETA " + ClockTime(std::llround(static_cast<double>(total - done) / rate));
  }
  return line;
}

Progress::Progress(int fd) : fd_(fd), on_terminal_(::isatty(fd) == 1) {}

void Progress::Begin(std::string label, int64_t total) {
  label_ = std::move(label);
  total_ = total;
  done_ = 0;
  started_ = drawn_ = std::chrono::steady_clock::now();
  Draw();
}

void Progress::Advance(int64_t n) {
  done_ += n;
  if (!on_terminal_) return;
  const auto now = std::chrono::steady_clock::now();
  // The count grows on every call; only the drawing is limited to once per 100 ms.
  if (now - drawn_ < kRedrawEvery) return;
  drawn_ = now;
  Draw();
}

void Progress::End() {
  if (!on_terminal_) return;
  // Draws without the throttle, so the final line shows the final count.
  Draw();
  WriteAll(fd_, "\n");
  open_ = false;
}

void Progress::Abandon() {
  if (!open_) return;
  WriteAll(fd_, "\n");
  open_ = false;
}

void Progress::Draw() {
  if (!on_terminal_) return;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  // Items per second since Begin; zero when no time has passed.
  const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
  // "\r" to the line's start, the line, then clear whatever a longer
  // earlier line left.
  std::string line = "\r";
  line += ProgressLine(label_, done_, total_, rate);
  line += "\x1b[K";
  WriteAll(fd_, line);
  open_ = true;
}

}  // namespace corvane
