// Execution token costs: the safepoint's common path (nobody waiting / quantum not half used) and the
// token hand-off between two guest threads (yield ping-pong), with percentiles. Plain timer; run by hand:
//   bench_token [iterations]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "sched/token.hpp"

namespace token = zr4rt::token;

namespace {

struct Participant {
  token::ThreadState state;
  alignas(16) GuestContext ctx{};
};

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double safepoint_ns(long iterations) {
  Participant p;
  token::register_thread(&p.state, &p.ctx);
  token::acquire();
  int64_t start = now_ns();
  for (long i = 0; i < iterations; ++i) token::safepoint(&p.ctx);
  int64_t elapsed = now_ns() - start;
  token::release();
  token::register_thread(nullptr, nullptr);
  return double(elapsed) / double(iterations);
}

void ping_pong(long rounds) {
  // A long quantum keeps the timer out of the measurement: only explicit yields hand the token over.
  token::set_quantum_us(1000000);
  Participant a, b;
  std::vector<int64_t> samples;
  samples.reserve(rounds);
  std::atomic<bool> stop{false};
  token::register_thread(&a.state, &a.ctx);
  token::acquire();
  std::thread partner([&] {
    token::register_thread(&b.state, &b.ctx);
    token::acquire();
    while (!stop.load(std::memory_order_relaxed)) token::yield();
    token::release();
    token::register_thread(nullptr, nullptr);
  });
  while (token::waiting() == 0) std::this_thread::yield();
  for (long i = 0; i < rounds; ++i) {
    int64_t t0 = now_ns();
    token::yield();  // to the partner and back: two hand-offs
    samples.push_back(now_ns() - t0);
  }
  stop.store(true);
  token::release();
  partner.join();
  token::register_thread(nullptr, nullptr);
  std::sort(samples.begin(), samples.end());
  auto pct = [&](double q) { return samples[size_t(q * double(samples.size() - 1))]; };
  std::printf("token hand-off round trip (yield to partner and back), %ld rounds:\n", rounds);
  std::printf("  p50 %lld ns  p90 %lld ns  p99 %lld ns  max %lld ns  (one hand-off ~ half)\n",
              (long long)pct(0.50), (long long)pct(0.90), (long long)pct(0.99), (long long)samples.back());
  token::set_quantum_us(2000);
}

}  // namespace

int main(int argc, char** argv) {
  long iterations = argc > 1 ? std::atol(argv[1]) : 20000000;
  // Warm up, then measure the safepoint when the holder is alone (nobody waiting).
  safepoint_ns(iterations / 10);
  std::printf("zr4rt::token::safepoint common path: %.2f ns per call (%ld calls)\n", safepoint_ns(iterations),
              iterations);
  {
    // Someone waits but the quantum is far from half used: the path that also reads the clock.
    token::set_quantum_us(100000000);
    Participant p;
    token::register_thread(&p.state, &p.ctx);
    token::acquire();
    std::thread waiter([] {
      token::acquire();
      token::release();
    });
    while (token::waiting() == 0) std::this_thread::yield();
    int64_t start = now_ns();
    for (long i = 0; i < iterations; ++i) token::safepoint(&p.ctx);
    double per = double(now_ns() - start) / double(iterations);
    token::release();
    waiter.join();
    token::register_thread(nullptr, nullptr);
    token::set_quantum_us(2000);
    std::printf("zr4rt::token::safepoint with a waiter, quantum not half used: %.2f ns per call\n", per);
  }
  ping_pong(100000);
  return 0;
}
