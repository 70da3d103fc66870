#include "app/qt_scheduler.h"

#include "platform/cancellation.h"
#include "platform/errors.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <utility>
#include <vector>

namespace tarvo {

QtScheduler::QtScheduler() : context_(std::make_unique<QObject>()) {}

QtScheduler::~QtScheduler() {
    cancelAll();
    // The posted calls are dropped unrun: what they were meant for may be gone
    // already. The tasks never wait on the main thread, so waiting is safe.
    std::vector<std::thread> threads;
    {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return runningTasks() == 0; });
        for (auto& [id, task] : tasks_) threads.push_back(std::move(task.thread));
        tasks_.clear();
        posted_.clear();
    }
    for (auto& thread : threads) thread.join();
    context_.reset();
}

TaskHandle QtScheduler::runInBackground(std::function<void()> work) {
    reapEnded();
    const std::lock_guard lock(mutex_);
    const auto id = nextTask_++;
    auto& task = tasks_[id];
    if (stopping_) task.source.request_stop();
    task.thread = std::thread([this, id, token = task.source.get_token(), work = std::move(work)]() mutable {
        {
            const CancellationScope scope(token);
            try {
                work();
            } catch (const Cancelled&) {
                // A cancelled task has said what it needed to on its way out.
            } catch (...) {
                // The models report their tasks' failures themselves; anything
                // that still gets here must not end the program with its windows.
                std::fprintf(stderr, "%s\n", failureDescription(std::current_exception()).c_str());
            }
            // What the work holds is let go before anyone hears it ended.
            work = nullptr;
        }
        finished(id);
    });
    return TaskHandle(task.source);
}

void QtScheduler::postToMain(std::function<void()> work) {
    const std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
    // One queued call per item, each taking the oldest, keeps the order also
    // when a call opens a modal panel and the queue runs beneath it.
    QMetaObject::invokeMethod(
        context_.get(), [this] { runNextPosted(); }, Qt::QueuedConnection);
    wake_.notify_all();
}

TimerHandle QtScheduler::after(std::chrono::milliseconds delay, std::function<void()> work) {
    auto alive = std::make_shared<bool>(true);
    auto start = [this, delay, alive, work = std::move(work)]() mutable {
        QTimer::singleShot(delay, context_.get(), [alive, work = std::move(work)] {
            if (!*alive) return;
            *alive = false;
            work();
        });
    };
    if (QThread::currentThread() == context_->thread())
        start();
    else
        postToMain(std::move(start));
    return TimerHandle(alive);
}

int QtScheduler::runningTasks() const {
    int running = 0;
    for (const auto& [id, task] : tasks_) running += task.ended ? 0 : 1;
    return running;
}

void QtScheduler::cancelAll() {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [id, task] : tasks_) task.source.request_stop();
}

void QtScheduler::drain() {
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!posted_.empty()) {
                auto work = std::move(posted_.front());
                posted_.pop_front();
                lock.unlock();
                work();
                lock.lock();
                continue;
            }
            if (runningTasks() == 0) break;
            wake_.wait(lock);
        }
    }
    reapEnded();
}

void QtScheduler::runNextPosted() {
    std::function<void()> work;
    {
        const std::lock_guard lock(mutex_);
        if (posted_.empty()) return;  // drained already
        work = std::move(posted_.front());
        posted_.pop_front();
    }
    work();
}

void QtScheduler::reapEnded() {
    std::vector<std::thread> ended;
    {
        const std::lock_guard lock(mutex_);
        for (auto task = tasks_.begin(); task != tasks_.end();) {
            if (task->second.ended) {
                ended.push_back(std::move(task->second.thread));
                task = tasks_.erase(task);
            } else {
                ++task;
            }
        }
    }
    for (auto& thread : ended) thread.join();
}

void QtScheduler::finished(std::uint64_t id) {
    const std::lock_guard lock(mutex_);
    tasks_[id].ended = true;
    wake_.notify_all();
}

}  // namespace tarvo
