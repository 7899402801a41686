#pragma once
// The process's and the machine's CPU time from /proc, and the shares of the
// whole machine they make between two readings. Any thread; no state.
#include <cstdint>
#include <string>

namespace orvex::commons {

// Clock ticks since boot (the process: since it started).
struct cpu_times {
    uint64_t process = 0;  // user + system time of this process
    uint64_t busy = 0;     // every CPU's time not idle and not waiting for I/O
    uint64_t total = 0;    // every CPU's time
};

// Hundredths of a percent of the whole machine's time.
struct cpu_usage {
    uint32_t app = 0;
    uint32_t total = 0;
};

// The text of /proc/<pid>/stat: utime + stime (fields 14 and 15, counted
// after the command name, which may hold spaces and parentheses).
bool parse_process_stat(const std::string& text, uint64_t& ticks);
// The text of /proc/stat: its "cpu " line.
bool parse_system_stat(const std::string& text, uint64_t& busy, uint64_t& total);
// Both files read now; false when either cannot be read or parsed.
bool read_cpu_times(cpu_times& out);
// The shares between two readings; false when no machine time passed or a
// counter went back (the figures then stay as they were).
bool cpu_usage_between(const cpu_times& before, const cpu_times& after, cpu_usage& out);

}  // namespace orvex::commons
