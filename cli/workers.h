// Worker processes of a multi-port run: the tool re-run for one port, its
// output read line by line without blocking, its end and resource use reaped.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace cli {

class WorkerProcess {
  public:
    WorkerProcess() = default;
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;
    ~WorkerProcess();

    // Starts argv (argv[0] a path) in its own process group, stdin on /dev/null,
    // stdout and stderr on pipes. Signals blocked here are unblocked in the child.
    bool Start(const std::vector<std::string>& argv, std::string* error);

    // Descriptors to poll for input; -1 once a stream has ended.
    int OutFd() const { return out_; }
    int ErrFd() const { return err_; }
    // Reads what is queued on one stream and hands over each complete line;
    // at the end of the stream an unfinished last line too.
    void ReadOut(const std::function<void(const std::string&)>& line);
    void ReadErr(const std::function<void(const std::string&)>& line);
    // Both streams ended: the process has finished or is about to.
    bool StreamsClosed() const { return out_ < 0 && err_ < 0; }

    // Waits for the process (after StreamsClosed) and returns its exit status:
    // 0..255, or 128 + signal when a signal ended it.
    int Reap();
    bool Running() const { return pid_ > 0; }
    void Signal(int signal) const;

    // After Reap: peak resident memory and CPU time (user + system).
    long PeakMemoryKiB() const { return peakKiB_; }
    double CpuSeconds() const { return cpuSeconds_; }
    bool EndedBySignal() const { return signalled_; }

  private:
    static void ReadLines(int* fd, std::string* pending,
                          const std::function<void(const std::string&)>& line);

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string outPending_, errPending_;
    long peakKiB_ = 0;
    double cpuSeconds_ = 0;
    bool signalled_ = false;
};

}  // namespace cli
