// What /proc says about a process and the processes below it.
//
//   if (auto st = ReadProcStat(pid); st && st->start == recorded_start) ...
//   for (const auto& [pid, st] : Descendants(::getpid())) ...
//
// Thread-safety: every function is thread-safe (it reads /proc only).
#pragma once

#include <sys/types.h>

#include <optional>
#include <utility>
#include <vector>

namespace velmora::base {

struct ProcStat {
  char state = 0;  // 'Z' for a zombie, 'X' for one being reaped
  long ppid = 0;
  long pgrp = 0;
  long session = 0;
  unsigned long long start = 0;  // in clock ticks since boot
  bool Live() const { return state != 'Z' && state != 'X'; }
};

// Fields of /proc/<pid>/stat, or nullopt when there is no such process.
std::optional<ProcStat> ReadProcStat(pid_t pid);

// The children of `pid` (zombies too), from the children lists of its
// threads, or from every process's parent where the kernel keeps no such
// list.
std::vector<pid_t> ChildrenOf(pid_t pid);

// Every process below `pid`, children before their own children, with what
// /proc said of each when it was read.
std::vector<std::pair<pid_t, ProcStat>> Descendants(pid_t pid);

// Sends `sig` to process `pid` when it is still the one that started at
// `start` (a pid may name another process by now); true when sent.
bool SignalIfSame(pid_t pid, unsigned long long start, int sig);

}  // namespace velmora::base
