// Progress of a tool's long pass, for a person watching a terminal.
//
// On a terminal a bar is redrawn in place on one line, at most ten times a
// second: the label, the bar, done/total, the rate and the time left. Off a
// terminal nothing is drawn, so logs and pipes get only the tool's summary
// line. Not thread-safe: one task reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// One bar line, `width` columns for the bar itself: "label [####----]  45%
// 450,000/1,000,000  123,456/s  ETA 0:04". A total of 0 or below is unknown:
// no bar, percentage or ETA.
std::string ProgressLine(std::string_view label, int64_t done, int64_t total, double rate,
                         int width = 30);

// 1234567 → "1,234,567".
std::string GroupedNumber(int64_t n);

// Seconds as "m:ss", or "h:mm:ss" from an hour on.
std::string ClockTime(int64_t seconds);

class Progress {
 public:
  // Draws on `fd` only when it is a terminal.
  explicit Progress(int fd);

  // Starts a bar for `total` items (0 or below: unknown).
  void Begin(std::string label, int64_t total);
  void Advance(int64_t n);
  // Draws the final state and ends the line.
  void End();
  // Ends the line of a bar left unfinished, so that a message can follow.
  void Abandon();

 private:
  void Draw();

  const int fd_;
  const bool on_terminal_;
  std::string label_;
  int64_t total_ = 0;
  int64_t done_ = 0;
  bool open_ = false;  // a bar is drawn and its line not ended
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point drawn_;
};

}  // namespace corvane
