#pragma once

// A test that must die at a moment of its choosing runs in a child: the
// test program starts itself again on one disabled test, with the variables
// that tell it what to do.

#include <chrono>
#include <map>
#include <string>

#include <sys/types.h>

namespace tarvo::test {

class ChildTest {
public:
    // Starts this test program on the test `name` (Suite.DISABLED_Name), with
    // `environment` added to its own.
    ChildTest(const std::string& name, const std::map<std::string, std::string>& environment);
    ~ChildTest();  // kills a child still running
    ChildTest(const ChildTest&) = delete;
    ChildTest& operator=(const ChildTest&) = delete;

    // Kills the child with SIGKILL after `delay`, unless it ended first;
    // true when it was killed.
    bool killAfter(std::chrono::microseconds delay);
    // Waits for the child; its exit status, or -1 when it did not exit normally.
    int wait();

private:
    pid_t pid_ = -1;
};

}  // namespace tarvo::test
