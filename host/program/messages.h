// messages: the lines bitmorph prints on stderr, one whole line at a time.
//
// Notes
//  1. Jobs of a batch report from several threads; each line is written whole under one lock,
//     above the progress line when one is shown, so lines never interleave.
#pragma once

#include <mutex>
#include <ostream>
#include <string>

#include "host/program/progress.h"

class MessageLog {
 public:
  MessageLog(std::ostream& err, ProgressBoard& board) : err_(err), board_(board) {}

  // Prints "bitmorph: " + text on a line of its own.
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    board_.print_above([&] { err_ << "bitmorph: " << text << "\n" << std::flush; });
  }

 private:
  std::mutex mutex_;
  std::ostream& err_;
  ProgressBoard& board_;
};
