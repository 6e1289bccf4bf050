/*
 * Lifts the process's soft limit of open files to its hard limit, which needs no privilege, and
 * traces the outcome on each path. With soft 1024 and hard 4096 it reports a raise from 1024 to
 * 4096.
 */
#include "shell/OpenFileLimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/Trace.h"

namespace quillmark {

namespace {
// RLIM_INFINITY is a numeric sentinel; printed as a number it would read like a real limit.
std::string Figure(rlim_t limit) { return limit == RLIM_INFINITY ? "unlimited" : std::to_string(limit); }
}  // namespace

void RaiseOpenFileLimit(const ObjectTrace& trace) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    trace.WriteTrace(1, "RaiseOpenFileLimit", "Open file limit unknown: ", std::strerror(errno));
    return;
  }
  if (limit.rlim_cur == limit.rlim_max) {
    trace.WriteTrace(1, "RaiseOpenFileLimit", "Open file limit: ", Figure(limit.rlim_cur), ".");
    return;
  }
  // Kept because rlim_cur is overwritten before setrlimit is known to succeed, and both messages
  // need the old figure.
  const rlim_t was = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    trace.WriteTrace(1, "RaiseOpenFileLimit", "Open file limit stays at ", Figure(was), " (hard limit ",
                     Figure(limit.rlim_max), "): ", std::strerror(errno));
    return;
  }
  trace.WriteTrace(1, "RaiseOpenFileLimit", "Open file limit raised from ", Figure(was), " to ",
                   Figure(limit.rlim_cur), ".");
}

}  // namespace quillmark
