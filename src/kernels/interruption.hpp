// How a long kernel lets its caller stop it. Every few milliseconds of work the kernel asks
// the caller's poll whether to go on; the kernel knows nothing of who answers (the module
// answers from Python's pending signals, so Ctrl-C ends a long call; the fuzz target never
// stops). Nothing else changes: without a stop, every value is the one an unpolled loop gives.
#pragma once

#include <cstdint>
#include <exception>

namespace vumo {

// Thrown out of a kernel whose poll asked it to stop; what it wrote so far is incomplete.
class Interrupted : public std::exception {
   public:
    const char* what() const noexcept override { return "interrupted"; }
};

class InterruptPoll {
   public:
    using StopRequested = bool (*)();

    // A poll that never stops the kernel.
    InterruptPoll() = default;
    explicit InterruptPoll(StopRequested stop_requested) : stop_requested_(stop_requested) {}

    // Throws Interrupted when the caller asks to stop.
    void check() const {
        if (stop_requested_ != nullptr && stop_requested_()) {
            throw Interrupted{};
        }
    }

   private:
    StopRequested stop_requested_ = nullptr;
};

// Polls once every `steps_per_poll` calls of step(), for loops whose steps cost about the same.
class PollEvery {
   public:
    PollEvery(const InterruptPoll& poll, std::int64_t steps_per_poll)
        : poll_(poll), steps_per_poll_(steps_per_poll), steps_left_(steps_per_poll) {}

    void step() {
        if (--steps_left_ == 0) {
            steps_left_ = steps_per_poll_;
            poll_.check();
        }
    }

   private:
    const InterruptPoll& poll_;
    std::int64_t steps_per_poll_;
    std::int64_t steps_left_;
};

// Calls work(begin, end) over [first, last) in pieces of at most `piece` and polls after each,
// for loops that should run uninterrupted (vectorised) between polls.
template <class Work>
void in_pieces(std::int64_t first, std::int64_t last, std::int64_t piece, const InterruptPoll& poll,
               Work work) {
    for (std::int64_t begin = first; begin < last;) {
        const std::int64_t end = last - begin > piece ? begin + piece : last;
        work(begin, end);
        poll.check();
        begin = end;
    }
}

}  // namespace vumo
