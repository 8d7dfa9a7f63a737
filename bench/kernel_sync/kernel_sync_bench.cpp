// Uncontended cost of the console mutex and semaphore against the host primitives they stand in
// for, measured in the same run. Prints each pair with its ratio (target: the console mutex at
// most 1.5x the host mutex).
//
// An idle second thread lives for the whole run: the game's process always has many threads, and
// the C library drops the bus lock from its mutexes while a process has only one thread, which
// would compare our figure against a case the game never reaches.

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

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::promise<void> stop;
    std::thread idle([done = stop.get_future()] { done.wait(); });
    Bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    stop.set_value();
    idle.join();
    std::printf("\n");
    Bench::PrintTimePair(reporter, "mutex lock+unlock", "BM_ConsoleMutexLockUnlock",
                         "BM_HostMutexLockUnlock", 1.5);
    Bench::PrintTimePair(reporter, "mutex lock+unlock vs host error-checking mutex",
                         "BM_ConsoleMutexLockUnlock", "BM_HostErrorcheckMutexLockUnlock", 1.5);
    Bench::PrintTimePair(reporter, "semaphore signal+wait", "BM_ConsoleSemaSignalWait",
                         "BM_HostSemPostWait", 0);
    benchmark::Shutdown();
    return 0;
}
