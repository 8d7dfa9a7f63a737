// Cost of the console mutex and semaphore against the host primitives they stand in for,
// measured in the same run: uncontended (goals: the console mutex at most 1.5x the host mutex,
// semaphore signal+wait at most 1.5x sem_t), four threads each on a semaphore of its own (every
// console semaphore operation takes the one registry mutex), and two threads handing a count back
// and forth (each round trip blocks and wakes both).
//
// An idle second thread lives for the whole run: the game's process always has many threads, and
// the C library drops the bus lock from its mutexes while a process has only one thread, which
// would compare our figure against a case the game never reaches.

#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <semaphore.h>

#include "support/median_reporter.h"

#include "runtime/libraries/kernel/mutex.h"
#include "runtime/libraries/kernel/semaphore.h"

namespace {

using namespace Libraries::Kernel;

// The machine is shared: each figure is the median of several runs.
constexpr int kRepetitions = 7;

void BM_ConsoleMutexLockUnlock(benchmark::State& state) {
    ScePthreadMutex mutex = 0; // static word: the default (error-checking) console mutex
    for (auto _ : state) {
        scePthreadMutexLock(&mutex);
        scePthreadMutexUnlock(&mutex);
    }
    scePthreadMutexDestroy(&mutex);
}
BENCHMARK(BM_ConsoleMutexLockUnlock)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_HostMutexLockUnlock(benchmark::State& state) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        ::pthread_mutex_lock(&mutex);
        ::pthread_mutex_unlock(&mutex);
    }
}
BENCHMARK(BM_HostMutexLockUnlock)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_HostErrorcheckMutexLockUnlock(benchmark::State& state) {
    pthread_mutex_t mutex = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
    for (auto _ : state) {
        ::pthread_mutex_lock(&mutex);
        ::pthread_mutex_unlock(&mutex);
    }
}
BENCHMARK(BM_HostErrorcheckMutexLockUnlock)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_ConsoleSemaSignalWait(benchmark::State& state) {
    SceKernelSema id = 0;
    sceKernelCreateSema(&id, "bench", 0, 0, 1, nullptr);
    for (auto _ : state) {
        sceKernelSignalSema(id, 1);
        sceKernelWaitSema(id, 1, nullptr);
    }
    sceKernelDeleteSema(id);
}
BENCHMARK(BM_ConsoleSemaSignalWait)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_HostSemPostWait(benchmark::State& state) {
    sem_t sem;
    sem_init(&sem, 0, 0);
    for (auto _ : state) {
        sem_post(&sem);
        sem_wait(&sem);
    }
    sem_destroy(&sem);
}
BENCHMARK(BM_HostSemPostWait)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

// Four threads, each signalling and waiting on a semaphore of its own. Wall time per iteration of
// one thread: the four run at once.
constexpr int kOwnSemaphoreThreads = 4;

// Each thread runs the single-thread body on a semaphore it creates itself.
void BM_ConsoleSemaOwnPerThread(benchmark::State& state) {
    BM_ConsoleSemaSignalWait(state);
}
BENCHMARK(BM_ConsoleSemaOwnPerThread)
    ->Threads(kOwnSemaphoreThreads)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

void BM_HostSemOwnPerThread(benchmark::State& state) {
    BM_HostSemPostWait(state);
}
BENCHMARK(BM_HostSemOwnPerThread)
    ->Threads(kOwnSemaphoreThreads)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// Ping-pong: the benchmark thread signals `ping` and waits for `pong`; a partner thread waits for
// `ping` and signals `pong`. One iteration is one round trip, both threads counted in its wall
// time.
template <typename Sem>
void PingPong(benchmark::State& state, Sem& ping, Sem& pong) {
    std::atomic<bool> done{false};
    std::thread partner([&] {
        for (;;) {
            ping.Wait();
            if (done.load(std::memory_order_acquire)) {
                return;
            }
            pong.Signal();
        }
    });
    for (auto _ : state) {
        ping.Signal();
        pong.Wait();
    }
    done.store(true, std::memory_order_release);
    ping.Signal();
    partner.join();
}

struct ConsoleSema {
    SceKernelSema id = 0;
    ConsoleSema() { sceKernelCreateSema(&id, "bench", 0, 0, 1, nullptr); }
    ~ConsoleSema() { sceKernelDeleteSema(id); }
    void Signal() { sceKernelSignalSema(id, 1); }
    void Wait() { sceKernelWaitSema(id, 1, nullptr); }
};

struct HostSem {
    sem_t sem;
    HostSem() { sem_init(&sem, 0, 0); }
    ~HostSem() { sem_destroy(&sem); }
    void Signal() { sem_post(&sem); }
    void Wait() { sem_wait(&sem); }
};

void BM_ConsoleSemaPingPong(benchmark::State& state) {
    ConsoleSema ping;
    ConsoleSema pong;
    PingPong(state, ping, pong);
}
BENCHMARK(BM_ConsoleSemaPingPong)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

void BM_HostSemPingPong(benchmark::State& state) {
    HostSem ping;
    HostSem pong;
    PingPong(state, ping, pong);
}
BENCHMARK(BM_HostSemPingPong)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    std::promise<void> stop;
    std::thread idle([done = stop.get_future()] { done.wait(); });
    const int result = Bench::RunBenchmarks(argc, argv, [](const Bench::MedianReporter& reporter) {
        Bench::PrintTimePair(reporter, "mutex lock+unlock", "BM_ConsoleMutexLockUnlock",
                             "BM_HostMutexLockUnlock", 1.5);
        Bench::PrintTimePair(reporter, "mutex lock+unlock vs host error-checking mutex",
                             "BM_ConsoleMutexLockUnlock", "BM_HostErrorcheckMutexLockUnlock", 1.5);
        Bench::PrintTimePair(reporter, "semaphore signal+wait", "BM_ConsoleSemaSignalWait",
                             "BM_HostSemPostWait", 1.5);
        Bench::PrintTimePair(reporter, "semaphore signal+wait, 4 threads each on its own",
                             "BM_ConsoleSemaOwnPerThread", "BM_HostSemOwnPerThread", 0);
        Bench::PrintTimePair(reporter, "semaphore ping-pong round trip, 2 threads",
                             "BM_ConsoleSemaPingPong", "BM_HostSemPingPong", 0);
    });
    stop.set_value();
    idle.join();
    return result;
}
