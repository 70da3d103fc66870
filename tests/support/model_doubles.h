#pragma once

#include "models/dialogs.h"
#include "models/scheduler.h"
#include "platform/cancellation.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvo::test {

// A scheduler on virtual time whose jobs run only when the test says so:
// background jobs, main-thread calls and timers each wait in their queue.
class ManualScheduler : public Scheduler {
public:
    TaskHandle runInBackground(std::function<void()> work) override {
        std::stop_source source;
        background_.push_back({std::move(work), source});
        return TaskHandle(source);
    }
    void postToMain(std::function<void()> work) override { main_.push_back(std::move(work)); }
    TimerHandle after(std::chrono::milliseconds delay, std::function<void()> work) override {
        auto alive = std::make_shared<bool>(true);
        timers_.emplace(now_ + delay, Timer{std::move(work), alive});
        return TimerHandle(alive);
    }
    Clock::time_point now() const override { return now_; }

    // Runs the oldest background job (with its stop token); false when none waits.
    bool runBackgroundJob() {
        if (background_.empty()) return false;
        auto job = std::move(background_.front());
        background_.pop_front();
        const CancellationScope scope(job.source.get_token());
        job.work();
        return true;
    }
    // Runs every main-thread call queued, including those they queue.
    int runMain() {
        int ran = 0;
        while (!main_.empty()) {
            auto work = std::move(main_.front());
            main_.pop_front();
            work();
            ++ran;
        }
        return ran;
    }
    // Moves virtual time on, firing the timers that fall due in order.
    void advance(std::chrono::milliseconds by) {
        const auto until = now_ + by;
        while (!timers_.empty() && timers_.begin()->first <= until) {
            auto [at, timer] = std::move(*timers_.begin());
            timers_.erase(timers_.begin());
            now_ = at;
            if (*timer.alive) {
                *timer.alive = false;
                timer.work();
            }
            runMain();
        }
        now_ = until;
    }
    // Runs background jobs and main-thread calls until both queues are empty.
    void settle() {
        do {
            while (runBackgroundJob()) runMain();
        } while (runMain() > 0 || !background_.empty());
    }
    size_t waitingBackgroundJobs() const { return background_.size(); }

private:
    struct Job {
        std::function<void()> work;
        std::stop_source source;
    };
    struct Timer {
        std::function<void()> work;
        std::shared_ptr<bool> alive;
    };
    std::deque<Job> background_;
    std::deque<std::function<void()>> main_;
    std::multimap<Clock::time_point, Timer> timers_;
    Clock::time_point now_{};
};

// Background work on real threads; the test's own thread is the main thread
// and pumps its queue. Timers fire on virtual time as in ManualScheduler.
class ThreadScheduler : public Scheduler {
public:
    ~ThreadScheduler() override {
        for (auto& thread : threads_) thread.join();
    }
    TaskHandle runInBackground(std::function<void()> work) override {
        std::stop_source source;
        threads_.emplace_back([work = std::move(work), token = source.get_token()] {
            const CancellationScope scope(token);
            try {
                work();
            } catch (const Cancelled&) {
            }
        });
        return TaskHandle(source);
    }
    void postToMain(std::function<void()> work) override {
        const std::lock_guard lock(mutex_);
        main_.push_back(std::move(work));
        wake_.notify_all();
    }
    TimerHandle after(std::chrono::milliseconds, std::function<void()> work) override {
        auto alive = std::make_shared<bool>(true);
        postToMain([alive, work = std::move(work)] {
            if (*alive) work();
        });
        return TimerHandle(alive);
    }
    Clock::time_point now() const override { return Clock::now(); }

    // Runs main-thread calls until `done` holds or the time runs out.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = Clock::now() + limit;
        while (!done()) {
            std::unique_lock lock(mutex_);
            if (!wake_.wait_until(lock, deadline, [&] { return !main_.empty(); })) return done();
            auto work = std::move(main_.front());
            main_.pop_front();
            lock.unlock();
            work();
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> main_;
    std::vector<std::thread> threads_;
};

// Dialogs answered from a script, recording what was asked.
class ScriptedDialogs : public Dialogs {
public:
    std::deque<std::vector<std::filesystem::path>> openAnswers;
    std::deque<std::optional<std::filesystem::path>> saveAnswers;
    std::deque<std::string> alertAnswers;  // button ids
    bool revealWorks = true;

    std::vector<OpenRequest> opened;
    std::vector<SaveRequest> saved;
    std::vector<AlertRequest> alerts;
    std::vector<std::filesystem::path> revealed;

    std::vector<std::filesystem::path> open(const OpenRequest& request) override {
        opened.push_back(request);
        if (openAnswers.empty()) return {};
        auto answer = std::move(openAnswers.front());
        openAnswers.pop_front();
        return answer;
    }
    std::optional<std::filesystem::path> save(const SaveRequest& request) override {
        saved.push_back(request);
        if (saveAnswers.empty()) return std::nullopt;
        auto answer = std::move(saveAnswers.front());
        saveAnswers.pop_front();
        return answer;
    }
    std::string alert(const AlertRequest& request) override {
        alerts.push_back(request);
        if (alertAnswers.empty()) {
            for (const auto& button : request.buttons)
                if (button.isCancel) return button.id;
            return request.buttons.empty() ? std::string() : request.buttons.back().id;
        }
        auto answer = std::move(alertAnswers.front());
        alertAnswers.pop_front();
        return answer;
    }
    bool reveal(const std::filesystem::path& file, RevealAsk /*ask*/) override {
        revealed.push_back(file);
        return revealWorks;
    }
};

}  // namespace tarvo::test
