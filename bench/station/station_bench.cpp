// The station server under many pages: real HTTP over loopback, each page on
// a thread of its own reading its event stream.
//
//   station_bench [pages=200] [latency_pages=100] [publishes=2000]
//
// 1. fan-out: every one of N pages gets the snapshot and every later record;
// 2. latency: time from Publish until the last of 100 pages has the frame;
// 3. a page that stops reading: the publishing call's cost before and after
//    it stalls, and the page still connected afterwards;
// 4. Close with 100 open streams: how long it takes, threads left behind.
#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "station/server.h"
#include "station/test_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using station::testing::Page;

// Counts this process's threads from the kernel's task directory, one entry per thread besides "."
// and ".."; 0 if it cannot be opened.
int Threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Port 0 has the system pick a free port, which PortOf reads back, so the server must be started
// before its address is used. A failed start ends the whole program.
station::Server StartServer() {
  station::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.version = "0.10.1";
  o.station = "bench";
  auto s = station::New(o);
  if (!s || !s->Start()) {
    std::fprintf(stderr, "cannot start the station server\n");
    std::exit(1);
  }
  return *s;
}

int PortOf(const station::Server& s) { return std::stoi(s.Addr().substr(s.Addr().rfind(':') + 1)); }

// Opens the pages one after another and exits on the first failure, so callers can count on
// exactly n.
std::vector<Page> OpenPages(int port, int n) {
  std::vector<Page> pages;
  pages.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto p = Page::Open(port);
    if (!p) {
      std::fprintf(stderr, "page %d: %s\n", i, p.error().message().c_str());
      std::exit(1);
    }
    pages.push_back(std::move(*p));
  }
  return pages;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sorts its own copy, so the caller's samples keep their order. The index is p times the size, cut
// to the last element: 2000 samples at 0.99 give index 1980. Needs at least one sample.
template <typename T>
T Percentile(std::vector<T> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Each reader first takes the nine events of its snapshot, then must see r0 to r49 in exactly that
// order. A lost, repeated or swapped record, or 30 s of silence, ends that reader without counting
// its page as complete.
void FanOut(int n) {
  station::Server server = StartServer();
  int port = PortOf(server);
  auto t0 = Clock::now();
  auto pages = OpenPages(port, n);
  const int kRecords = 50;
  std::atomic<int> complete{0};
  std::atomic<int> snapshots{0};
  std::vector<std::thread> readers;
  for (auto& p : pages) {
    readers.emplace_back([&p, &complete, &snapshots] {
      for (int i = 0; i < 9; ++i)
        if (!p.Next(30s)) return;
      // Raised before the later records are read, because the main thread holds back r0 until all
      // pages have counted here or 60 s have passed since the first was opened.
      ++snapshots;
      for (int i = 0; i < kRecords; ++i) {
        auto e = p.Next(30s);
        if (!e || nlohmann::json::parse(*e)["line"] != fmt::format("r{}", i)) return;
      }
      ++complete;
    });
  }
  while (snapshots.load() < n && Clock::now() - t0 < 60s) std::this_thread::sleep_for(1ms);
  auto connected = Clock::now() - t0;
  for (int i = 0; i < kRecords; ++i) server.Log(fmt::format("r{}", i));
  for (auto& t : readers) t.join();
  std::printf("fan-out: %d pages open with their snapshot in %.0f ms; %d of %d got all %d later records in order\n", n,
              Ms(connected), complete.load(), n, kRecords);
  (void)server.Close();
}

// Publishes one record at a time and waits until all n pages have it before the next, so the
// figures show single deliveries and not a queue building up. The record's text is its own index,
// which tells a reader which slot to count in.
void Latency(int n, int publishes) {
  station::Server server = StartServer();
  int port = PortOf(server);
  auto pages = OpenPages(port, n);
  std::vector<std::atomic<int>> got(publishes);
  std::vector<Clock::time_point> last(publishes);
  std::mutex mu;
  std::vector<std::thread> readers;
  for (auto& p : pages) {
    readers.emplace_back([&] {
      for (int i = 0; i < 9; ++i) p.Next(30s);
      for (int i = 0; i < publishes; ++i) {
        auto e = p.Next(30s);
        if (!e) return;
        // Read before the JSON is parsed, so that parsing is not part of the latency.
        auto now = Clock::now();
        int seq = std::stoi(nlohmann::json::parse(*e)["line"].get<std::string>());
        // fetch_add returns the old count, so with 100 pages only the reader that finds 99 is the
        // last one and stores its time.
        if (got[seq].fetch_add(1) + 1 == n) {
          std::lock_guard lock(mu);
          last[seq] = now;
        }
      }
    });
  }
  while (server.Pages() < static_cast<std::size_t>(n)) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(200ms);  // let every snapshot drain
  std::vector<double> lat;
  for (int i = 0; i < publishes; ++i) {
    auto t = Clock::now();
    server.Log(std::to_string(i));
    while (got[i].load() < n) std::this_thread::yield();
    std::lock_guard lock(mu);
    lat.push_back(Us(last[i] - t));
  }
  for (auto& t : readers) t.join();
  std::printf("latency to the last of %d pages over %d publishes: p50 %.0f us, p99 %.0f us, max %.0f us\n", n,
              publishes, Percentile(lat, 0.5), Percentile(lat, 0.99), *std::max_element(lat.begin(), lat.end()));
  (void)server.Close();
}

// One page is left unread during the whole burst of 20000 calls while another is read by a thread
// beside it. The burst runs on this thread, so a publish that waited for the unread page would
// show in the call times.
void Stalled() {
  station::Server server = StartServer();
  int port = PortOf(server);
  auto stalled = Page::Open(port, 4096);
  auto reader = Page::Open(port);
  if (!stalled || !reader) std::exit(1);
  std::atomic<int> read{0};
  std::atomic<bool> stop{false};
  // The short timeout lets the loop look at the stop flag again even when no records come.
  std::thread t([&] {
    while (!stop)
      if (reader->Next(100ms)) ++read;
  });
  std::string filler(2000, 'x');
  std::vector<double> before;
  std::vector<double> after;
  const int kCalls = 20000;
  for (int i = 0; i < kCalls; ++i) {
    auto t0 = Clock::now();
    server.Log(filler);
    double us = Us(Clock::now() - t0);
    // Samples the first 500 calls and, below, the last 5000 (from call 15000 on); those between
    // are left out as the changeover.
    if (i < 500) before.push_back(us);
    if (i >= kCalls - 5000) after.push_back(us);
    if (i % 64 == 0) std::this_thread::yield();
  }
  int seen = 0;
  while (stalled->Next(2s)) ++seen;
  // Sent only after the backlog is drained, since the check below accepts nothing but this record
  // as the very next event.
  server.Log("after");
  bool connected = false;
  if (auto e = stalled->Next(5s)) connected = nlohmann::json::parse(*e)["line"] == "after";
  stop = true;
  t.join();
  std::printf(
      "stalled page: Log call p50/p99 %.1f/%.1f us while it read, %.1f/%.1f us once stalled; it got %d of %d "
      "records, %s; a reading page beside it got %d\n",
      Percentile(before, 0.5), Percentile(before, 0.99), Percentile(after, 0.5), Percentile(after, 0.99), seen, kCalls,
      connected ? "kept its connection and got the next record" : "LOST its connection", read.load());
  (void)server.Close();
}

// Compares the thread count before the server exists, with n streams open, and after Close, so a
// last figure above the first means threads were left behind.
void CloseWithStreams(int n) {
  int threads_before = Threads();
  station::Server server = StartServer();
  auto pages = OpenPages(PortOf(server), n);
  // Reading the nine snapshot events first shows that each stream is being served before threads
  // are counted, and keeps them out of the wait for the end.
  for (auto& p : pages)
    for (int i = 0; i < 9; ++i) p.Next(30s);
  int threads_open = Threads();
  auto t0 = Clock::now();
  auto st = server.Close();
  auto took = Clock::now() - t0;
  int ended = 0;
  // Waits outside the timed part, so slow pages do not add to the figure for Close.
  for (auto& p : pages) ended += p.AwaitEnd(5s) ? 1 : 0;
  std::printf("close with %d open streams: %.0f ms (%s); %d of %d pages saw the end; threads %d -> %d -> %d\n", n,
              Ms(took), st ? "ok" : st.error().message().c_str(), ended, n, threads_before, threads_open, Threads());
}

}  // namespace

// The parts run in turn, each on a server of its own. Results are only printed and do not change
// the exit status; setup failures exit with 1.
int main(int argc, char** argv) {
  int pages = argc > 1 ? std::atoi(argv[1]) : 200;
  int latency_pages = argc > 2 ? std::atoi(argv[2]) : 100;
  int publishes = argc > 3 ? std::atoi(argv[3]) : 2000;
  FanOut(pages);
  Latency(latency_pages, publishes);
  Stalled();
  CloseWithStreams(100);
  return 0;
}
