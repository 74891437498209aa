// Runs one external program to its end with both output streams collected: version probes (under
// a deadline) and the library's tools (without one).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace corvale::runner {

// The most of each collected stream that is kept; the rest is read and dropped, so a program that
// prints without end costs no more memory than one that prints this much.
inline constexpr std::size_t kMaxKept = std::size_t{1} << 20;

struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;                 // after the program name, bytes as given
  std::optional<std::filesystem::path> workdir;  // none: the caller's own

  bool operator==(const Command&) const = default;
};

// What one of the program's output streams is connected to.
enum class Stream : std::uint8_t { Collect, Inherit, Null };

struct Options {
  // A program given without a "/" is looked up on PATH; with false it is taken as a relative path.
  bool search_path = true;
  // Time allowed from the start; when it passes, the program's whole process group is killed.
  std::optional<std::chrono::milliseconds> deadline;
  // Collect: a pipe drained into Outcome; Inherit: the caller's own stream; Null: the null device.
  Stream out = Stream::Collect;
  Stream err = Stream::Collect;
};

struct Outcome {
  std::optional<int> exit_code;  // set when the program exited by itself
  std::optional<int> signal;     // set when a signal ended it
  bool timed_out = false;        // killed at the deadline
  std::string out;               // raw bytes of standard output, the first kMaxKept of them
  std::string err;               // raw bytes of standard error, the first kMaxKept of them

  bool succeeded() const { return !timed_out && exit_code == 0; }
};

// Starts the program with standard input at the null device and the collected outputs on
// close-on-exec pipes, in a process group of its own, and drains both pipes at once until they
// close, keeping the first kMaxKept bytes of each.
//
// The program's end is waited for with the pipes, so a program that closed its outputs is
// collected as soon as it ends. With a deadline: the program's end is also looked at every 50 ms;
// at the deadline the group is killed and reaped, and reading stops even if a process outside the
// group still holds a pipe. Output read from a program that ended in time is kept (timed_out
// stays false).
//
// Fails only when the program cannot be started or waited for; the error is the system's.
std::expected<Outcome, std::error_code> run(const Command& command, const Options& options = {});

}  // namespace corvale::runner
