/*
 * Starts the running test program again as a child process, then waits for it or kills it. pid_ is
 * the shared state: positive while the child has not been reaped, and -1 afterwards, which makes
 * the destructor and wait return at once.
 */
#include "support/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace tarvo::test {

ChildTest::ChildTest(const std::string& name, const std::map<std::string, std::string>& environment) {
    std::vector<std::string> arguments = {"child", "--gtest_filter=" + name, "--gtest_also_run_disabled_tests"};
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) variables.emplace_back(*entry);
    for (const auto& [key, value] : environment) variables.push_back(key + "=" + value);
    // These arrays point into the strings above, so both string vectors must be complete first:
    // growing one could move its strings.
    std::vector<char*> argv, envp;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0)
        throw std::runtime_error("cannot start the child test");
}

ChildTest::~ChildTest() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait();
}

bool ChildTest::killAfter(std::chrono::microseconds delay) {
    const auto end = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        // WNOHANG polls without blocking. A match means the child ended by itself and is now
        // reaped, so pid_ is cleared.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(pid_, SIGKILL);
    // Reaps the killed child, so no zombie remains.
    wait();
    return true;
}

int ChildTest::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
    }
    pid_ = -1;
    // Exit code 3 gives 3; death by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tarvo::test
