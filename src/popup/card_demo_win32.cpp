// Drives a real corner card from commands on standard input, one per line,
// so a test can show views on a desktop and look at the window:
//   show <tone> <sticky 0|1> <cancel 0|1> <texts>   texts: plain, long, markup, rtl, empty
//   hide
//   stress     Show and Hide from many threads while a second card closes
//   hold       the next Dismiss action prints "action dismiss held" and waits
//              until the card is being destroyed (and a little longer)
//   destroy    destroys the card; prints whether the held action had ended
//              by the time the destructor returned (only stress and quit
//              may follow)
//   quit
// Button actions print "action dismiss|open|cancel"; each command is
// answered with "ok <command>".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "popup/popup.h"

namespace {

void say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the test reads it as it comes
}

// The tone a command names: "good", "hold", "stop", "working"; any other word
// is the plain one.
popup::Tone toneNamed(const std::string& word) {
  if (word == "good") return popup::Tone::Good;
  if (word == "hold") return popup::Tone::Hold;
  if (word == "stop") return popup::Tone::Stop;
  if (word == "working") return popup::Tone::Working;
  return popup::Tone::Slate;
}

popup::View texts(const std::string& name) {
  if (name == "long") {
    std::string t;
    while (t.size() < 300) t += "A very long title that goes on and on ";
    t.resize(300);
    return {"Not linked", t, t + " " + t, "ABCD1234EFGH5678"};
  }
  if (name == "markup") {
    return {"<b>&amp;</b>", "Rx <i>&</i> & &&x <script>", "Tom & Jerry's <tag attr=\"1\">&lt;", "&A&B"};
  }
  if (name == "rtl") {
    return {"\xD7\xA0\xD7\xA7\xD7\x95\xD7\x93\xD7\x94",
            "\xD8\xA7\xD9\x84\xD8\xAF\xD9\x88\xD8\xA7\xD8\xA1 \xD8\xAC\xD8\xA7\xD9\x87\xD8\xB2",
            "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D mixed \xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A 123", "\xD7\x90\xD7\x91\xD7\x92"};
  }
  if (name == "empty") return {};
  return {"Linked", "Vial linked, stick the label on", "3 vials linked today. Tap it with any phone to double check.",
          "K7M2P9QX"};
}

// A Dismiss action that waits until its card is being destroyed.
struct heldAction {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, destroying = false, released = false, finished = false;

  void run() {
    std::unique_lock lock(mu);
    if (!hold) return;
    hold = false;
    say("action dismiss held");
    cv.wait(lock, [&] { return released; });
    finished = true;
  }
};

}  // namespace

int main() {
  heldAction held;
  popup::Options o{[&held] {
                     say("action dismiss");
                     held.run();
                   },
                   [] { say("action open"); }, [] { say("action cancel"); }};
  auto made = popup::New(o);
  if (made.err) {
    say("error " + made.err->message());
    return 1;
  }
  say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (!made.card && (cmd == "show" || cmd == "hide" || cmd == "hold" || cmd == "destroy")) {
      say("error the card was destroyed");
      return 1;
    }
    if (cmd == "show") {
      std::string tone, name;
      int sticky = 0, cancel = 0;
      in >> tone >> sticky >> cancel >> name;
      popup::View v = texts(name);
      v.Tone = toneNamed(tone);
      v.Sticky = sticky != 0;
      v.Cancel = cancel != 0;
      made.card->Show(v);
    } else if (cmd == "hide") {
      made.card->Hide();
    } else if (cmd == "stress") {
      for (int round = 0; round < 5; ++round) {
        auto other = popup::New({});
        if (other.err) {
          say("error " + other.err->message());
          return 1;
        }
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
          threads.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i) {
              if ((i + t) % 2 == 0) {
                other.card->Show({"B", "T " + std::to_string(i), "D", "", popup::Tone::Good, i % 3 == 0});
              } else {
                other.card->Hide();
              }
            }
          });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        (void)other.card->Close();
        (void)other.card->Close();
        stop = true;
        for (auto& th : threads) th.join();
        other.card.reset();
      }
    } else if (cmd == "hold") {
      std::lock_guard lock(held.mu);
      held.hold = true;
    } else if (cmd == "destroy") {
      // Let go of the action a while after the destructor has begun: a
      // destructor that does not wait for it returns before.
      std::thread releaser([&held] {
        {
          std::unique_lock lock(held.mu);
          held.cv.wait(lock, [&] { return held.destroying; });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::lock_guard lock(held.mu);
        held.released = true;
        held.cv.notify_all();
      });
      {
        std::lock_guard lock(held.mu);
        held.destroying = true;
        held.cv.notify_all();
      }
      made.card.reset();
      bool finished;
      {
        std::lock_guard lock(held.mu);
        finished = held.finished;
      }
      releaser.join();
      say(finished ? "destroyed after its action ended" : "destroyed while its action still ran");
    } else if (cmd == "quit") {
      if (made.card) {
        (void)made.card->Close();
        (void)made.card->Close();
        made.card->Show({});  // after Close: nothing
      }
      say("ok quit");
      return 0;
    }
    say("ok " + cmd);
  }
  if (made.card) (void)made.card->Close();
  return 0;
}
