// report.h - small helpers shared by the benchmark programs: temporary work directories, child
// processes, files of random bytes, and the markdown tables they print for docs/BENCHMARKS.md.
#ifndef QUILLO_BENCH_REPORT_H
#define QUILLO_BENCH_REPORT_H

#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// A directory made under `parent` (or $TMPDIR, /tmp), removed with everything in it at the end.
class WorkDir {
  public:
    explicit WorkDir(const std::string &parent = {});
    ~WorkDir();
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Random bytes from a fixed seed, so every run moves the same data.
std::string RandomBytes(size_t size, uint32_t seed);
bool WriteFile(const std::string &path, const std::string &bytes);
std::string ReadFile(const std::string &path);

// A child process's end: exit status (128 + signal when killed) and the CPU time it used.
struct ChildEnd {
    int status = -1;
    double cpuSeconds = 0;
};

// Starts argv[0] (looked up in PATH) with stdin and stdout on `ioFd` (-1: inherited), stderr to
// `errPath` (empty: inherited) and working directory `dir` (empty: ours). Returns the pid or -1.
int Spawn(const std::vector<std::string> &argv, int ioFd = -1, const std::string &dir = {},
          const std::string &errPath = {});
// Waits for the child and collects its end.
ChildEnd Wait(int pid);
// Without waiting: true and `end` filled when the child has ended.
bool Exited(int pid, ChildEnd &end);

double Seconds();            // monotonic clock
double CpuSeconds(int who);  // user + system time of RUSAGE_SELF or RUSAGE_CHILDREN
std::string Format(double value, int decimals);
std::string Percent(double share);  // 0.9712 -> "97.1 %"
const char *Met(bool met);          // "met" / "**not met**"

// One markdown table: header and rows of cells.
struct Table {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    std::string Markdown() const;
};

// Appends `text` to `path` (stdout when empty).
void Emit(const std::string &path, const std::string &text);

}  // namespace bench

#endif
