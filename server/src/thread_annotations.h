// Which lock guards what, and which thread owns what, said so that clang's
// thread-safety analysis (-Wthread-safety, an error in every clang build)
// checks it. The macros are empty for other compilers.
//
// - Mutex, MutexLock, CondVar: std::mutex and its helpers as capabilities
//   the analysis knows (libstdc++'s are not annotated). Members that a
//   mutex guards are GUARDED_BY it; functions that expect it held say
//   REQUIRES.
// - ThreadRole: state that no lock guards because one thread alone uses it
//   (the network thread, a camera's thread) is GUARDED_BY a role; the
//   functions of that thread assert the role first (Own()), which the
//   analysis takes as holding it and debug builds check at run time.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define OSTREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OSTREL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) OSTREL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY OSTREL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) OSTREL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) OSTREL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) OSTREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) OSTREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) OSTREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) OSTREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) OSTREL_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS OSTREL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace ostrel::server {

class CAPABILITY("mutex") Mutex {
public:
    void Lock() ACQUIRE() { mutex_.lock(); }
    void Unlock() RELEASE() { mutex_.unlock(); }

private:
    friend class CondVar;
    std::mutex mutex_;
};

// Holds a mutex for its scope; Unlock() and Lock() let it go for a while
// (a kit call that may take long) and take it again.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~MutexLock() RELEASE() {
        if (held_) mutex_.Unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;
    void Unlock() RELEASE() {
        held_ = false;
        mutex_.Unlock();
    }
    void Lock() ACQUIRE() {
        mutex_.Lock();
        held_ = true;
    }

private:
    Mutex& mutex_;
    bool held_ = true;
};

// A condition variable over a Mutex that the caller holds. No predicate
// forms: a predicate is a function of its own, which the analysis does not
// see holding the mutex; callers loop on the condition instead.
class CondVar {
public:
    void Wait(Mutex& mutex) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
        cv_.wait(lock);
        lock.release();  // still held: the caller's
    }
    // False once `deadline` has passed.
    template <class Clock, class Duration>
    bool WaitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
        const bool early = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
        lock.release();
        return early;
    }
    void NotifyAll() { cv_.notify_all(); }

private:
    std::condition_variable cv_;
};

// One thread's ownership of state no lock guards.
class CAPABILITY("thread") ThreadRole {
public:
    // The calling thread has the role: the first call takes it, later ones
    // check it (in debug builds).
    void Own() const ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
        std::lock_guard<std::mutex> lock(mutex_);
        if (owner_ == std::thread::id()) owner_ = std::this_thread::get_id();
        assert(owner_ == std::this_thread::get_id() && "used from a thread that does not own it");
#endif
    }

private:
#ifndef NDEBUG
    mutable std::mutex mutex_;
    mutable std::thread::id owner_;
#endif
};

}  // namespace ostrel::server
